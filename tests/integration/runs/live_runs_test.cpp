// The one record of live runs, through the bridge: runs of the three engines listed together, a
// second page coming back to each run (its output so far, then the live one) and cancelling it
// from there, and a stop that leaves no process the run started, also after SIGKILL of the program.
#include <gtest/gtest.h>

#include <signal.h>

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
using varnel::json;

struct Engine {
    std::string name;       // "claude", "codex", "gemini"
    std::string tool;       // the fake's variable prefix
    std::string cancel;     // the engine's cancel command
    std::string end_event;  // what a cancelled run's page hears last (with ":<event id>")
};

const std::vector<Engine> kEngines = {
    {"claude", "CLAUDE", "cancel_claude_execution", "claude-complete"},
    {"codex", "CODEX", "cancel_codex", "codex-complete"},
    {"gemini", "GEMINI", "cancel_gemini", "gemini-cancelled"},
};

class LiveRuns : public runs::BridgeFixture {
protected:
    void SetUp() override { start_app({}); }

    // The variables every engine's fake gets, for each of the three tools.
    void fake_env(const std::map<std::string, std::string>& per_tool) {
        json env = json::object();
        for (const auto& e : kEngines)
            for (const auto& [k, v] : per_tool) env["FAKE_" + e.tool + "_" + k] = v;
        settings_env(env);
    }
    void start(const Engine& e) {
        const std::string prompt = "hello " + e.name;
        json answer;
        if (e.name == "claude")
            answer = app_->invoke("execute_claude_code",
                                  {{"projectPath", project_.string()}, {"prompt", prompt}, {"model", "sonnet"}});
        else if (e.name == "codex")
            answer = app_->invoke(
                "execute_codex",
                {{"options", {{"projectPath", project_.string()}, {"prompt", prompt}, {"skipGitRepoCheck", true}}}});
        else
            answer = app_->invoke(
                "execute_gemini",
                {{"options", {{"projectPath", project_.string()}, {"prompt", prompt}, {"trustWorkspace", true}}}});
        EXPECT_TRUE(answer.is_null()) << answer;
    }
    // The listed run of each engine, once all three are listed with their CLI's session id.
    std::map<std::string, json> all_listed() {
        std::map<std::string, json> by_engine;
        EXPECT_TRUE(eventually([&] {
            by_engine.clear();
            for (const auto& r : app_->invoke("list_running_sessions"))
                if (r["cli_session_id"].is_string()) by_engine[r["engine"]] = r;
            return by_engine.size() == kEngines.size();
        })) << app_->invoke("list_running_sessions");
        return by_engine;
    }
    json all_listed_claude() {
        json found;
        EXPECT_TRUE(eventually([&] {
            for (const auto& r : app_->invoke("list_running_sessions"))
                if (r["engine"] == "claude") found = r;
            return found.is_object();
        }));
        return found;
    }
    static pid_t pid_in(const fs::path& file) {
        std::string text;
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(file);
            return static_cast<bool>(std::getline(in, text)) && !text.empty();
        })) << file;
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
};

