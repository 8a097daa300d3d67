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

#include "process/run_engine.hpp"
#include "support/chunked_text.hpp"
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

// A Codex or Gemini run, under the id of its events ("codex-<uuid>", "gemini-<uuid>").
struct EngineSession {
    std::string engine;
    std::string session_id;
};

// A long-lived helper child that no run owns (e.g. `claude mcp serve`); tracked only so that it
// is killed at exit.
struct BackgroundService {
    std::string name;
};

// Written as {"AgentRun": {...}}, {"ClaudeSession": {"session_id": ...}},
// {"EngineSession": {"engine": ..., "session_id": ...}} or {"BackgroundService": {"name": ...}}.
using ProcessKind = std::variant<AgentRun, ClaudeSession, BackgroundService, EngineSession>;

struct ProcessInfo {
    std::int64_t run_id = 0;
    ProcessKind process_type;
    std::uint32_t pid = 0;  // also the process-group id of a Claude child
    support::time::Nanos started_at{};
    std::string project_path;
    std::string task;
    std::string model;
    // The engine of a CLI run ("claude", "codex", "gemini"; empty for other children), the id of
    // its events, and the CLI's own id of the session once the run has named it (the same id for
    // Claude).
    std::string engine;
    std::string session_id;
    std::optional<std::string> cli_session_id;
};

// The JSON form: the seven keys in declared order, `started_at` as RFC 3339 UTC ending in "Z",
// then `engine`, `session_id` and `cli_session_id` (null until known).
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
    // `run`: the run's handle, through which kill_process stops it and everything it started.
    std::int64_t register_claude_session(std::string session_id, std::uint32_t pid, std::string project_path,
                                         std::string task, std::string model, std::shared_ptr<RunHandle> run = nullptr);
    // A run of another engine ("codex", "gemini"), under the id of its events.
    std::int64_t register_engine_run(std::string engine, std::string session_id, std::shared_ptr<RunHandle> run,
                                     std::string project_path, std::string task, std::string model);
    // The CLI's own session id of a run, once its output names it; an unknown run id changes nothing.
    void set_cli_session_id(std::int64_t run_id, std::string cli_session_id);
    // Every CLI run of every engine, in the order they were registered.
    std::vector<ProcessInfo> get_running_sessions() const;
    // The run of `engine` whose event id or CLI session id is `session_id`.
    std::optional<ProcessInfo> find_session(std::string_view engine, std::string_view session_id) const;
    // A background service whose child the caller started and hands over: the registry keeps the
    // handle, so kill_process and kill_all_processes kill the child's group and reap it.
    std::int64_t register_background_child(std::string name, support::process::Child child, std::string task);
    // Appends the line and "\n"; an unknown run id changes nothing. Answers the line's number in
    // the run's output (1 for the first line), 0 for an unknown run id. A page that comes to a run
    // late listens first, then reads the output so far with its line count, and drops the live
    // lines whose number that count already holds.
    std::uint64_t append_live_output(std::int64_t run_id, std::string_view line);
    // The live output so far; empty text for an unknown run id.
    std::string get_live_output(std::int64_t run_id) const;
    struct OutputSoFar {
        std::string text;
        std::uint64_t lines = 0;
    };
    // The live output so far with its number of lines, read together.
    OutputSoFar get_output_so_far(std::int64_t run_id) const;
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
        support::ChunkedText text;
        std::uint64_t lines = 0;
    };
    struct Entry {
        ProcessInfo info;
        std::shared_ptr<HandleSlot> handle;
        std::shared_ptr<LiveOutput> output;
        std::shared_ptr<RunHandle> run;
    };
    std::int64_t add(Entry entry);

    KillTimings timings_;
    mutable std::mutex map_mu_;
    // Insertion order is kept so that listings follow the order of registration.
    std::vector<std::int64_t> order_;
    std::unordered_map<std::int64_t, Entry> map_;
    std::mutex next_mu_;
    std::int64_t next_id_ = kFirstRunId;
};

// One CLI run's place in the registry, for an engine's run hooks: registered once the run is
// started, its output kept, its CLI session id noted, removed at its end. Every call is safe
// before the start and after the end (it then does nothing), and with no registry.
class LiveRun {
public:
    LiveRun(std::shared_ptr<ProcessRegistry> registry, std::string engine, std::string session_id)
        : registry_(std::move(registry)), engine_(std::move(engine)), session_id_(std::move(session_id)) {}
    void start(const std::shared_ptr<RunHandle>& run, std::string project_path, std::string task, std::string model);
    void name_session(std::string cli_session_id);
    // The line's number in the run's output (see append_live_output); 0 before the start or after the end.
    std::uint64_t append(std::string_view line);
    void end();

private:
    std::shared_ptr<ProcessRegistry> registry_;
    std::string engine_;
    std::string session_id_;
    std::mutex mu_;
    std::optional<std::int64_t> run_id_;
    std::optional<std::string> cli_session_id_;  // named before the start
    bool ended_ = false;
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
