/*
 * Joins fixed names onto one folder path looked up anew on each call, so a failed home lookup
 * surfaces from every routine here.
 */
#include "commands/codex/paths.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace varnel::commands::codex {

namespace fs = std::filesystem;

fs::path codex_dir() {
    try {
        return support::files::home_dir() / ".codex";
    } catch (const std::exception&) {
        // The original exception's text is dropped here, so callers get only this fixed message.
        throw varnel::Error("Cannot get home directory");
    }
}

fs::path codex_providers_path() {
    return codex_dir() / "providers.json";
}
fs::path codex_auth_path() {
    return codex_dir() / "auth.json";
}
fs::path codex_config_path() {
    return codex_dir() / "config.toml";
}

}  // namespace varnel::commands::codex
