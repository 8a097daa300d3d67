// Keeping a user's file beside itself before the program replaces or removes it.
#pragma once

#include <filesystem>
#include <string_view>

namespace varnel::support::files {

// "<name>.bak-<unix seconds>" beside `path` (a "-<n>" suffix when that name is taken already).
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// Copies the file to its backup name with the same mode and logs it under `log_target`; returns
// the backup's path. Throws varnel::Error with the system's text when the copy fails.
std::filesystem::path copy_to_backup(const std::filesystem::path& path, std::string_view log_target);

// Renames the file to its backup name (the mode stays) and logs it; returns the backup's path.
std::filesystem::path move_to_backup(const std::filesystem::path& path, std::string_view log_target);

}  // namespace varnel::support::files
