// What the stdout and stderr readers make of a child's lines: session start, token reports,
// events with and without the session id, and the completion.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/auto_compact/manager.hpp"
#include "commands/claude/cli_runner.hpp"
#include "process/registry.hpp"
#include "shell/app.hpp"

namespace {

using namespace varnel::commands;
using varnel::json;

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;  // "<name> <payload>"

    void add(const std::string& frame) {
        auto f = json::parse(frame);
        std::lock_guard lock(mu);
        events.push_back(f["event"].get<std::string>() + " " + f["payload"].dump());
        cv.notify_all();
    }
    std::vector<std::string> until_complete() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30),
                    [&] { return !events.empty() && events.back().rfind("claude-complete ", 0) == 0; });
        return events;
    }
};

// Runs a shell script as the "claude" child and returns the events of its run.
struct ScriptRun {
    Recorder rec;  // outlives the app, whose release may still emit
    varnel::shell::App app;
    std::shared_ptr<auto_compact::AutoCompactManager> manager = std::make_shared<auto_compact::AutoCompactManager>();

    ScriptRun() {
        app.manage(std::make_shared<varnel::process::ProcessRegistryState>());
        app.manage(std::make_shared<claude::ClaudeProcessState>());
        app.manage(manager);
        app.add_listener([this](const std::string&, const std::string& frame) { rec.add(frame); });
    }
    std::vector<std::string> run(const std::string& script) {
        varnel::support::process::SpawnOptions cmd;
        cmd.argv = {"/bin/sh", "-c", script};
        cmd.pipe_stdin = true;
        claude::spawn_claude_process(app, cmd, "the prompt", "opus", "/proj");
        return rec.until_complete();
    }
};

TEST(ClaudeStreaming, SessionStartsAtTheFirstInitLine) {
    ScriptRun r;
    const std::string init1 = R"({"type":"system","subtype":"init","session_id":"s1"})";
    const std::string init2 = R"({"type":"system","subtype":"init","session_id":"s2"})";
    const std::string numeric = R"({"type":"system","subtype":"init","session_id":7})";
    const std::string usage = R"({"usage":{"input_tokens":1200,"output_tokens":300,"cache_read_input_tokens":5000}})";
    auto events = r.run("cat >/dev/null; echo 'not json'; echo '" + numeric + "'; echo '" + init1 + "'; echo '" +
                        init2 + "'; echo '" + usage + "'; echo oops >&2");

    auto q = [](const std::string& line) { return json(line).dump(); };
    // stdout and stderr are read by separate threads, so stderr's events are checked apart; whether
    // its reader already knew the session is a race, the plain event always comes.
    EXPECT_EQ(std::count(events.begin(), events.end(), "claude-error " + q("oops")), 1);
    std::erase_if(events, [](const std::string& e) { return e.rfind("claude-error", 0) == 0; });

    // The started state carries the pid, which the script cannot know: compare it apart.
    ASSERT_GT(events.size(), 3u);
    auto started = json::parse(events[2].substr(events[2].find(' ') + 1));
    EXPECT_EQ(started["session_id"], "s1");
    EXPECT_EQ(started["run_id"], 1000000);
    EXPECT_EQ(started["model"], "opus");
    EXPECT_EQ(started["project_path"], "/proj");
    std::vector<std::string> expected{"claude-output " + q("not json"), "claude-output " + q(numeric), events[2]};
    for (const auto& line : {init1, init2, usage}) {
        expected.push_back("claude-output:s1 " + q(line));
        expected.push_back("claude-output " + q(line));
    }
    expected.push_back(R"(claude-session-state {"session_id":"s1","status":"stopped","success":true})");
    expected.push_back("claude-complete:s1 true");
    expected.push_back("claude-complete true");
    EXPECT_EQ(events, expected);

    auto ctx = r.manager->get_session_context("s1");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->current_tokens, 1500u);  // cache tokens are not counted
    EXPECT_FALSE(r.manager->get_session_context("s2"));
}

TEST(ClaudeStreaming, ARunWithoutSessionOnlyCompletes) {
    ScriptRun r;
    auto events = r.run("cat >/dev/null; echo plain; echo bad >&2; exit 3");
    std::erase_if(events, [](const std::string& e) { return e.rfind("claude-error", 0) == 0; });
    EXPECT_EQ(events, (std::vector<std::string>{"claude-output \"plain\"", "claude-complete false"}));
}

TEST(ClaudeStreaming, PromptReachesStdinWhole) {
    ScriptRun r;
    // The child echoes what it read; no line break is added to the prompt.
    auto events = r.run("v=$(cat; echo x); printf '<%s>' \"${v%x}\"");
    EXPECT_EQ(events.front(), "claude-output \"<the prompt>\"");
}

TEST(ClaudeStreaming, AChildThatClosesItsStreamsAndLingersIsKilledAtExit) {
    char dir_template[] = "/tmp/varnel-linger-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    const std::string pid_file = std::string(dir_template) + "/pid";
    auto r = std::make_unique<ScriptRun>();
    varnel::support::process::SpawnOptions cmd;
    // Its readers see the end of both streams while the child itself keeps running.
    cmd.argv = {"/bin/sh", "-c",
                "cat >/dev/null; exec >&- 2>&-; echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                    "; exec sleep 300"};
    cmd.pipe_stdin = true;
    claude::spawn_claude_process(r->app, cmd, "", "opus", "/proj");
    pid_t pid = 0;
    for (int i = 0; i < 3000 && pid == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the run's waiter reach the child

    r.reset();  // the program's exit: releasing the slot must reach the child, not wait on it
    EXPECT_NE(::kill(pid, 0), 0);
    std::filesystem::remove_all(dir_template);
}

}  // namespace
