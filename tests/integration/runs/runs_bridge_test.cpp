// Claude runs through the bridge: the real binary, the fake claude, a WebSocket page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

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

// Drives Claude runs from start to exit through the program's bridge and checks what the page
// hears, what the fake CLI was given and which processes survive. A test sets the fake's mode
// through settings_env, starts a run by command, then reads frames from page_. Reading consumes
// the frames, so the order of waits matters: wait_started has to come before a wait for the same
// run's output or completion. Process checks go by the pid in the started state and by the pid
// file that the fake writes in hang mode.
class RunsBridge : public runs::BridgeFixture {
protected:
    void SetUp() override { start_fake("FAKE_CLAUDE_ARGS_LOG", "FAKE_CLAUDE_MODE"); }

    // Project path and prompt are overwritten whatever args holds, while a model in args is kept
    // and only a missing one becomes "opus". A test that needs another folder therefore has to
    // call the command itself.
    json start(const std::string& command, json args = json::object(), const std::string& prompt = "hello there") {
        args["projectPath"] = project_.string();
        args["prompt"] = prompt;
        if (!args.contains("model")) args["model"] = "opus";
        return app_->invoke(command, args);
    }

    // Frames until `done` holds for what has been collected so far.
    template <class F>
    std::vector<json> collect(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::vector<json> frames;
        // The deadline is fixed once, so each wait gets only what remains of the limit. A steady
        // stream of unrelated frames can't stretch the total time.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(frames)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast to milliseconds truncates, so a remainder under 1 ms counts as 0 and ends
            // the loop.
            if (left.count() <= 0) break;
            if (auto f = page_->next(left)) frames.push_back(*f);
        }
        // The predicate runs once more here, so it has to give the same answer when repeated on
        // the same frames. A timeout is a non-fatal failure, and the caller still gets the frames
        // collected so far.
        EXPECT_TRUE(done(frames)) << "events did not arrive; got " << frames.size();
        return frames;
    }

    // The "started" state of the next run.
    json wait_started() {
        // The same event name also carries the "stopped" state, and this takes whichever state
        // comes next. With an earlier run behind it, the caller must first read past that run's
        // stopped frame, for instance by waiting for claude-complete.
        auto frames = page_->until("claude-session-state");
        const auto& payload = frames.back()["payload"];
        EXPECT_EQ(payload["status"], "started");
        return payload;
    }

    // Hides the fixture's own args_log and passes it a filter: a record counts as a run when its
    // argv holds --output-format.
    std::vector<json> args_log() {
        // Runs only: discovery's `--version` probes are logged too.
        return BridgeFixture::args_log([](const json& rec) {
            const auto& argv = rec["argv"];
            return std::find(argv.begin(), argv.end(), "--output-format") != argv.end();
        });
    }

    json running() { return app_->invoke("list_running_claude_sessions"); }

    // Hang mode with a grandchild in the run's process group; its pid once the fake has written it.
    void hang_with_grandchild() {
        settings_env({{"FAKE_CLAUDE_MODE", "hang"}, {"FAKE_CLAUDE_GRANDCHILD_PID_FILE", grandchild_file_.string()}});
    }
    // Gives 0 when no pid turns up in time. There is no /proc/0, so alive(0) is false and the
    // caller's assertion on it fails.
    pid_t grandchild() {
        std::string text;
        // The file is opened afresh on each try, because it may not exist yet or may exist with
        // nothing in it. An empty line counts as not written.
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(grandchild_file_);
            return static_cast<bool>(std::getline(in, text)) && !text.empty();
        }));
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }

    // Set while the fixture object is constructed, which is before SetUp runs, so logs_ must
    // already have its value by then.
    fs::path grandchild_file_ = logs_ / "grandchild.pid";
};

// Compares the whole name: "claude-complete" does not match "claude-complete:<id>", so the plain
// and the per-session channel are told apart.
bool has_event(const std::vector<json>& frames, const std::string& name) {
    return std::any_of(frames.begin(), frames.end(), [&](const json& f) { return event_of(f) == name; });
}

