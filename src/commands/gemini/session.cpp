#include "commands/gemini/session.hpp"

#include <atomic>
#include <cctype>
#include <future>
#include <utility>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/gemini/chats.hpp"
#include "commands/gemini/config.hpp"
#include "commands/gemini/parser.hpp"
#include "commands/gemini/paths.hpp"
#include "commands/gemini/provider/env_file.hpp"
#include "commands/runs/run_events.hpp"
#include "commands/storage/app_settings.hpp"
#include "process/registry.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

static constexpr std::string_view kLogTarget = "varnel::commands::gemini::session";

namespace proc = support::process;
namespace sj = support::json;

std::string find_gemini_cli() {
    auto found = cli_discovery::find_cli_binary("gemini", "GEMINI_CLI_PATH", "gemini");
    if (!found.best) throw varnel::Error("Gemini CLI not found. Install with: npm install -g @google/gemini-cli");
    LOG_INFO("Found Gemini CLI via universal finder: {} (source: {})", found.best->path, found.best->source);
    return found.best->path;
}

namespace {
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}
}  // namespace

std::vector<std::string> build_gemini_args(const GeminiExecutionOptions& o, const GeminiConfig& config) {
    std::vector<std::string> args{"--output-format", "stream-json"};
    // Values that follow an option must not be read as options themselves ("--yolo" as a
    // model would switch off every approval).
    const std::string model = o.model.value_or(config.defaultModel);
    const std::string mode = o.approvalMode.value_or(config.approvalMode);
    proc::check_option_value("model", model);
    proc::check_option_value("approval mode", mode);
    if (o.includeDirectories)
        for (const auto& d : *o.includeDirectories) proc::check_option_value("include directory", d);
    // A session id resumes: the CLI's own chat id (a UUID) names that very chat, which today's
    // CLI accepts; any other value resumes the latest chat in the folder.
    if (o.sessionId)
        args.insert(args.end(), {"--resume", is_uuid(*o.sessionId) ? *o.sessionId : std::string("latest")});
    args.insert(args.end(), {"--model", model});
    if (mode == "yolo")
        args.push_back("--yolo");
    else if (mode != "default")
        args.insert(args.end(), {"--approval-mode", mode});
    if (o.includeDirectories && !o.includeDirectories->empty()) {
        std::string joined;
        for (const auto& d : *o.includeDirectories) joined += (joined.empty() ? "" : ",") + d;
        args.insert(args.end(), {"--include-directories", joined});
    }
    if (o.debug.value_or(false)) args.push_back("--debug");
    return args;
}

