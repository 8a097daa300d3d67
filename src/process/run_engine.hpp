// The one run engine behind every CLI run (Claude, Codex, Gemini).
//
// A run is one child in a process group of its own, with its prompt written to standard input,
// a reader thread per output stream (lines split on "\n", a "\r" before it dropped, invalid
// UTF-8 replaced) and an exit waiter. The engines add only their command line, environment and
// events, through the hooks below.
//
// Each engine state owns one RunEngine. Dropping it kills the process group of every run it
// still has and waits (bounded) for the runs' threads, so no child outlives the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::process {

// One running child. Shared by the engine, the run's threads and whoever may cancel it.
class RunHandle {
public:
    explicit RunHandle(support::process::Child child);
    RunHandle(const RunHandle&) = delete;
    RunHandle& operator=(const RunHandle&) = delete;

    pid_t pid() const { return pid_; }
    // Stops the run and everything it started, then reaps the child; the waitpid status. First
    // SIGTERM to the child's process group, the interrupt the CLIs handle by ending their tools;
    // after a grace (stop_grace()) for the run to end, SIGKILL to the group and to every process
    // that carries the run's owner mark (descendants that left the group or the session
    // included). Safe from any thread and more than once (later calls return the status already
    // known).
    int kill();
    // SIGTERM to the process group while the child lives (the first step of kill()).
    void interrupt();
    // The owner mark of the run's processes (see support::process::SpawnOptions::owned).
    const std::string& owner_mark() const { return child_.owner_mark(); }
    // True once kill() was called.
    bool killed() const;
    // True once the child has exited (killed by anyone, or on its own), reaped or not.
    bool ended();
    // The waitpid status once the child has been reaped.
    std::optional<int> status();

private:
    friend class RunEngine;
    // The child has exited (reaped or not).
    bool exited();
    support::process::Child child_;
    pid_t pid_;
    mutable std::mutex mu_;
    bool killed_ = false;
};

// How a run ended, as its exit waiter saw it: after both streams ended and the child was reaped.
struct RunExit {
    std::optional<int> status;         // waitpid status; nullopt when waiting failed
    std::optional<std::string> error;  // why waiting failed
    bool killed = false;               // the run was killed through RunHandle::kill()
    // Exit code 0 and not killed.
    bool success() const;
};

struct RunHooks {
    // In the starting thread, once the child runs (and, with PromptDelivery::BeforeStart, has its
    // prompt), before any line hook is called. May throw: the child is then killed and reaped
    // and start() rethrows.
    std::function<void(const std::shared_ptr<RunHandle>&)> on_started;
    std::function<void(const std::string& line)> on_stdout;  // every line, blank ones included
    std::function<void(const std::string& line)> on_stderr;
    // On a reader's thread (of either stream) whenever it has no further whole line at hand, before
    // it waits (for the child, or for a page that is behind), and at the stream's end: what that
    // thread's line hooks held back (App::hold_frames) goes out now.
    std::function<void()> on_pause;
    // Once per run, from the exit waiter, after the last line hook of both streams.
    std::function<void(const std::shared_ptr<RunHandle>&, const RunExit&)> on_exit;
};

enum class PromptDelivery {
    // start() writes the whole prompt and closes stdin before it returns; a prompt that cannot
    // be written kills and reaps the child and start() throws a Stage::Prompt error.
    BeforeStart,
    // A writer thread delivers the prompt while the readers already run; a prompt that cannot be
    // written is logged and the child's group is killed (the exit waiter reports the end).
    Background,
};

// A start that failed. `what()` is the bare cause ("No such file or directory (os error 2)");
// the engines put their own words in front ("Failed to spawn codex: ").
class StartError : public Error {
public:
    enum class Stage { Spawn, Streams, Prompt, Hook };
    StartError(Stage stage, std::string message) : Error(std::move(message)), stage_(stage) {}
    Stage stage() const { return stage_; }

private:
    Stage stage_;
};

// The folder a run works in must be named, and absolutely: an empty path would run the CLI in
// the program's own folder, and a relative one in a folder that depends on where it started.
// Throws varnel::Error with a message for the page.
inline void check_project_path(const std::string& project_path) {
    if (project_path.empty()) throw Error("No project folder was given: choose the folder the run works in.");
    if (project_path.front() != '/')
        throw Error("The project folder must be an absolute path (starting with /), not \"" + project_path + "\".");
}

// How long a stopped run has, after its interrupt, to end by itself. Tests may shorten it.
std::chrono::milliseconds stop_grace();
void set_stop_grace(std::chrono::milliseconds grace);

class RunEngine {
public:
    RunEngine();
    ~RunEngine();
    RunEngine(const RunEngine&) = delete;
    RunEngine& operator=(const RunEngine&) = delete;

    // Spawn `command` (stdin, stdout and stderr become pipes; the child gets its own process
    // group and is owned: it gets SIGTERM when the program ends, even by SIGKILL), deliver `prompt` and start the run's
    // threads. Throws StartError.
    std::shared_ptr<RunHandle> start(support::process::SpawnOptions command, std::string prompt, RunHooks hooks,
                                     PromptDelivery delivery);

    // Kill every run still alive (process groups, reaped).
    void kill_all();
    // Runs whose exit waiter has not finished yet.
    std::size_t live_runs() const;

    // Wait until every thread of every run has ended, at most `limit`; true when all ended.
    bool wait_idle(std::chrono::milliseconds limit);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace varnel::process