TEST_F(LiveRuns, EveryEngineRunIsListedReattachedAndCancelledFromASecondPage) {
    fake_env({{"MODE", "slow"}, {"LINES", "100000"}, {"DELAY_MS", "50"}});
    for (const auto& e : kEngines) start(e);
    auto listed = all_listed();

    for (const auto& e : kEngines) {
        SCOPED_TRACE(e.name);
        const json run = listed.at(e.name);
        EXPECT_EQ(run["project_path"], project_.string());
        EXPECT_EQ(run["task"], "hello " + e.name);
        EXPECT_TRUE(run["started_at"].is_string());
        const std::string event_id = run["session_id"];
        const std::string cli_id = run["cli_session_id"];
        const pid_t pid = run["pid"].get<pid_t>();
        EXPECT_TRUE(alive(pid));

        // A second page comes back by the CLI's own session id: the output so far, then live lines.
        EventPage second(*app_, "second");
        const json found = app_->invoke("get_running_session", {{"engine", e.name}, {"sessionId", cli_id}});
        ASSERT_TRUE(found.is_object());
        EXPECT_EQ(found["run_id"], run["run_id"]);
        const std::string so_far = found["output"];
        EXPECT_GE(std::count(so_far.begin(), so_far.end(), '\n'), 2) << so_far;
        // The page listened before it asked: each live line carries its number in the run's output,
        // so the lines the output so far holds are known again and the next one follows on.
        std::vector<std::string> lines_so_far;
        for (std::size_t at = 0, nl; (nl = so_far.find('\n', at)) != std::string::npos; at = nl + 1)
            lines_so_far.push_back(so_far.substr(at, nl - at));
        const auto counted = found["output_lines"].get<std::uint64_t>();
        EXPECT_EQ(counted, lines_so_far.size());
        std::uint64_t last = 0;
        bool next_seen = false;
        while (last <= counted + 1) {
            auto frame = second.next();
            ASSERT_TRUE(frame) << "no output after line " << last;
            if ((*frame)["event"] != e.name + "-output:" + event_id) continue;
            ASSERT_TRUE((*frame)["line"].is_number_unsigned()) << *frame;
            const auto n = (*frame)["line"].get<std::uint64_t>();
            if (last) {
                EXPECT_EQ(n, last + 1);
            }
            if (n <= counted) {
                EXPECT_EQ((*frame)["payload"], lines_so_far[n - 1]);
            }
            next_seen = next_seen || n == counted + 1;
            last = n;
        }
        EXPECT_TRUE(next_seen);

        // Cancelled from there by the CLI's session id: the run ends, the page hears it, the list drops it.
        app_->invoke(e.cancel, {{"sessionId", cli_id}});
        EXPECT_NO_THROW(second.until(e.end_event + ":" + event_id));
        EXPECT_TRUE(eventually([&] { return !alive(pid); }));
        EXPECT_TRUE(eventually([&] {
            return app_->invoke("get_running_session", {{"engine", e.name}, {"sessionId", event_id}}).is_null();
        }));
    }
    EXPECT_EQ(app_->invoke("list_running_sessions"), json::array());
    // The older list of Claude's runs keeps its shape.
    EXPECT_EQ(app_->invoke("list_running_claude_sessions"), json::array());
}

TEST_F(LiveRuns, ACancelLeavesNoProcessOfTheRunEvenOneThatLeftItsSession) {
    std::map<std::string, json> pid_files;
    json env = json::object();
    for (const auto& e : kEngines) {
        env["FAKE_" + e.tool + "_MODE"] = "hang";
        env["FAKE_" + e.tool + "_GRANDCHILD_PID_FILE"] = (logs_ / (e.name + ".group.pid")).string();
        env["FAKE_" + e.tool + "_DETACHED_PID_FILE"] = (logs_ / (e.name + ".detached.pid")).string();
    }
    settings_env(env);
    for (const auto& e : kEngines) start(e);
    auto listed = all_listed();
    for (const auto& e : kEngines) {
        SCOPED_TRACE(e.name);
        const pid_t run = listed.at(e.name)["pid"].get<pid_t>();
        const pid_t in_group = pid_in(logs_ / (e.name + ".group.pid"));
        const pid_t detached = pid_in(logs_ / (e.name + ".detached.pid"));
        ASSERT_TRUE(alive(run) && alive(in_group) && alive(detached));
        app_->invoke(e.cancel, {{"sessionId", listed.at(e.name)["session_id"]}});
        EXPECT_TRUE(eventually([&] { return !alive(run) && !alive(in_group) && !alive(detached); }))
            << alive(run) << alive(in_group) << alive(detached);
    }
}

