// The checkpoint commands and the rewind of a Claude session, on a real repository with a session
// file written the way the CLI writes it.
#include "commands/prompt_tracker/prompt_sources.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "fixture.hpp"
#include "support/time.hpp"

namespace varnel::tests::checkpoints {
namespace {

namespace pt = commands::prompt_tracker;

json ids() {
    return {{"sessionId", kSessionId}, {"projectId", kProjectId}};
}

class Checkpoints : public CheckpointTest {
protected:
    json args(json extra = json::object()) {
        json a = ids();
        a["projectPath"] = project();
        a.update(extra);
        return a;
    }
    // One prompt as the pages run it: record, the CLI appends the prompt, the run edits, mark.
    std::uint64_t run_prompt(const std::string& text, const std::string& content) {
        auto index = call("record_prompt_sent", args({{"promptText", text}})).get<std::uint64_t>();
        session_ += dequeue_line() + "\n" + user_line(text, support::time::now_rfc3339(false)) + "\n" +
                    assistant_line("done") + "\n";
        write(session_file(), session_);
        write(project_ / "a.txt", content);
        call("mark_prompt_completed", args({{"promptIndex", index}}));
        return index;
    }
    std::string session_;
};

TEST_F(Checkpoints, RecordAndCompleteAroundEachPrompt) {
    write(project_ / "a.txt", "v0\n");
    // Not a repository yet: the first record makes one, and commitBefore is its first commit.
    EXPECT_EQ(run_prompt("first", "v1\n"), 0u);
    auto r0 = pt::get_git_record(kSessionId, kProjectId, 0).value();
    EXPECT_EQ(r0.commitBefore, git(project(), {"rev-list", "--max-parents=0", "HEAD"}));
    EXPECT_EQ(r0.commitAfter, head());
    EXPECT_NE(r0.commitBefore, head());
    EXPECT_EQ(git(project(), {"log", "-1", "--format=%s"}), "[Claude Code] After prompt #0");

    // A run that changes nothing completes with HEAD, no new commit.
    EXPECT_EQ(run_prompt("second", "v1\n"), 1u);
    auto r1 = pt::get_git_record(kSessionId, kProjectId, 1).value();
    EXPECT_EQ(r1.commitBefore, r0.commitAfter);
    EXPECT_EQ(r1.commitAfter, r0.commitAfter);
    EXPECT_EQ(commit_count(), 2);

    // Prompts recorded before the first reaches the session get distinct indexes.
    EXPECT_EQ(call("record_prompt_sent", args({{"promptText", "x"}})), ojson(2));
    EXPECT_EQ(call("record_prompt_sent", args({{"promptText", "x"}})), ojson(3));

    EXPECT_EQ(failure("mark_prompt_completed", args({{"promptIndex", 7}})), "Git record not found for prompt #7");
    EXPECT_EQ(failure("get_prompt_list", {{"sessionId", "../x"}, {"projectId", kProjectId}}),
              "Invalid session id: ../x");
    EXPECT_EQ(failure("get_prompt_list", {{"sessionId", kSessionId}, {"projectId", ".."}}), "Invalid project id: ..");

    // Git work switched off: nothing is committed; the record only says the prompt was sent from here.
    set_git_disabled(true);
    EXPECT_EQ(call("record_prompt_sent", args({{"promptText", "x"}})), ojson(4));
    write(project_ / "a.txt", "changed\n");
    EXPECT_TRUE(call("mark_prompt_completed", args({{"promptIndex", 4}})).is_null());
    EXPECT_EQ(pt::get_git_record(kSessionId, kProjectId, 4).value().commitBefore, "");
    EXPECT_EQ(commit_count(), 2);
}

TEST_F(Checkpoints, UnifiedListFillsOnlyPromptsSentFromTheApplication) {
    // The CLI writes a prompt just after it was sent; the record of a prompt that never reached the
    // file does not make the CLI's prompt at its index one sent from here.
    const auto now = support::time::now_unix_seconds();
    const auto ts = support::time::now_rfc3339(false);
    write(session_file(), dequeue_line() + "\n" + user_line("app", ts) + "\n" + user_line("typed in cli", ts) + "\n");
    pt::save_git_records(kSessionId, kProjectId,
                         {{0, {"c0", "c0after", now, pt::prompt_digest("app\n")}},
                          {1, {"c1", std::nullopt, now, pt::prompt_digest("cancelled before it was written")}}});
    auto list = call("get_unified_prompt_list", ids());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["gitCommitBefore"], "c0");
    EXPECT_EQ(list[0]["gitCommitAfter"], "c0after");
    EXPECT_EQ(list[1]["source"], "cli");
    EXPECT_EQ(list[1]["gitCommitBefore"], "NONE");
    EXPECT_TRUE(list[1]["gitCommitAfter"].is_null());
}

TEST_F(Checkpoints, CapabilitiesAndTheirWarnings) {
    // #0 and #2 sent from the application (#2 without a usable commit), #1 and #3 typed in the CLI.
    const auto now = support::time::now_unix_seconds();
    const auto ts = support::time::now_rfc3339(false);
    write(session_file(), dequeue_line() + "\n" + user_line("p0", ts) + "\n" + user_line("p1", ts) + "\n" +
                              dequeue_line() + "\n" + user_line("p2", ts) + "\n" + dequeue_line() + "\n" +
                              user_line("p3", ts) + "\n");
    pt::save_git_records(kSessionId, kProjectId,
                         {{0, {"abc123", std::nullopt, now, pt::prompt_digest("p0")}},
                          {2, {"NONE", std::nullopt, now, pt::prompt_digest("p2")}}});
    const std::string disabled = "Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。";
    struct Case {
        bool git_disabled;
        int index;
        bool code;
        std::optional<std::string> warning;
        const char* source;
    };
    const Case cases[] = {
        {false, 0, true, std::nullopt, "project"},
        {false, 1, false, "此提示词来自 CLI 终端，只能删除消息，无法回滚代码", "cli"},
        {false, 2, false, "此提示词没有关联的 Git 记录，只能删除消息，无法回滚代码", "project"},
        {false, 3, false, "此提示词来自 CLI 终端，只能删除消息，无法回滚代码", "cli"},
        {true, 0, false, disabled, "project"},
        {true, 1, false, disabled, "cli"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        set_git_disabled(c.git_disabled);
        auto a = ids();
        a["promptIndex"] = c.index;
        const ojson expected = {{"conversation", true},
                                {"code", c.code},
                                {"both", c.code},
                                {"warning", c.warning ? ojson(*c.warning) : ojson(nullptr)},
                                {"source", c.source}};
        EXPECT_EQ(call("check_rewind_capabilities", a), expected);
    }
    auto a = ids();
    a["promptIndex"] = 4;
    EXPECT_EQ(failure("check_rewind_capabilities", a), "Prompt #4 not found");
}

class Rewind : public Checkpoints {
protected:
    // Two completed prompts (a.txt v1, then v2), then uncommitted work: a.txt edited, b.txt new.
    void SetUp() override {
        write(project_ / "a.txt", "v0\n");
        run_prompt("first", "v1\n");
        run_prompt("second", "v2\n");
        write(project_ / "a.txt", "dirty\n");
        write(project_ / "b.txt", "untracked\n");
        session_before_ = read(session_file());
        records_before_ = read(records_file());
        head_before_ = head();
    }
    void expect_untouched() {
        EXPECT_EQ(read(project_ / "a.txt"), "dirty\n");
        EXPECT_EQ(read(project_ / "b.txt"), "untracked\n");
        EXPECT_EQ(head(), head_before_);
        EXPECT_EQ(stash_count(), 0);
        EXPECT_EQ(read(session_file()), session_before_);
        EXPECT_EQ(read(records_file()), records_before_);
    }
    json revert(const char* mode, int index = 0) { return args({{"promptIndex", index}, {"mode", mode}}); }

    std::string session_before_, records_before_, head_before_;
};

TEST_F(Rewind, EachModeOnADirtyTree) {
    struct Case {
        const char* mode;
        bool code;
        bool conversation;
        const char* stash_message;
    };
    for (const auto& c : {Case{"conversation_only", false, true, nullptr},
                          Case{"code_only", true, false, "Auto-stash before code revert to prompt #0"},
                          Case{"both", true, true, "Auto-stash before full revert to prompt #0"}}) {
        SCOPED_TRACE(c.mode);
        if (std::string(c.mode) != "conversation_only") {
            // Fresh state for each mode: back to the situation SetUp made.
            git(project(), {"reset", "-q", "--hard", head_before_});
            git(project(), {"stash", "clear"});
            write(project_ / "a.txt", "dirty\n");
            write(project_ / "b.txt", "untracked\n");
            write(session_file(), session_before_);
            write(records_file(), records_before_);
        }
        const auto first_before = pt::get_git_record(kSessionId, kProjectId, 0)->commitBefore;

        EXPECT_EQ(call("revert_to_prompt", revert(c.mode)), ojson("first"));

        EXPECT_EQ(read(project_ / "a.txt"), c.code ? "v0\n" : "dirty\n");
        EXPECT_EQ(fs::exists(project_ / "b.txt"), !c.code);
        EXPECT_EQ(head(), c.code ? first_before : head_before_);
        EXPECT_EQ(stash_count(), c.code ? 1 : 0);
        if (c.stash_message) {
            EXPECT_NE(git(project(), {"stash", "list"}).find(c.stash_message), std::string::npos);
            // The stash holds the work that was there.
            EXPECT_EQ(git(project(), {"show", "stash@{0}:a.txt"}), "dirty");
        }
        // The cut keeps the lines before the prompt's own line (here the queue record).
        EXPECT_EQ(read(session_file()), c.conversation ? dequeue_line() + "\n" : session_before_);
        const auto records = pt::load_git_records(kSessionId, kProjectId);
        EXPECT_EQ(records.size(), c.conversation ? 1u : 2u);
        EXPECT_TRUE(records.count(0));
    }
}

TEST_F(Rewind, FailingStashStopsTheCodeRewindBeforeAnyChange) {
    write(project_ / ".git" / "index.lock", "");
    for (const char* mode : {"code_only", "both"}) {
        SCOPED_TRACE(mode);
        const auto msg = failure("revert_to_prompt", revert(mode));
        EXPECT_EQ(msg.rfind("Failed to stash changes: Git stash failed: ", 0), 0u) << msg;
        fs::remove(project_ / ".git" / "index.lock");
        expect_untouched();
        write(project_ / ".git" / "index.lock", "");
    }
    fs::remove(project_ / ".git" / "index.lock");
}

TEST_F(Rewind, RefusalsChangeNothing) {
    // A commit value that reads like an option, or names no commit, is refused before the stash.
    // A prompt sent without a checkpoint ("") has no commit to go back to.
    for (const char* value : {"--hard", "-q", "0000000000000000000000000000000000000000", ""}) {
        SCOPED_TRACE(value);
        pt::save_git_record(kSessionId, kProjectId, 1, {value, std::nullopt, 1});
        records_before_ = read(records_file());
        const auto msg = failure("revert_to_prompt", revert("both", 1));
        EXPECT_EQ(msg.rfind(*value ? "Failed to reset code: Git reset failed: " : "无法回滚代码", 0), 0u) << msg;
        expect_untouched();
    }

    EXPECT_EQ(failure("revert_to_prompt", revert("code_only", 2)), "Prompt #2 not found");
    EXPECT_EQ(failure("revert_to_prompt", revert("all")),
              "invalid args `mode` for command `revert_to_prompt`: unknown variant `all`, expected one of "
              "`conversation_only`, `code_only`, `both`");
    pt::save_git_records(kSessionId, kProjectId, {{0, {head_before_, std::nullopt, 1}}});
    records_before_ = read(records_file());
    EXPECT_EQ(failure("revert_to_prompt", revert("code_only", 1)),
              "无法回滚代码：提示词 #1 没有关联的 Git 记录（可能来自 CLI 终端）");
    expect_untouched();

    set_git_disabled(true);
    EXPECT_EQ(failure("revert_to_prompt", revert("both")),
              "无法回滚代码：Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。");
    expect_untouched();
    // The conversation can still be rewound; the records stay as they are.
    EXPECT_EQ(call("revert_to_prompt", revert("conversation_only", 1)), ojson("second"));
    EXPECT_EQ(read(records_file()), records_before_);
    EXPECT_EQ(call("get_prompt_list", ids()).size(), 1u);
}

}  // namespace
}  // namespace varnel::tests::checkpoints
