// The hidden-project list (hidden_projects.json) and the commands that change it: hide, restore,
// list with stale entries dropped, and permanent deletion of a project's folders.
#include <algorithm>
#include <mutex>

#include "commands/claude/config.hpp"
#include "commands/claude/project_store.hpp"
#include "commands/claude/project_store_internal.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude {

// Records keep the target of the module file these functions came from.
static constexpr std::string_view kLogTarget = "varnel::commands::claude::hidden_projects";

namespace fs = std::filesystem;
using support::files::os_error;
using namespace store;

// ---- hidden projects --------------------------------------------------------------------------

std::vector<std::string> load_hidden_projects(const fs::path& claude_dir) {
    // The mutex is not taken here. The commands below hold it around their load, change and save,
    // and since std::mutex is not recursive, locking it here as well would deadlock them.
    auto path = hidden_projects_path(claude_dir);
    std::optional<std::string> text;
    try {
        text = read_text_file_if_exists(path);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read hidden projects file: ") + e.what());
    }
    // A missing file means that nothing is hidden, while a file that exists but cannot be read
    // throws, so a read failure is not mistaken for an empty list.
    if (!text) return {};
    std::vector<std::string> ids;
    try {
        auto v = support::json::parse(*text);
        if (!v.is_array()) return {};
        for (const auto& e : v) {
            // The list is taken whole or not at all: ["a", 1] gives an empty list, not ["a"], just
            // as malformed JSON or a top level that is not an array does.
            if (!e.is_string()) return {};
            ids.push_back(e.get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return ids;
}

// Replaces the whole file with `ids`, so the caller passes the complete list and holds
// hidden_list_mutex from its load until this returns.
void save_hidden_projects(const fs::path& claude_dir, const std::vector<std::string>& ids) {
    std::string text;
    try {
        text = support::json::pretty(varnel::json(ids));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to serialize hidden projects: ") + e.what());
    }
    try {
        support::files::atomic_write(hidden_projects_path(claude_dir), text);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to write hidden projects file: ") + e.what());
    }
}

namespace {
// Commands that read, change and write hidden_projects.json take turns, so that two of them at
// once cannot drop each other's change.
std::mutex hidden_list_mutex;
}  // namespace

// Returns the names of folders on disk, which can differ from the stored ids, and drops from the
// file the ids that match no folder. With [a, b, c] stored, where a exists, b resolves to folder B
// and c matches nothing, the result is [a, B] and the file becomes [a, b].
std::vector<std::string> list_hidden_projects(const fs::path& claude_dir) {
    LOG_INFO("Listing hidden projects with directory validation");
    std::lock_guard lock(hidden_list_mutex);
    auto hidden = load_hidden_projects(claude_dir);
    std::vector<std::string> result;
    std::vector<std::string> invalid;
    for (const auto& id : hidden) {
        std::error_code ec;
        // An id that is not a plain folder name never names a folder directly.
        if (support::files::is_safe_component(id) && fs::exists(projects_dir(claude_dir) / id, ec)) {
            LOG_DEBUG("Hidden project directory exists: {}", id);
            result.push_back(id);
            continue;
        }
        // Slower fallback for an id whose own name is not a folder: the id is decoded to a path
        // and compared with the project path of the folders on disk, so a project stored under
        // another folder naming is still found.
        if (auto name = find_folder_of_same_path(claude_dir, id)) {
            LOG_DEBUG("Found matching directory for hidden project {} -> {}", id, *name);
            result.push_back(*name);
            continue;
        }
        LOG_WARN("Hidden project directory not found (will remove from list): {}", id);
        invalid.push_back(id);
    }
    // The file is rewritten only when an id was dropped. The kept list is built from `hidden`, not
    // from `result`, so the surviving ids keep their stored spelling and order.
    if (!invalid.empty()) {
        std::vector<std::string> kept;
        for (const auto& id : hidden)
            if (std::find(invalid.begin(), invalid.end(), id) == invalid.end()) kept.push_back(id);
        save_hidden_projects(claude_dir, kept);
        LOG_INFO("Removed {} invalid hidden projects", invalid.size());
    }
    return result;
}

namespace {
constexpr std::string_view kModTarget = "varnel::commands::claude";
}

// Hiding twice is not an error: the second call leaves the file alone and returns a different
// message. The id is stored as given, without checking that a folder exists for it.
std::string hide_project(const fs::path& claude_dir, const std::string& project_id) {
    std::lock_guard lock(hidden_list_mutex);
    auto hidden = load_hidden_projects(claude_dir);
    std::string message;
    if (std::find(hidden.begin(), hidden.end(), project_id) != hidden.end()) {
        message = "Project '" + project_id + "' was already hidden (files are preserved)";
    } else {
        hidden.push_back(project_id);
        save_hidden_projects(claude_dir, hidden);
        message = "Project '" + project_id + "' has been removed from the list (files are preserved)";
    }
    VARNEL_LOG_AT(log::Level::Info, kModTarget, "{}", message);
    return message;
}

std::string restore_project(const fs::path& claude_dir, const std::string& project_id) {
    std::lock_guard lock(hidden_list_mutex);
    auto hidden = load_hidden_projects(claude_dir);
    auto it = std::find(hidden.begin(), hidden.end(), project_id);
    // The id must equal a stored entry exactly; no lookup by path is made here.
    if (it == hidden.end()) throw varnel::Error("Project '" + project_id + "' is not in the hidden list");
    hidden.erase(it);
    save_hidden_projects(claude_dir, hidden);
    std::string message = "Project '" + project_id + "' has been restored to the list";
    VARNEL_LOG_AT(log::Level::Info, kModTarget, "{}", message);
    return message;
}

std::string delete_project_permanently(const fs::path& claude_dir, const std::string& project_id) {
    VARNEL_LOG_AT(log::Level::Info, kModTarget, "Permanently deleting project: {}", project_id);
    // Only a folder directly inside the projects folder is ever removed.
    auto direct = project_dir(claude_dir, project_id);
    std::optional<fs::path> folder;
    std::string actual_id = project_id;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link is accepted even when its
    // target is gone. remove_all then removes the link and not what it points to.
    auto direct_status = fs::symlink_status(direct, ec);
    if (fs::is_directory(direct_status) || fs::is_symlink(direct_status)) {
        folder = direct;
    } else if (auto name = find_folder_of_same_path(claude_dir, project_id)) {
        folder = projects_dir(claude_dir) / *name;
        actual_id = *name;
        VARNEL_LOG_AT(log::Level::Info, kModTarget, "Found actual project directory: {} -> {}", project_id, actual_id);
    }
    if (!folder) {
        // Chooses between two messages for a missing folder: an id such as "a--b" gets the longer
        // one with the original id, while "a-b" and "a---b" get the one with the path.
        if (contains(project_id, "--") && !contains(project_id, "---"))
            throw varnel::Error("项目目录不存在。可能已被手动删除，或使用了不同的编码格式。原始ID: " + project_id);
        throw varnel::Error("项目目录不存在: " + debug_path(direct));
    }
    // The list shows the folders whose sessions name one path as one project (an older and a newer
    // folder naming of the same folder, say): deleting that project deletes all of them.
    const auto key = normalize_path_for_comparison(project_path_or_decoded(*folder, actual_id, false));
    // The hidden list may hold the requested id or the real folder name, so both are collected for
    // removal from it; when they are equal the repeat does no harm. The key above must be computed
    // before any folder is removed, because it can come from session files inside the folder.
    std::vector<std::string> removed{project_id, actual_id};
    const auto others = other_folders_of_project(claude_dir, key, actual_id);
    for (const auto& other : others) removed.push_back(other.name);
    // When the folder was found by path, `ec` can still hold the not-found error from
    // symlink_status.
    ec.clear();
    fs::remove_all(*folder, ec);
    if (ec) throw varnel::Error("Failed to delete project directory: " + os_error(ec));
    // The first failure ends the call: folders already removed stay removed, the remaining ones
    // are left in place, and the hidden list is not touched.
    for (const auto& other : others) {
        VARNEL_LOG_AT(log::Level::Info, kModTarget, "Deleting another folder of the same project: {}",
                      debug_path(other.path));
        fs::remove_all(other.path, ec);
        if (ec) throw varnel::Error("Failed to delete project directory: " + os_error(ec));
    }

    // The lock is taken only after the folders are gone, so a long removal does not hold up the
    // other hidden-list commands.
    std::lock_guard lock(hidden_list_mutex);
    if (fs::exists(hidden_projects_path(claude_dir), ec)) {
        auto hidden = load_hidden_projects(claude_dir);
        std::vector<std::string> kept;
        for (const auto& id : hidden)
            if (std::find(removed.begin(), removed.end(), id) == removed.end()) kept.push_back(id);
        // A shorter list means that something was dropped. With [a, x, b] stored and a and b
        // deleted as one project, `kept` is [x], so the file is saved; with equal sizes no write
        // is made.
        if (kept.size() != hidden.size()) {
            save_hidden_projects(claude_dir, kept);
            VARNEL_LOG_AT(log::Level::Info, kModTarget, "Removed project(s) from hidden list: {}, {}", project_id,
                          actual_id);
        }
    }
    std::string message = actual_id == project_id
                              ? "项目 '" + project_id + "' 已永久删除"
                              : "项目 '" + project_id + "' (实际目录: '" + actual_id + "') 已永久删除";
    VARNEL_LOG_AT(log::Level::Info, kModTarget, "{}", message);
    return message;
}

}  // namespace varnel::commands::claude
