// The process registry: entries keyed by run id, live output, and the kill procedures.
//
// Signals go through the kill(2) system call rather than the `kill` program: the procps `kill`
// found on Linux reads "-TERM -<pid>" as a signal for pid -1 (every process the user may signal),
// so a group kill through it is unsafe.
#include "process/registry.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::process {

// Tracks child processes under run ids and stops them one at a time or together. The register
// functions fill an entry and pass it to `add`, which stamps it and stores it in `map_` and
// `order_`; listings, output and kills then look it up by id. `map_mu_` guards both containers and
// is taken before an entry's output lock, while the kill paths copy what they need and release it
// before they signal or sleep. `LiveRun` wraps one entry for the length of a run, holding its own
// lock while it calls the registry. Destroying `ProcessRegistryState` kills whatever is still
// registered.
static constexpr std::string_view kLogTarget = "varnel::process::registry";

namespace {

// The outcome of one signal sent like the `kill` command would: success, or the failure text.
struct SignalOutcome {
    bool ok = false;
    std::string error;
};

// A negative target addresses a whole process group, and signal 0 delivers nothing but reports
// whether the target can be signalled. `errno` has to be read straight after the failed call,
// before anything else can overwrite it.
SignalOutcome send_signal(pid_t target, int sig) {
    if (::kill(target, sig) == 0) return {true, {}};
    return {false, support::files::os_error(errno)};
}

// Guards against signalling anything but a child: pid 0, 1 and our own would address our own
// group, every process, or the program itself (and `pgrep -P` of them lists unrelated processes).
bool signalable(std::uint32_t pid) {
    // The upper bound keeps the cast to `pid_t` positive, so negating it for a group kill cannot
    // overflow. It also rejects negative numbers that were cast to unsigned: -5 arrives as
    // 4294967291, which is above 2147483647.
    return pid > 1 && pid <= static_cast<std::uint32_t>(INT32_MAX) && static_cast<pid_t>(pid) != ::getpid();
}

// Decodes a raw wait status, which is not itself the exit code. On Linux, a raw 256 gives "exit
// status: 1" and a raw 9 gives "signal: 9".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

ojson to_json(const ProcessInfo& info) {
    ojson o = ojson::object();
    o["run_id"] = info.run_id;
    // `kind` ends up with exactly one key, the name of the variant alternative, so a reader can
    // tell the kinds apart by that key.
    ojson kind = ojson::object();
    if (const auto* c = std::get_if<ClaudeSession>(&info.process_type)) {
        ojson inner = ojson::object();
        inner["session_id"] = c->session_id;
        kind["ClaudeSession"] = std::move(inner);
    } else if (const auto* e = std::get_if<EngineSession>(&info.process_type)) {
        ojson inner = ojson::object();
        inner["engine"] = e->engine;
        inner["session_id"] = e->session_id;
        kind["EngineSession"] = std::move(inner);
    } else if (const auto* b = std::get_if<BackgroundService>(&info.process_type)) {
        ojson inner = ojson::object();
        inner["name"] = b->name;
        kind["BackgroundService"] = std::move(inner);
    } else {
        // The last branch takes for granted that `AgentRun` is the one alternative left. A new
        // kind added to the variant without its own branch above would make `std::get` throw
        // `std::bad_variant_access` here.
        const auto& a = std::get<AgentRun>(info.process_type);
        ojson inner = ojson::object();
        inner["agent_id"] = a.agent_id;
        inner["agent_name"] = a.agent_name;
        kind["AgentRun"] = std::move(inner);
    }
    o["process_type"] = std::move(kind);
    o["pid"] = info.pid;
    o["started_at"] = support::time::format_rfc3339(info.started_at, true);
    o["project_path"] = info.project_path;
    o["task"] = info.task;
    o["model"] = info.model;
    o["engine"] = info.engine;
    o["session_id"] = info.session_id;
    // The key is written even when the id is unknown, as null, so readers can count on its
    // presence.
    o["cli_session_id"] = info.cli_session_id ? ojson(*info.cli_session_id) : ojson(nullptr);
    return o;
}

// Completes an entry and publishes it. The run id, start time and output buffer are set here
// whatever the caller put in them; a child handle supplied by the caller is kept.
std::int64_t ProcessRegistry::add(Entry entry) {
    std::int64_t run_id;
    {
        std::lock_guard lock(next_mu_);
        // The id is drawn under its own lock, released before `map_mu_` is taken. Two concurrent
        // registrations may therefore enter `order_` in the opposite order to their ids, and
        // listings follow `order_`.
        run_id = next_id_++;
    }
    entry.info.run_id = run_id;
    entry.info.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (!entry.handle) entry.handle = std::make_shared<HandleSlot>();
    entry.output = std::make_shared<LiveOutput>();
    std::lock_guard lock(map_mu_);
    // Both containers change under one hold of `map_mu_`. The listings call `map_.at` for each id
    // in `order_`, which would throw if an id were there without its map entry.
    map_.emplace(run_id, std::move(entry));
    order_.push_back(run_id);
    return run_id;
}

std::int64_t ProcessRegistry::register_claude_session(std::string session_id, std::uint32_t pid,
                                                      std::string project_path, std::string task, std::string model,
                                                      std::shared_ptr<RunHandle> run) {
    Entry entry;
    // The session id is copied here and into `cli_session_id` before the last use moves it; moving
    // it any earlier would leave the later fields with an unspecified value.
    entry.info.process_type = ClaudeSession{session_id};
    entry.info.pid = pid;
    entry.info.project_path = std::move(project_path);
    entry.info.task = std::move(task);
    entry.info.model = std::move(model);
    entry.info.engine = "claude";
    entry.info.cli_session_id = session_id;
    entry.info.session_id = std::move(session_id);
    entry.run = std::move(run);
    return add(std::move(entry));
}

std::int64_t ProcessRegistry::register_engine_run(std::string engine, std::string session_id,
                                                  std::shared_ptr<RunHandle> run, std::string project_path,
                                                  std::string task, std::string model) {
    Entry entry;
    entry.info.process_type = EngineSession{engine, session_id};
    // Without a handle, or with one that has no positive pid, the entry records 0. `signalable`
    // refuses 0, so the pid-based steps skip such an entry and it is stopped through `run` alone.
    entry.info.pid = run && run->pid() > 0 ? static_cast<std::uint32_t>(run->pid()) : 0;
    entry.info.project_path = std::move(project_path);
    entry.info.task = std::move(task);
    entry.info.model = std::move(model);
    entry.info.engine = std::move(engine);
    entry.info.session_id = std::move(session_id);
    entry.run = std::move(run);
    return add(std::move(entry));
}

std::int64_t ProcessRegistry::register_background_child(std::string name, support::process::Child child,
                                                        std::string task) {
    Entry entry;
    entry.info.process_type = BackgroundService{std::move(name)};
    // The pid is read before `child` is moved into the slot. `engine` stays empty, which is what
    // keeps background services out of `get_running_sessions`.
    entry.info.pid = static_cast<std::uint32_t>(child.pid());
    entry.info.task = std::move(task);
    entry.handle = std::make_shared<HandleSlot>();
    entry.handle->child.emplace(std::move(child));
    return add(std::move(entry));
}

void ProcessRegistry::set_cli_session_id(std::int64_t run_id, std::string cli_session_id) {
    std::lock_guard lock(map_mu_);
    if (auto it = map_.find(run_id); it != map_.end()) it->second.info.cli_session_id = std::move(cli_session_id);
}

std::vector<ProcessInfo> ProcessRegistry::get_running_sessions() const {
    std::lock_guard lock(map_mu_);
    std::vector<ProcessInfo> out;
    for (auto id : order_) {
        const auto& info = map_.at(id).info;
        // An empty engine marks a child that is not a CLI run. The infos are copied out, so
        // callers can use them after the lock is released and later changes do not show in them.
        if (!info.engine.empty()) out.push_back(info);
    }
    return out;
}

std::optional<ProcessInfo> ProcessRegistry::find_session(std::string_view engine, std::string_view session_id) const {
    std::lock_guard lock(map_mu_);
    for (auto id : order_) {
        const auto& info = map_.at(id).info;
        // Either id matches, but only within the given engine: a codex run with event id "codex-7"
        // and CLI id "abc" is found by both, and by neither when the engine asked for is "gemini".
        // A CLI id not yet known compares unequal to every string. When several runs match, the
        // earliest registered wins.
        if (info.engine == engine && (info.session_id == session_id || info.cli_session_id == session_id)) return info;
    }
    return std::nullopt;
}

std::uint64_t ProcessRegistry::append_live_output(std::int64_t run_id, std::string_view line) {
    std::lock_guard lock(map_mu_);
    auto it = map_.find(run_id);
    if (it == map_.end()) return 0;
    auto& out = *it->second.output;
    // The output lock is taken while `map_mu_` is held. Code that needs both must keep this order,
    // or two threads could deadlock.
    std::lock_guard out_lock(out.mu);
    out.text.append(line);
    out.text.append("\n");
    // The count goes up once per call, not per newline, so a `line` with a newline inside it still
    // takes one number. Incrementing under the same lock as the append keeps numbers and text in
    // step.
    return ++out.lines;
}

ProcessRegistry::OutputSoFar ProcessRegistry::get_output_so_far(std::int64_t run_id) const {
    std::lock_guard lock(map_mu_);
    auto it = map_.find(run_id);
    if (it == map_.end()) return {};
    std::lock_guard out_lock(it->second.output->mu);
    // Text and count are copied under one hold of the output lock. If 3 lines are returned, the
    // live line numbered 3 is already in the text and number 4 is not.
    return {it->second.output->text.str(), it->second.output->lines};
}

std::string ProcessRegistry::get_live_output(std::int64_t run_id) const {
    std::lock_guard lock(map_mu_);
    auto it = map_.find(run_id);
    if (it == map_.end()) return {};
    std::lock_guard out_lock(it->second.output->mu);
    return it->second.output->text.str();
}

std::vector<ProcessInfo> ProcessRegistry::get_running_claude_sessions() const {
    std::lock_guard lock(map_mu_);
    std::vector<ProcessInfo> out;
    for (auto id : order_) {
        const auto& info = map_.at(id).info;
        if (std::holds_alternative<ClaudeSession>(info.process_type)) out.push_back(info);
    }
    return out;
}

std::optional<ProcessInfo> ProcessRegistry::get_claude_session_by_id(std::string_view session_id) const {
    std::lock_guard lock(map_mu_);
    for (auto id : order_) {
        const auto& info = map_.at(id).info;
        if (const auto* c = std::get_if<ClaudeSession>(&info.process_type); c && c->session_id == session_id)
            return info;
    }
    return std::nullopt;
}

void ProcessRegistry::unregister_process(std::int64_t run_id) {
    std::lock_guard lock(map_mu_);
    // The linear removal from `order_` is skipped for an absent id, so the kill paths and
    // `LiveRun::end` can each unregister the same run. A `kill_process` under way keeps its own
    // shared pointers and is not disturbed by the erase.
    if (map_.erase(run_id) == 0) return;
    order_.erase(std::remove(order_.begin(), order_.end(), run_id), order_.end());
}

std::size_t ProcessRegistry::size() const {
    std::lock_guard lock(map_mu_);
    return map_.size();
}

// Best effort and one level deep: grandchildren are not searched for, and failing to run pgrep
// simply ends the call. No match gives empty output, so the loop below does nothing.
void ProcessRegistry::kill_child_processes(std::uint32_t pid) {
    LOG_INFO("Searching for child processes of PID {}", pid);
    if (!signalable(pid)) return;
    support::process::CaptureResult result;
    try {
        support::process::SpawnOptions opts;
        opts.argv = {"pgrep", "-P", std::to_string(pid)};
        opts.new_process_group = false;
        result = support::process::run_capture(opts, std::nullopt);
    } catch (const std::exception&) {
        return;
    }
    std::istringstream lines(support::files::lossy_utf8(result.out));
    std::string line;
    while (std::getline(lines, line)) {
        auto b = line.find_first_not_of(" \t\r");
        auto e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos) continue;
        // Trims both ends: for two spaces, "1234" and a carriage return, `b` is 2 and `e` is 5,
        // which leaves the 4 characters "1234".
        std::string trimmed = line.substr(b, e - b + 1);
        char* end = nullptr;
        // `strtol` does not clear `errno` on success, so an old value would make a good number
        // look out of range.
        errno = 0;
        long child = std::strtol(trimmed.c_str(), &end, 10);
        // Accepts whole numbers only: "12a" stops at the "a" and is skipped. The range test comes
        // before the narrowing casts because 4294967301, for example, would otherwise wrap to pid
        // 5.
        if (errno != 0 || end == trimmed.c_str() || *end != '\0' || child < INT32_MIN || child > INT32_MAX) continue;
        LOG_INFO("Found child process: PID {}", child);
        if (signalable(static_cast<std::uint32_t>(child))) send_signal(static_cast<pid_t>(child), SIGKILL);
    }
}

