/*
 * Sets a file aside under a fresh name in its own directory, by copying or by renaming. Both ways
 * first take the name from backup_path_for(), throw varnel::Error when the system refuses, and log
 * only after success.
 */
#include "support/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::support::files {

namespace fs = std::filesystem;

fs::path backup_path_for(const fs::path& path) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string base = path.filename().string() + ".bak-" + std::to_string(seconds);
    fs::path candidate = path.parent_path() / base;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name. Second
    // and third backups within one second end in "-2" and "-3".
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = path.parent_path() / (base + "-" + std::to_string(n));
    return candidate;
}

fs::path copy_to_backup(const fs::path& path, std::string_view log_target) {
    const fs::path backup = backup_path_for(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw varnel::Error(os_error(errno));
    std::error_code ec;
    // With copy_options::none an existing target is an error, so a file that appeared since the
    // name was chosen is not overwritten.
    fs::copy_file(path, backup, fs::copy_options::none, ec);
    if (ec) throw varnel::Error(os_error(ec));
    if (::chmod(backup.c_str(), st.st_mode & 07777) != 0) {
        // Saved before the copy with the wrong mode is removed, since that call may change errno.
        const int err = errno;
        fs::remove(backup, ec);
        throw varnel::Error(os_error(err));
    }
    VARNEL_LOG_AT(log::Level::Info, log_target, "Kept a copy of {} as {}", path.string(), backup.string());
    return backup;
}

fs::path move_to_backup(const fs::path& path, std::string_view log_target) {
    const fs::path backup = backup_path_for(path);
    if (std::rename(path.c_str(), backup.c_str()) != 0) throw varnel::Error(os_error(errno));
    VARNEL_LOG_AT(log::Level::Info, log_target, "Moved {} aside as {}", path.string(), backup.string());
    return backup;
}

}  // namespace varnel::support::files