proc::Env build_gemini_env(proc::Env env, const std::map<std::string, std::string>& shared_env,
                           const GeminiConfig& config, const std::string& default_base_url, bool trust_workspace,
                           const std::map<std::string, std::string>& provider_env) {
    const proc::Env inherited = env;
    LOG_INFO("[execute_gemini] Applying {} shared environment variables from settings.json", shared_env.size());
    for (const auto& [k, v] : shared_env) {
        LOG_INFO("[execute_gemini] Setting env: {} = {}", k, log::masked(k, v, 4));
        env[k] = v;
    }

    // The current provider's `.env` is what the CLI itself reads, but only in folders it trusts;
    // handing its entries to the child makes every folder behave alike. As with the CLI's own
    // reading, a variable already set is not replaced.
    for (const auto& [k, v] : provider_env)
        if (!env.contains(k)) env[k] = v;

    std::map<std::string, std::string> gemini_env = config.env;
    switch (config.authMethod) {
        case GeminiAuthMethod::google_oauth:
            break;
        case GeminiAuthMethod::api_key:
            if (config.apiKey) gemini_env["GEMINI_API_KEY"] = *config.apiKey;
            break;
        case GeminiAuthMethod::vertex_ai:
            if (config.apiKey) gemini_env["GOOGLE_API_KEY"] = *config.apiKey;
            if (config.googleCloudProject) gemini_env["GOOGLE_CLOUD_PROJECT"] = *config.googleCloudProject;
            gemini_env["GOOGLE_GENAI_USE_VERTEXAI"] = "true";
            break;
    }
    LOG_INFO("[execute_gemini] Applying {} Gemini-specific environment variables", gemini_env.size());
    for (const auto& [k, v] : gemini_env) env[k] = v;

    // The key goes under the one name the CLI reads for the method (Vertex AI: GOOGLE_API_KEY,
    // else GEMINI_API_KEY): both names set make the CLI warn on every run.
    const bool vertex = config.authMethod == GeminiAuthMethod::vertex_ai;
    const char* key_name = vertex ? "GOOGLE_API_KEY" : "GEMINI_API_KEY";
    const char* other_name = vertex ? "GEMINI_API_KEY" : "GOOGLE_API_KEY";
    if (!env.contains(key_name) || env[key_name].empty()) {
        // A key given only under the other name (settings or shared environment) moves over.
        for (const std::map<std::string, std::string>* map : {&std::as_const(gemini_env), &shared_env}) {
            auto it = map->find(other_name);
            if (it != map->end() && !it->second.empty()) {
                env[key_name] = it->second;
                env.erase(other_name);
                break;
            }
        }
    } else if (!inherited.contains(other_name)) {
        env.erase(other_name);
    }
    if (auto it = env.find(key_name); it != env.end() && !it->second.empty())
        LOG_INFO("[execute_gemini] Using API key (masked): {}", log::masked("API_KEY", it->second, 4));
    else
        LOG_INFO("[execute_gemini] No API key applied");

    // The base address the CLI reads is GOOGLE_GEMINI_BASE_URL. One configured anywhere (settings,
    // shared environment, the provider's `.env`, or the program's own environment, older names
    // included) is used as it is; only a key-based run without one gets the stored default. A
    // run signed in with OAuth talks to the CLI's own default endpoint.
    auto first = [](std::initializer_list<std::pair<const std::map<std::string, std::string>*, const char*>> places)
        -> std::optional<std::string> {
        for (const auto& [map, name] : places) {
            auto it = map->find(name);
            if (it != map->end() && !it->second.empty()) return it->second;
        }
        return std::nullopt;
    };
    auto base = first({{&gemini_env, "GOOGLE_GEMINI_BASE_URL"},
                       {&gemini_env, "GEMINI_BASE_URL"},
                       {&gemini_env, "GOOGLE_GENAI_API_BASE"},
                       {&shared_env, "GOOGLE_GEMINI_BASE_URL"},
                       {&shared_env, "GEMINI_BASE_URL"},
                       {&shared_env, "GOOGLE_GENAI_API_BASE"},
                       {&provider_env, "GOOGLE_GEMINI_BASE_URL"},
                       {&inherited, "GOOGLE_GEMINI_BASE_URL"},
                       {&inherited, "GEMINI_BASE_URL"},
                       {&inherited, "GOOGLE_GENAI_API_BASE"}});
    const bool key_based = config.authMethod != GeminiAuthMethod::google_oauth ||
                           first({{&provider_env, "GEMINI_API_KEY"}, {&provider_env, "GOOGLE_API_KEY"}}).has_value();
    if (!base && key_based) base = default_base_url;
    if (base) {
        env["GOOGLE_GEMINI_BASE_URL"] = *base;
        LOG_INFO("[execute_gemini] Using GOOGLE_GEMINI_BASE_URL: {}", *base);
    }
    if (trust_workspace) env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
    return env;
}

bool chat_can_resume(const GeminiSessionDetail& chat) {
    for (const auto& m : chat.messages) {
        if (!m.is_object()) return true;
        if (m.value("type", "") == "user") {
            auto c = m.find("content");
            if (c != m.end() && !c->is_string()) {
                auto text = message_text(*c);
                if (text && is_session_preamble(*text)) continue;
            }
        }
        return true;
    }
    return false;
}

