// Codex runs and sessions through the bridge: the real binary, the fake codex, a WebSocket page.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/harness.hpp"
#include "integration/runs/bridge_fixture.hpp"
#include "integration/runs/proc_util.hpp"

namespace {

using namespace varnel::testing;
using runs::alive;
using runs::event_of;
using runs::eventually;
using runs::live_in_group;
using varnel::json;

// Runs the Codex commands against a fake CLI and checks both sides: the events the page receives
// and the arguments and process ids the fake logs. A test starts a run, takes its session id from
// the init event with `next_sid`, and then collects the rest with `run_frames`, which needs that
// id to tell the run's events apart. The fake's behaviour is chosen through the settings file
// before a run starts, so a change affects later runs only. The cancel and shutdown tests use the
// logged process ids as group ids to count what is still alive.
class CodexBridge : public runs::BridgeFixture {
protected:
    void SetUp() override { start_fake("FAKE_CODEX_ARGS_LOG", "FAKE_CODEX_MODE"); }
    // A project path in `extra` wins over the fixture's folder, which lets a test name a missing
    // one; the prompt is always the argument.
    json options(const std::string& prompt, json extra = json::object()) {
        if (!extra.contains("projectPath")) extra["projectPath"] = project_.string();
        extra["prompt"] = prompt;
        return extra;
    }
    // The frames of one run, from its session-init to its plain completion.
    std::vector<json> run_frames(const std::string& sid) {
        std::vector<json> frames;
        // Ends when no frame arrives within 30 seconds, so a lost completion gives a short list
        // and a failed check instead of a hang.
        while (auto f = page_->next(std::chrono::seconds(30))) {
            const auto name = event_of(*f);
            if (name.find(sid) != std::string::npos || name == "codex-output" || name == "codex-complete")
                frames.push_back(*f);
            // The plain completion carries no session id, so it counts as this run's only when the
            // frame kept just before it is the completion naming `sid`. The size check keeps the
            // index from going below zero.
            if (name == "codex-complete" && frames.size() >= 2 &&
                event_of(frames[frames.size() - 2]) == "codex-complete:" + sid)
                break;
        }
        return frames;
    }
    std::string next_sid() {
        auto frames = page_->until("codex-session-init");
        const auto& p = frames.back()["payload"];
        EXPECT_EQ(p["type"], "session_init");
        return p["session_id"];
    }
    std::vector<json> args_log() {
        // Keeps only `exec` calls, so other uses of the fake do not disturb the counts. The empty
        // test comes first because the first argument is read right after it.
        return BridgeFixture::args_log(
            [](const json& rec) { return !rec["argv"].empty() && rec["argv"][0] == "exec"; });
    }
};

TEST_F(CodexBridge, ARunStreamsCompletesAndItsSessionListsOpensAndResumes) {
    EXPECT_TRUE(
        app_->invoke("execute_codex", {{"options", options("TOOLTEST please", {{"model", "gpt-5"}})}}).is_null());
    const std::string sid = next_sid();
    EXPECT_EQ(sid.rfind("codex-", 0), 0u);
    EXPECT_EQ(sid.size(), 6u + 36u);
    auto frames = run_frames(sid);
    // Every stdout line as a pair, session-specific first; then the completion pair with `true`.
    ASSERT_GE(frames.size(), 4u);
    std::vector<json> lines;
    // Leaves out the final completion pair. Six lines give 14 frames: the last pass has i = 10, as
    // 13 < 14, and i = 12 stops. Adding to `i` avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 3 < frames.size(); i += 2) {
        EXPECT_EQ(event_of(frames[i]), "codex-output:" + sid);
        EXPECT_EQ(event_of(frames[i + 1]), "codex-output");
        EXPECT_EQ(frames[i]["payload"], frames[i + 1]["payload"]);
        // The payload is a string holding one line of the CLI's output, so it needs a parse of its
        // own.
        lines.push_back(json::parse(frames[i]["payload"].get<std::string>()));
    }
    EXPECT_EQ(event_of(frames[frames.size() - 2]), "codex-complete:" + sid);
    EXPECT_EQ(frames[frames.size() - 2]["payload"], true);
    EXPECT_EQ(frames.back()["payload"], true);
    std::vector<std::string> kinds;
    for (const auto& l : lines) kinds.push_back(l["type"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"thread.started", "turn.started", "item.started", "item.completed",
                                               "item.completed", "turn.completed"}));
    // The CLI's own thread id, not `sid`, is what the list, history, resume and delete commands
    // take; `sid` only names the events of one run.
    const std::string thread = lines[0]["thread_id"];

    auto log = args_log();
    ASSERT_EQ(log.size(), 1u);
    // The prompt is absent from the arguments: `-` stands in its place and the text is logged
    // separately.
    EXPECT_EQ(log[0]["argv"], (json{"exec", "--json", "--model", "gpt-5", "-"}));
    EXPECT_EQ(log[0]["prompt"], "TOOLTEST please");
    EXPECT_EQ(log[0]["env"]["OPENAI_BASE_URL"], "https://api.openai.com/v1");

    auto list = app_->invoke("list_codex_sessions");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], thread);
    EXPECT_EQ(list[0]["projectPath"], project_.string());
    EXPECT_EQ(list[0]["firstMessage"], "TOOLTEST please");
    EXPECT_EQ(list[0]["model"], "gpt-5");
    auto history = app_->invoke("load_codex_session_history", {{"sessionId", thread}});
    EXPECT_EQ(history[0]["type"], "session_meta");

    app_->invoke("resume_codex", {{"sessionId", thread}, {"options", options("again", {{"model", "ignored"}})}});
    // Waits for the run to end, so the next resume and the log count below do not overtake it.
    run_frames(next_sid());
    app_->invoke("resume_last_codex", {{"options", options("third", {{"json", false}})}});
    run_frames(next_sid());
    log = args_log();
    ASSERT_EQ(log.size(), 3u);
    // A resume keeps the session's model: the one given in the options does not reach the command
    // line.
    EXPECT_EQ(log[1]["argv"], (json{"exec", "--json", "resume", thread, "-"}));
    // With `json` false the flag is dropped, yet the run still has to deliver its completion
    // events.
    EXPECT_EQ(log[2]["argv"], (json{"exec", "resume", "--last", "-"}));
    // Both resumes add to the first session's file, so its history grows while the list stays at
    // one.
    EXPECT_GT(app_->invoke("load_codex_session_history", {{"sessionId", thread}}).size(), history.size());
    EXPECT_EQ(app_->invoke("list_codex_sessions").size(), 1u);

    EXPECT_EQ(app_->invoke("delete_codex_session", {{"sessionId", thread}}), "Session " + thread + " deleted");
    EXPECT_EQ(app_->call("load_codex_session_history", {{"sessionId", thread}}).value(),
              "Session file not found for ID: " + thread);
    // A path-like id gets the same answer as an unknown one.
    EXPECT_EQ(app_->call("delete_codex_session", {{"sessionId", "../x"}}).value(),
              "Session file not found for ID: ../x");
}

