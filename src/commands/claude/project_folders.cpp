// The project folders that name one path: a folder's project path (kept per folder while the
// folder's time is unchanged), the folder of a decoded id, and a project's other folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "commands/claude/project_store.hpp"
#include "commands/claude/project_store_internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude::store {

// Records keep the target of the module file these functions came from.
static constexpr std::string_view kLogTarget = "varnel::commands::claude::project_folders";

namespace fs = std::filesystem;

namespace {

// Project paths of folders read from their session files, kept with the folder's modification
// time: the path comes from the leading lines of a session file, and those change only when
// session files come or go, which changes the folder's time. Finding the folders of one path
// among many then reads no file of the other folders.
struct FolderPaths {
    std::mutex mu;
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> by_folder;  // folder -> (mtime ns, path)
};

FolderPaths& folder_paths() {
    static FolderPaths kept;
    return kept;
}

std::optional<std::int64_t> folder_mtime_ns(const fs::path& folder) {
    struct statx stx {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MTIME, &stx) != 0 || !(stx.stx_mask & STATX_MTIME))
        return std::nullopt;
    return std::int64_t{stx.stx_mtime.tv_sec} * 1000000000 + stx.stx_mtime.tv_nsec;
}

}  // namespace

// The project path of a folder from its session files, else the decoded folder name.
std::string project_path_or_decoded(const fs::path& folder, const std::string& name, bool log_fallback) {
    const auto mtime = folder_mtime_ns(folder);
    FolderPaths& kept = folder_paths();
    if (mtime) {
        std::lock_guard lock(kept.mu);
        auto it = kept.by_folder.find(folder.native());
        if (it != kept.by_folder.end() && it->second.first == *mtime) return it->second.second;
    }
    try {
        std::string path = get_project_path_from_sessions(folder);
        // Only a path read from a file is kept: a folder whose files name none yet is read again.
        if (mtime) {
            std::lock_guard lock(kept.mu);
            if (kept.by_folder.size() > 100000) kept.by_folder.clear();
            kept.by_folder[folder.native()] = {*mtime, path};
        }
        return path;
    } catch (const varnel::Error& e) {
        if (log_fallback)
            LOG_WARN("Failed to get project path from sessions for {}: {}, falling back to decode", name, e.what());
        return decode_project_path(name);
    }
}

// The first folder under `projects` whose project path has the same comparison key as the
// decoded id; its folder name.
std::optional<std::string> find_folder_of_same_path(const fs::path& claude_dir, const std::string& project_id) {
    auto target = normalize_path_for_comparison(decode_project_path(project_id));
    std::error_code ec;
    fs::directory_iterator it(projects_dir(claude_dir), ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        std::string name = it->path().filename().native();
        if (!support::files::is_valid_utf8(name)) continue;
        if (normalize_path_for_comparison(project_path_or_decoded(it->path(), name, false)) == target) return name;
    }
    return std::nullopt;
}

// The folders under `projects` other than `except` whose project path has the comparison key
// `key`, in directory order: the list shows them and `except` as one project (one path written
// under an older and a newer folder naming, say).
std::vector<Folder> other_folders_of_project(const fs::path& claude_dir, const std::string& key,
                                             const std::string& except) {
    std::vector<Folder> others;
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir(claude_dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code dec;
        std::string name = it->path().filename().native();
        if (name == except || !it->is_directory(dec) || !support::files::is_valid_utf8(name)) continue;
        if (normalize_path_for_comparison(project_path_or_decoded(it->path(), name, false)) != key) continue;
        others.push_back(Folder{name, it->path()});
    }
    return others;
}

}  // namespace varnel::commands::claude::store
