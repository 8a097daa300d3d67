// The checkpoint road through the bridge of the real binary with the fake claude: prepare the
// folder, record before a prompt, run it, mark it completed, list, and rewind code and conversation.
#include <gtest/gtest.h>

#include "commands/claude/session_files.hpp"
#include "common/harness.hpp"

namespace varnel::tests::checkpoints {
namespace {

using namespace varnel::testing;

// Follows two prompts of one session through a rewind of the second. The session id comes from the
// first run's event and the project id from the folder's path; together they address every later
// checkpoint call. The order matters: the commit before the prompt is taken by record_prompt_sent,
// the file changes after that, and mark_prompt_completed takes the commit after it. The rewind
// then has two different states to choose between.
TEST(CheckpointsBridge, PromptFromTheMainRoadIsRewoundInBothModes) {
    TempDir gitcfg;
    // An empty global file, together with the switched-off system file, keeps the machine's own
    // git settings out of the commits.
    write_file(gitcfg.path() / "gitconfig", "");
    VarnelProcess app({{"GIT_CONFIG_GLOBAL", (gitcfg.path() / "gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    EventPage page(app);
    const fs::path project = app.home() / "work" / "proj";
    write_file(project / "a.txt", "original\n");
    const std::string path = project.string();
    const std::string project_id = commands::claude::encode_project_id(path);

    EXPECT_EQ(app.invoke("check_and_init_git", {{"projectPath", path}}), json(true));
    // The second call finds the repository the first one made, so it answers false without
    // failing.
    EXPECT_EQ(app.invoke("check_and_init_git", {{"projectPath", path}}), json(false));

    // A first prompt starts the session.
    app.invoke("execute_claude_code", {{"projectPath", path}, {"prompt", "first"}, {"model", "opus"}});
    auto frames = page.until("claude-session-state");
    const std::string sid = frames.back()["payload"]["session_id"];
    page.until("claude-complete");

    const json ids = {{"sessionId", sid}, {"projectId", project_id}, {"projectPath", path}};
    json rec = ids;
    rec["promptText"] = "second";
    // Prompts are numbered from 0, so the second one gets index 1.
    EXPECT_EQ(app.invoke("record_prompt_sent", rec), json(1));
    app.invoke("resume_claude_code",
               {{"projectPath", path}, {"sessionId", sid}, {"prompt", "second"}, {"model", "opus"}});
    page.until("claude-complete");
    write_file(project / "a.txt", "changed by the run\n");
    json done = ids;
    done["promptIndex"] = 1;
    EXPECT_TRUE(app.invoke("mark_prompt_completed", done).is_null());

    auto list = app.invoke("get_unified_prompt_list", {{"sessionId", sid}, {"projectId", project_id}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["text"], "second");
    EXPECT_EQ(list[1]["source"], "project");
    // A full SHA-1 commit id has 40 hex digits; an empty or shortened id would fail here.
    EXPECT_EQ(list[1]["gitCommitBefore"].get<std::string>().size(), 40u);
    EXPECT_EQ(list[1]["gitCommitAfter"].get<std::string>().size(), 40u);
    EXPECT_NE(list[1]["gitCommitBefore"], list[1]["gitCommitAfter"]);

    auto caps =
        app.invoke("check_rewind_capabilities", {{"sessionId", sid}, {"projectId", project_id}, {"promptIndex", 1}});
    EXPECT_EQ(
        caps,
        (json{{"conversation", true}, {"code", true}, {"both", true}, {"warning", nullptr}, {"source", "project"}}));

    json revert = done;
    revert["mode"] = "sideways";
    // Uses call because an error status is expected. The rewind below still succeeds with the same
    // arguments, so the refused mode left the prompt in place.
    auto bad = app.call("revert_to_prompt", revert);
    EXPECT_EQ(bad.status, 400);
    revert["mode"] = "both";
    EXPECT_EQ(app.invoke("revert_to_prompt", revert), json("second"));
    EXPECT_EQ(read_file(project / "a.txt"), "original\n");
    // Rewinding to prompt 1 removes that prompt too and returns its text, which leaves only prompt
    // 0.
    EXPECT_EQ(app.invoke("get_prompt_list", {{"sessionId", sid}, {"projectId", project_id}}).size(), 1u);
}

}  // namespace
}  // namespace varnel::tests::checkpoints