TEST_F(RunsBridge, OneRunReportsEveryEventInOrder) {
    EXPECT_TRUE(start("execute_claude_code", {{"model", "sonnet1m"}}, "TOOLTEST please").is_null());
    auto frames = page_->until("claude-complete");
    // rfind with position 0 is a prefix test, so this drops both claude-error and
    // claude-error:<id>. Without the removal, the index arithmetic below would be thrown off by
    // any such frame between the output pairs.
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [](const json& f) {
                                    // Shell operations and stderr lines are not part of the sequence.
                                    return event_of(f).empty() || event_of(f).rfind("claude-error", 0) == 0;
                                }),
                 frames.end());

    ASSERT_GE(frames.size(), 4u);
    const json started = frames[0]["payload"];
    ASSERT_EQ(event_of(frames[0]), "claude-session-state");
    const std::string sid = started["session_id"];
    EXPECT_EQ(started["status"], "started");
    EXPECT_EQ(started["model"], "sonnet1m");
    EXPECT_EQ(started["project_path"], project_.string());
    EXPECT_EQ(started["run_id"], 1000000);
    EXPECT_GT(started["pid"].get<int>(), 0);

    // Every stdout line: first under the session id, then plain; the init line comes first.
    std::size_t i = 1;
    std::vector<std::string> lines;
    // Each line takes two frames, so i moves by 2, and the bound keeps frames[i + 1] valid. With
    // five lines i goes from 1 to 11, which leaves frames 11, 12 and 13 for the stopped state and
    // the two completions.
    while (i + 1 < frames.size() && event_of(frames[i]) == "claude-output:" + sid) {
        EXPECT_EQ(event_of(frames[i + 1]), "claude-output");
        EXPECT_EQ(frames[i]["payload"], frames[i + 1]["payload"]);
        lines.push_back(frames[i]["payload"]);
        i += 2;
    }
    ASSERT_GE(lines.size(), 5u);  // init, text, tool use, tool result, text, result
    EXPECT_EQ(json::parse(lines.front())["subtype"], "init");
    EXPECT_EQ(json::parse(lines.back())["type"], "result");

    // Exactly three frames may follow the output. An extra event, or an output frame without its
    // twin, fails here before the fixed indexes below are used.
    ASSERT_EQ(frames.size(), i + 3);
    EXPECT_EQ(frames[i]["payload"], (json{{"session_id", sid}, {"status", "stopped"}, {"success", true}}));
    EXPECT_EQ(event_of(frames[i + 1]), "claude-complete:" + sid);
    EXPECT_EQ(frames[i + 1]["payload"], true);
    EXPECT_EQ(frames[i + 2]["payload"], true);

    auto log = args_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["argv"], (json{"--model", "sonnet[1m]", "--output-format", "stream-json", "--verbose",
                                    "--dangerously-skip-permissions"}));
    EXPECT_EQ(log[0]["env"]["ANTHROPIC_MODEL"], "sonnet[1m]");
    EXPECT_EQ(log[0]["prompt"], "TOOLTEST please");
    EXPECT_EQ(log[0]["cwd"], project_.string());

    // The result line's usage (input + output of two calls) reached the auto-compact manager.
    auto stats = app_->invoke("get_session_context_stats", {{"sessionId", sid}});
    EXPECT_EQ(stats["current_tokens"], 38);
    EXPECT_EQ(stats["model"], "sonnet1m");
    EXPECT_EQ(app_->invoke("get_all_monitored_sessions").size(), 1u);
    // Polled, since the list may still hold the run for a moment after its completion has reached
    // the page.
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

// Each run is read up to claude-complete before the next one starts. That also consumes its
// stopped state, so the following wait_started meets the new run's started state. The three starts
// add three log records in order, which is why log[0] to log[2] can be matched to execute,
// continue and resume.
TEST_F(RunsBridge, ContinueAndResumeArgumentShapes) {
    start("execute_claude_code", {{"planMode", true}, {"maxThinkingTokens", 8000}});
    const std::string sid = wait_started()["session_id"];
    page_->until("claude-complete");
    start("continue_claude_code");
    EXPECT_EQ(wait_started()["session_id"], sid);
    page_->until("claude-complete");
    start("resume_claude_code", {{"sessionId", sid}});
    EXPECT_EQ(wait_started()["session_id"], sid);
    page_->until("claude-complete");

    auto log = args_log();
    ASSERT_EQ(log.size(), 3u);
    // Plan mode takes the place of --dangerously-skip-permissions; the two don't appear together
    // in any of the three argument lists.
    EXPECT_EQ(log[0]["argv"], (json{"--model", "opus", "--output-format", "stream-json", "--verbose",
                                    "--max-thinking-tokens", "8000", "--permission-mode", "plan"}));
    EXPECT_EQ(log[1]["argv"], (json{"-c", "--model", "opus", "--output-format", "stream-json", "--verbose",
                                    "--dangerously-skip-permissions"}));
    EXPECT_EQ(log[2]["argv"], (json{"--resume", sid, "--model", "opus", "--output-format", "stream-json", "--verbose",
                                    "--dangerously-skip-permissions"}));
}

