// A folder's first checkpoint: asked for before a folder becomes a repository, committed under the
// program's identity without touching any git configuration, never taking the program's own
// temporaries, asked again above the size limits, and safe when many prompts start together.
#include <thread>

#include "commands/prompt_tracker/records.hpp"
#include "fixture.hpp"

namespace varnel::tests::checkpoints {
namespace {

namespace sg = commands::simple_git;
namespace pt = commands::prompt_tracker;

class FirstCheckpoint : public CheckpointTest {
protected:
    // Puts the folder back to the unanswered state, so each test starts from the question whatever
    // the base fixture has set up.
    FirstCheckpoint() { sg::set_folder_consent(project(), sg::Consent::Unknown); }
    json args(const std::string& text, const std::string& session = kSessionId) {
        return {{"sessionId", session}, {"projectId", kProjectId}, {"projectPath", project()}, {"promptText", text}};
    }
    std::string state() { return call("get_checkpoint_folder_state", {{"projectPath", project()}})["state"]; }
    void answer(const char* consent) {
        call("set_checkpoint_folder_consent", {{"projectPath", project()}, {"consent", consent}});
    }
    // Looks at the folder itself; asking git could also find a repository in a parent folder.
    bool has_git() const { return fs::exists(project_ / ".git"); }
    // git's exit status for `git config --get <key>` in the folder (1: not set).
    int config_status(const char* key) const {
        support::process::SpawnOptions o;
        o.argv = {"git", "config", "--get", key};
        o.cwd = project();
        // A result of 1 needs the key to be unset in the repository and in every wider
        // configuration git reads here.
        return WEXITSTATUS(support::process::run_capture(o, std::nullopt).status);
    }
};

TEST_F(FirstCheckpoint, NoRepositoryWithoutConsentAndNoIdentityWritten) {
    write(project_ / "a.txt", "mine\n");
    // A killed atomic write left a temporary holding a token beside the project's MCP file.
    write(project_ / ".mcp.json.tmp-0123456789ab", R"({"token":"secret"})");
    write(project_ / "sub" / ".settings.json.tmp-abcdef012345", "{}");

    EXPECT_EQ(state(), "ask");
    // Sending a prompt does not fail for want of consent. It is recorded under index 0, with an
    // empty commitBefore as the sign that there is no checkpoint.
    EXPECT_EQ(call("record_prompt_sent", args("first")), ojson(0));
    EXPECT_FALSE(has_git());  // no answer yet: no repository, no checkpoint
    EXPECT_EQ(pt::get_git_record(kSessionId, kProjectId, 0)->commitBefore, "");

    answer("declined");
    EXPECT_EQ(state(), "declined");
    call("record_prompt_sent", args("second"));
    EXPECT_FALSE(has_git());

    answer("allowed");
    EXPECT_EQ(state(), "ready");
    const auto index = call("record_prompt_sent", args("third")).get<std::uint64_t>();
    ASSERT_TRUE(has_git());
    // The first commit is made before the prompt is recorded, so the record points at the
    // repository's head.
    EXPECT_EQ(pt::get_git_record(kSessionId, kProjectId, index)->commitBefore, head());
    // Author and committer are checked separately, as git takes them from separate settings.
    EXPECT_EQ(git(project(), {"log", "-1", "--format=%an <%ae>|%cn"}), "Tolvern <checkpoints@tolvern.app>|Tolvern");
    EXPECT_EQ(config_status("user.name"), 1);
    EXPECT_EQ(config_status("user.email"), 1);
    // Lists the tracked files: the temporary at the top and the one in the subfolder must both be
    // missing.
    EXPECT_EQ(git(project(), {"ls-files"}), "a.txt");

    // Later checkpoints leave the temporaries out too, and a configured identity is the user's.
    write(project_ / "a.txt", "changed\n");
    // The change to a.txt gives the next checkpoint something to commit, while this file must stay
    // out of it.
    write(project_ / ".b.txt.tmp-00000000000a", "x");
    git(project(), {"config", "user.name", "Ada"});
    git(project(), {"config", "user.email", "ada@example.invalid"});
    call("mark_prompt_completed",
         {{"sessionId", kSessionId}, {"projectId", kProjectId}, {"projectPath", project()}, {"promptIndex", index}});
    EXPECT_EQ(git(project(), {"log", "-1", "--format=%an"}), "Ada");
    EXPECT_EQ(git(project(), {"ls-files"}), "a.txt");
}

TEST_F(FirstCheckpoint, LargeFirstCommitAsksFirst) {
    // Lowers the file limit to 2, so the handful of small files below is already too many. It must
    // be in place before the state is asked for.
    write(claude() / "execution_config.json",
          R"({"output_format":"StreamJson","verbose":true,"permissions":{"allowed_tools":[],"disallowed_tools":[],)"
          R"("permission_mode":"Interactive","auto_approve_edits":false,"enable_dangerous_skip":true},)"
          R"("checkpoint_first_commit_max_files":2})");
    for (const char* f : {"a", "b", "c"}) write(project_ / f, "x\n");
    write(project_ / ".gitignore", "ignored/\n");
    for (int i = 0; i < 5; ++i) write(project_ / "ignored" / std::to_string(i), "x\n");  // not counted
    answer("allowed");
    const auto st = call("get_checkpoint_folder_state", {{"projectPath", project()}});
    EXPECT_EQ(st["state"], "too-large");
    EXPECT_EQ(st["files"], 3);
    // The plain "allowed" does not cover a folder above the limit. The prompt call goes through
    // without a repository, while check_and_init_git below reports the limit as an error.
    call("record_prompt_sent", args("first"));
    EXPECT_FALSE(has_git());
    EXPECT_NE(failure("check_and_init_git", {{"projectPath", project()}}).find("above the checkpoint limits"),
              std::string::npos);
    EXPECT_FALSE(has_git());

    answer("allowed-large");
    call("record_prompt_sent", args("second"));
    EXPECT_TRUE(has_git());
    EXPECT_EQ(commit_count(), 1);
}

TEST_F(FirstCheckpoint, PromptsSentTogetherGetDistinctIndexes) {
    write(project_ / "a.txt", "x\n");
    answer("allowed");
    constexpr int kPrompts = 40;
    // Both vectors get their full size before the threads start, so each thread writes only its
    // own slot and needs no lock.
    std::vector<std::uint64_t> indexes(kPrompts);
    std::vector<std::string> errors(kPrompts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPrompts; ++i)
        threads.emplace_back([&, i] {
            // An exception that left the thread function would end the whole test program, so its
            // text is kept and checked after the join.
            try {
                indexes[i] = call("record_prompt_sent", args("p" + std::to_string(i))).get<std::uint64_t>();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Which thread gets which index is left to chance. Once sorted, the values must be exactly 0
    // to 39; a result such as 0, 1, 1, 3 fails at position 2.
    std::sort(indexes.begin(), indexes.end());
    for (int i = 0; i < kPrompts; ++i) EXPECT_EQ(indexes[i], std::uint64_t(i));
    // All forty prompts share the one first commit, as the folder does not change between them.
    EXPECT_EQ(commit_count(), 1);
    // A record lost when two threads write the file together would show up here as a smaller
    // count.
    EXPECT_EQ(pt::load_git_records(kSessionId, kProjectId).size(), std::size_t(kPrompts));
}

}  // namespace
}  // namespace varnel::tests::checkpoints
