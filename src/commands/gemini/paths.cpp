/*
 * Each path is built anew on every call, from gemini_dir() or from the folder that holds
 * gemini_config_path().
 */
#include "commands/gemini/paths.hpp"

namespace varnel::commands::gemini {

namespace fs = std::filesystem;

fs::path gemini_env_path() {
    return gemini_dir() / ".env";
}
fs::path gemini_settings_path() {
    return gemini_dir() / "settings.json";
}
fs::path gemini_providers_path() {
    return gemini_config_path().parent_path() / "gemini_providers.json";
}

}  // namespace varnel::commands::gemini
