// Compaction runs of Claude sessions through the fake `claude` and the auto-compact monitor.
#include <signal.h>

#include <chrono>
#include <thread>

#include "commands/auto_compact/manager.hpp"
#include "unit/cli_discovery/discovery_env.hpp"

namespace cm = varnel::commands::auto_compact;
namespace fs = std::filesystem;
using varnel::json;
using varnel::ojson;

namespace {

// Both the text test and the run tests compare with this, so a change to the manager's Smart
// wording has to be repeated here.
const char* kSmart =
    "Focus on preserving key information, decisions made, and current context. Remove redundant explanations and "
    "verbose descriptions while keeping essential technical details and project state.";

// The strategy gives the base text, which for Custom is its own message. Extra instructions follow
// after a blank line, so Conservative with C ends in "Additional instructions: C"; without a value
// nothing is appended.
TEST(CompactionInstructions, StrategyTextAndCustomInstructions) {
    using K = cm::CompactionStrategy::Kind;
    struct Case {
        cm::CompactionStrategy strategy;
        std::optional<std::string> custom;
        std::string want;
    };
    const std::string conservative =
        "Maintain comprehensive context while removing only obvious redundancies. Preserve detailed explanations "
        "and keep full context of recent interactions.";
    const Case cases[] = {
        {{K::Smart, ""}, std::nullopt, kSmart},
        {{K::Conservative, ""}, "C", conservative + "\n\nAdditional instructions: C"},
        {{K::Aggressive, ""},
         std::nullopt,
         "Preserve only the most critical information: current task, key decisions, and essential context. Remove "
         "all explanatory text and focus on actionable items."},
        {{K::Custom, "Mine"}, "", "Mine\n\nAdditional instructions: "},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::compaction_instructions(c.strategy, c.custom), c.want);
}

class Compaction : public varnel::testing::DiscoveryEnv {
protected:
    void SetUp() override {
        // The base goes first because the folders and the application used below belong to it.
        DiscoveryEnv::SetUp();
        link_fake_claude(bin_ / "claude");
        project_ = tmp_ / "project";
        fs::create_directories(project_);
        args_log_ = tmp_ / "args.jsonl";
        ::setenv("FAKE_CLAUDE_ARGS_LOG", args_log_.c_str(), 1);
        // The application and the fixture share this one manager, so a test can change a session
        // directly and see the result through the commands.
        manager_ = std::make_shared<cm::AutoCompactManager>();
        app_.manage(manager_);
        // With 40 ms between passes, the sleeps of 200 and 250 ms in the tests span several
        // passes.
        cm::set_monitor_period(std::chrono::milliseconds(40));
    }
    void TearDown() override {
        // Monitoring ends before the environment and the base fixture are taken down, so that no
        // new pass works on what is being removed.
        manager_->stop_monitoring();
        ::unsetenv("FAKE_CLAUDE_ARGS_LOG");
        ::unsetenv("FAKE_CLAUDE_MODE");
        // The period is set by a free function and not on the manager, so it would otherwise carry
        // over to later tests.
        cm::set_monitor_period(std::chrono::seconds(30));
        DiscoveryEnv::TearDown();
    }

