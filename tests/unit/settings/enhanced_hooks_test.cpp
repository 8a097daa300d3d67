// Hook chains of the program's own events: conditions, output, retries, time limits, follow-ups,
// the completion event; the condition test and the pre-commit review's argument checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "commands/enhanced_hooks/hooks.hpp"
#include "common/harness.hpp"
#include "unit/window/command_fixture.hpp"

namespace hk = varnel::commands::enhanced_hooks;
namespace fs = std::filesystem;
using varnel::json;
using varnel::ojson;

namespace {

// These tests send events through the program's commands and check the hook chain that comes back.
// The fixture writes hooks into a project's settings file, triggers an event whose context names
// that project, and collects the events the app announces at the end of a chain. Conditions are
// also tested directly, with the fixed context built here. Results are read by position, so the
// order of hooks in the settings matters.
hk::HookContext ctx(std::string event = "OnSessionStart", std::string sid = "sess-1") {
    return {std::move(event), std::move(sid), "/p", json{{"b", 1}, {"a", "é"}}};
}

TEST(HookCondition, TheEqualityFormsAndEverythingElse) {
    struct Case {
        const char* condition;
        bool want;
    };
    // Only `event` and `session_id` can be compared: `project_path == /p` is false even though the
    // context's path is `/p`. Values may be bare or quoted, even in both kinds of quotes at once,
    // and case counts. Text without `==` passes, but a second `==` makes the condition false.
    const Case cases[] = {
        {"event == 'OnSessionStart'", true},
        {"event==\"OnSessionStart\"", true},
        {"event == OnSessionStart", true},
        {"event == \"'OnSessionStart'\"", true},
        {"event == onsessionstart", false},
        {"session_id == sess-1", true},
        {"session_id == SESS-1", false},
        {"project_path == /p", false},
        {"event != X", true},  // no "==": always true
        {"", true},
        {"event == X == Y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hk::evaluate_condition(c.condition, ctx()), c.want) << c.condition;
    // The top-level members keep a fixed order, while the keys inside `data` come out sorted:
    // `ctx` gives `b` before `a`, and the text has `a` first.
    EXPECT_EQ(hk::hook_context_text(ctx()),
              R"({"event":"OnSessionStart","session_id":"sess-1","project_path":"/p","data":{"a":"é","b":1}})");
}

// Each test gets its own project folder and listener. Events are stored as name and payload under
// `mu_`, so a test must take the same lock before it looks at them.
class HookChains : public varnel::testing::CommandFixture {
protected:
    void SetUp() override {
        // Retries pause for 20 ms here so that failing hooks don't slow the tests; `TearDown` puts
        // one second back because the setting outlives the fixture.
        hk::set_retry_pause(std::chrono::milliseconds(20));
        listener_ = app.add_listener([this](const std::string& name, const std::string& frame) {
            std::lock_guard lock(mu_);
            events_.emplace_back(name, json::parse(frame)["payload"]);
        });
    }
    void TearDown() override {
        // The listener captures `this`, so it must be gone before the fixture is destroyed.
        app.remove_listener(listener_);
        hk::set_retry_pause(std::chrono::seconds(1));
    }
    void settings(const json& hooks) {
        varnel::testing::write_file(project.path() / ".claude/settings.json", json{{"hooks", hooks}}.dump());
    }
    // Sends the event name twice, as the command's argument and inside the context; `ctx_event`
    // lets the two differ. The context's project path is what leads to the file written by
    // `settings`.
    ojson trigger(const std::string& event, const std::string& sid = "sess-1", const std::string& ctx_event = "") {
        return run("trigger_hook_event", {{"event", event},
                                          {"context",
                                           {{"event", ctx_event.empty() ? event : ctx_event},
                                            {"session_id", sid},
                                            {"project_path", project.path().string()},
                                            {"data", {{"k", "v"}}}}}});
    }

    varnel::testing::TempDir project;
    int listener_ = 0;
    std::mutex mu_;
    std::vector<std::pair<std::string, json>> events_;
};

TEST_F(HookChains, RunsEveryReadableHookInOrder) {
    const auto marker = project.path() / "failed-marker";
    // Six entries are listed but five count: the one without a command is dropped and takes no
    // place in the results, so the `printf` hook is `res[1]`. The `PreToolUse` entry belongs to
    // another event and doesn't run.
    settings({{"OnSessionStart",
               {{{"command", "echo hi"}},
                {{"timeout", 5}},  // no command: left out
                {{"command", "printf '%s|%s|%s' \"$HOOK_EVENT\" \"$SESSION_ID\" \"$HOOK_CONTEXT\""},
                 {"condition", {{"condition", "event == 'OnSessionStart'"}, {"enabled", true}}}},
                {{"command", "echo no >&2; exit 3"}, {"retry", 2}, {"on_failure", {"touch '" + marker.string() + "'"}}},
                {{"command", "echo never"}, {"condition", {{"condition", "project_path == /p"}, {"enabled", true}}}},
                {{"command", "echo ran"}, {"condition", {{"condition", "event == Other"}, {"enabled", false}}}}}},
              {"PreToolUse", {{{"command", "echo cli's own"}}}}});
    auto r = trigger("OnSessionStart");
    EXPECT_EQ(r["event"], "OnSessionStart");
    EXPECT_EQ(r["total_hooks"], 5);
    // The four are the three commands that exit with 0 and the hook skipped by its condition,
    // which counts as a success. The failed hook neither stops those after it nor clears
    // `should_continue`.
    EXPECT_EQ(r["successful"], 4);
    EXPECT_EQ(r["failed"], 1);
    EXPECT_EQ(r["should_continue"], true);
    const auto& res = r["results"];
    EXPECT_EQ(res[0]["output"], "hi\n");
    EXPECT_TRUE(res[0]["error"].is_null());
    EXPECT_EQ(res[1]["output"],
              "OnSessionStart|sess-1|{\"event\":\"OnSessionStart\",\"session_id\":\"sess-1\",\"project_path\":\"" +
                  project.path().string() + "\",\"data\":{\"k\":\"v\"}}");
    EXPECT_EQ(res[2]["success"], false);
    // On failure the error is what the command wrote to stderr, and the marker file shows that the
    // `on_failure` command ran.
    EXPECT_EQ(res[2]["error"], "no\n");
    EXPECT_EQ(res[2]["output"], "");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(res[3]["output"], "Skipped: condition not met");
    EXPECT_EQ(res[3]["execution_time_ms"], 0);
    // A condition with `enabled` false is not applied: `event == Other` doesn't match, yet the
    // hook ran.
    EXPECT_EQ(res[4]["output"], "ran\n");

    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "hook-chain-complete:sess-1");
    // The payload is the list of results, skipped hook included.
    EXPECT_EQ(events_[0].second.size(), 5u);
}

TEST_F(HookChains, TimeLimitKillsTheHooksProcessGroup) {
    const auto pidfile = project.path() / "pid";
    // The shell starts a background `sleep`, records its process id and waits, so the one-second
    // limit strikes while both are alive. Killing the shell alone would leave the `sleep` running
    // for a minute.
    settings({{"OnFileChange",
               {{{"command", "sleep 60 & echo $! > '" + pidfile.string() + "'; wait"},
                 {"timeout", 1},
                 {"retry", 3},
                 {"on_failure", {"touch '" + (project.path() / "nope").string() + "'"}}}}}});
    auto r = trigger("OnFileChange");
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["error"], "Hook execution timeout");
    EXPECT_EQ(r["results"][0]["execution_time_ms"], 0);
    EXPECT_FALSE(fs::exists(project.path() / "nope"));  // no follow-up after a time-out
    const int pid = std::stoi(varnel::testing::read_file(pidfile));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 delivers nothing and only asks whether the process exists. A killed process
        // keeps its id until it is reaped, so the check repeats for up to 100 × 20 ms, about two
        // seconds.
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the hook's background child outlived its time limit";
}

// A hook that writes more than the results can carry keeps the start of its output and error
// text, with a note; the rest is read and dropped rather than held in memory.
TEST_F(HookChains, LongOutputIsCut) {
    // Both hooks write 3,000,000 bytes, well over the limit of 1,048,576; one goes to stdout and
    // succeeds, the other to stderr and fails, so both streams are covered.
    settings({{"OnTabSwitch",
               {{{"command", "head -c 3000000 /dev/zero | tr '\\0' a"}},
                {{"command", "head -c 3000000 /dev/zero | tr '\\0' b >&2; exit 1"}}}}});
    auto r = trigger("OnTabSwitch");
    const std::string note = "\n[output cut after 1 MiB]";
    // The note comes on top of the full 1,048,576 characters and isn't counted within them.
    EXPECT_EQ(r["results"][0]["output"], std::string(1 << 20, 'a') + note);
    EXPECT_EQ(r["results"][1]["error"], std::string(1 << 20, 'b') + note);
}

TEST_F(HookChains, RefusalsEmptyChainsAndEventNames) {
    // The command's own `event` argument decides the refusal; the `x` in the context plays no part
    // in the message.
    EXPECT_EQ(failure("trigger_hook_event",
                      {{"event", "PreToolUse"},
                       {"context", {{"event", "x"}, {"session_id", "s"}, {"project_path", "/p"}, {"data", nullptr}}}}),
              "Unknown hook event: PreToolUse");
    EXPECT_NE(
        failure("trigger_hook_event",
                {{"event", "OnSessionEnd"}, {"context", {{"event", "x"}, {"session_id", "s"}, {"project_path", "/p"}}}})
            .find("missing field `data`"),
        std::string::npos);

    // No settings file: an empty chain, still announced.
    auto r = trigger("OnSessionEnd", "abc");
    EXPECT_EQ(r["total_hooks"], 0);
    EXPECT_EQ(r["results"], ojson::array());
    // A session id that cannot name an event: answered, not announced.
    trigger("OnSessionEnd", "a.b");
    // Locked only after both triggers, since the listener takes the same mutex and would block if
    // a test held it during a call.
    std::lock_guard lock(mu_);
    // One event after two triggers shows that `a.b` announced nothing.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "hook-chain-complete:abc");
    EXPECT_EQ(events_[0].second, json::array());
}

TEST_F(HookChains, ConditionTestAndPreCommitReview) {
    const json context{{"event", "E"}, {"session_id", "abc"}, {"project_path", "/p"}, {"data", nullptr}};
    EXPECT_EQ(run("test_hook_condition", {{"condition", "session_id == \"abc\""}, {"context", context}}), true);
    EXPECT_EQ(run("test_hook_condition", {{"condition", "event == X == Y"}, {"context", context}}), false);
    EXPECT_NE(failure("test_hook_condition", {{"condition", "x"}}).find("missing required key context"),
              std::string::npos);

    // The raw string needs the `J` delimiter because the message ends in `)"`, which would close a
    // plain `R"(` literal early.
    const ojson allow =
        ojson::parse(R"J({"Allow":{"message":"代码审查功能已禁用 (Agent functionality removed)","suggestions":[]}})J");
    const json full{{"enabled", true},
                    {"quality_threshold", 7},
                    {"block_critical_issues", true},
                    {"block_major_issues", false},
                    {"review_scope", "all"},
                    {"exclude_patterns", {"*.md"}},
                    {"max_files_to_review", 10},
                    {"show_suggestions", true}};
    // A config that is absent, null or complete gets the same answer, and the project folder need
    // not exist.
    for (const json& args : {json{{"projectPath", "/nowhere"}}, json{{"projectPath", "/p"}, {"config", nullptr}},
                             json{{"projectPath", "/p"}, {"config", full}}})
        EXPECT_EQ(run("execute_pre_commit_review", args), allow) << args;
    // A config that is given must be complete: dropping one field turns the call into a failure.
    json partial = full;
    partial.erase("show_suggestions");
    EXPECT_NE(failure("execute_pre_commit_review", {{"projectPath", "/p"}, {"config", partial}}).find("missing field"),
              std::string::npos);
    // Passes for any failure text; the check is only that a number is not accepted as a path.
    EXPECT_NE(failure("execute_pre_commit_review", {{"projectPath", 5}}), "<no failure>");
}

}  // namespace