TEST_F(CodexBridge, FailuresAreReportedAsFailures) {
    settings_env({{"FAKE_CODEX_MODE", "fail"}});
    // The command itself succeeds, since the fake does start; its failure is reported later, as a
    // completion with `false`.
    app_->invoke("execute_codex", {{"options", options("p")}});
    auto frames = run_frames(next_sid());
    EXPECT_EQ(frames.back()["payload"], false);

    // Here no process starts, so the error is the command's own answer. The missing item is the
    // working folder: the same fake ran just before.
    auto r =
        app_->call("execute_codex", {{"options", options("p", {{"projectPath", (project_ / "missing").string()}})}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.value(), "Failed to spawn codex: No such file or directory (os error 2)");
    r = app_->call("execute_codex", {{"options", options("p", {{"mode", "auto"}})}});
    EXPECT_EQ(r.value(),
              "invalid args `options` for command `execute_codex`: unknown variant `auto`, expected one of "
              "`read-only`, `full-auto`, `danger-full-access`");
    r = app_->call("execute_codex", {{"options", "text"}});
    EXPECT_EQ(r.value(),
              "invalid args `options` for command `execute_codex`: invalid type: string \"text\", expected struct "
              "CodexExecutionOptions");
}

TEST_F(CodexBridge, CancelOneAndAllLeavesNothingOfTheirGroups) {
    auto start_hanging = [&](const std::string& name) {
        const auto pid_file = logs_ / (name + ".pid");
        // Written anew for each start, because each run needs its own pid file.
        settings_env({{"FAKE_CODEX_MODE", "hang"}, {"FAKE_CODEX_GRANDCHILD_PID_FILE", pid_file.string()}});
        app_->invoke("execute_codex", {{"options", options(name)}});
        const auto sid = next_sid();
        // The pid file appears once the fake has its child, so waiting for it makes the group
        // counts below reliable.
        EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); }));
        return sid;
    };
    const auto a = start_hanging("a");
    const auto b = start_hanging("b");
    const auto c = start_hanging("c");
    std::vector<pid_t> groups;
    // Each start waited for the one before it, so the log order is a, b, c and `groups[1]` belongs
    // to `b`.
    for (const auto& rec : args_log()) groups.push_back(rec["pid"].get<pid_t>());
    ASSERT_EQ(groups.size(), 3u);
    for (pid_t g : groups) EXPECT_EQ(live_in_group(g), 2);  // the fake and its sleep

    EXPECT_TRUE(app_->invoke("cancel_codex", {{"sessionId", b}}).is_null());
    // Cancelling an unknown session is not an error; it answers null like a real cancel.
    EXPECT_TRUE(app_->invoke("cancel_codex", {{"sessionId", "codex-unknown"}}).is_null());
    auto frames = page_->until("codex-complete:" + b);
    EXPECT_EQ(frames.back()["payload"], false);
    // A cancel waits for the fake it killed; its sleep got the same kill but is ended by the
    // kernel on its own schedule (no longer our child), so the rest of the group is waited for.
    EXPECT_FALSE(alive(groups[1]));
    EXPECT_TRUE(eventually([&] { return live_in_group(groups[1]) == 0; }));
    // Cancelling `b` must leave both processes of the other two runs alive.
    EXPECT_EQ(live_in_group(groups[0]), 2);
    EXPECT_EQ(live_in_group(groups[2]), 2);

    // Without a session id the cancel applies to the runs still going, here `a` and `c`.
    EXPECT_TRUE(app_->invoke("cancel_codex").is_null());
    EXPECT_FALSE(alive(groups[0]));
    EXPECT_FALSE(alive(groups[2]));
    EXPECT_TRUE(eventually([&] { return live_in_group(groups[0]) == 0; }));
    EXPECT_TRUE(eventually([&] { return live_in_group(groups[2]) == 0; }));
    (void)a;
    (void)c;
}

TEST_F(CodexBridge, NoCodexChildOutlivesTheProgram) {
    settings_env({{"FAKE_CODEX_MODE", "hang"}, {"FAKE_CODEX_GRANDCHILD_PID_FILE", (logs_ / "g.pid").string()}});
    app_->invoke("execute_codex", {{"options", options("p")}});
    next_sid();
    ASSERT_TRUE(eventually([&] { return fs::exists(logs_ / "g.pid"); }));
    // Read while the run is alive; `at` throws if the fake logged nothing, where a plain index
    // would be undefined.
    const pid_t group = args_log().at(0)["pid"];
    page_.reset();
    // The hanging fake would not end by itself, so the group emptying afterwards is the result of
    // this stop.
    app_->stop();
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
}

}  // namespace
