// Claude's settings files (`settings.json` under `.claude`, and a project's `.claude/settings.json`
// and `settings.local.json`): the whole-value write used by every editor of these files, and the
// three commands on the user file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace varnel::commands::claude {

// Held around each read-change-write of a settings file, so that two edits in the same process
// never lose one another's change.
std::mutex& settings_file_mutex();

// True when the value holds a credential: an `env` text whose name looks secret (KEY, TOKEN,
// SECRET, ...) or an `apiKeyHelper` command.
bool settings_hold_secret(const json& value);

// A whole file read as text. Throws varnel::Error with the system's error text, or "stream did
// not contain valid UTF-8" for bytes that are not UTF-8. The second form gives nullopt for a
// missing file.
std::string read_text_file(const std::filesystem::path& path);
std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& path);

// The settings writing form: pretty, two-space indentation, object keys in ascending byte order,
// UTF-8 unescaped, no final line break.
std::string serialize_settings(const json& value);

// Writes the text atomically; a file holding a credential is left with mode 0600 (or stricter).
// Throws varnel::Error with the system's error text.
void write_settings_text(const std::filesystem::path& path, const std::string& text, bool secret);

// serialize_settings then write_settings_text (secret as settings_hold_secret says). Throws
// varnel::Error "Failed to serialize settings: <error>" or "Failed to write settings: <error>".
void write_settings(const std::filesystem::path& path, const json& settings);

// A copy of the value for log records: secret-looking `env` texts and `apiKeyHelper` masked.
json masked_settings(const json& value);

// The commands, as plain calls (the registered handlers read their arguments and call these).
json get_claude_settings();
std::string save_claude_settings(const json& settings);
std::string update_thinking_mode(bool enabled, std::optional<std::uint32_t> tokens);

}  // namespace varnel::commands::claude
