// Locating a coding CLI by hand: checking a path the user gives, pinning it, unpinning it and
// reading the pinned path back. One implementation shared by the Codex and Gemini commands; each
// engine passes its CliTool (binaries.json section, app_settings key, wording, log target).
//
// A pinned path is stored twice: `override_path` of the tool's section of binaries.json, then
// the tool's key of app_settings. Everything here blocks (child processes, files, SQLite); call
// it from worker tasks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::commands::cli_location {

struct CliTool {
    std::string_view section;       // "codex": section of binaries.json
    std::string_view settings_key;  // "codex_binary_path": key of app_settings
    std::string_view log_tag;       // "Codex": log lines start with "[Codex] "
    std::string_view
        display_name;  // "Codex CLI": "Failed to test Codex CLI: ", "File is not a valid Codex CLI executable"
    std::string_view log_target;  // "varnel::commands::codex::config"
    // A CLI that starts slowly gets twice probe_limit() for its `--version` probe.
    bool slow_start = false;
    // Text the `--version` output of the real CLI always holds ("codex-cli 0.177.3"): a program
    // that exits 0 without it (true(1), another tool) is not taken for this CLI. Empty: not checked.
    std::string_view version_marker = {};
};

// Every probe, login-shell query and npm query is stopped after this long (5 s; tests shorten
// it); a child stopped this way counts as one that could not be run.
std::chrono::milliseconds probe_limit();
void set_probe_limit(std::chrono::milliseconds limit);

// One child run to its end (or to probe_limit()) with empty stdin and captured output.
struct ProbeResult {
    std::optional<std::string> error;  // could not be started, or was stopped after the limit
    int status = 0;                    // waitpid status when it ran
    std::string out;
    std::string err;
    bool ok() const;  // ran and exited with code 0
    // "Some(<code>)", or "None" when it ended without an exit code.
    std::string exit_code_text() const;
};
// `path_env`, when given, is the child's PATH (and where a bare program name is looked up).
// `limit`, when given, replaces probe_limit() for this run.
ProbeResult run_probe(std::vector<std::string> argv, const std::optional<std::string>& path_env = std::nullopt,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);
// `<program> --version`, within the tool's own limit when it has one.
ProbeResult probe_version(const std::string& program);
ProbeResult probe_version(const CliTool& tool, const std::string& program);

// validate_*_path_cmd: true when the normalised path is a regular file whose `--version` exits 0.
// Throws varnel::Error only for the normaliser's messages and "Invalid path encoding".
bool validate_path(const CliTool& tool, const std::string& path);
// set_custom_*_path: checks the file and its `--version`, then stores it in both places (failures
// of the stores are logged or ignored). Throws varnel::Error with the check's message.
void set_custom_path(const CliTool& tool, const std::string& custom_path);
// clear_custom_*_path: removes the app_settings key, then binaries.json's override. Never fails.
void clear_custom_path(const CliTool& tool) noexcept;
// The pinned path: binaries.json's override, else the app_settings value; each only when something
// still exists at that path. Never fails.
std::optional<std::string> pinned_path(const CliTool& tool) noexcept;

// The probe ran, exited 0 and printed what the tool's version output holds.
bool is_tool_version(const CliTool& tool, const ProbeResult& probe);
// The version text of a `--version` run: trimmed stdout (lossy UTF-8) when not empty, else trimmed
// stderr when not empty, else nullopt.
std::optional<std::string> version_text(const ProbeResult& probe);

}  // namespace varnel::commands::cli_location
