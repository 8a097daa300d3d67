// The shared run engine: prompt delivery, line readers, the exit report, kills of the whole
// process group and the drop that leaves nothing running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "process/run_engine.hpp"

namespace {

using varnel::process::PromptDelivery;
using varnel::process::RunEngine;
using varnel::process::RunExit;
using varnel::process::RunHandle;
using varnel::process::RunHooks;
using varnel::process::StartError;

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;  // "out:<line>", "err:<line>", "exit:<code|killed>"
    bool ended = false;

    RunHooks hooks() {
        RunHooks h;
        h.on_stdout = [this](const std::string& l) { add("out:" + l); };
        h.on_stderr = [this](const std::string& l) { add("err:" + l); };
        h.on_exit = [this](const std::shared_ptr<RunHandle>&, const RunExit& e) {
            std::string what = e.killed ? "killed" : std::to_string(WEXITSTATUS(*e.status));
            add(std::string("exit:") + what + (e.success() ? ":ok" : ":fail"));
            std::lock_guard lock(mu);
            ended = true;
            cv.notify_all();
        };
        return h;
    }
    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> until_end() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
        return events;
    }
};

varnel::support::process::SpawnOptions sh(const std::string& script) {
    varnel::support::process::SpawnOptions cmd;
    cmd.argv = {"/bin/sh", "-c", script};
    return cmd;
}

// A process that still runs; a killed one may linger briefly as a zombie until it is reaped.
bool alive(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, comm, state;
        if (!(stat >> pid_text >> comm >> state) || state == "Z") return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t read_pid(const std::string& file) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST(RunEngine, LinesOfBothStreamsThenTheExitInEitherDelivery) {
    // CR before LF goes, invalid UTF-8 becomes U+FFFD, an unterminated last line still counts;
    // the prompt arrives whole and without an added line break.
    const std::string script =
        "p=$(cat; echo x); printf '<%s>\\r\\n' \"${p%x}\"; printf 'bad \\377\\n'; echo warn >&2; printf tail; exit 3";
    for (auto delivery : {PromptDelivery::BeforeStart, PromptDelivery::Background}) {
        Seen seen;  // outlives the engine, whose drop still reports the run's end
        RunEngine engine;
        engine.start(sh(script), "the prompt", seen.hooks(), delivery);
        auto events = seen.until_end();
        ASSERT_EQ(events.size(), 5u);
        std::vector<std::string> out(events.begin(), events.end() - 1);
        std::erase(out, "err:warn");
        EXPECT_EQ(out, (std::vector<std::string>{"out:<the prompt>", "out:bad \xEF\xBF\xBD", "out:tail"}));
        EXPECT_EQ(events.back(), "exit:3:fail");
        EXPECT_TRUE(engine.wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(engine.live_runs(), 0u);
    }
}

// A child that writes more than a pipe holds on both streams before it reads its prompt: the
// start still writes the whole prompt (it used to wait for ever, before the run could be
// cancelled), and every line written before and after reaches the hooks in order.
TEST(RunEngine, PromptWrittenBeforeStartWhileTheChildFillsItsOutput) {
    const std::string script =
        "i=0; while [ $i -lt 3000 ]; do echo \"out $i ..........................................\"; "
        "echo \"err $i ..........................................\" >&2; i=$((i+1)); done; "
        "wc -c; echo done";
    const std::string prompt(300000, 'p');
    Seen seen;
    RunEngine engine;
    engine.start(sh(script), prompt, seen.hooks(), PromptDelivery::BeforeStart);
    auto events = seen.until_end();
    std::vector<std::string> out, err;
    for (const auto& e : events) {
        if (e.rfind("out:", 0) == 0) out.push_back(e.substr(4));
        if (e.rfind("err:", 0) == 0) err.push_back(e.substr(4));
    }
    ASSERT_EQ(out.size(), 3002u);
    ASSERT_EQ(err.size(), 3000u);
    EXPECT_EQ(out[0], "out 0 ..........................................");
    EXPECT_EQ(out[2999], "out 2999 ..........................................");
    EXPECT_EQ(err[2999], "err 2999 ..........................................");
    EXPECT_EQ(out[3000], "300000");
    EXPECT_EQ(out[3001], "done");
    EXPECT_EQ(events.back(), "exit:0:ok");
}

TEST(RunEngine, StartFailuresNameTheirStage) {
    Seen seen;
    RunEngine engine;
    try {
        engine.start({.argv = {"/nonexistent/varnel-cli"}}, "", seen.hooks(), PromptDelivery::BeforeStart);
        FAIL();
    } catch (const StartError& e) {
        EXPECT_EQ(e.stage(), StartError::Stage::Spawn);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    // A child that never reads its prompt: the write fails, the child is killed and reaped.
    const std::string big(4 << 20, 'x');
    try {
        auto cmd = sh("exec 0<&-; sleep 300");
        engine.start(cmd, big, seen.hooks(), PromptDelivery::BeforeStart);
        FAIL();
    } catch (const StartError& e) {
        EXPECT_EQ(e.stage(), StartError::Stage::Prompt);
        EXPECT_STREQ(e.what(), "Broken pipe (os error 32)");
    }
    EXPECT_EQ(engine.live_runs(), 0u);
    EXPECT_TRUE(seen.events.empty());
}

TEST(RunEngine, KillAndDropReachTheWholeGroup) {
    char dir_template[] = "/tmp/varnel-engine-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    const std::string dir = dir_template;
    // The child starts a grandchild in its group and reports its pid, then both wait for ever.
    auto script = [&](const std::string& name) {
        return "cat >/dev/null; sleep 300 & echo $! > " + dir + "/" + name + ".tmp; mv " + dir + "/" + name + ".tmp " +
               dir + "/" + name + "; echo started; wait";
    };
    {
        Seen seen;  // outlives the engine, whose drop still reports the run's end
        RunEngine engine;
        auto handle = engine.start(sh(script("a")), "", seen.hooks(), PromptDelivery::BeforeStart);
        const pid_t grandchild = read_pid(dir + "/a");
        ASSERT_GT(grandchild, 0);
        handle->kill();
        auto events = seen.until_end();
        EXPECT_EQ(events.back(), "exit:killed:fail");
        EXPECT_FALSE(alive(grandchild));
    }
    pid_t grandchild = 0;
    {
        Seen seen;  // outlives the engine, whose drop still reports the run's end
        RunEngine engine;
        engine.start(sh(script("b")), "", seen.hooks(), PromptDelivery::Background);
        grandchild = read_pid(dir + "/b");
        ASSERT_GT(grandchild, 0);
    }  // the program's exit
    EXPECT_FALSE(alive(grandchild));
    std::filesystem::remove_all(dir);
}

}  // namespace
