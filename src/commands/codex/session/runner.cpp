// Codex runs over the shared run engine; see runner.hpp.
#include "commands/codex/session/runner.hpp"

#include <sys/wait.h>

#include <algorithm>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/runs/run_events.hpp"
#include "commands/storage/app_settings.hpp"
#include "process/registry.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::support::json {

using commands::codex::CodexExecutionMode;
using commands::codex::CodexExecutionOptions;

namespace {

// An absent member leaves `out` untouched, so the defaults written in CodexExecutionOptions stand:
// without "json" in the input, o.json stays true. A member that is present always goes through
// Read<T>, whose exception for an unfit value passes straight to the caller.
template <class T>
void read_member(const varnel::json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    out = Read<T>::from(*it);
}

// The match is exact and case-sensitive: "full-auto" is taken, "Full-Auto" throws ReadError. A
// value that is not a string fails before the conversion, so the message can describe what was
// found. The spellings must stay in step with mode_json_name.
CodexExecutionMode read_mode(const varnel::json& v) {
    static const char* const expected = "one of `read-only`, `full-auto`, `danger-full-access`";
    if (!v.is_string()) fail_type(describe_unexpected(v), "variant identifier");
    const auto s = v.get<std::string>();
    if (s == "read-only") return CodexExecutionMode::ReadOnly;
    if (s == "full-auto") return CodexExecutionMode::FullAuto;
    if (s == "danger-full-access") return CodexExecutionMode::DangerFullAccess;
    throw ReadError("unknown variant `" + s + "`, expected " + expected);
}

}  // namespace

CodexExecutionOptions Read<CodexExecutionOptions>::from(const varnel::json& v) {
    if (!v.is_object()) fail_type(describe_unexpected(v), expected());
    CodexExecutionOptions o;
    read_member(v, "projectPath", o.project_path);
    read_member(v, "prompt", o.prompt);
    if (auto it = v.find("mode"); it != v.end()) o.mode = read_mode(*it);
    read_member(v, "model", o.model);
    read_member(v, "json", o.json);
    read_member(v, "outputSchema", o.output_schema);
    read_member(v, "outputFile", o.output_file);
    read_member(v, "skipGitRepoCheck", o.skip_git_repo_check);
    read_member(v, "apiKey", o.api_key);
    read_member(v, "sessionId", o.session_id);
    read_member(v, "resumeLast", o.resume_last);
    // Presence is tested after the reads, so a member of the wrong type is reported before a
    // missing one: {"prompt": 5} complains about the prompt and not about projectPath. With both
    // absent, projectPath is named. Members with other names are ignored.
    for (const char* required : {"projectPath", "prompt"})
        if (!v.contains(required)) throw ReadError(std::string("missing field `") + required + "`");
    return o;
}

}  // namespace varnel::support::json

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::session::runner";

namespace proc = support::process;
using process::RunExit;
using process::RunHandle;