TEST_F(RunsBridge, AFolderThatDoesNotExistFailsTheSpawn) {
    // Resume falls back to the continue steps, which fail the same way.
    const char* commands[] = {"execute_claude_code", "continue_claude_code", "resume_claude_code"};
    for (const char* command : commands) {
        // Built by hand because start() would put the existing project folder back. The path is
        // absolute, so the failure comes from the spawn and not from a check of the path's form.
        // One set of arguments serves all three commands.
        json args{
            {"projectPath", (project_ / "missing").string()}, {"sessionId", "abc"}, {"prompt", "p"}, {"model", "opus"}};
        auto r = app_->call(command, args);
        EXPECT_EQ(r.status, 400) << command;
        EXPECT_EQ(r.value(), "Failed to spawn Claude: No such file or directory (os error 2)") << command;
    }
    EXPECT_TRUE(args_log().empty());
}

// A value starting with '-' would land in the CLI's argument list, where it could be read as an
// option of its own. The refusal has to come before the spawn, which the empty log at the end
// confirms.
TEST_F(RunsBridge, AModelOrSessionIdThatLooksLikeAnOptionStartsNoChild) {
    struct Case {
        const char* command;
        const char* model;
        const char* session;
        const char* message;
    } cases[] = {
        {"execute_claude_code", "--dangerously-skip-permissions", "s",
         "Invalid model: \"--dangerously-skip-permissions\" must not start with '-'"},
        {"continue_claude_code", "-p", "s", "Invalid model: \"-p\" must not start with '-'"},
        {"resume_claude_code", "opus", "--dangerously-skip-permissions",
         "Invalid session id: \"--dangerously-skip-permissions\" must not start with '-'"},
    };
    // Each case has one bad value and keeps the other harmless, so the message shows which check
    // refused it: the resume case has the valid model "opus" and reaches the session id check.
    for (const auto& c : cases) {
        json args{{"projectPath", project_.string()}, {"sessionId", c.session}, {"prompt", "p"}, {"model", c.model}};
        auto r = app_->call(c.command, args);
        EXPECT_EQ(r.status, 400) << c.command;
        EXPECT_EQ(r.value(), c.message) << c.command;
    }
    EXPECT_TRUE(args_log().empty());
}

TEST_F(RunsBridge, CancelKillsTheRunsProcessGroupAndReports) {
    hang_with_grandchild();
    start("execute_claude_code");
    const json started = wait_started();
    const std::string sid = started["session_id"];
    const pid_t pid = started["pid"].get<int>();
    page_->until("claude-output");
    // The grandchild's pid is taken while the run is still alive, so that its death can be checked
    // separately from that of the process the program started.
    const pid_t grand = grandchild();
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(alive(grand));

    EXPECT_TRUE(app_->invoke("cancel_claude_execution", {{"sessionId", sid}}).is_null());
    // Waits for two plain completions because the cancel sends one and the run's exit waiter
    // another. Stopping at the first could miss part of the cancel's sequence.
    auto frames = collect([&](const std::vector<json>& fs) {
        return has_event(fs, "claude-cancelled") &&
               std::count_if(fs.begin(), fs.end(), [](const json& f) { return event_of(f) == "claude-complete"; }) >= 2;
    });
    // The cancel's own events appear in this order (the run's exit waiter adds its own).
    const std::vector<std::string> expected{"claude-cancelled:" + sid + "=true", "claude-complete:" + sid + "=false",
                                            "claude-cancelled=true", "claude-complete=false"};
    // Matches a subsequence: the index moves only when a frame equals the next expected entry, and
    // everything between is skipped. The waiter's extra completions therefore do no harm, but a
    // wrong order leaves matched below 4.
    std::size_t matched = 0;
    for (const auto& f : frames)
        if (matched < expected.size() && event_of(f) + "=" + f.value("payload", json()).dump() == expected[matched])
            ++matched;
    EXPECT_EQ(matched, expected.size());
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(grand); }));
    // Counts the members of the group led by the run's pid, leaving zombies out. It comes after
    // the poll on the grandchild, which may take a moment longer to die than the run itself.
    EXPECT_EQ(live_in_group(pid), 0);
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