    // The invocations of the fake that were compaction runs.
    std::vector<json> compact_runs() const {
        std::vector<json> out;
        // Until the fake has run there is no log, which counts as no runs; the polling in the hang
        // test relies on this.
        std::istringstream in(read(args_log_).value_or(""));
        for (std::string line; std::getline(in, line);) {
            auto v = json::parse(line);
            const auto& argv = v["argv"];
            // The emptiness check has to come first, because back() on an empty array is
            // undefined.
            if (!argv.empty() && argv.back() == "/compact") out.push_back(v);
        }
        return out;
    }
    ojson stats(const std::string& sid) { return call("get_session_context_stats", {{"sessionId", sid}}); }
    // Waits until the session's status is `want` (up to 10 s).
    bool wait_status(const std::string& sid, const ojson& want) {
        for (int i = 0; i < 500; ++i) {
            // The status is fetched anew each time. It may be a string such as Active or an object
            // holding a failure message, so it is compared as JSON.
            if (stats(sid)["status"] == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Registers the session, with a session file the CLI can resume.
    void register_session(const std::string& sid) {
        // The folder name is the project path with each slash turned into a dash: /tmp/x/project
        // becomes -tmp-x-project.
        std::string project_id = project_.string();
        for (char& ch : project_id)
            if (ch == '/') ch = '-';
        write(home_ / ".claude/projects" / project_id / (sid + ".jsonl"),
              json{{"type", "user"},
                   {"sessionId", sid},
                   {"cwd", project_.string()},
                   {"uuid", "u1"},
                   {"message", {{"role", "user"}, {"content", "hello"}}}}
                      .dump() +
                  "\n");
        call("register_auto_compact_session",
             {{"sessionId", sid}, {"projectPath", project_.string()}, {"model", "opus"}});
    }

    fs::path project_, args_log_;
    std::shared_ptr<cm::AutoCompactManager> manager_;
};

// Monitoring is never started here, so the token report itself has to start the run.
TEST_F(Compaction, RunsNameTheSessionAndUpdateItFromTheOutcome) {
    register_session("s1");
    EXPECT_EQ(call("update_session_context", {{"sessionId", "s1"}, {"tokenCount", 150000}}), true);
    // The report returns without waiting for the outcome, so the test polls until the success has
    // been written to the session.
    ASSERT_TRUE(wait_status("s1", "Active"));
    auto ctx = stats("s1");
    EXPECT_EQ(ctx["current_tokens"], 50000);
    EXPECT_EQ(ctx["compaction_count"], 1);
    EXPECT_TRUE(ctx["last_compaction"].is_number_integer());
    auto runs = compact_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], (json{"--resume", "s1", "/compact"}));
    EXPECT_EQ(runs[0]["cwd"], project_.string());
    // The instructions come first and the slash command stands on the last line; they are not part
    // of the argument list.
    EXPECT_EQ(runs[0]["prompt"], std::string(kSmart) + "\n/compact");

    // Within the minimum interval a report above the threshold does not trigger.
    EXPECT_EQ(call("update_session_context", {{"sessionId", "s1"}, {"tokenCount", 150000}}), false);

    // A failed run: the message carries the tool's stderr; tokens and counters stay; the custom
    // instructions stay in the configuration.
    ::setenv("FAKE_CLAUDE_MODE", "fail", 1);
    // A manual request is not held back by the minimum interval, although the last success was
    // moments ago. It returns only after the run has ended, which is how the tool's error text
    // gets into its own error.
    EXPECT_EQ(error_of([&] {
                  call("trigger_manual_compaction", {{"sessionId", "s1"}, {"customInstructions", "Keep tests"}});
              }),
              "Compaction failed: fake failure\n");
    ctx = stats("s1");
    EXPECT_EQ(ctx["status"], (ojson{{"CompactionFailed", "Compaction failed: fake failure\n"}}));
    // This is the count from the report that did not trigger: it was stored all the same, and the
    // failed run left it alone.
    EXPECT_EQ(ctx["current_tokens"], 150000);
    EXPECT_EQ(ctx["compaction_count"], 1);
    EXPECT_EQ(call("get_auto_compact_config")["custom_instructions"], "Keep tests");
    EXPECT_EQ(compact_runs().back()["prompt"],
              std::string(kSmart) + "\n\nAdditional instructions: Keep tests\n/compact");

    EXPECT_EQ(error_of([&] { call("trigger_manual_compaction", {{"sessionId", "nope"}}); }), "Session nope not found");
}

TEST_F(Compaction, NeverTwoRunsForOneSession) {
    ::setenv("FAKE_CLAUDE_MODE", "hang", 1);
    register_session("s2");
    EXPECT_EQ(call("update_session_context", {{"sessionId", "s2"}, {"tokenCount", 200000}}), true);
    std::vector<json> runs;
    // The log line proves that the fake has started and also supplies the process id needed to end
    // it.
    for (int i = 0; i < 500 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs = compact_runs();
    }
    ASSERT_EQ(runs.size(), 1u);
    // While it runs: a second report, a monitor pass and a manual request start nothing.
    EXPECT_EQ(call("update_session_context", {{"sessionId", "s2"}, {"tokenCount", 200000}}), true);
    // The session is Compacting, which is just what a monitor pass looks for, so the pass has to
    // notice that a run is already under way.
    call("start_auto_compact_monitoring");
    EXPECT_EQ(error_of([&] {
                  call("trigger_manual_compaction", {{"sessionId", "s2"}});
              }),
              "A compaction is already running for session s2");
    // Long enough for about five passes, each of which could have started a second run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(compact_runs().size(), 1u);
    EXPECT_EQ(stats("s2")["status"], "Compacting");

    // Ending the hung tool ends the run as a failure.
    ::kill(-runs[0]["pid"].get<int>(), SIGKILL);
    // The killed tool wrote nothing to stderr, so the message ends after the colon.
    ASSERT_TRUE(wait_status("s2", ojson{{"CompactionFailed", "Compaction failed: "}}));
}

TEST_F(Compaction, MonitorPicksCompactingSessionsWhileRunningAndEnabled) {
    register_session("s3");
    // Calling the manager directly only marks the session as Compacting; the command would also
    // start a run and leave nothing for the monitor to pick up.
    auto mark = [&] { EXPECT_TRUE(manager_->update_session_tokens("s3", 500000)); };
    auto no_interval = call("get_auto_compact_config");
    // Without this, the compaction that has just finished would keep the next mark from triggering
    // for the default 300 seconds.
    no_interval["min_compaction_interval"] = 0;
    call("update_auto_compact_config", {{"config", json::parse(no_interval.dump())}});

    mark();
    call("start_auto_compact_monitoring");
    call("start_auto_compact_monitoring");  // a second start adds no loop
    ASSERT_TRUE(wait_status("s3", "Active"));
    // A second loop would have had the chance to run the same session again.
    EXPECT_EQ(compact_runs().size(), 1u);
    EXPECT_EQ(call("get_auto_compact_status")["is_monitoring"], true);

    // Stopped: a marked session waits.
    call("stop_auto_compact_monitoring");
    EXPECT_EQ(call("get_auto_compact_status")["is_monitoring"], false);
    mark();
    // About six periods pass, so a loop that was still alive would have picked the session up.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(stats("s3")["status"], "Compacting");
    EXPECT_EQ(compact_runs().size(), 1u);

    // A stop and a start within one period leave one loop, which picks the session up.
    call("start_auto_compact_monitoring");
    call("stop_auto_compact_monitoring");
    call("start_auto_compact_monitoring");
    // The loop stopped a moment ago may still be asleep when the new one starts; the total of two
    // runs shows that the session was compacted just once more.
    ASSERT_TRUE(wait_status("s3", "Active"));
    EXPECT_EQ(compact_runs().size(), 2u);

    // Disabled: passes go on but start nothing.
    mark();
    // The session is marked before the switch, because a disabled manager drops reports and the
    // mark would fail.
    auto off = call("get_auto_compact_config");
    off["enabled"] = false;
    call("update_auto_compact_config", {{"config", json::parse(off.dump())}});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(stats("s3")["status"], "Compacting");
    EXPECT_EQ(compact_runs().size(), 2u);

    // init keeps the one manager and its sessions.
    EXPECT_TRUE(call("init_auto_compact_manager").is_null());
    EXPECT_EQ(call("get_auto_compact_status")["sessions_count"], 1);
    // The same pointer shows that init did not put a new manager in place, which would have lost
    // the registered session.
    EXPECT_EQ(app_.try_state<cm::AutoCompactManager>().get(), manager_.get());
}

TEST_F(Compaction, ConfigurationArgumentIsReadStrictly) {
    auto cfg = json::parse(call("get_auto_compact_config").dump());
    cfg["compaction_strategy"] = {{"Custom", "Only the plan"}};
    // A missing member is accepted and reads as null, in contrast to an unknown strategy name,
    // which is refused.
    cfg.erase("custom_instructions");
    call("update_auto_compact_config", {{"config", cfg}});
    auto got = call("get_auto_compact_config");
    EXPECT_EQ(got["compaction_strategy"], (ojson{{"Custom", "Only the plan"}}));
    EXPECT_TRUE(got["custom_instructions"].is_null());
    cfg["compaction_strategy"] = "Gentle";
    // Only the start of the message is compared, up to the rejected name.
    EXPECT_NE(error_of([&] {
                  call("update_auto_compact_config", {{"config", cfg}});
              }).find("invalid args `config` for command `update_auto_compact_config`: unknown variant `Gentle`"),
              std::string::npos);
}

}  // namespace