std::string_view mode_json_name(CodexExecutionMode mode) {
    switch (mode) {
        case CodexExecutionMode::ReadOnly:
            return "read-only";
        case CodexExecutionMode::FullAuto:
            return "full-auto";
        case CodexExecutionMode::DangerFullAccess:
            return "danger-full-access";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, which lets
    // the compiler warn when a new mode is added without a case here.
    return "read-only";
}

namespace {

std::string_view mode_debug_name(CodexExecutionMode mode) {
    switch (mode) {
        case CodexExecutionMode::ReadOnly:
            return "ReadOnly";
        case CodexExecutionMode::FullAuto:
            return "FullAuto";
        case CodexExecutionMode::DangerFullAccess:
            return "DangerFullAccess";
    }
    return "ReadOnly";
}

// Values that reach the command line as arguments must never be read as options.
void check_argument(std::string_view what, const std::optional<std::string>& value) {
    if (value) proc::check_option_value(what, *value);
}

bool blank(std::string_view line) {
    return support::text::trim(line).empty();
}

// `status` is the raw wait status and not an exit code. In the usual encoding 256 gives "exit
// status: 1", while 9, a process killed by signal 9, gives "signal: 9".
std::string status_text(int status) {
    if (auto code = proc::exit_code(status)) return "exit status: " + std::to_string(*code);
    return "signal: " + std::to_string(WTERMSIG(status));
}

// An exception from emit ends here as a log entry, so the hook that called goes on with its
// remaining steps. For stderr lines this means a failed session event does not hold back the
// global one.
void emit_logged(shell::App& app, const std::string& name, const ojson& payload, std::string_view failure_text) {
    try {
        app.emit(name, payload);
    } catch (const std::exception& e) {
        LOG_ERROR("{}{}", failure_text, e.what());
    }
}

}  // namespace

std::string mask_key(std::string_view key) {
    // The length is counted in characters and not bytes, so a multi-byte character is not cut in
    // half. A key of exactly eight characters shows nothing of itself; "abcdefghi", with nine,
    // becomes "abcd...".
    if (support::text::char_count(key) > 8) return support::text::take_chars(key, 4) + "...";
    return "...";
}

std::string debug_form(const CodexExecutionOptions& o) {
    return fmt::format(
        "CodexExecutionOptions {{ project_path: {}, prompt: {}, mode: {}, model: {}, json: {}, output_schema: {}, "
        "output_file: {}, skip_git_repo_check: {}, api_key: {}, session_id: {}, resume_last: {} }}",
        support::text::debug_quoted(o.project_path), support::text::debug_quoted(o.prompt), mode_debug_name(o.mode),
        support::text::debug_optional(o.model), o.json, support::text::debug_optional(o.output_schema),
        support::text::debug_optional(o.output_file), o.skip_git_repo_check,
        support::text::debug_optional(o.api_key ? std::optional(mask_key(*o.api_key)) : std::nullopt),
        support::text::debug_optional(o.session_id), o.resume_last);
}

// A stored value of only blanks counts as unset. The setting is read again at each call, so a
// change applies to the next run started and not to one already going.
std::string relay_base_url() {
    if (auto stored = storage::read_app_setting(kRelayBaseUrlKey); stored && !support::text::trim(*stored).empty())
        return *stored;
    return kDefaultRelayBaseUrl;
}

namespace {

// An address that can stand as a TOML basic string on the command line.
bool plain_url(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    // build_codex_command puts the address between double quotes without escaping it. A quote
    // would end the TOML string early, a backslash would start an escape, and control characters
    // are not allowed there. The unsigned type matters: as signed chars, bytes above 0x7f would be
    // negative and be refused as control characters.
    return std::none_of(url.begin(), url.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; });
}

// Serves comparison only, so the default address with a slash added still counts as the default.
// The address handed to the CLI keeps its slashes.
std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

// Works in three steps that depend on each other: it settles the key together with the address it
// belongs to, builds the argument list, then lays the environment. Nothing is started here;
// spawn_codex_process runs the result.
CodexCommand build_codex_command(const CodexExecutionOptions& options, const std::optional<std::string>& resume_target,
                                 const std::string& program, const std::map<std::string, std::string>& shared_env,
                                 const std::string& relay_url, const CodexUserConfig& user) {
    // Only an absent name gives nullopt. A name present with an empty value counts as set, and so
    // stops the fallbacks that follow.
    auto shared = [&](const char* name) -> std::optional<std::string> {
        auto it = shared_env.find(name);
        return it == shared_env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const bool builtin_provider = user.model_provider == kDefaultModelProvider;
    std::optional<std::string> key;
    std::string base_url;
    // A key given with the run is paired with the relay address, and OPENAI_BASE_URL from the
    // shared environment is then ignored. Without one, key and address both come from the shared
    // environment, with the relay address filling in for a missing one.
    if (options.api_key) {
        key = options.api_key;
        base_url = relay_url;
    } else {
        const auto shared_base = shared("OPENAI_BASE_URL");
        key = shared("OPENAI_API_KEY");
        // Claude's key goes only to an address the shared environment names itself, and only
        // through the built-in provider that address is given to; never to the default one.
        if (!key && shared_base && builtin_provider) key = shared("ANTHROPIC_API_KEY");
        base_url = shared_base.value_or(relay_url);
    }
    // The address as today's CLI reads it; the official one is its default and needs no override.
    std::optional<std::string> address_override;
    if (without_trailing_slashes(base_url) != without_trailing_slashes(kDefaultRelayBaseUrl)) {
        if (plain_url(base_url))
            address_override = "openai_base_url=\"" + base_url + "\"";
        else
            LOG_WARN("[Codex] The base URL is not a plain http(s) address and is not passed on");
    }
    // An address that cannot reach the CLI must not leave the shared key going to its default host.
    const bool drop_shared_key = !address_override && !options.api_key &&
                                 without_trailing_slashes(base_url) != without_trailing_slashes(kDefaultRelayBaseUrl);
    if (drop_shared_key) key.reset();

    // Order matters: options of `exec` come first, then `resume` with its target, then the final
    // "-". A resumed run looks like: codex exec --json resume <id> -
    std::vector<std::string> args{program, "exec"};
    if (options.json) args.push_back("--json");
    if (address_override) args.insert(args.end(), {"-c", *address_override});
    if (resume_target) {
        // "--last" is a real option of `resume`, so it skips the check that refuses option-like
        // values. Among the commands below only resume_last_codex passes it, since resume_codex
        // checks its id beforehand.
        if (*resume_target != "--last") check_argument("session id", resume_target);
        // Today's CLI checks the folder again on resume: a session started outside a git
        // repository could never be continued without the same permission.
        if (options.skip_git_repo_check) args.push_back("--skip-git-repo-check");
        args.push_back("resume");
        args.push_back(*resume_target);
    } else {
        check_argument("model", options.model);
        check_argument("output schema", options.output_schema);
        check_argument("output file", options.output_file);
        // Workspace write is what full auto means; today's CLI has no `--full-auto` any more.
        if (options.mode == CodexExecutionMode::FullAuto) args.insert(args.end(), {"--sandbox", "workspace-write"});
        // ReadOnly matches neither test and adds no --sandbox argument, which leaves the sandbox
        // to the CLI's own default and configuration.
        if (options.mode == CodexExecutionMode::DangerFullAccess)
            args.insert(args.end(), {"--sandbox", "danger-full-access"});
        if (options.model) args.insert(args.end(), {"--model", *options.model});
        if (options.output_schema) args.insert(args.end(), {"--output-schema", *options.output_schema});
        if (options.output_file) args.insert(args.end(), {"-o", *options.output_file});
        if (options.skip_git_repo_check) args.push_back("--skip-git-repo-check");
    }
    // Tells the CLI to read the prompt from standard input, where the engine delivers it. A prompt
    // that begins with a dash therefore cannot be taken for an option, and its length is not bound
    // by the limits on arguments.
    args.push_back("-");

    proc::Env env = proc::current_env();
    // Later layers win: the program's own environment, then the shared one, then the key and
    // address chosen above.
    for (const auto& [name, value] : shared_env) env[name] = value;
    // Resetting `key` is not enough, because the merged environment may still carry one under
    // these names. The erase has to follow the merge.
    if (drop_shared_key)
        for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY"}) env.erase(name);
    if (key) {
        env["CODEX_API_KEY"] = *key;
        env["OPENAI_API_KEY"] = *key;
    }
    env["OPENAI_BASE_URL"] = base_url;  // what older CLIs read
    // The provider's table names the variable its key is read from: a switch keeps the key in
    // auth.json, so it is set here unless the run already has one.
    bool env_key_set = false;
    if (user.env_key && user.auth_key) {
        auto it = env.find(*user.env_key);
        // An empty value counts as no key. Because this runs after the chosen key is set, a
        // provider whose variable is OPENAI_API_KEY keeps that key, and the one from auth.json
        // fills in only when none was applied.
        if (it == env.end() || it->second.empty()) {
            env[*user.env_key] = *user.auth_key;
            env_key_set = true;
        }
    }
    if (key)
        LOG_INFO("[Codex] Using API key (masked): {}", mask_key(*key));
    else
        LOG_INFO("[Codex] No API key applied");
    if (env_key_set) LOG_INFO("[Codex] Provider key from auth.json set in {}", *user.env_key);
    LOG_INFO("[Codex] Using OPENAI_BASE_URL: {}", base_url);

    CodexCommand out;
    out.command.argv = std::move(args);
    out.command.env = std::move(env);
    out.command.cwd = options.project_path;
    out.prompt = options.prompt;
    return out;
}

// Returns as soon as the engine has started the child; everything later reaches the page as events
// sent from the hooks. The hooks hold the table and the live run by shared_ptr, so both outlast
// this call.
std::string spawn_codex_process(shell::App& app, const CodexCommand& command) {
    auto state = app.try_state<CodexProcessState>();
    if (!state) throw Error("Failed to spawn codex: the Codex process state is not available");
    auto processes = state->processes;
    // This id names the run in the table and in the events. It is not Codex's own session id,
    // which reaches the live run separately through name_session.
    const std::string sid = "codex-" + support::crypto::uuid_v4();
    // The run in the record of live runs, which lists it, keeps its output for a page that comes
    // back to it, and cancels it.
    auto registry_state = app.try_state<process::ProcessRegistryState>();
    auto live = std::make_shared<process::LiveRun>(registry_state ? registry_state->registry : nullptr, "codex", sid);

    process::RunHooks hooks;
    hooks.on_started = [&app, processes, sid, live, &command](const std::shared_ptr<RunHandle>& handle) {
        // The handle enters the table before the page hears the id, so a cancel sent in answer to
        // codex-session-init finds the run.
        processes->add(sid, handle);
        const auto& argv = command.command.argv;
        std::string model;
        // The model is recovered from the argument list. A resumed run carries no --model there,
        // so its model is recorded as empty.
        if (auto m = std::find(argv.begin(), argv.end(), "--model"); m != argv.end() && m + 1 != argv.end())
            model = *(m + 1);
        live->start(handle, command.command.cwd, command.prompt, model);
        // A resumed session is known from the start; a new one once its thread.started line names it.
        if (auto r = std::find(argv.begin(), argv.end(), "resume");
            r != argv.end() && r + 1 != argv.end() && *(r + 1) != "--last" && *(r + 1) != "-")
            live->name_session(*(r + 1));
        ojson init = ojson::object();
        init["type"] = "session_init";
        init["session_id"] = sid;
        emit_logged(app, "codex-session-init", init, "Failed to emit codex-session-init: ");
        LOG_INFO("Codex session initialized with ID: {}", sid);
    };
    hooks.on_stdout = [&app, sid, live](const std::string& line) {
        if (blank(line)) return;
        LOG_DEBUG("Codex output: {}", line);
        // The substring test spares parsing most lines. The parse then confirms the type, since
        // the same text may also occur inside another event's content. A line that fails to parse
        // is still appended and sent below.
        if (line.find("\"thread.started\"") != std::string::npos) {
            try {
                auto event = varnel::json::parse(line);
                if (event.value("type", "") == "thread.started" && event.contains("thread_id") &&
                    event["thread_id"].is_string())
                    live->name_session(event["thread_id"].get<std::string>());
            } catch (const std::exception&) {
            }
        }
        // The line is appended first because the number this returns travels with the event.
        const auto number = live->append(line);
        runs::emit_run_line(app, "codex", "output", sid, line, number, {kLogTarget});
    };
    // The CLI says why a run failed on its standard error: each line goes to the page too.
    hooks.on_stderr = [&app, sid](const std::string& line) {
        if (blank(line)) return;
        LOG_WARN("Codex stderr: {}", line);
        const ojson payload = line;
        emit_logged(app, "codex-error:" + sid, payload, "Failed to emit codex-error (session-specific): ");
        emit_logged(app, "codex-error", payload, "Failed to emit codex-error (global): ");
    };
    hooks.on_exit = [&app, processes, sid, live](const std::shared_ptr<RunHandle>&, const RunExit& exit) {
        live->end();
        // A run no longer in the table at its exit is taken as cancelled. It still gets a complete
        // event, but with success false even if the child exited with 0.
        const bool registered = processes->remove(sid);
        if (!registered)
            LOG_INFO("Process {} was cancelled, stopping wait task", sid);
        else if (exit.status)
            LOG_INFO("Codex process exited with status: {}", status_text(*exit.status));
        else
            LOG_ERROR("Error checking process status: {}", exit.error.value_or(""));
        // The real outcome: a failed, killed or cancelled run is never reported as a success.
        const bool success = registered && exit.success();
        runs::emit_run_event(app, "codex", "complete", sid, success, 0, {kLogTarget});
    };

    // Must stand after the hooks are assigned and before they are moved into the engine.
    runs::send_in_bursts(app, hooks);
    try {
        state->engine.start(command.command, command.prompt, std::move(hooks), process::PromptDelivery::BeforeStart);
    } catch (const process::StartError& e) {
        using Stage = process::StartError::Stage;
        // The stage decides the message prefix; a stage other than Spawn or Prompt passes its text
        // on unchanged. On each of these paths the caller gets an exception and no id.
        if (e.stage() == Stage::Spawn) throw Error(std::string("Failed to spawn codex: ") + e.what());
        if (e.stage() == Stage::Prompt) {
            const std::string message = std::string("Failed to write prompt to stdin: ") + e.what();
            LOG_ERROR("{}", message);
            throw Error(message);
        }
        throw Error(e.what());
    }
    return sid;
}

namespace {

// Never reports a missing CLI itself: the bare name is returned, and a failure then shows up when
// the engine tries to spawn it.
std::string find_program() {
    if (auto best = cli_discovery::find_codex_binary().best) {
        LOG_INFO("[Codex] Using detected binary: {} (source: {}, version: {})", best->path, best->source,
                 best->version.value_or("unknown"));
        return best->path;
    }
    LOG_WARN("[Codex] No detected binary, fallback to 'codex' in PATH");
    return "codex";
}

// Shared by the three commands that begin a run. The folder is checked before the search for the
// binary, and the settings are loaded afresh each time. The returned id is dropped because the
// page learns it from codex-session-init.
void start(shell::App& app, const CodexExecutionOptions& options, const std::optional<std::string>& resume_target) {
    process::check_project_path(options.project_path);
    const std::string program = find_program();
    const auto command = build_codex_command(options, resume_target, program, cli_discovery::load_shared_env(),
                                             relay_base_url(), read_codex_user_config());
    spawn_codex_process(app, command);
}

// The null result means that the run has started, not that it has finished. The outcome comes with
// the complete event.
ojson execute_codex(shell::Call& call) {
    const auto options = call.arg<CodexExecutionOptions>("options");
    LOG_INFO("execute_codex called with options: {}", debug_form(options));
    start(call.app(), options, std::nullopt);
    return nullptr;
}

ojson resume_codex(shell::Call& call) {
    const auto session_id = call.arg<std::string>("sessionId");
    const auto options = call.arg<CodexExecutionOptions>("options");
    LOG_INFO("resume_codex called for session: {}", session_id);
    // "--last" and other option-like ids are not session ids (resume_last_codex resumes the latest).
    proc::check_option_value("session id", session_id);
    // The target is the separate sessionId argument; the session_id inside the options plays no
    // part in the command line.
    start(call.app(), options, session_id);
    return nullptr;
}

ojson resume_last_codex(shell::Call& call) {
    const auto options = call.arg<CodexExecutionOptions>("options");
    LOG_INFO("resume_last_codex called");
    start(call.app(), options, std::string("--last"));
    return nullptr;
}

ojson cancel_codex(shell::Call& call) {
    const auto session_id = call.opt<std::string>("sessionId");
    LOG_INFO("cancel_codex called for session: {}", support::text::debug_optional(session_id));
    auto state = call.state<CodexProcessState>("state");
    auto registry = call.app().try_state<process::ProcessRegistryState>();
    // The table is keyed by the "codex-<uuid>" ids made in spawn_codex_process. A missing id is
    // handed on as nullopt, and a missing registry as a null pointer.
    state->processes->cancel("codex", "Codex", session_id, registry ? registry->registry.get() : nullptr, kLogTarget);
    return nullptr;
}

// The relay base URL setting, shown and edited on the Settings page.
ojson get_codex_relay_base_url(shell::Call&) {
    return relay_base_url();
}

// Returns the address now in effect, trimmed. Blank input deletes the setting, so relay_base_url
// falls back to the default, which is also what the page gets back.
ojson set_codex_relay_base_url(shell::Call& call) {
    const auto url = support::text::trim(call.arg<std::string>("url"));
    if (url.empty()) {
        storage::delete_app_setting(kRelayBaseUrlKey);
        return kDefaultRelayBaseUrl;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw Error("Invalid base URL: it must start with http:// or https://");
    storage::write_app_setting(kRelayBaseUrlKey, url);
    return url;
}

}  // namespace

// The constructor of this static object does the registering, so nothing else needs to refer to
// it. A new command needs an entry here to be callable by name.
static const shell::Register kRegister{{
    {"execute_codex", execute_codex},
    {"resume_codex", resume_codex},
    {"resume_last_codex", resume_last_codex},
    {"cancel_codex", cancel_codex},
    {"get_codex_relay_base_url", get_codex_relay_base_url},
    {"set_codex_relay_base_url", set_codex_relay_base_url},
}};

}  // namespace varnel::commands::codex
