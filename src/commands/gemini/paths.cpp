#include "commands/gemini/paths.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace varnel::commands::gemini {

namespace fs = std::filesystem;

namespace {

fs::path home() {
    try {
        return support::files::home_dir();
    } catch (const std::exception&) {
        throw varnel::Error("Failed to get home directory");
    }
}

}  // namespace

fs::path gemini_dir() { return home() / ".gemini"; }
fs::path gemini_env_path() { return gemini_dir() / ".env"; }
fs::path gemini_settings_path() { return gemini_dir() / "settings.json"; }
fs::path gemini_providers_path() { return home() / ".varnel" / "gemini_providers.json"; }

}  // namespace varnel::commands::gemini