TEST_F(RunsBridge, ACancelThatKillsNothingTellsNoPageThatARunEnded) {
    // Events up to a marker emitted after the cancel has answered (emits reach a page in order).
    auto events_of_cancel = [&](const json& args) {
        EXPECT_TRUE(app_->invoke("cancel_claude_execution", args).is_null());
        app_->invoke("plugin:event|emit", {{"event", "marker"}, {"payload", nullptr}});
        std::vector<std::string> got;
        for (const auto& f : page_->until("marker"))
            if (event_of(f).rfind("claude-cancelled", 0) == 0 || event_of(f).rfind("claude-complete", 0) == 0)
                got.push_back(event_of(f) + "=" + f["payload"].dump());
        return got;
    };
    // Nothing running: only the named session's own channel hears of it (an empty id counts as given).
    EXPECT_EQ(events_of_cancel(json::object()), std::vector<std::string>{});
    EXPECT_EQ(events_of_cancel({{"sessionId", ""}}),
              (std::vector<std::string>{"claude-cancelled:=true", "claude-complete:=false"}));

    // A run that goes on is not told it ended when another session is cancelled.
    settings_env({{"FAKE_CLAUDE_MODE", "hang"}});
    start("execute_claude_code");
    const json started = wait_started();
    EXPECT_EQ(events_of_cancel({{"sessionId", "other-session"}}),
              (std::vector<std::string>{"claude-cancelled:other-session=true", "claude-complete:other-session=false"}));
    EXPECT_TRUE(alive(started["pid"].get<int>()));
    EXPECT_EQ(running().size(), 1u);
    // Ends the hanging run with its real id, which also shows that the earlier cancel for another
    // session left it cancellable.
    EXPECT_TRUE(app_->invoke("cancel_claude_execution", {{"sessionId", started["session_id"]}}).is_null());
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

TEST_F(RunsBridge, ASecondRunTakesTheSlotAndTheFirstStillCompletes) {
    settings_env({{"FAKE_CLAUDE_MODE", "hang"}});
    start("execute_claude_code");
    const json first = wait_started();
    const std::string a = first["session_id"];
    page_->until("claude-output");

    // With the hang mode gone from the settings, the second run ends by itself and succeeds, while
    // the first ends only because it was replaced.
    settings_env(json::object());
    start("execute_claude_code");
    std::string b;
    // The first run's started frame was already consumed by wait_started, so the only started
    // state seen here is the second run's, and b takes its id from that. The two completions may
    // come in either order.
    auto frames = collect([&](const std::vector<json>& fs) {
        for (const auto& f : fs)
            if (event_of(f) == "claude-session-state" && f["payload"]["status"] == "started")
                b = f["payload"]["session_id"];
        return !b.empty() && has_event(fs, "claude-complete:" + a) && has_event(fs, "claude-complete:" + b);
    });
    ASSERT_NE(a, b);
    for (const auto& f : frames) {
        if (event_of(f) == "claude-complete:" + a) {
            EXPECT_EQ(f["payload"], false);
        }
        if (event_of(f) == "claude-complete:" + b) {
            EXPECT_EQ(f["payload"], true);
        }
        if (event_of(f) == "claude-session-state" && f["payload"]["status"] == "stopped") {
            // One comparison covers both runs: the stopped state must say success for b and
            // failure for a.
            EXPECT_EQ(f["payload"]["success"], f["payload"]["session_id"] == b);
        }
    }
    EXPECT_FALSE(alive(first["pid"].get<int>()));
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

TEST_F(RunsBridge, LiveOutputAndRunningList) {
    settings_env({{"FAKE_CLAUDE_MODE", "hang"}});
    start("execute_claude_code", json::object(), "watch me");
    const json started = wait_started();
    const std::string sid = started["session_id"];
    // The hanging fake has written one line so far, so this payload plus a newline is the whole
    // stored output compared below.
    const std::string init_line = page_->until("claude-output").back()["payload"];

    auto list = running();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["run_id"], started["run_id"]);
    EXPECT_EQ(list[0]["process_type"], (json{{"ClaudeSession", {{"session_id", sid}}}}));
    EXPECT_EQ(list[0]["pid"], started["pid"]);
    EXPECT_EQ(list[0]["task"], "watch me");
    EXPECT_EQ(list[0]["model"], "opus");
    EXPECT_EQ(app_->invoke("get_claude_session_output", {{"sessionId", sid}}), init_line + "\n");
    // An unknown session is answered with an empty string, not an error.
    EXPECT_EQ(app_->invoke("get_claude_session_output", {{"sessionId", "unknown"}}), "");

    // A cancel for another session leaves this run alone; one without a session id stops it.
    app_->invoke("cancel_claude_execution", {{"sessionId", "someone-else"}});
    EXPECT_TRUE(alive(started["pid"].get<int>()));
    app_->invoke("cancel_claude_execution", json::object());
    // Checked without polling: the process must already be gone when the cancel command answers.
    EXPECT_FALSE(alive(started["pid"].get<int>()));
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

TEST_F(RunsBridge, InvalidUtf8OutputIsPassedOnReplaced) {
    settings_env({{"FAKE_CLAUDE_MODE", "badutf8"}});
    start("execute_claude_code");
    auto frames = page_->until("claude-complete");
    bool replaced = false;
    // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8. Finding it after "bad "
    // shows that the line was passed on with the invalid byte replaced and not dropped.
    for (const auto& f : frames)
        if (event_of(f) == "claude-output" &&
            f["payload"].get<std::string>().find("bad \xEF\xBF\xBD") != std::string::npos)
            replaced = true;
    EXPECT_TRUE(replaced);
    EXPECT_EQ(frames.back()["payload"], true);  // reading went on to the end of the run
}

TEST_F(RunsBridge, FiftyConcurrentRunsAllComplete) {
    constexpr int kRuns = 50;
    // Atomic because 50 threads count into it. The commands go out on the shared app_ at the same
    // time, while the page is read only after the threads have joined.
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kRuns; ++i)
        callers.emplace_back([&, i] {
            if (start("execute_claude_code", json::object(), "run " + std::to_string(i)).is_null()) ++ok;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kRuns);

    // Counts plain completions, one for each of the 50 runs, whether the run succeeded or not. The
    // longer limit leaves room for 50 processes.
    auto frames = collect(
        [](const std::vector<json>& fs) {
            return std::count_if(fs.begin(), fs.end(),
                                 [](const json& f) { return event_of(f) == "claude-complete"; }) >= kRuns;
        },
        std::chrono::seconds(180));
    // Every session that started ends with its own "stopped" and completion, and output events
    // only ever carry the id of a session that started.
    std::set<std::string> started, stopped, completed;
    // The sets are compared with each other and not with 50, so a run that ends before reporting a
    // session doesn't fail the test. Frames are walked in arrival order, so an output line also
    // fails if it comes before its session's started state.
    for (const auto& f : frames) {
        const auto name = event_of(f);
        if (name == "claude-session-state") {
            (f["payload"]["status"] == "started" ? started : stopped)
                .insert(f["payload"]["session_id"].get<std::string>());
        } else if (name.rfind("claude-complete:", 0) == 0) {
            // insert gives false for an id already present, which catches a session completing
            // twice. The prefix "claude-complete:" is 16 characters long, so substr(16) leaves the
            // bare id; for "claude-output:" below it is 14.
            EXPECT_TRUE(completed.insert(name.substr(16)).second) << "twice: " << name;
        } else if (name.rfind("claude-output:", 0) == 0) {
            EXPECT_TRUE(started.count(name.substr(14))) << name;
        }
    }
    EXPECT_FALSE(started.empty());
    EXPECT_EQ(stopped, started);
    EXPECT_EQ(completed, started);
    // Goes by the pids the fake logged and not by the events, so it also covers a run that never
    // reported a session.
    for (const auto& rec : args_log()) EXPECT_TRUE(eventually([&] { return !alive(rec["pid"].get<int>()); }));
    EXPECT_TRUE(eventually([&] { return running().empty(); }));
}

TEST_F(RunsBridge, ExitLeavesNoChildBehind) {
    hang_with_grandchild();
    start("execute_claude_code");
    const pid_t pid = wait_started()["pid"].get<int>();
    page_->until("claude-output");
    const pid_t grand = grandchild();
    ASSERT_TRUE(alive(grand));
    // The page is given up first, while the program it is connected to still runs. No events are
    // needed from here on; the rest goes by pid.
    page_.reset();
    app_->stop();
    // The run itself must be gone once stop() returns, whereas its grandchild gets a short time to
    // disappear.
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(grand); }));
    EXPECT_EQ(live_in_group(pid), 0);
}

}  // namespace
