// The Codex mode commands: the stored choice (read once per process) and what this platform
// actually does, which is always to run the native executable.
#include "commands/codex/config/mode_file.hpp"
#include "shell/invoke.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::config::mode";

namespace {

// Both parts are kept because they answer different questions: config is the stored choice, wsl is
// what was set up from it or beside it.
struct Loaded {
    mode_file::CodexConfig config;
    mode_file::WslConfig wsl;
};

// Filled on the first call; if loading throws, the next call tries again. A later save does not
// touch it, so get_codex_mode_config keeps reporting the earlier choice until the process
// restarts.
const Loaded& loaded() {
    static const Loaded value = [] {
        Loaded l;
        l.config = mode_file::load_codex_mode_config();
        l.wsl = mode_file::init_wsl_config();
        return l;
    }();
    return value;
}

ojson get_codex_mode_config(shell::Call&) {
    LOG_INFO("[Codex] Getting mode configuration...");
    const auto& l = loaded();
    ojson out = ojson::object();
    out["mode"] = mode_file::mode_json_name(l.config.mode);
    out["wslDistro"] = l.config.wsl_distro ? ojson(*l.config.wsl_distro) : ojson(nullptr);
    // Comes from the WSL state and not from the stored mode, so a stored "wsl" with WSL not
    // enabled reports "native".
    out["actualMode"] = l.wsl.enabled ? "wsl" : "native";
    out["nativeAvailable"] = true;
    out["wslAvailable"] = false;
    out["availableDistros"] = ojson::array();
    return out;
}

ojson set_codex_mode_config(shell::Call& call) {
    const auto mode = call.arg<std::string>("mode");
    const auto distro = call.opt<std::string>("wslDistro");
    LOG_INFO("[Codex] Setting mode configuration: mode={}, wsl_distro={}", mode, mode_file::optional_text(distro));
    // Only the comparison uses lower case, so "WSL" is accepted, while the error quotes the mode
    // as it was given. An unknown mode throws before the save and leaves the stored choice alone.
    const auto lower = support::text::to_lower(mode);
    mode_file::CodexConfig config;
    if (lower == "auto")
        config.mode = mode_file::CodexMode::Auto;
    else if (lower == "native")
        config.mode = mode_file::CodexMode::Native;
    else if (lower == "wsl")
        config.mode = mode_file::CodexMode::Wsl;
    else
        throw Error("Invalid mode: " + mode + ". Use 'auto', 'native', or 'wsl'");
    // The config starts fresh instead of from the stored one, so leaving out wslDistro saves no
    // distro, whatever was stored before.
    config.wsl_distro = distro;
    mode_file::save_codex_mode_config(config);
    return "Configuration saved. Would you like to restart the app for changes to take effect?";
}

}  // namespace

static const shell::Register kRegister{{
    {"get_codex_mode_config", get_codex_mode_config},
    {"set_codex_mode_config", set_codex_mode_config},
}};

}  // namespace varnel::commands::codex