bool ProcessRegistry::kill_process_by_pid(std::int64_t run_id, std::uint32_t pid) {
    LOG_INFO("Attempting to kill process {} by PID {}", run_id, pid);
    if (!signalable(pid)) {
        LOG_WARN("Failed to kill PID {}: not a child process id", pid);
        return false;
    }
    // Children go first because once the parent dies they are given a new parent, and a search by
    // this parent pid no longer finds them.
    kill_child_processes(pid);
    // Pid 4321 becomes -4321, the group led by that process. This relies on the child having been
    // started as a group leader, and on the check above, which rules out 0 and 1.
    const pid_t group = -static_cast<pid_t>(pid);
    SignalOutcome outcome = send_signal(group, SIGTERM);
    if (!outcome.ok) {
        LOG_WARN("SIGTERM failed for process group {}, trying SIGKILL to process group", pid);
        outcome = send_signal(group, SIGKILL);
    } else {
        LOG_INFO("Sent SIGTERM to process group {}", pid);
        std::this_thread::sleep_for(timings_.term_grace);
        // Only the leader is probed. If it is gone, `outcome` keeps the SIGTERM success and no
        // SIGKILL follows here. A leader that has exited but has not been waited for still answers
        // the probe, so it takes the SIGKILL branch as well.
        if (send_signal(static_cast<pid_t>(pid), 0).ok) {
            LOG_WARN("Process {} still running after SIGTERM, sending SIGKILL to process group", pid);
            outcome = send_signal(group, SIGKILL);
        }
    }
    if (!outcome.ok) {
        LOG_WARN("Failed to kill PID {}: {}", pid, outcome.error);
        return false;
    }
    LOG_INFO("Successfully killed process with PID {}", pid);
    unregister_process(run_id);
    return true;
}

