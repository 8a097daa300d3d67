// Prompts whose run has no session id yet, through the bridge of the real binary with the fake
// claude: the first prompt of a new session and a prompt that continues the folder's latest
// session. Their checkpoint is taken before the run and stored once the run names its session, so
// they complete, list and rewind like every resumed prompt.
#include <gtest/gtest.h>

#include "commands/claude/session_files.hpp"
#include "common/harness.hpp"

namespace varnel::tests::checkpoints {
namespace {

using namespace varnel::testing;

struct FirstPromptRun {
    TempDir gitcfg;
    std::unique_ptr<VarnelProcess> app;
    fs::path project;
    std::string path, project_id, sid;

    explicit FirstPromptRun(bool git_disabled) {
        write_file(gitcfg.path() / "gitconfig", "");
        app = std::make_unique<VarnelProcess>(std::map<std::string, std::string>{
            {"GIT_CONFIG_GLOBAL", (gitcfg.path() / "gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
        if (git_disabled)
            write_file(app->home() / ".claude" / "execution_config.json",
                       R"({"output_format":"StreamJson","verbose":true,"permissions":{"allowed_tools":[],)"
                       R"("disallowed_tools":[],"permission_mode":"Interactive","auto_approve_edits":false,)"
                       R"("enable_dangerous_skip":true},"disable_rewind_git_operations":true})");
        project = app->home() / "work" / "my-new-app";
        write_file(project / "a.txt", "original\n");
        path = project.string();
        project_id = commands::claude::encode_project_id(path);
        app->invoke("set_checkpoint_folder_consent", {{"projectPath", path}, {"consent", "allowed"}});
    }
    fs::path records() const {
        return app->home() / ".claude" / "projects" / project_id / "sessions" / (sid + ".git-records.json");
    }
    json ids() const { return {{"sessionId", sid}, {"projectId", project_id}, {"projectPath", path}}; }
};

TEST(RunCheckpoint, NewSessionPromptIsRecordedCompletedAndRewound) {
    FirstPromptRun r(false);
    EventPage page(*r.app);
    // The folder is not a repository yet: the checkpoint makes it one, as for every prompt.
    r.app->invoke("execute_claude_code", {{"projectPath", r.path}, {"prompt", "first"}, {"model", "opus"}});
    auto frames = page.until("claude-session-state");
    r.sid = frames.back()["payload"]["session_id"];
    // Stored as soon as the run named its session, before the page hears of it.
    const json stored = json::parse(read_file(r.records()));
    ASSERT_TRUE(stored.contains("0"));
    const std::string before = stored["0"]["commitBefore"];
    EXPECT_EQ(before.size(), 40u);
    EXPECT_TRUE(stored["0"]["commitAfter"].is_null());
    page.until("claude-complete");

    write_file(r.project / "a.txt", "changed by the run\n");
    json done = r.ids();
    done["promptIndex"] = 0;
    EXPECT_TRUE(r.app->invoke("mark_prompt_completed", done).is_null());

    auto list = r.app->invoke("get_unified_prompt_list", {{"sessionId", r.sid}, {"projectId", r.project_id}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["text"], "first");
    EXPECT_EQ(list[0]["source"], "project");
    EXPECT_EQ(list[0]["gitCommitBefore"], before);
    EXPECT_NE(list[0]["gitCommitAfter"], before);
    auto caps = r.app->invoke("check_rewind_capabilities",
                              {{"sessionId", r.sid}, {"projectId", r.project_id}, {"promptIndex", 0}});
    EXPECT_EQ(caps["code"], true);

    json revert = done;
    revert["mode"] = "code_only";
    EXPECT_EQ(r.app->invoke("revert_to_prompt", revert), json("first"));
    EXPECT_EQ(read_file(r.project / "a.txt"), "original\n");
}

TEST(RunCheckpoint, ContinuedPromptIsNumberedAfterTheSessionsPromptsAndRewound) {
    FirstPromptRun r(false);
    EventPage page(*r.app);
    r.app->invoke("execute_claude_code", {{"projectPath", r.path}, {"prompt", "first"}, {"model", "opus"}});
    r.sid = page.until("claude-session-state").back()["payload"]["session_id"];
    page.until("claude-complete:" + r.sid);
    json done = r.ids();
    done["promptIndex"] = 0;
    r.app->invoke("mark_prompt_completed", done);

    // The CLI picks the session to continue; the prompt becomes #1 of it.
    r.app->invoke("continue_claude_code",
                  {{"projectPath", r.path}, {"prompt", "WRITE a.txt changed by the continued run"}, {"model", "opus"}});
    auto frames = page.until("claude-complete:" + r.sid);
    EXPECT_EQ(frames.back()["payload"], true);
    EXPECT_EQ(read_file(r.project / "a.txt"), "changed by the continued run\n");
    const json stored = json::parse(read_file(r.records()));
    ASSERT_TRUE(stored.contains("1"));
    EXPECT_EQ(stored["1"]["commitBefore"], stored["0"]["commitAfter"]);
    done["promptIndex"] = 1;
    EXPECT_TRUE(r.app->invoke("mark_prompt_completed", done).is_null());

    auto list = r.app->invoke("get_unified_prompt_list", {{"sessionId", r.sid}, {"projectId", r.project_id}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["source"], "project");
    EXPECT_EQ(list[1]["gitCommitBefore"], stored["1"]["commitBefore"]);
    json revert = done;
    revert["mode"] = "both";
    EXPECT_EQ(r.app->invoke("revert_to_prompt", revert), json("WRITE a.txt changed by the continued run"));
    EXPECT_EQ(read_file(r.project / "a.txt"), "original\n");
    EXPECT_EQ(r.app->invoke("get_prompt_list", {{"sessionId", r.sid}, {"projectId", r.project_id}}).size(), 1u);
}

TEST(RunCheckpoint, NoCheckpointWhenGitWorkIsSwitchedOff) {
    FirstPromptRun r(true);
    EventPage page(*r.app);
    r.app->invoke("execute_claude_code", {{"projectPath", r.path}, {"prompt", "first"}, {"model", "opus"}});
    r.sid = page.until("claude-session-state").back()["payload"]["session_id"];
    page.until("claude-complete");
    // The record only says that the prompt was sent from here: no commit, no repository.
    EXPECT_EQ(json::parse(read_file(r.records()))["0"]["commitBefore"], "");
    EXPECT_FALSE(fs::exists(r.project / ".git"));
    auto caps = r.app->invoke("check_rewind_capabilities",
                              {{"sessionId", r.sid}, {"projectId", r.project_id}, {"promptIndex", 0}});
    EXPECT_EQ(caps["code"], false);
    EXPECT_EQ(caps["source"], "project");
}

}  // namespace
}  // namespace varnel::tests::checkpoints
