// The process registry: run ids, live output, look-ups, the JSON form and the group kill.
#include "process/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/process.hpp"

namespace {

using varnel::process::KillTimings;
using varnel::process::ProcessRegistry;
namespace proc = varnel::support::process;

KillTimings quick_timings() {
    KillTimings t;
    t.term_grace = std::chrono::milliseconds(200);
    t.exit_wait = std::chrono::milliseconds(500);
    t.poll = std::chrono::milliseconds(20);
    t.settle = std::chrono::milliseconds(1);
    return t;
}

// True while /proc shows the pid as a live (not zombie) process.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcessRegistry, RunIdsCountUpAndAreNeverReused) {
    ProcessRegistry reg;
    EXPECT_EQ(reg.register_claude_session("s1", 10, "/p", "task", "m"), 1000000);
    EXPECT_EQ(reg.register_claude_session("s2", 11, "/p", "task", "m"), 1000001);
    reg.unregister_process(1000001);
    reg.unregister_process(424242);  // unknown: fine
    EXPECT_EQ(reg.register_claude_session("s3", 12, "/p", "task", "m"), 1000002);
    EXPECT_EQ(reg.size(), 2u);
}

TEST(ProcessRegistry, LiveOutputAndLookups) {
    ProcessRegistry reg;
    const auto a = reg.register_claude_session("sa", 100, "/proj/a", "hello", "sonnet1m");
    const auto b = reg.register_claude_session("sb", 101, "/proj/b", "bye", "opus");
    EXPECT_EQ(reg.append_live_output(a, "one"), 1u);
    EXPECT_EQ(reg.append_live_output(a, "two"), 2u);
    EXPECT_EQ(reg.append_live_output(999, "lost"), 0u);
    EXPECT_EQ(reg.get_live_output(a), "one\ntwo\n");
    EXPECT_EQ(reg.get_output_so_far(a).lines, 2u);
    EXPECT_EQ(reg.get_output_so_far(a).text, "one\ntwo\n");
    EXPECT_EQ(reg.get_output_so_far(999).lines, 0u);
    EXPECT_EQ(reg.get_live_output(b), "");
    EXPECT_EQ(reg.get_live_output(999), "");

    auto found = reg.get_claude_session_by_id("sb");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->run_id, b);
    EXPECT_FALSE(reg.get_claude_session_by_id("SB"));

    auto list = reg.get_running_claude_sessions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].run_id, a);
    EXPECT_EQ(list[1].run_id, b);

    auto j = varnel::process::to_json(list[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The seven keys of the older form first, then the engine, the events' id and the CLI's own id.
    EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "process_type", "pid", "started_at", "project_path", "task",
                                              "model", "engine", "session_id", "cli_session_id"}));
    EXPECT_EQ(j["engine"], "claude");
    EXPECT_EQ(j["session_id"], "sa");
    EXPECT_EQ(j["cli_session_id"], "sa");
    EXPECT_EQ(j["process_type"].dump(), R"({"ClaudeSession":{"session_id":"sa"}})");
    EXPECT_EQ(j["task"], "hello");
    EXPECT_EQ(j["model"], "sonnet1m");
    const std::string started = j["started_at"];
    EXPECT_EQ(started.back(), 'Z');
    EXPECT_TRUE(varnel::support::time::try_parse_rfc3339(started));
}

TEST(ProcessRegistry, KillProcessKillsTheWholeGroupAndRemovesTheEntry) {
    ProcessRegistry reg(quick_timings());
    proc::SpawnOptions opts;
    // The grandchild is started by a background child of the shell, so it is not a direct
    // child of the leader and only the group kill reaches it.
    opts.argv = {"/bin/sh", "-c", "(sleep 300 & echo $!) ; exec sleep 300"};
    proc::Child child = proc::spawn(opts);
    proc::LineReader reader(child.take_stdout());
    std::string line;
    ASSERT_TRUE(reader.next(line));
    const pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(alive(grandchild));

    const auto id = reg.register_claude_session("s", static_cast<std::uint32_t>(child.pid()), "/p", "t", "m");
    EXPECT_TRUE(reg.kill_process(id));
    child.wait();
    EXPECT_FALSE(reg.get_claude_session_by_id("s"));
    for (int i = 0; i < 100 && alive(grandchild); ++i) usleep(10000);
    EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessRegistry, KillOutcomes) {
    ProcessRegistry reg(quick_timings());
    EXPECT_FALSE(reg.kill_process(123));  // unknown run id

    // A group that no longer exists: the kill fails and the entry stays.
    proc::SpawnOptions opts;
    opts.argv = {"/bin/true"};
    opts.pipe_stdout = false;
    opts.pipe_stderr = false;
    proc::Child gone = proc::spawn(opts);
    gone.wait();
    const auto id = reg.register_claude_session("g", static_cast<std::uint32_t>(gone.pid()), "/p", "t", "m");
    EXPECT_FALSE(reg.kill_process_by_pid(id, static_cast<std::uint32_t>(gone.pid())));
    EXPECT_TRUE(reg.get_claude_session_by_id("g"));
    // Pids that would address our own group or every process are never signalled.
    EXPECT_FALSE(reg.kill_process_by_pid(id, 0));
    EXPECT_FALSE(reg.kill_process_by_pid(id, 1));

    // kill_process still deals with the run: it is removed and reported handled.
    EXPECT_TRUE(reg.kill_process(id));
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.kill_all_processes(), 0u);
}

}  // namespace
