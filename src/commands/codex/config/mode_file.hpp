// The Codex mode file (~/.codex/tolvern_config.json) and the WSL settings of this platform, which
// are always "disabled": Codex runs always start the native executable here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnel::commands::codex::mode_file {

enum class CodexMode { Auto, Native, Wsl };

// "auto", "native", "wsl"
const char* mode_json_name(CodexMode m);
// "Auto", "Native", "Wsl"
const char* mode_log_name(CodexMode m);

struct CodexConfig {
    CodexMode mode = CodexMode::Auto;
    std::optional<std::string> wsl_distro;
};

struct WslConfig {
    bool enabled = false;
    std::optional<std::string> distro;
    std::optional<std::string> codex_path;
};

// The file's path; nullopt without a home folder.
std::optional<std::filesystem::path> codex_config_path();
// Strict reading of the file's text: mode one of the three exact names (default auto), wslDistro
// text or null, other keys ignored, a key given twice refused. Throws varnel::Error.
CodexConfig parse_codex_config(std::string_view text);
// The file as stored, or the default with a log line saying why.
CodexConfig load_codex_mode_config();
// Replace the file. Throws varnel::Error with the step's message.
void save_codex_mode_config(const CodexConfig& config);
// The settings of this platform: never enabled.
WslConfig init_wsl_config();

// `None`, or `Some("name")`, as the log lines show an optional text.
std::string optional_text(const std::optional<std::string>& v);

}  // namespace varnel::commands::codex::mode_file
