// The Codex mode file and the fixed WSL settings; see mode_file.hpp.
#include "commands/codex/config/mode_file.hpp"

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::commands::codex::mode_file {

// Stores one small JSON object, a mode and an optional distro name, and supplies WSL settings that
// are fixed in code. Loading and saving both start from codex_config_path but treat failure in
// opposite ways: loading falls back to the default, saving throws an error that names the failed
// step. parse_codex_config is the strict part in between, and load_codex_mode_config catches what
// it throws.
static constexpr std::string_view kLogTarget = "varnel::commands::codex::config::mode_file";

namespace fs = std::filesystem;

// save_codex_mode_config writes this string and parse_codex_config compares against the same three
// names, so a spelling changed here alone would make the next load fall back to the default.
const char* mode_json_name(CodexMode m) {
    switch (m) {
        case CodexMode::Auto:
            return "auto";
        case CodexMode::Native:
            return "native";
        case CodexMode::Wsl:
            return "wsl";
    }
    return "auto";
}

const char* mode_log_name(CodexMode m) {
    switch (m) {
        case CodexMode::Auto:
            return "Auto";
        case CodexMode::Native:
            return "Native";
        case CodexMode::Wsl:
            return "Wsl";
    }
    return "Auto";
}

std::string optional_text(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : "None";
}

std::optional<fs::path> codex_config_path() {
    // A failed home lookup becomes nullopt so that each caller can decide: loading uses the
    // default, saving throws.
    try {
        return support::files::home_dir() / ".codex" / "tolvern_config.json";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

CodexConfig parse_codex_config(std::string_view text) {
    const json v = support::json::parse(text, true);
    if (!v.is_object()) support::json::fail_type(support::json::describe_unexpected(v), "struct CodexConfig");
    CodexConfig c;
    // An absent key keeps Auto from the struct's initialiser. A present one must match exactly, so
    // "WSL" throws just as an unknown word does.
    if (auto it = v.find("mode"); it != v.end()) {
        const auto name = support::json::read<std::string>(*it);
        if (name == "auto")
            c.mode = CodexMode::Auto;
        else if (name == "native")
            c.mode = CodexMode::Native;
        else if (name == "wsl")
            c.mode = CodexMode::Wsl;
        else
            throw support::json::ReadError("unknown variant `" + name + "`, expected one of `auto`, `native`, `wsl`");
    }
    if (auto it = v.find("wslDistro"); it != v.end())
        c.wsl_distro = support::json::read<std::optional<std::string>>(*it);
    return c;
}

CodexConfig load_codex_mode_config() {
    const auto path = codex_config_path();
    if (!path) return {};
    // With an error code fs::exists does not throw; a failed check gives false and is handled as a
    // missing file.
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        LOG_DEBUG("[Codex Config] Config file not found: {}", path->string());
        return {};
    }
    std::string text;
    try {
        text = support::files::read_file(*path);
    } catch (const std::exception& e) {
        LOG_WARN("[Codex Config] Failed to read config file: {}", e.what());
        return {};
    }
    // One refused value discards the whole file: a bad mode beside a good wslDistro loads as Auto
    // with no distro.
    try {
        auto c = parse_codex_config(text);
        LOG_INFO("[Codex Config] Loaded config: mode={}, wsl_distro={}", mode_log_name(c.mode),
                 optional_text(c.wsl_distro));
        return c;
    } catch (const std::exception& e) {
        LOG_WARN("[Codex Config] Failed to parse config: {}", e.what());
        return {};
    }
}

void save_codex_mode_config(const CodexConfig& config) {
    const auto path = codex_config_path();
    if (!path) throw Error("Failed to get home directory");
    std::error_code ec;
    if (!fs::exists(path->parent_path(), ec)) {
        fs::create_directories(path->parent_path(), ec);
        if (ec) throw Error("Failed to create .codex directory: " + support::files::os_error(ec));
    }
    ojson doc = ojson::object();
    doc["mode"] = mode_json_name(config.mode);
    // An empty distro is written as an explicit null, which the parser reads back as an empty
    // optional.
    doc["wslDistro"] = config.wsl_distro ? ojson(*config.wsl_distro) : ojson(nullptr);
    try {
        support::files::atomic_write(*path, support::json::pretty(doc));
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to write config file: ") + e.what());
    }
    LOG_INFO("[Codex Config] Saved config to {}", path->string());
}

WslConfig init_wsl_config() {
    WslConfig c;
    LOG_INFO("[WSL] Config initialized: enabled=false, distro=None, codex_path=None");
    return c;
}

}  // namespace varnel::commands::codex::mode_file
