// Claude Code runs: the run commands, the single Claude child slot, the tasks that stream a run's
// output to the pages, cancellation and the running-session queries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/run_engine.hpp"
#include "shell/app.hpp"
#include "support/process.hpp"

namespace varnel::commands::claude {

// One Claude child as the slot holds it. The run that started it keeps a reference too, so that
// its end can be told apart from a child that a later run displaced.
struct ClaudeChild {
    std::mutex mu;
    std::shared_ptr<process::RunHandle> run;  // set once started
    pid_t pid = -1;
    bool displaced = false;                 // killed by a later run taking the slot
    std::optional<std::string> session_id;  // once the run's init line has named it
};

// The application's single Claude child slot, over the shared run engine. Dropping it kills the
// child it holds and every run the engine still has, and waits for their threads, so no child
// outlives the program.
class ClaudeProcessState {
public:
    struct Shared {
        std::mutex slot_mu;  // held while a child is killed, stored or taken out
        std::shared_ptr<ClaudeChild> current;
    };

    ClaudeProcessState() : shared(std::make_shared<Shared>()) {}
    ~ClaudeProcessState();
    ClaudeProcessState(const ClaudeProcessState&) = delete;
    ClaudeProcessState& operator=(const ClaudeProcessState&) = delete;

    std::shared_ptr<Shared> shared;
    process::RunEngine engine;
};

// "sonnet1m" → "sonnet[1m]"; anything else unchanged (case-sensitive).
std::string map_model_alias(std::string_view model);

// The child command of a run: the application's environment plus the string members of `env`
// in Claude's settings.json and ANTHROPIC_MODEL, the project folder as working folder, piped
// streams and a process group of its own.
support::process::SpawnOptions create_system_command(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& project_path, const std::string& model);

// Start the child on the run engine (prompt written in the background), put it in the slot
// (killing a child still there) and stream its output. Returns when the child runs; throws
// varnel::Error ("Failed to spawn Claude: <error>", ...) when it cannot be started.
// `on_session_named` is called once, from the output reader, when the run names its session.
void spawn_claude_process(shell::App& app, const support::process::SpawnOptions& command, const std::string& prompt,
                          const std::string& model, const std::string& project_path,
                          std::function<void(const std::string& session_id)> on_session_named = {});

}  // namespace varnel::commands::claude
