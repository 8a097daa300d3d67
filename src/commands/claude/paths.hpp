// The home folder lookups and the `.claude` folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnel::commands::claude {

// The HOME variable alone; throws varnel::Error("Failed to get HOME") when unset or not valid
// UTF-8. An empty value is returned as is.
std::string get_home_dir();

// HOME when present and non-empty, else the user database's home folder; nullopt when neither.
std::optional<std::filesystem::path> user_home_folder();

// <home>/.claude, created when missing. Throws varnel::Error "Could not find home directory" or
// "Failed to create ~/.claude directory" (the cause is logged, not part of the text).
std::filesystem::path get_claude_dir();

}  // namespace varnel::commands::claude
