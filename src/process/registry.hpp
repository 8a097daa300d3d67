// The registry of running children that the program tracks, keyed by run id, with each run's
// live output and the procedures that kill one run or all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "support/time.hpp"

namespace varnel::process {

struct AgentRun {
    std::int64_t agent_id = 0;
    std::string agent_name;
};

struct ClaudeSession {
    std::string session_id;
};

// A long-lived helper child that no run owns (e.g. `claude mcp serve`); tracked only so that it
// is killed at exit.
struct BackgroundService {
    std::string name;
};

// Written as {"AgentRun": {...}}, {"ClaudeSession": {"session_id": ...}} or
// {"BackgroundService": {"name": ...}}.
using ProcessKind = std::variant<AgentRun, ClaudeSession, BackgroundService>;

struct ProcessInfo {
    std::int64_t run_id = 0;
    ProcessKind process_type;
    std::uint32_t pid = 0;  // also the process-group id of a Claude child
    support::time::Nanos started_at{};
    std::string project_path;
    std::string task;
    std::string model;
};

// The JSON form: seven keys in declared order, `started_at` as RFC 3339 UTC ending in "Z".
ojson to_json(const ProcessInfo& info);

// Durations of the kill procedures; tests may shorten them.
struct KillTimings {
    std::chrono::milliseconds term_grace{2000};  // SIGTERM to the group, then probe the leader
    std::chrono::milliseconds exit_wait{5000};   // wait for a handle's exit after SIGKILL
    std::chrono::milliseconds poll{100};         // poll period of that wait
    std::chrono::milliseconds settle{100};       // pause between the child sweep and the kills of kill-all
};

class ProcessRegistry {
public:
    static constexpr std::int64_t kFirstRunId = 1000000;

    ProcessRegistry() = default;
    explicit ProcessRegistry(KillTimings timings) : timings_(timings) {}

    // A new entry of kind ClaudeSession with an empty child slot and empty live output.
    std::int64_t register_claude_session(std::string session_id, std::uint32_t pid, std::string project_path,
                                         std::string task, std::string model);
    // A background service whose child the caller started and hands over: the registry keeps the
    // handle, so kill_process and kill_all_processes kill the child's group and reap it.
    std::int64_t register_background_child(std::string name, support::process::Child child, std::string task);
    // Appends the line and "\n"; an unknown run id changes nothing.
    void append_live_output(std::int64_t run_id, std::string_view line);
    // The live output so far; empty text for an unknown run id.
    std::string get_live_output(std::int64_t run_id) const;
    std::vector<ProcessInfo> get_running_claude_sessions() const;
    std::optional<ProcessInfo> get_claude_session_by_id(std::string_view session_id) const;
    // Removing an absent run id is fine.
    void unregister_process(std::int64_t run_id);

    // Blocking. SIGKILL to the direct children of `pid` found with pgrep.
    static void kill_child_processes(std::uint32_t pid);
    // Blocking. SIGTERM to the group, SIGKILL when it lingers; true when the final kill succeeded
    // (the entry is then removed). Throws varnel::Error when `kill` cannot be started.
    bool kill_process_by_pid(std::int64_t run_id, std::uint32_t pid);
    // Blocking. False only for an unknown run id; otherwise the entry is removed and true.
    bool kill_process(std::int64_t run_id);
    // Blocking. Kills every registered run; the number killed.
    std::size_t kill_all_processes();

    std::size_t size() const;

private:
    struct HandleSlot {
        std::mutex mu;
        std::optional<support::process::Child> child;
    };
    struct LiveOutput {
        std::mutex mu;
        std::string text;
    };
    struct Entry {
        ProcessInfo info;
        std::shared_ptr<HandleSlot> handle;
        std::shared_ptr<LiveOutput> output;
    };

    KillTimings timings_;
    mutable std::mutex map_mu_;
    // Insertion order is kept so that listings follow the order of registration.
    std::vector<std::int64_t> order_;
    std::unordered_map<std::int64_t, Entry> map_;
    std::mutex next_mu_;
    std::int64_t next_id_ = kFirstRunId;
};

// The shared state object. Dropping it kills every run the registry still holds.
struct ProcessRegistryState {
    ProcessRegistryState() : registry(std::make_shared<ProcessRegistry>()) {}
    explicit ProcessRegistryState(std::shared_ptr<ProcessRegistry> r) : registry(std::move(r)) {}
    ~ProcessRegistryState();
    ProcessRegistryState(const ProcessRegistryState&) = delete;
    ProcessRegistryState& operator=(const ProcessRegistryState&) = delete;

    std::shared_ptr<ProcessRegistry> registry;
};

}  // namespace varnel::process
