// The home folder lookups every module uses (never the environment itself). With
// support::files::home_dir() (user_home() or an error) and home_env() (HOME only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnel::support::files {

// HOME when set and non-empty, else the user database's home folder; nullopt when neither.
std::optional<std::filesystem::path> user_home();

// The HOME variable as it is (an empty value too); throws varnel::Error("Failed to get HOME")
// when unset or not valid UTF-8.
std::string home_var();

}  // namespace varnel::support::files
