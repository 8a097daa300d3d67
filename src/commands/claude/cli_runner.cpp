// Claude Code runs.
//
// A run command finds the executable, builds the command line and environment, and hands the
// command to spawn_claude_process, which starts the child on the shared run engine (its own
// process group, prompt written in the background, line readers, exit waiter), stores it in the
// application's single Claude slot and turns the run's lines and end into Claude's events.
#include "commands/claude/cli_runner.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <simdjson.h>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/auto_compact/manager.hpp"
#include "commands/claude/paths.hpp"
#include "commands/claude/session_files.hpp"
#include "commands/permission_config/execution_config.hpp"
#include "commands/prompt_tracker/run_checkpoint.hpp"
#include "commands/runs/run_events.hpp"
#include "process/registry.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::cli_runner";

namespace fs = std::filesystem;
namespace proc = support::process;
namespace pc = permission_config;
using auto_compact::AutoCompactManager;
using varnel::process::ProcessRegistry;
using varnel::process::ProcessRegistryState;

namespace {

// A cancel sends "cancelled" and then "complete" for the same run. The pause between the two
// lets a page act on the cancellation (show the run as stopped, not failed) before the completion
// that follows it arrives; both go out on every page's event socket in this order.
constexpr std::chrono::milliseconds kCancelThenCompletePause{100};

// Emit to every page; a name the shell refuses (odd characters in a session id) is dropped.
bool emit_event(shell::App& app, const std::string& name, const ojson& payload, std::string* error = nullptr) {
    try {
        app.emit(name, payload);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

// Kill the child's whole group and reap it. The caller holds child.mu.
int kill_and_reap(ClaudeChild& c) {
    return c.run ? c.run->kill() : 0;
}

// Everything the threads of one run share.
struct Run {
    shell::App& app;
    std::shared_ptr<ClaudeProcessState::Shared> slot;
    std::shared_ptr<ProcessRegistry> registry;
    std::shared_ptr<ClaudeChild> child;
    bool manager_at_start = false;
    std::string project_path;
    std::string model;  // as the page gave it
    std::string prompt;
    std::uint32_t pid = 0;
    std::function<void(const std::string&)> on_session_named;

    std::mutex sid_mu;
    std::optional<std::string> session_id;
    std::mutex run_id_mu;
    std::optional<std::int64_t> run_id;

    Run(shell::App& a) : app(a) {}

    std::optional<std::string> sid() {
        std::lock_guard lock(sid_mu);
        return session_id;
    }
    std::shared_ptr<AutoCompactManager> manager() const {
        return manager_at_start ? app.try_state<AutoCompactManager>() : nullptr;
    }
};

void register_run(Run& run, const std::string& sid) {
    // The run's own hook (its prompt's checkpoint) runs once, for the first init line, outside the
    // lock since it reads and writes files. Only this reader thread touches it after the start.
    if (auto named = std::exchange(run.on_session_named, nullptr)) named(sid);
    std::lock_guard sid_lock(run.sid_mu);
    if (run.session_id) return;  // only the first init line counts
    run.session_id = sid;
    LOG_INFO("Extracted Claude session ID: {}", sid);
    {
        std::lock_guard lock(run.child->mu);
        run.child->session_id = sid;
    }
    if (auto manager = run.manager()) {
        try {
            manager->register_session(sid, run.project_path, run.model);
        } catch (const std::exception& e) {
            LOG_WARN("Failed to register session with auto-compact manager: {}", e.what());
        }
    }
    if (!run.registry) {
        LOG_ERROR("Failed to register Claude session: {}", "process registry is not available");
        return;
    }
    std::shared_ptr<varnel::process::RunHandle> handle;
    {
        std::lock_guard lock(run.child->mu);
        handle = run.child->run;
    }
    std::int64_t run_id;
    try {
        run_id = run.registry->register_claude_session(sid, run.pid, run.project_path, run.prompt, run.model, handle);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to register Claude session: {}", e.what());
        return;
    }
    LOG_INFO("Registered Claude session with run_id: {}", run_id);
    std::lock_guard run_lock(run.run_id_mu);
    run.run_id = run_id;
    ojson state = ojson::object();
    state["session_id"] = sid;
    state["project_path"] = run.project_path;
    state["model"] = run.model;
    state["status"] = "started";
    state["pid"] = run.pid;
    state["run_id"] = run_id;
    std::string error;
    if (emit_event(run.app, "claude-session-state", state, &error))
        LOG_INFO("Emitted claude-session-started event for session: {}", sid);
    else
        LOG_WARN("Failed to emit claude-session-state event: {}", error);
    LOG_INFO("Claude CLI will handle project creation for session: {}", sid);
}

void forward_session_tokens(const std::shared_ptr<AutoCompactManager>& manager, const std::string& sid,
                            std::uint64_t count) {
    try {
        if (manager->update_session_tokens(sid, count)) LOG_INFO("Auto-compaction triggered for session {}", sid);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to update session tokens for auto-compact: {}", e.what());
    }
}

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> unsigned_int(simdjson::dom::element e) {
    if (e.type() == simdjson::dom::element_type::UINT64) return e.get_uint64().value_unsafe();
    if (e.type() == simdjson::dom::element_type::INT64) {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// What the reader of a run's standard output keeps from one line to the next.
struct StdoutReader {
    simdjson::dom::parser parser;
    std::string sid;  // the run's session id once known (it never changes after)
};

// A line that matters is parsed whole, with full validation, by the reader's own parser.
void inspect_line(Run& run, StdoutReader& r, const std::string& line) {
    simdjson::dom::object value;
    if (r.parser.parse(line).get_object().get(value) != simdjson::SUCCESS) return;
    std::string_view type, subtype, sid;
    if (value["type"].get_string().get(type) == simdjson::SUCCESS && type == "system" &&
        value["subtype"].get_string().get(subtype) == simdjson::SUCCESS && subtype == "init" &&
        value["session_id"].get_string().get(sid) == simdjson::SUCCESS)
        register_run(run, std::string(sid));

    simdjson::dom::object usage;
    if (value["usage"].get_object().get(usage) == simdjson::SUCCESS) {
        simdjson::dom::element in, out;
        if (usage["input_tokens"].get(in) == simdjson::SUCCESS &&
            usage["output_tokens"].get(out) == simdjson::SUCCESS) {
            auto a = unsigned_int(in), b = unsigned_int(out);
            if (a && b)
                if (auto known = run.sid())
                    if (auto manager = run.manager())
                        forward_session_tokens(manager, *known, *a > UINT64_MAX - *b ? UINT64_MAX : *a + *b);
        }
    }
}

void handle_stdout_line(Run& run, StdoutReader& r, const std::string& line) {
    LOG_DEBUG("Claude stdout: {}", line);
    // Only a line that may start the session or carry token counts is read whole; most lines (the
    // assistant's and the tools') have neither key at their top level.
    if (support::json::may_have_top_level_key(line, {"subtype", "usage"})) {
        inspect_line(run, r, line);
        // Only this reader names the session, once.
        if (r.sid.empty())
            if (auto known = run.sid()) r.sid = *known;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock(run.run_id_mu);
        if (run.run_id && run.registry) number = run.registry->append_live_output(*run.run_id, line);
    }
    runs::emit_run_line(run.app, "claude", "output", r.sid, line, number, {""});
}

void forward_stderr_line(Run& run, const std::string& line) {
    LOG_ERROR("Claude stderr: {}", line);
    runs::emit_run_line(run.app, "claude", "error", run.sid().value_or(""), line, 0, {""});
}

// Sends the "stopped" state (when the session is known) and the completion events.
void emit_completion(Run& run, bool success, const std::optional<std::string>& error) {
    const auto known = run.sid();
    if (known) {
        ojson state = ojson::object();
        state["session_id"] = *known;
        state["status"] = "stopped";
        state["success"] = success;
        if (error) state["error"] = *error;
        emit_event(run.app, "claude-session-state", state);
    }
    runs::emit_run_event(run.app, "claude", "complete", known.value_or(""), success, 0, {""});
}

void unregister_run(Run& run) {
    std::lock_guard lock(run.run_id_mu);
    if (run.run_id && run.registry) run.registry->unregister_process(*run.run_id);
}

// The end of a run, once both streams ended and the child was reaped.
void claude_run_ended(const std::shared_ptr<Run>& run, const varnel::process::RunExit& exit) {
    std::unique_lock slot_lock(run->slot->slot_mu);
    if (run->slot->current != run->child) {
        slot_lock.unlock();
        // Not in the slot any more: a cancel took it out (and reports by itself), or a later run
        // killed and reaped it. The latter still owes the pages this run's end.
        bool displaced;
        {
            std::lock_guard lock(run->child->mu);
            displaced = run->child->displaced;
        }
        if (displaced) {
            emit_completion(*run, exit.status && proc::exited_ok(*exit.status), std::nullopt);
        }
        unregister_run(*run);
        return;
    }
    run->slot->current.reset();

    bool success = false;
    if (exit.status) {
        if (auto code = proc::exit_code(*exit.status))
            LOG_INFO("Claude process exited with status: exit status: {}", *code);
        else
            LOG_INFO("Claude process exited with status: signal: {}", WTERMSIG(*exit.status));
        success = proc::exited_ok(*exit.status);
    } else {
        LOG_ERROR("Failed to wait for Claude process: {}", exit.error.value_or(""));
    }
    // The run's last lines went out before this (the readers end first), on the same ordered
    // event stream: the completion follows at once.
    emit_completion(*run, success, exit.error);
    unregister_run(*run);
}

const char* bool_text(bool b) {
    return b ? "true" : "false";
}

bool inherited_name(std::string_view name) {
    static const char* const kNames[] = {"PATH",
                                         "HOME",
                                         "USER",
                                         "SHELL",
                                         "LANG",
                                         "LC_ALL",
                                         "NODE_PATH",
                                         "NVM_DIR",
                                         "NVM_BIN",
                                         "HOMEBREW_PREFIX",
                                         "HOMEBREW_CELLAR",
                                         "USERPROFILE",
                                         "USERNAME",
                                         "COMPUTERNAME",
                                         "APPDATA",
                                         "LOCALAPPDATA",
                                         "TEMP",
                                         "TMP",
                                         "API_TIMEOUT_MS"};
    for (const char* n : kNames)
        if (name == n) return true;
    return name.starts_with("LC_") || name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_CODE_");
}

}  // namespace

// ---- the Claude slot ----------------------------------------------------------------------------

ClaudeProcessState::~ClaudeProcessState() {
    LOG_INFO("ClaudeProcessState dropping, cleaning up current process...");
    std::lock_guard slot_lock(shared->slot_mu);
    if (auto child = std::move(shared->current)) {
        shared->current.reset();
        LOG_INFO("Cleanup on drop: Killing Claude process");
        try {
            std::lock_guard lock(child->mu);
            kill_and_reap(*child);
            LOG_INFO("Cleanup on drop: Successfully killed Claude process");
        } catch (const std::exception& e) {
            LOG_ERROR("Cleanup on drop: Failed to kill Claude process: {}", e.what());
        }
    }
    // The engine, dropped next, kills whatever else still runs and waits for the run threads.
}

// ---- commands ------------------------------------------------------------------------------------

std::string map_model_alias(std::string_view model) {
    if (model == "sonnet1m") return "sonnet[1m]";
    return std::string(model);
}

proc::SpawnOptions create_system_command(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& project_path, const std::string& model) {
    proc::SpawnOptions cmd;
    proc::Env env = proc::current_env();
    for (const auto& [name, value] : env)
        if (inherited_name(name)) LOG_DEBUG("Inheriting env var: {}={}", name, log::masked(name, value));

    cli_discovery::put_nvm_folder_first(program, env, kLogTarget);

    try {
        const fs::path settings = get_claude_dir() / "settings.json";
        std::error_code ec;
        if (fs::exists(settings, ec)) {
            auto text = support::files::read_file_if_exists(settings);
            if (text) cli_discovery::apply_settings_env(support::json::try_parse(*text), env, kLogTarget);
        }
    } catch (const std::exception&) {
        // No settings: the child gets no variables from the file.
    }

    LOG_INFO("Setting ANTHROPIC_MODEL environment variable to: {}", model);
    env["ANTHROPIC_MODEL"] = model;

    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = std::move(env);
    cmd.cwd = project_path;
    cmd.pipe_stdin = true;
    cmd.pipe_stdout = true;
    cmd.pipe_stderr = true;
    cmd.new_process_group = true;
    return cmd;
}

void spawn_claude_process(shell::App& app, const proc::SpawnOptions& command, const std::string& prompt,
                          const std::string& model, const std::string& project_path,
                          std::function<void(const std::string&)> on_session_named) {
    auto state = app.try_state<ClaudeProcessState>();
    if (!state) throw Error("Failed to spawn Claude: the Claude process state is not available");

    auto child = std::make_shared<ClaudeChild>();
    auto run = std::make_shared<Run>(app);
    run->slot = state->shared;
    run->child = child;
    run->project_path = project_path;
    run->model = model;
    run->prompt = prompt;
    run->manager_at_start = app.try_state<AutoCompactManager>() != nullptr;
    if (auto registry_state = app.try_state<ProcessRegistryState>()) run->registry = registry_state->registry;
    run->on_session_named = std::move(on_session_named);

    varnel::process::RunHooks hooks;
    hooks.on_started = [run, child, prompt_size = prompt.size()](const std::shared_ptr<varnel::process::RunHandle>& h) {
        {
            std::lock_guard lock(child->mu);
            child->run = h;
            child->pid = h->pid();
        }
        run->pid = h->pid() > 0 ? static_cast<std::uint32_t>(h->pid()) : 0;
        LOG_INFO("Writing prompt to stdin ({} bytes)", prompt_size);
        LOG_INFO("Spawned Claude process with PID: {}", run->pid);

        std::lock_guard slot_lock(run->slot->slot_mu);
        if (auto previous = run->slot->current) {
            LOG_WARN("Killing existing Claude process before starting new one");
            std::lock_guard lock(previous->mu);
            try {
                kill_and_reap(*previous);
            } catch (const std::exception&) {
            }
            previous->displaced = true;
        }
        run->slot->current = child;
    };
    auto reader = std::make_shared<StdoutReader>();  // used by the stdout reader only
    hooks.on_stdout = [run, reader](const std::string& line) { handle_stdout_line(*run, *reader, line); };
    hooks.on_stderr = [run](const std::string& line) { forward_stderr_line(*run, line); };
    hooks.on_exit = [run](const std::shared_ptr<varnel::process::RunHandle>&, const varnel::process::RunExit& exit) {
        claude_run_ended(run, exit);
    };

    runs::send_in_bursts(app, hooks);
    try {
        state->engine.start(command, prompt, std::move(hooks), varnel::process::PromptDelivery::Background);
    } catch (const varnel::process::StartError& e) {
        if (e.stage() == varnel::process::StartError::Stage::Spawn)
            throw Error(std::string("Failed to spawn Claude: ") + e.what());
        throw Error(e.what());
    }
}

namespace {

enum class RunKind { Execute, Continue, Resume };

struct RunRequest {
    std::string project_path;
    std::string session_id;  // resume only
    std::string prompt;
    std::string model;
    bool plan_mode = false;
    std::optional<std::uint32_t> max_thinking_tokens;
};

pc::ClaudeExecutionConfig load_run_config(const RunRequest& req, const char* config_log_prefix) {
    pc::ClaudeExecutionConfig config;
    try {
        config = pc::load_claude_execution_config();
    } catch (const std::exception& e) {
        LOG_WARN("Failed to load execution config, using default: {}", e.what());
        config = pc::default_execution_config();
    }
    if (req.max_thinking_tokens) {
        config.max_thinking_tokens = req.max_thinking_tokens;
        LOG_INFO("Setting maxThinkingTokens to {}", *req.max_thinking_tokens);
    }
    if (req.plan_mode) {
        pc::ClaudePermissionConfig plan;
        plan.permission_mode = pc::PermissionMode::Plan;
        plan.auto_approve_edits = false;
        plan.enable_dangerous_skip = false;
        config.permissions = plan;
    }
    LOG_INFO("{} execution config: permissions_mode={}, dangerous_skip={}, plan_mode={}, max_thinking_tokens={}",
             config_log_prefix, support::json::enum_name(config.permissions.permission_mode),
             bool_text(config.permissions.enable_dangerous_skip), bool_text(req.plan_mode),
             support::text::debug_optional(config.max_thinking_tokens));
    return config;
}

// Takes the checkpoint of a run's prompt now, before the run starts, and gives the callback that
// stores it once the run names its session (nothing to store when no checkpoint was taken).
std::function<void(const std::string&)> checkpoint_when_named(const std::string& project_path,
                                                              const std::string& prompt, prompt_tracker::RunKind kind) {
    auto checkpoint = prompt_tracker::take_run_checkpoint(project_path, prompt);
    if (!checkpoint) return {};
    return [checkpoint = std::move(*checkpoint), kind](const std::string& sid) {
        prompt_tracker::store_run_checkpoint(checkpoint, kind, sid);
    };
}

// `checkpoint`: the prompt comes from the pages' "continue" and gets its checkpoint (not when
// this is the fallback of a resume, whose prompt the page recorded already).
void continue_run(shell::App& app, const RunRequest& req, bool checkpoint = false) {
    LOG_INFO("Continuing Claude Code conversation in: {} with model: {}, plan_mode: {}", req.project_path, req.model,
             bool_text(req.plan_mode));
    const std::string program = cli_discovery::find_claude_binary(app);
    const auto config = load_run_config(req, "Continuing with");
    const std::string mapped = map_model_alias(req.model);
    auto args = pc::build_execution_args(mapped, config);
    args.insert(args.begin(), "-c");
    const auto cmd = create_system_command(program, args, req.project_path, mapped);
    spawn_claude_process(
        app, cmd, req.prompt, req.model, req.project_path,
        checkpoint ? checkpoint_when_named(req.project_path, req.prompt, prompt_tracker::RunKind::Continued) : nullptr);
}

void execute_run(shell::App& app, const RunRequest& req) {
    LOG_INFO("Starting Claude Code session with project context resume in: {} with model: {}, plan_mode: {}",
             req.project_path, req.model, bool_text(req.plan_mode));
    const std::string program = cli_discovery::find_claude_binary(app);
    const auto config = load_run_config(req, "Using");
    const std::string mapped = map_model_alias(req.model);
    const auto args = pc::build_execution_args(mapped, config);
    const auto cmd = create_system_command(program, args, req.project_path, mapped);
    // The first prompt of the new session gets its checkpoint like every later one.
    spawn_claude_process(app, cmd, req.prompt, req.model, req.project_path,
                         checkpoint_when_named(req.project_path, req.prompt, prompt_tracker::RunKind::NewSession));
}

void resume_run(shell::App& app, const RunRequest& req) {
    LOG_INFO("Resuming Claude Code session: {} in: {} with model: {}, plan_mode: {}", req.session_id, req.project_path,
             req.model, bool_text(req.plan_mode));
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    LOG_INFO("Expected session file directory: {}/.claude/projects/{}", home ? home : "~",
             encode_project_id(req.project_path));
    LOG_INFO("Session ID to resume: {}", req.session_id);

    const std::string program = cli_discovery::find_claude_binary(app);
    const auto config = load_run_config(req, "Resuming with");
    const std::string mapped = map_model_alias(req.model);
    auto args = pc::build_execution_args(mapped, config);
    args.insert(args.begin(), {"--resume", req.session_id});
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    LOG_INFO("Resume command: claude{}", joined);
    const auto cmd = create_system_command(program, args, req.project_path, mapped);
    try {
        spawn_claude_process(app, cmd, req.prompt, req.model, req.project_path);
    } catch (const Error& e) {
        LOG_WARN("Resume failed: {}, trying continue mode as fallback", e.what());
        continue_run(app, req);
    }
}

RunRequest read_request(shell::Call& call, bool with_session) {
    RunRequest req;
    req.project_path = call.arg<std::string>("projectPath");
    varnel::process::check_project_path(req.project_path);
    if (with_session) req.session_id = call.arg<std::string>("sessionId");
    req.prompt = call.arg<std::string>("prompt");
    req.model = call.arg<std::string>("model");
    // The model and the session id each become one argument of claude's command line.
    proc::check_option_value("model", req.model);
    if (with_session) proc::check_option_value("session id", req.session_id);
    req.plan_mode = call.opt<bool>("planMode").value_or(false);
    req.max_thinking_tokens = call.opt<std::uint32_t>("maxThinkingTokens");
    return req;
}

ojson execute_claude_code(shell::Call& call) {
    const auto req = read_request(call, false);
    execute_run(call.app(), req);
    return nullptr;
}

ojson continue_claude_code(shell::Call& call) {
    const auto req = read_request(call, false);
    continue_run(call.app(), req, true);
    return nullptr;
}

ojson resume_claude_code(shell::Call& call) {
    const auto req = read_request(call, true);
    resume_run(call.app(), req);
    return nullptr;
}

// ---- cancellation and queries ----------------------------------------------------------------------

ojson cancel_claude_execution(shell::Call& call) {
    const auto session_id = call.opt<std::string>("sessionId");
    auto& app = call.app();
    auto registry_state = app.try_state<ProcessRegistryState>();
    auto slot_state = app.try_state<ClaudeProcessState>();

    LOG_INFO("Cancelling Claude Code execution for session: {}", support::text::debug_optional(session_id));
    bool killed = false;
    std::vector<std::string> attempted;

    if (session_id && registry_state) {
        std::optional<varnel::process::ProcessInfo> info;
        try {
            info = registry_state->registry->get_claude_session_by_id(*session_id);
        } catch (const std::exception& e) {
            LOG_ERROR("Error querying ProcessRegistry: {}", e.what());
        }
        if (!info) {
            LOG_WARN("Session {} not found in ProcessRegistry", *session_id);
        } else {
            LOG_INFO("Found process in registry for session {}: run_id={}, PID={}", *session_id, info->run_id,
                     info->pid);
            try {
                if (registry_state->registry->kill_process(info->run_id)) {
                    LOG_INFO("Successfully killed process via registry");
                    killed = true;
                } else {
                    LOG_WARN("Registry kill returned false");
                }
            } catch (const std::exception& e) {
                LOG_WARN("Failed to kill via registry: {}", e.what());
            }
            attempted.push_back("registry");
        }
    }

    if (!killed && slot_state) {
        std::lock_guard slot_lock(slot_state->shared->slot_mu);
        auto child = slot_state->shared->current;
        // The slot holds the latest child whatever session it serves; a cancel for one session
        // leaves a child alone that is known to serve another.
        bool serves_other = false;
        if (child && session_id) {
            std::lock_guard lock(child->mu);
            serves_other = child->session_id && *child->session_id != *session_id;
        }
        if (!child) {
            LOG_WARN("No active Claude process in ClaudeProcessState");
        } else if (serves_other) {
            LOG_WARN("Claude process in ClaudeProcessState serves another session; not killed");
        } else {
            slot_state->shared->current.reset();
            std::lock_guard lock(child->mu);
            LOG_INFO("Attempting to kill Claude process via ClaudeProcessState with PID: {}",
                     support::text::debug_optional(child->run && child->run->status() ? std::nullopt
                                                                                      : std::optional(child->pid)));
            try {
                kill_and_reap(*child);
                LOG_INFO("Successfully killed Claude process via ClaudeProcessState");
                killed = true;
            } catch (const std::exception& e) {
                LOG_ERROR("Failed to kill Claude process via ClaudeProcessState: {}", e.what());
            }
            attempted.push_back("claude_state");
        }
    }

    if (!killed && attempted.empty()) LOG_WARN("No active Claude process found to cancel");

    if (session_id) {
        emit_event(app, "claude-cancelled:" + *session_id, true);
        std::this_thread::sleep_for(kCancelThenCompletePause);
        emit_event(app, "claude-complete:" + *session_id, false);
    }
    // The plain events reach every page: when nothing was killed they would tell the page of a
    // run that goes on that it ended. The asking page has its answer either way.
    if (killed) {
        emit_event(app, "claude-cancelled", true);
        std::this_thread::sleep_for(kCancelThenCompletePause);
        emit_event(app, "claude-complete", false);
    }

    if (killed) {
        LOG_INFO("Claude process cancellation completed successfully");
    } else if (!attempted.empty()) {
        std::string list;
        for (const auto& m : attempted) list += (list.empty() ? "" : ", ") + support::text::debug_quoted(m);
        LOG_WARN("Claude process cancellation attempted but process may have already exited. Attempted methods: [{}]",
                 list);
    }
    return nullptr;
}

ojson list_running_claude_sessions(shell::Call& call) {
    auto registry = call.state<ProcessRegistryState>("registry");
    ojson out = ojson::array();
    for (const auto& info : registry->registry->get_running_claude_sessions())
        out.push_back(varnel::process::to_json(info));
    return out;
}

ojson get_claude_session_output(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    auto registry = call.state<ProcessRegistryState>("registry");
    auto info = registry->registry->get_claude_session_by_id(session_id);
    if (!info) return "";
    return registry->registry->get_live_output(info->run_id);
}

}  // namespace

static const shell::Register kRegister{{
    {"execute_claude_code", execute_claude_code},
    {"continue_claude_code", continue_claude_code},
    {"resume_claude_code", resume_claude_code},
    {"cancel_claude_execution", cancel_claude_execution},
    {"list_running_claude_sessions", list_running_claude_sessions},
    {"get_claude_session_output", get_claude_session_output},
}};

}  // namespace varnel::commands::claude
