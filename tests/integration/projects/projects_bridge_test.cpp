// The project, session, history, CLAUDE.md and file commands answered by the real binary, over a
// session file as the CLI writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/harness.hpp"
#include "common/shared_app.hpp"

namespace {

using varnel::json;
namespace fs = std::filesystem;

// Checks the project, session and file commands of one running application against a home
// directory seeded with captured session files. Each of the two fixtures extends its base's suite
// set-up, which runs once before its tests, and copies the engine files in after the application
// exists, because the target paths come from its home. The tests then go through `app_`: `invoke`
// where a command is to succeed, `call` where the status of a refusal matters. The tests of a
// fixture share that home, so whatever one of them writes or hides stays for the next unless it is
// put back.
constexpr const char* kSession = "e5e66848-7bb6-4144-8310-2a05f651703e";

class ProjectsBridge : public varnel::testing::SharedApp<ProjectsBridge> {
protected:
    static void SetUpTestSuite() {
        SharedApp::SetUpTestSuite();
        // The folder name doubles as the project id the tests pass, so it has to match their
        // literals exactly.
        auto dir = app_->home() / ".claude" / "projects" / "-tmp-realcli-proj";
        fs::create_directories(dir);
        fs::copy_file(varnel::testing::source_path(
                          std::string("tests/fixtures/real-cli/claude/home/.claude/projects/-tmp-realcli-proj/") +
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
    // The trailing newline is part of the expected value: the first message is returned untrimmed.
    EXPECT_EQ(sessions[0]["first_message"], "TOOLTEST: run echo tool-ok with Bash\n");
    EXPECT_EQ(sessions[0]["message_timestamp"], "2026-12-17T18:56:18.287Z");
    EXPECT_EQ(sessions[0]["last_message_timestamp"], "2026-12-17T18:56:18.486Z");
    EXPECT_EQ(sessions[0]["model"], "claude-sonnet-5-5");
    EXPECT_TRUE(sessions[0]["todo_data"].is_null());

    auto history = app_->invoke("load_session_history", {{"sessionId", kSession}, {"projectId", "-tmp-realcli-proj"}});
    ASSERT_EQ(history.size(), 27u);  // every line of the (trimmed) capture
    std::string last;
    for (const auto& line : history) {
        // These timestamps share one fixed-width UTC format, so comparing them as strings compares
        // them in time. `last` starts empty, which sorts before everything, so the first line
        // passes; a line without a timestamp after a dated one would fail.
        std::string ts = line.value("timestamp", "");
        EXPECT_LE(last, ts);
        last = ts;
        // User lines carry the sending time under `sentAt`; a line of another type, or with no
        // type, must have `receivedAt` instead.
        EXPECT_TRUE(line.contains(line.value("type", "") == "user" ? "sentAt" : "receivedAt"));
    }
}

TEST_F(ProjectsBridge, RefusesPathLikeIds) {
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    // Each row has one malformed id, and the message must name that one. Project `p` was never
    // created, so the session id `../x` is refused without the project having to exist; in the
    // third row the session id is well formed and the slash in `a/b` alone causes the refusal.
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
    // Two of the rows are delete commands, and `..` seen from the projects folder is `.claude`
    // itself. The seeded folder still being there shows that the refusals came before a removal.
    EXPECT_TRUE(fs::exists(app_->home() / ".claude" / "projects" / "-tmp-realcli-proj"));
}

TEST_F(ProjectsBridge, FilesPromptsAndRefusedSession) {
    auto dir = app_->home() / "work";
    varnel::testing::write_file(dir / "CLAUDE.md", "rules");
    varnel::testing::write_file(dir / "src" / "main.cpp", "int main() {}");
    // The upper-case query has to find the lower-case `main.cpp` one folder down, so the search
    // ignores case and descends. The size 13 is the byte length of `int main() {}`.
    auto found = app_->invoke("search_files", {{"basePath", dir.string()}, {"query", "MAIN"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (json{{"name", "main.cpp"},
                              {"path", (dir / "src" / "main.cpp").string()},
                              {"is_directory", false},
                              {"size", 13},
                              {"extension", "cpp"}}));
    // Only the direct entries count, so `main.cpp` is not among the two. `src` comes first
    // although `CLAUDE.md` sorts before it by name: folders precede files.
    auto listed = app_->invoke("list_directory_contents", {{"directoryPath", dir.string()}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "src");

    auto md = app_->invoke("find_claude_md_files", {{"projectPath", dir.string()}});
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0]["relative_path"], "CLAUDE.md");
    EXPECT_EQ(app_->invoke("save_system_prompt", {{"content", "global"}}), "System prompt saved successfully");
    EXPECT_EQ(app_->invoke("get_system_prompt"), "global");

    // The folder exists, so the refusal is about the command and not about its path.
    auto refused = app_->call("open_new_session", {{"path", dir.string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.value(),
              "Direct process spawning is not available in production builds. Please use Claude Code directly or use "
              "the integrated execution commands.");
}

}  // namespace

namespace {

// Projects from the sessions of every engine: a folder used with all three, one used only with
// Codex and one only with Gemini, from files as the CLIs write them.
class EngineProjectsBridge : public varnel::testing::SharedApp<EngineProjectsBridge> {
protected:
    // Seeds three engines so that their folders overlap in one path only: `/tmp/realcli/proj` gets
    // files from each, the two other folders from a single engine.
    static void SetUpTestSuite() {
        SharedApp::SetUpTestSuite();
        const fs::path home = app_->home();
        const std::string fixtures = "tests/fixtures/real-cli/";
        auto claude = home / ".claude" / "projects" / "-tmp-realcli-proj";
        fs::create_directories(claude);
        fs::copy_file(varnel::testing::source_path(fixtures + "claude/home/.claude/projects/-tmp-realcli-proj/" +
                                                   kSession + ".jsonl"),
                      claude / (std::string(kSession) + ".jsonl"));
        // Codex: the captured rollout, and a copy of it run in another folder.
        const std::string day = ".codex/sessions/2026/12/17/";
        const std::string rollout = "rollout-2026-12-17T19-02-07-01a28562-171b-7341-ad93-24c51100b6ff.jsonl";
        const std::string text =
            varnel::testing::read_file(varnel::testing::source_path(fixtures + "codex/home/" + day + rollout));
        varnel::testing::write_file(home / day / rollout, text);
        std::string moved = text;
        // Each pass searches from the start again and ends only because the replacement does not
        // contain the searched text. 17 is the length of `/tmp/realcli/proj`.
        for (std::size_t at; (at = moved.find("/tmp/realcli/proj")) != std::string::npos;)
            moved.replace(at, 17, "/w/codex-only");
        // 36 is the length of the id. The new id also goes into the file name below, so name and
        // content agree and the copy counts as a second session.
        for (std::size_t at; (at = moved.find("01a28562-171b-7341-ad93-24c51100b6ff")) != std::string::npos;)
            moved.replace(at, 36, "01a28562-171b-7341-ad93-000000000001");
        varnel::testing::write_file(
            home / day / "rollout-2026-12-17T19-02-07-01a28562-171b-7341-ad93-000000000001.jsonl", moved);
        // Gemini: the captured chats of /tmp/realcli/proj, and one chat of a folder used only with Gemini.
        const fs::path gemini = home / ".gemini";
        // The recursive copy creates `proj` but not its parent, so `tmp` has to exist first.
        fs::create_directories(gemini / "tmp");
        fs::copy(varnel::testing::source_path(fixtures + "gemini/home/.gemini/tmp/proj"), gemini / "tmp" / "proj",
                 fs::copy_options::recursive);
        const std::string chat = "session-2026-12-17T19-04-d4d14163.jsonl";
        fs::create_directories(gemini / "tmp" / "gonly" / "chats");
        // The source is the tree copied just above, so this has to follow that copy.
        fs::copy_file(gemini / "tmp" / "proj" / "chats" / chat, gemini / "tmp" / "gonly" / "chats" / chat);
        // Maps each path to its folder name under `tmp`. `/w/no-chats` points to a folder that is
        // never created, and the test expects no project for it.
        varnel::testing::write_file(
            gemini / "projects.json",
            R"({"projects":{"/tmp/realcli/proj":"proj","/w/gemini-only":"gonly","/w/no-chats":"none"}})");
    }
};

TEST_F(EngineProjectsBridge, ProjectsOfEveryEngineWithTheirSessionsReachable) {
    std::map<std::string, std::pair<std::string, json>> got;  // path -> (id, engines)
    // Keying by path makes the comparison independent of the order in which projects are listed;
    // the order of the engines inside each array still counts.
    for (const auto& p : app_->invoke("list_projects")) got[p["path"]] = {p["id"], p["engines"]};
    // An id is the path with its slashes turned into dashes, so `/w/codex-only` gives
    // `-w-codex-only`, in the same form as Claude's own folder names.
    const std::map<std::string, std::pair<std::string, json>> want{
        {"/tmp/realcli/proj", {"-tmp-realcli-proj", json::array({"claude", "codex", "gemini"})}},
        {"/w/codex-only", {"-w-codex-only", json::array({"codex"})}},
        {"/w/gemini-only", {"-w-gemini-only", json::array({"gemini"})}},
    };
    EXPECT_EQ(got, want);

    // The sessions of the folders used without Claude are reachable from their project's path.
    std::vector<std::string> codex_paths;
    for (const auto& s : app_->invoke("list_codex_sessions")) codex_paths.push_back(s["projectPath"]);
    // Sorted because the test fixes which folders appear, not the order of the sessions.
    std::sort(codex_paths.begin(), codex_paths.end());
    EXPECT_EQ(codex_paths, (std::vector<std::string>{"/tmp/realcli/proj", "/w/codex-only"}));
    EXPECT_EQ(app_->invoke("list_gemini_sessions", {{"projectPath", "/w/gemini-only"}}).size(), 1u);

    // Hiding the Claude folder of a path hides the project, whatever other engine has sessions there.
    app_->invoke("delete_project", {{"projectId", "-tmp-realcli-proj"}});
    // The loop below only adds or overwrites entries, so without clearing, the hidden project
    // would remain from the first listing.
    got.clear();
    for (const auto& p : app_->invoke("list_projects")) got[p["path"]] = {p["id"], p["engines"]};
    EXPECT_EQ(got.count("/tmp/realcli/proj"), 0u);
    EXPECT_EQ(got.size(), 2u);
    // Restoring brings the count back to three and leaves the shared home as the test found it.
    app_->invoke("restore_project", {{"projectId", "-tmp-realcli-proj"}});
    EXPECT_EQ(app_->invoke("list_projects").size(), 3u);
}

}  // namespace
