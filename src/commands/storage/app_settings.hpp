// The app_settings key/value table of agents.db. Every operation opens its own short-lived
// connection (not the shared AgentDb one); only the writers create the table when it is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::commands::storage {

// The version marker stored under "app_version".
// The program's version (the CMake project version), stored as `app_version`. A stored value that
// differs, as after an update, clears the remembered Claude path so the CLI is looked for again.
inline constexpr const char* kAppVersion = VARNEL_VERSION;

// The stored value, or nullopt when the data folder, the file, the table or the key is missing
// or anything fails. Never creates the file.
std::optional<std::string> read_app_setting(const std::string& key);

// Store a key, creating the folder, the file and the table when missing. Throws varnel::Error:
// "Failed to get app data directory", "Failed to create app data directory: <cause>",
// "Failed to open database: <cause>", "Failed to create settings table: <cause>", and for the
// write itself `write_failure_prefix` followed by the cause (the cause alone by default).
void write_app_setting(const std::string& key, const std::string& value, std::string_view write_failure_prefix = "");

// Store a key ignoring every failure: no folder is created; a missing file is created when the
// folder exists.
void write_app_setting_lenient(const std::string& key, const std::string& value) noexcept;

// Remove a key. A missing file, one that does not open, or one without the table removes nothing
// and reports nothing. Throws varnel::Error "Failed to get app data directory" when the data folder
// cannot be determined, and `failure_prefix` followed by the cause when the statement fails.
void delete_app_setting(const std::string& key, std::string_view failure_prefix = "");

// Remove a key ignoring every failure.
void delete_app_setting_lenient(const std::string& key) noexcept;

// The version step run before using a remembered Claude path, on one connection to an existing
// agents.db. nullopt when the data folder cannot be determined or agents.db is missing or does
// not open (the table is then not touched).
struct StoredClaudePath {
    // The marker differed from kAppVersion (or was absent): claude_binary_path was deleted and the
    // marker rewritten, both ignoring failures; `path` is then empty.
    bool version_changed = false;
    std::optional<std::string> previous_version;  // the marker found, when version_changed
    std::optional<std::string> path;              // claude_binary_path when the marker matched
};
std::optional<StoredClaudePath> check_version_and_read_claude_path();

}  // namespace varnel::commands::storage