TEST_F(LiveRuns, KillingTheProgramOutrightLeavesNoRunNorHookRunning) {
    settings_env({{"FAKE_CLAUDE_MODE", "hang"},
                  {"FAKE_CLAUDE_GRANDCHILD_PID_FILE", (logs_ / "group.pid").string()},
                  {"FAKE_CLAUDE_DETACHED_PID_FILE", (logs_ / "detached.pid").string()}});
    // A hook of the session's start that runs a long command as a child of its shell.
    const fs::path hook_pid = logs_ / "hook.pid";
    write_file(
        project_ / ".claude" / "settings.json",
        json{{"hooks",
              {{"OnSessionStart",
                {{{"command", "sleep 3600 & echo $! > '" + hook_pid.string() + "'; wait"}, {"timeout", 3600}}}}}}}
            .dump());
    start(kEngines[0]);
    const auto listed = all_listed_claude();
    const pid_t run = listed["pid"].get<pid_t>();
    std::thread hook([this] {
        try {
            app_->call("trigger_hook_event", {{"event", "OnSessionStart"},
                                              {"context",
                                               {{"event", "OnSessionStart"},
                                                {"session_id", "s1"},
                                                {"project_path", project_.string()},
                                                {"data", nullptr}}}});
        } catch (const std::exception&) {
            // the program is gone before the hook ends
        }
    });
    const pid_t in_group = pid_in(logs_ / "group.pid");
    const pid_t detached = pid_in(logs_ / "detached.pid");
    const pid_t hook_child = pid_in(hook_pid);
    ASSERT_TRUE(alive(run) && alive(in_group) && alive(detached) && alive(hook_child));

    ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
    hook.join();
    // The run ends with the program (it takes its tool down); what slipped away from it, the
    // detached tool and the hook's own child, is stopped by the next start.
    EXPECT_TRUE(eventually([&] { return !alive(run) && !alive(in_group); }));
    VarnelProcess next;
    EXPECT_TRUE(eventually([&] { return !alive(detached) && !alive(hook_child); }))
        << alive(detached) << alive(hook_child);
}

}  // namespace

namespace {

// A run names its folder absolutely: an empty or relative project path is refused before anything
// runs (an empty one would run the CLI in the program's own folder).
TEST_F(LiveRuns, ARunWithoutAnAbsoluteProjectFolderIsRefused) {
    settings_env({{"FAKE_CLAUDE_ARGS_LOG", args_log_.string()},
                  {"FAKE_CODEX_ARGS_LOG", args_log_.string()},
                  {"FAKE_GEMINI_ARGS_LOG", args_log_.string()}});
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "No project folder was given: choose the folder the run works in."},
        {"work/proj", "The project folder must be an absolute path (starting with /), not \"work/proj\"."},
    };
    for (const auto& c : cases) {
        const json claude = {{"projectPath", c.path}, {"prompt", "hi"}, {"model", "sonnet"}};
        const json options = {{"projectPath", c.path}, {"prompt", "hi"}};
        auto with = [](json v, const std::string& key, const std::string& value) {
            v[key] = value;
            return v;
        };
        const std::vector<std::pair<std::string, json>> calls = {
            {"execute_claude_code", claude},
            {"continue_claude_code", claude},
            {"resume_claude_code", with(claude, "sessionId", "3f1c9a52-7d1e-4b8e-9a51-2c4d5e6f7a80")},
            {"execute_codex", {{"options", options}}},
            {"resume_codex", {{"sessionId", "t1"}, {"options", options}}},
            {"resume_last_codex", {{"options", options}}},
            {"execute_gemini", {{"options", options}}},
            {"execute_gemini", {{"options", with(options, "sessionId", "latest")}}},
        };
        for (const auto& [command, args] : calls) {
            SCOPED_TRACE(command + " with \"" + c.path + "\"");
            const auto r = app_->call(command, args);
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.value(), c.message);
        }
    }
    // Nothing was started.
    EXPECT_FALSE(fs::exists(args_log_) && fs::file_size(args_log_) > 0 &&
                 !args_log([](const json& rec) { return rec["prompt"].is_string(); }).empty());
}

}  // namespace