namespace {

json metadata(const char* event_type) {
    return json{{"provider", "gemini"}, {"eventType", event_type}};
}

// The run's event under its id, then the plain one; failures are ignored.
void emit_pair(shell::App& app, std::string_view kind, const std::string& id, const ojson& payload,
               std::uint64_t line = 0) {
    runs::emit_run_event(app, "gemini", kind, id, payload, line, {""});
}

// What one run's readers learned, for its exit: whether a `result` line said success.
struct RunState {
    enum Result { None, Success, Failure };
    std::atomic<int> result{None};
    bool cli_session_reported = false;       // stdout reader only
    std::shared_ptr<process::LiveRun> live;  // the run in the record of live runs
};

void on_stdout_line(shell::App& app, const std::string& id, RunState& state, const std::string& line) {
    if (support::text::trim(line).empty()) return;
    LOG_DEBUG("Gemini output: {}", line);
    std::optional<std::string> cli_session;
    std::optional<GeminiStreamEvent> event;
    json message = convert_gemini_line(line, &cli_session, &event);
    if (cli_session && !state.cli_session_reported) {
        LOG_INFO("[Gemini] Detected real CLI session ID: {}", *cli_session);
        state.cli_session_reported = true;
        state.live->name_session(*cli_session);
        try {
            app.emit("gemini-cli-session-id", ojson{{"backend_session_id", id}, {"cli_session_id", *cli_session}});
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to emit gemini-cli-session-id: {}", e.what());
        }
    }
    if (event) {
        if (const auto* r = std::get_if<GeminiResult>(&*event))
            state.result = r->status == "success" ? RunState::Success : RunState::Failure;
    }
    const std::string text = sj::compact(message);
    runs::emit_run_line(app, "gemini", "output", id, text, state.live->append(text), {kLogTarget, "session"});
}

void on_stderr_line(shell::App& app, const std::string& id, const std::string& raw) {
    // Colour codes meant for a terminal are no text for the page.
    const std::string line = strip_terminal_codes(raw);
    if (support::text::trim(line).empty()) return;
    LOG_WARN("Gemini stderr: {}", line);
    if (auto retry = read_retry_notice(line)) {
        // A retry is progress of the run, shown in the conversation rather than among the notes.
        const std::string text = std::string("retrying") +
                                 (retry->status.empty() ? "" : " after HTTP " + retry->status) + ", attempt " +
                                 std::to_string(retry->next_attempt);
        json progress{{"type", "system"},
                      {"subtype", "retry"},
                      {"attempt", retry->next_attempt},
                      {"message", text},
                      {"geminiMetadata", metadata("retry")}};
        emit_pair(app, "output", id, sj::compact(progress));
    }
    json message{{"type", "system"},
                 {"subtype", "error"},
                 {"error", {{"message", line}}},
                 {"geminiMetadata", metadata("stderr")}};
    emit_pair(app, "error", id, sj::compact(message));
}

std::string describe_status(int status) {
    if (auto code = proc::exit_code(status)) return "exit status: " + std::to_string(*code);
    return "signal: " + std::to_string(WTERMSIG(status));
}

void on_exit(shell::App& app, const std::shared_ptr<process::RunTable>& shared, const std::string& id,
             const std::string& project_path, const RunState& state, const std::shared_ptr<process::RunHandle>& handle,
             const process::RunExit& exit) {
    // The engine calls this once both output streams have ended.
    LOG_INFO("Gemini stdout reader finished for session: {}", id);
    state.live->end();
    if (!shared->remove(id, handle.get())) return;  // cancelled: the cancel reported it
    if (!exit.status) {
        LOG_ERROR("Failed to wait for Gemini process: {}", exit.error.value_or("unknown error"));
        emit_pair(app, "complete", id, false);
        return;
    }
    const int status = *exit.status;
    const auto code = proc::exit_code(status);
    // Success is a clean exit after a result line that reported success.
    const bool success = exit.success() && state.result == RunState::Success;
    LOG_INFO("Gemini process exited with status: {} (success: {})", describe_status(status), success);

    json meta = metadata("complete");
    meta["exitCode"] = code ? json(*code) : json(nullptr);
    json message{{"type", "result"}, {"status", success ? "success" : "error"}, {"geminiMetadata", meta}};
    if (code && *code == kUntrustedFolderExit) {
        message["error"] = {{"type", "untrusted_folder"},
                            {"message", "Gemini CLI does not trust the folder " + project_path +
                                            " and stopped before running the prompt. Trust the folder for this run "
                                            "to go on, or trust it once in the Gemini CLI itself."}};
    } else if (code && *code == kApiErrorExit) {
        message["error"] = {{"type", "api_error"},
                            {"message",
                             "The Gemini API refused the request (exit code 145). Check the key, the "
                             "base address and the model in the Gemini settings."}};
    } else if (!code) {
        message["error"] = {{"type", "signal"}, {"message", "Gemini CLI was ended by a signal."}};
    }
    emit_pair(app, "output", id, sj::compact(message));
    emit_pair(app, "complete", id, success);
}

std::string render_options(const GeminiExecutionOptions& o) {
    ojson shown = sj::write(o);
    return sj::compact(shown);
}

ojson execute_gemini(shell::Call& call) {
    const auto options = call.arg<GeminiExecutionOptions>("options");
    LOG_INFO("execute_gemini called with options: {}", render_options(options));
    process::check_project_path(options.projectPath);
    const std::string program = find_gemini_cli();

    GeminiConfig config;
    try {
        config = load_gemini_config();
    } catch (const std::exception&) {
        config = GeminiConfig{};
    }
    // A chat of which nothing is left (rewound to its first prompt) cannot be resumed by today's
    // CLI; the prompt then opens a new chat, whose id the run reports as for any new chat.
    GeminiExecutionOptions run_options = options;
    if (run_options.sessionId && is_uuid(*run_options.sessionId)) {
        try {
            auto found = find_chat(run_options.projectPath, *run_options.sessionId);
            if (found && !chat_can_resume(found->detail)) {
                LOG_INFO("[execute_gemini] Chat {} holds no conversation any more; starting a new chat",
                         *run_options.sessionId);
                run_options.sessionId.reset();
            }
        } catch (const std::exception& e) {
            LOG_WARN("[execute_gemini] Could not read chat {}: {}", *run_options.sessionId, e.what());
        }
    }
    const auto args = build_gemini_args(run_options, config);
    {
        std::string shown = program;
        for (const auto& a : args) shown += " " + a;
        LOG_INFO("Gemini command: {}", shown);
    }

    proc::SpawnOptions cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = options.projectPath;
    const std::string base_url = commands::storage::read_app_setting(kDefaultBaseUrlSetting).value_or(kOfficialBaseUrl);
    std::map<std::string, std::string> provider_env;
    try {
        if (auto text = support::files::read_file_if_exists(gemini_env_path())) provider_env = parse_env_file(*text);
    } catch (const std::exception& e) {
        LOG_WARN("[execute_gemini] Could not read the Gemini CLI's .env: {}", e.what());
    }
    cmd.env = build_gemini_env(proc::current_env(), cli_discovery::load_shared_env(), config, base_url,
                               options.trustWorkspace.value_or(false), provider_env);

    auto state = call.state<GeminiProcessState>("GeminiProcessState");
    shell::App& app = call.app();
    const std::string id = "gemini-" + support::crypto::uuid_v4();
    auto run = std::make_shared<RunState>();
    auto registry_state = app.try_state<process::ProcessRegistryState>();
    run->live = std::make_shared<process::LiveRun>(registry_state ? registry_state->registry : nullptr, "gemini", id);
    auto shared = state->shared;
    const std::string project_path = options.projectPath;
    const std::string model = options.model.value_or(config.defaultModel);

    process::RunHooks hooks;
    hooks.on_started = [shared, id, run, &options, model](const std::shared_ptr<process::RunHandle>& h) {
        shared->add(id, h);
        run->live->start(h, options.projectPath, options.prompt, model);
        // A resumed chat is known by its id from the start.
        if (options.sessionId && is_uuid(*options.sessionId)) run->live->name_session(*options.sessionId);
    };
    hooks.on_stdout = [&app, id, run](const std::string& line) { on_stdout_line(app, id, *run, line); };
    hooks.on_stderr = [&app, id](const std::string& line) { on_stderr_line(app, id, line); };
    hooks.on_exit = [&app, shared, id, run, project_path](const std::shared_ptr<process::RunHandle>& h,
                                                          const process::RunExit& exit) {
        on_exit(app, shared, id, project_path, *run, h, exit);
    };

    // The init events go out before any line of the child can: the readers start only after
    // start() has registered the run, and the init is sent from on_started's caller below, so
    // hold the lines back until then.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto on_out = hooks.on_stdout;
    auto on_err = hooks.on_stderr;
    hooks.on_stdout = [on_out, opened](const std::string& line) {
        opened.wait();
        on_out(line);
    };
    hooks.on_stderr = [on_err, opened](const std::string& line) {
        opened.wait();
        on_err(line);
    };

    runs::send_in_bursts(app, hooks);
    try {
        state->engine.start(cmd, options.prompt, std::move(hooks), process::PromptDelivery::BeforeStart);
    } catch (const process::StartError& e) {
        gate->set_value();
        switch (e.stage()) {
            case process::StartError::Stage::Spawn:
                throw varnel::Error(std::string("Failed to spawn gemini: ") + e.what());
            case process::StartError::Stage::Prompt:
                LOG_ERROR("Failed to write prompt to stdin: {}", e.what());
                throw varnel::Error(std::string("Failed to write prompt to stdin: ") + e.what());
            default:
                throw varnel::Error(e.what());
        }
    }

    ojson init{{"type", "system"},
               {"subtype", "init"},
               {"session_id", id},
               {"model", model},
               {"project_path", options.projectPath},
               {"geminiMetadata", {{"provider", "gemini"}, {"eventType", "session_init"}}}};
    try {
        app.emit("gemini-session-init", init);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to emit gemini-session-init: {}", e.what());
    }
    {
        const std::string text = sj::compact(json(init));
        emit_pair(app, "output", id, text, run->live->append(text));
    }
    LOG_INFO("Gemini session initialized with ID: {}", id);
    gate->set_value();
    return nullptr;
}

ojson cancel_gemini(shell::Call& call) {
    const auto session_id = call.opt<std::string>("sessionId");
    LOG_INFO("cancel_gemini called for session: {}", support::text::debug_optional(session_id));
    auto state = call.state<GeminiProcessState>("GeminiProcessState");
    auto registry = call.app().try_state<process::ProcessRegistryState>();
    state->shared->cancel("gemini", "Gemini", session_id, registry ? registry->registry.get() : nullptr, kLogTarget,
                          [&](const std::string& id) { emit_pair(call.app(), "cancelled", id, true); });
    if (session_id) return nullptr;
    try {
        call.app().emit("gemini-cancelled", true);
    } catch (const std::exception&) {
    }
    return nullptr;
}

const shell::Register kRegister{{
    {"execute_gemini", execute_gemini},
    {"cancel_gemini", cancel_gemini},
}};

}  // namespace

}  // namespace varnel::commands::gemini
