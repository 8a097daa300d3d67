/*
 * Turns a scope name and an optional project path into one settings file, reads or replaces the
 * `hooks` entry in it, and has bash check the syntax of hook commands. The handlers at the end
 * unpack a call's arguments and pass them to the plain functions. Both settings functions resolve
 * the scope first, so an unknown scope or a missing project path throws before a settings file is
 * opened. An update holds the shared settings mutex from its read to its write, while a plain read
 * takes no lock.
 */
#include "commands/claude/hooks.hpp"

#include <exception>
#include <filesystem>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::hooks";

namespace fs = std::filesystem;

namespace {

enum class Scope { User, Project, Local };

// The match is exact and case-sensitive, so "User" or an empty text throws.
Scope parse_scope(const std::string& scope) {
    if (scope == "user") return Scope::User;
    if (scope == "project") return Scope::Project;
    if (scope == "local") return Scope::Local;
    throw varnel::Error("Invalid scope");
}

// The settings file of a scope; `get_claude_dir` (which creates `.claude` under the home folder)
// only for the user scope.
fs::path settings_path(Scope scope, const std::optional<std::string>& project_path) {
    // With project path /w/app, Project gives /w/app/.claude/settings.json and Local gives
    // /w/app/.claude/settings.local.json. An empty optional is refused, but the text of the path
    // is not checked.
    switch (scope) {
        case Scope::User:
            return get_claude_dir() / "settings.json";
        case Scope::Project:
            if (!project_path) throw varnel::Error("Project path required for project scope");
            return fs::path(*project_path) / ".claude" / "settings.json";
        case Scope::Local:
            if (!project_path) throw varnel::Error("Project path required for local scope");
            return fs::path(*project_path) / ".claude" / "settings.local.json";
    }
    throw varnel::Error("Invalid scope");
}

std::string show(const std::optional<std::string>& v) {
    return v ? *v : std::string("none");
}

std::string read_settings_text(const fs::path& path) {
    try {
        return read_text_file(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read settings: ") + e.what());
    }
}

json parse_settings(const std::string& text) {
    try {
        return support::json::parse(text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse settings: ") + e.what());
    }
}

}  // namespace

json get_hooks_config_body(const std::string& scope, const std::optional<std::string>& project_path) {
    LOG_INFO("Getting hooks config for scope: {}, project: {}", scope, show(project_path));
    const fs::path path = settings_path(parse_scope(scope), project_path);
    LOG_INFO("Settings file path: {}", path.string());

    std::error_code ec;
    // The error_code form keeps exists from throwing; a check that fails counts as a missing file.
    if (!fs::exists(path, ec)) {
        LOG_INFO("Settings file does not exist at {}, returning empty hooks", path.string());
        return json::object();
    }
    const std::string text = read_settings_text(path);
    LOG_DEBUG("Settings file content length: {} bytes", text.size());
    const json settings = parse_settings(text);

    // The stored value is returned whatever its type, so "hooks": null gives null, while a missing
    // key or a top level that is not an object gives {}.
    json result = json::object();
    if (settings.is_object()) {
        if (auto it = settings.find("hooks"); it != settings.end()) result = *it;
    }
    LOG_INFO("Returning hooks config: {}", support::json::pretty(result));
    return result;
}

std::string update_hooks_config(const std::string& scope, const json& hooks,
                                const std::optional<std::string>& project_path) {
    LOG_INFO("Updating hooks config for scope: {}, project: {}", scope, show(project_path));
    const Scope which = parse_scope(scope);
    const fs::path path = settings_path(which, project_path);
    // The user scope is skipped because get_claude_dir has already created its folder. For the
    // others, create_directories also makes missing parents and accepts a folder that already
    // exists.
    if (which != Scope::User) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw varnel::Error("Failed to create .claude directory: " + support::files::os_error(ec));
    }

    // Taken before the read and held until the function returns, so the settings written back are
    // based on the latest content from any other edit that holds this mutex.
    std::lock_guard lock(settings_file_mutex());
    json settings = json::object();
    std::error_code ec;
    if (fs::exists(path, ec)) settings = parse_settings(read_settings_text(path));
    if (settings.is_null()) settings = json::object();
    // A top level that is neither an object nor null cannot take the key; refusing keeps the
    // file's content instead of replacing it.
    if (!settings.is_object()) throw varnel::Error("Failed to update settings: the settings file is not a JSON object");

    // The old value is replaced, not merged: {"a":1,"hooks":{"x":[]}} updated with {} becomes
    // {"a":1,"hooks":{}}. The shape of the new value is not checked.
    settings["hooks"] = hooks;

    write_settings(path, settings);
    return "Hooks configuration updated successfully";
}

json validate_hook_command(const std::string& command) {
    LOG_INFO("Validating hook command syntax");
    support::process::SpawnOptions opts;
    // The command is a single argv element, so bash receives its quotes and spaces unchanged. With
    // -n bash parses without executing, so a misspelled program name still passes.
    opts.argv = {"bash", "-n", "-c", command};
    support::process::CaptureResult result;
    try {
        result = support::process::run_capture(opts, std::nullopt);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to validate command: ") + e.what());
    }
    json out = json::object();
    // A syntax error is a normal result, not an exception: `if true; then` makes bash exit with a
    // nonzero status and gives valid = false. An exception from run_capture is what becomes
    // "Failed to validate command".
    if (result.success()) {
        out["valid"] = true;
        out["message"] = "Command syntax is valid";
    } else {
        out["valid"] = false;
        // Bash may echo bytes of the command that are not UTF-8, which JSON text cannot carry,
        // hence the lossy conversion.
        out["message"] = "Syntax error: " + support::files::lossy_utf8(result.err);
    }
    return out;
}

namespace {

ojson cmd_get_hooks_config(shell::Call& call) {
    auto scope = call.arg<std::string>("scope");
    auto project_path = call.opt<std::string>("projectPath");
    return ojson(get_hooks_config_body(scope, project_path));
}

ojson cmd_update_hooks_config(shell::Call& call) {
    auto scope = call.arg<std::string>("scope");
    auto hooks = call.arg<json>("hooks");
    auto project_path = call.opt<std::string>("projectPath");
    return update_hooks_config(scope, hooks, project_path);
}

ojson validate_hook_command_cmd(shell::Call& call) {
    auto command = call.arg<std::string>("command");
    return ojson(validate_hook_command(command));
}

// Constructed during static initialization, with no explicit call here. The strings are the names
// the commands are registered under, so renaming one changes what callers must use.
const shell::Register kRegister{{
    {"get_hooks_config", cmd_get_hooks_config},
    {"update_hooks_config", cmd_update_hooks_config},
    {"validate_hook_command", validate_hook_command_cmd},
}};

}  // namespace

}  // namespace varnel::commands::claude