bool ProcessRegistry::kill_process(std::int64_t run_id) {
    std::uint32_t pid;
    std::shared_ptr<HandleSlot> slot;
    std::shared_ptr<RunHandle> run;
    {
        std::lock_guard lock(map_mu_);
        auto it = map_.find(run_id);
        if (it == map_.end()) {
            LOG_WARN("Process {} not found in registry", run_id);
            return false;
        }
        // Copied under the lock and used after it is released, since the steps below block for
        // seconds and listings or output must not wait for them. The shared pointers keep the slot
        // and the run alive even if another thread unregisters the entry meanwhile.
        pid = it->second.info.pid;
        slot = it->second.handle;
        run = it->second.run;
    }
    if (run) {
        // A CLI run: its interrupt first, then everything it started, wherever it went.
        LOG_INFO("Stopping run {} (PID: {}) and everything it started", run_id, pid);
        run->kill();
        unregister_process(run_id);
        return true;
    }
    LOG_INFO("Attempting graceful shutdown of process {} (PID: {})", run_id, pid);
    LOG_INFO("Killing child processes of PID {} before killing parent", pid);
    kill_child_processes(pid);

    bool fallback = false;
    {
        std::lock_guard lock(slot->mu);
        if (!slot->child) {
            LOG_WARN("No child handle available for process {} (PID: {}), attempting system kill", run_id, pid);
            fallback = true;
        } else {
            slot->child->kill_group(SIGKILL);
            LOG_INFO("Successfully sent kill signal to process {}", run_id);
        }
    }
    if (fallback) {
        LOG_INFO("Attempting fallback kill for process {} (PID: {})", run_id, pid);
        try {
            // On success the entry has already been unregistered by the callee, and there is no
            // handle to wait on, so the call ends here.
            if (kill_process_by_pid(run_id, pid)) return true;
            LOG_WARN("Fallback kill also failed for process {} (PID: {})", run_id, pid);
        } catch (const std::exception& e) {
            LOG_ERROR("Error during fallback kill: {}", e.what());
        }
    }

    // A monotonic clock keeps the wait unaffected by changes to the system time. By default this
    // is 5000 ms in steps of 100 ms, about 50 polls.
    const auto deadline = std::chrono::steady_clock::now() + timings_.exit_wait;
    bool exited = false;
    while (true) {
        {
            std::lock_guard lock(slot->mu);
            // An empty slot counts as exited, whether it never held a child or another thread
            // sharing the slot emptied it. The lock is dropped between polls so that such a thread
            // can get in.
            if (!slot->child) {
                exited = true;
            } else if (auto status = slot->child->try_wait()) {
                LOG_INFO("Process {} exited with status: {}", run_id, describe_status(*status));
                slot->child.reset();
                exited = true;
            }
        }
        // The deadline is tested after the status check, so even a zero `exit_wait` gets one look
        // at the child.
        if (exited || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(timings_.poll);
    }
    if (exited) {
        LOG_INFO("Process {} exited gracefully", run_id);
    } else {
        LOG_WARN("Process {} didn't exit within 5 seconds after kill", run_id);
        {
            std::lock_guard lock(slot->mu);
            slot->child.reset();
        }
        try {
            kill_process_by_pid(run_id, pid);
        } catch (const std::exception&) {
        }
    }
    // After a timeout `kill_process_by_pid` may already have removed the entry; removing it again
    // does nothing.
    unregister_process(run_id);
    return true;
}

std::size_t ProcessRegistry::kill_all_processes() {
    LOG_INFO("Starting cleanup of all registered processes for application shutdown");
    std::vector<std::pair<std::int64_t, std::uint32_t>> runs;
    {
        std::lock_guard lock(map_mu_);
        // A snapshot is needed because `kill_process` locks `map_mu_` itself, which would deadlock
        // if it were held here, and removes ids from `order_` during the loop.
        for (auto id : order_) runs.emplace_back(id, map_.at(id).info.pid);
    }
    LOG_INFO("Found {} processes to cleanup", runs.size());
    for (const auto& [id, pid] : runs) kill_child_processes(pid);
    std::this_thread::sleep_for(timings_.settle);
    std::size_t killed = 0;
    for (const auto& [id, pid] : runs) {
        try {
            // Runs are stopped one after another, so the waits add up. A run that ended after the
            // snapshot gives false and is not counted.
            if (kill_process(id)) {
                LOG_INFO("Successfully killed process {}", id);
                ++killed;
            } else {
                LOG_WARN("Process {} was not found or already exited", id);
            }
        } catch (const std::exception& e) {
            LOG_WARN("Failed to kill process {}: {}", id, e.what());
        }
    }
    LOG_INFO("Performing last-resort cleanup: killing orphaned claude/node processes");
    for (const auto& [id, pid] : runs)
        if (signalable(pid)) send_signal(-static_cast<pid_t>(pid), SIGKILL);
    LOG_INFO("Cleaned up any orphaned claude processes");
    LOG_INFO("Cleanup complete: killed {}/{} processes", killed, runs.size());
    return killed;
}

void LiveRun::start(const std::shared_ptr<RunHandle>& run, std::string project_path, std::string task,
                    std::string model) {
    if (!registry_) return;
    std::lock_guard lock(mu_);
    // A second start is ignored, and so is one that comes after `end`: registering then would
    // leave an entry that no later call removes.
    if (run_id_ || ended_) return;
    try {
        run_id_ = registry_->register_engine_run(engine_, session_id_, run, std::move(project_path), std::move(task),
                                                 std::move(model));
        // Passes on an id that `name_session` received before there was an entry to put it in.
        if (cli_session_id_) registry_->set_cli_session_id(*run_id_, *cli_session_id_);
    } catch (const std::exception& e) {
        // A failed registration is only logged, so the run itself goes on. With `run_id_` unset,
        // `append` then answers 0.
        LOG_ERROR("Failed to register the {} run {}: {}", engine_, session_id_, e.what());
    }
}

void LiveRun::name_session(std::string cli_session_id) {
    std::lock_guard lock(mu_);
    if (cli_session_id_ == cli_session_id) return;
    // The id is stored even when no entry exists yet, so that `start` can deliver it. The copy is
    // made first because the next line moves the argument away.
    cli_session_id_ = cli_session_id;
    if (registry_ && run_id_) registry_->set_cli_session_id(*run_id_, std::move(cli_session_id));
}

std::uint64_t LiveRun::append(std::string_view line) {
    std::lock_guard lock(mu_);
    return registry_ && run_id_ ? registry_->append_live_output(*run_id_, line) : 0;
}

void LiveRun::end() {
    std::lock_guard lock(mu_);
    // Set even when the run was never registered, which is what blocks a late `start`. Clearing
    // `run_id_` below turns later appends into no-ops.
    ended_ = true;
    if (registry_ && run_id_) registry_->unregister_process(*run_id_);
    run_id_.reset();
}

ProcessRegistryState::~ProcessRegistryState() {
    if (!registry) return;
    LOG_INFO("ProcessRegistryState dropping, cleaning up all processes...");
    // Destructors are noexcept by default, so an exception escaping here would terminate the
    // program. The call blocks until every run has been dealt with.
    try {
        auto count = registry->kill_all_processes();
        LOG_INFO("Cleanup on drop: Successfully killed {} processes", count);
    } catch (const std::exception& e) {
        LOG_INFO("Cleanup on drop: Error killing processes: {}", e.what());
    }
}

}  // namespace varnel::process
