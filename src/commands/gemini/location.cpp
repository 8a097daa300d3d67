// The Gemini CLI location commands over the shared CLI-location steps, and the installation check.
#include <optional>

#include "commands/cli_location/cli_location.hpp"
#include "commands/gemini/session.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

namespace loc = cli_location;

namespace {

// Today's CLI needs over 3 s to print its version: its probes get the longer limit.
constexpr loc::CliTool kGeminiTool{
    "gemini", "gemini_binary_path", "Gemini", "Gemini CLI", "varnel::commands::gemini::config", /*slow_start=*/true};

ojson validate_gemini_path_cmd(shell::Call& call) {
    return loc::validate_path(kGeminiTool, call.arg<std::string>("path"));
}

ojson set_custom_gemini_path(shell::Call& call) {
    loc::set_custom_path(kGeminiTool, call.arg<std::string>("customPath"));
    return nullptr;
}

ojson clear_custom_gemini_path(shell::Call&) {
    loc::clear_custom_path(kGeminiTool);
    return nullptr;
}

ojson get_gemini_path(shell::Call&) {
    if (auto pinned = loc::pinned_path(kGeminiTool)) return *pinned;
    return find_gemini_cli();
}

// The version a CLI file printed; the probe's answer is remembered while the file is unchanged, as
// today's CLI takes seconds to start and the settings page asks each time it is shown.
std::optional<std::string> probed_version(const std::string& path) {
    const auto probe = loc::probe_version(kGeminiTool, path);
    if (!probe.ok()) return std::nullopt;
    return support::text::trim(support::files::lossy_utf8(probe.out));
}

ojson check_gemini_installed(shell::Call&) {
    ojson out = ojson::object();
    std::string path;
    try {
        path = find_gemini_cli();
    } catch (const varnel::Error& e) {
        out["installed"] = false;
        out["path"] = nullptr;
        out["version"] = nullptr;
        out["error"] = e.what();
        return out;
    }
    const auto version = probed_version(path);
    out["installed"] = true;
    out["path"] = path;
    out["version"] = version ? ojson(*version) : ojson(nullptr);
    out["error"] = nullptr;
    return out;
}

const shell::Register kRegister{{
    {"validate_gemini_path_cmd", validate_gemini_path_cmd},
    {"set_custom_gemini_path", set_custom_gemini_path},
    {"clear_custom_gemini_path", clear_custom_gemini_path},
    {"get_gemini_path", get_gemini_path},
    {"check_gemini_installed", check_gemini_installed},
}};

}  // namespace

}  // namespace varnel::commands::gemini
