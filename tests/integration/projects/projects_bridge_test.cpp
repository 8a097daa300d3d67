// The project, session, history, CLAUDE.md and file commands answered by the real binary, over a
// session file as the CLI writes it.
#include <gtest/gtest.h>

#include "common/harness.hpp"
#include "common/shared_app.hpp"

namespace {

using varnel::json;
namespace fs = std::filesystem;

constexpr const char* kSession = "e5e66848-7bb6-4144-8310-2a05f651703e";

class ProjectsBridge : public varnel::testing::SharedApp<ProjectsBridge> {
protected:
    static void SetUpTestSuite() {
        SharedApp::SetUpTestSuite();
        auto dir = app_->home() / ".claude" / "projects" / "-tmp-realcli-proj";
        fs::create_directories(dir);
        fs::copy_file(varnel::testing::source_path(std::string("tests/fixtures/real-cli/claude/home/.claude/projects/-tmp-realcli-proj/") +
                                                        kSession + ".jsonl"),
                      dir / (std::string(kSession) + ".jsonl"));
    }
};

TEST_F(ProjectsBridge, ListsAndReadsRealSessionFiles) {
    auto projects = app_->invoke("list_projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["id"], "-tmp-realcli-proj");
    EXPECT_EQ(projects[0]["path"], "/tmp/realcli/proj");  // the cwd of the first line carrying one
    EXPECT_EQ(projects[0]["sessions"], json::array({kSession}));

    auto sessions = app_->invoke("get_project_sessions", {{"projectId", "-tmp-realcli-proj"}});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["first_message"], "TOOLTEST: run echo tool-ok with Bash\n");
    EXPECT_EQ(sessions[0]["message_timestamp"], "2026-12-17T18:56:18.287Z");
    EXPECT_EQ(sessions[0]["last_message_timestamp"], "2026-12-17T18:56:18.486Z");
    EXPECT_EQ(sessions[0]["model"], "claude-sonnet-5-5");
    EXPECT_TRUE(sessions[0]["todo_data"].is_null());

    auto history = app_->invoke("load_session_history", {{"sessionId", kSession}, {"projectId", "-tmp-realcli-proj"}});
    ASSERT_EQ(history.size(), 27u);  // every line of the (trimmed) capture
    std::string last;
    for (const auto& line : history) {
        std::string ts = line.value("timestamp", "");
        EXPECT_LE(last, ts);
        last = ts;
        EXPECT_TRUE(line.contains(line.value("type", "") == "user" ? "sentAt" : "receivedAt"));
    }
}

TEST_F(ProjectsBridge, RefusesPathLikeIds) {
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{
             {"get_project_sessions", {{"projectId", "../.."}}, "Invalid project id: ../.."},
             {"load_session_history", {{"sessionId", "../x"}, {"projectId", "p"}}, "Invalid session id: ../x"},
             {"delete_session", {{"sessionId", "s"}, {"projectId", "a/b"}}, "Invalid project id: a/b"},
             {"delete_project_permanently", {{"projectId", ".."}}, "Invalid project id: .."},
         }) {
        auto r = app_->call(c.command, c.args);
        EXPECT_EQ(r.status, 400) << c.command;
        EXPECT_EQ(r.value(), c.message) << c.command;
    }
    EXPECT_TRUE(fs::exists(app_->home() / ".claude" / "projects" / "-tmp-realcli-proj"));
}

TEST_F(ProjectsBridge, FilesPromptsAndRefusedSession) {
    auto dir = app_->home() / "work";
    varnel::testing::write_file(dir / "CLAUDE.md", "rules");
    varnel::testing::write_file(dir / "src" / "main.cpp", "int main() {}");
    auto found = app_->invoke("search_files", {{"basePath", dir.string()}, {"query", "MAIN"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (json{{"name", "main.cpp"}, {"path", (dir / "src" / "main.cpp").string()},
                              {"is_directory", false}, {"size", 13}, {"extension", "cpp"}}));
    auto listed = app_->invoke("list_directory_contents", {{"directoryPath", dir.string()}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "src");

    auto md = app_->invoke("find_claude_md_files", {{"projectPath", dir.string()}});
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0]["relative_path"], "CLAUDE.md");
    EXPECT_EQ(app_->invoke("save_system_prompt", {{"content", "global"}}), "System prompt saved successfully");
    EXPECT_EQ(app_->invoke("get_system_prompt"), "global");

    auto refused = app_->call("open_new_session", {{"path", dir.string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.value(),
              "Direct process spawning is not available in production builds. Please use Claude Code directly or use "
              "the integrated execution commands.");
}

}  // namespace
