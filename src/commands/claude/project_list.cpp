// The project list: Claude's project folders read in parallel, folders of one path merged into one
// project, hidden ones left out.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/project_store_internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"

namespace varnel::commands::claude {

// Records keep the target of the module file these functions came from.
static constexpr std::string_view kLogTarget = "varnel::commands::claude::project_list";

// Threads that read project folders in parallel while listing projects.
static constexpr std::size_t kListingThreads = 8;

namespace fs = std::filesystem;
using support::files::os_error;
using namespace store;

namespace {

void push_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen, const std::string& id) {
    if (seen.insert(id).second) list.push_back(id);
}

bool has_upper(std::string_view s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && u_isUUppercase(c)) return true;
    }
    return false;
}

}  // namespace

bool prefer_later_project_id(std::string_view kept, std::string_view later) {
    if (later.size() != kept.size()) return later.size() > kept.size();
    bool kept_dd = contains(kept, "--"), later_dd = contains(later, "--");
    if (!later_dd && kept_dd) return true;
    return has_upper(later) && !has_upper(kept);
}

std::vector<Project> list_projects(const fs::path& claude_dir, std::vector<std::string>* hidden_keys) {
    LOG_INFO("Listing projects from ~/.claude/projects");
    auto hidden = load_hidden_projects(claude_dir);
    auto root = projects_dir(claude_dir);
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        LOG_WARN("Projects directory does not exist: {}", debug_path(root));
        return {};
    }
    fs::directory_iterator it(root, ec);
    if (ec) throw varnel::Error("Failed to read projects directory: " + os_error(ec));

    // The folders are listed in order first; reading their session files, the slow part, then
    // runs on a few threads, and failures are reported as a sequential listing would meet them.
    struct Slot {
        fs::path folder;
        std::string name;
        std::optional<std::string> error;
        Project project;
    };
    std::vector<Slot> slots;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            slots.push_back(Slot{{}, {}, "Failed to read directory entry: " + os_error(ec), {}});
            break;
        }
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        std::string name = it->path().filename().native();
        if (!support::files::is_valid_utf8(name)) {
            slots.push_back(Slot{{}, {}, std::string("Invalid directory name"), {}});
            break;
        }
        slots.push_back(Slot{it->path(), name, std::nullopt, {}});
    }

    auto read_project = [](Slot& slot) {
        std::string err;
        auto created = created_secs(slot.folder, &err);
        if (!created) {
            slot.error = "Failed to read directory metadata: " + err;
            return;
        }
        Project& project = slot.project;
        project.id = slot.name;
        project.engines = {"claude"};
        project.created_at = *created;
        project.path = project_path_or_decoded(slot.folder, slot.name, true);
        std::error_code sec;
        fs::directory_iterator files(slot.folder, sec);
        if (sec) return;  // the project simply has no sessions
        for (; files != fs::directory_iterator(); files.increment(sec)) {
            if (sec) break;
            if (!is_session_file(*files)) continue;
            std::string stem = files->path().stem().native();
            if (!support::files::is_valid_utf8(stem)) continue;
            if (!get_first_user_message(files->path()).text) continue;
            project.sessions.push_back(stem);
            if (auto m = modified_secs(files->path())) project.created_at = std::max(project.created_at, *m);
        }
    };
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < slots.size();)
            if (!slots[i].error) read_project(slots[i]);
    };
    const std::size_t threads = std::min<std::size_t>(
        {kListingThreads, std::max(1u, std::thread::hardware_concurrency()), slots.size() / 4 + 1});
    support::parallel::run(threads, [&](std::size_t) { worker(); });

    std::vector<Project> recorded;
    recorded.reserve(slots.size());
    for (auto& slot : slots) {
        const bool hidden_folder = std::find(hidden.begin(), hidden.end(), slot.name) != hidden.end();
        if (slot.error && hidden_folder && !slot.name.empty()) continue;  // a hidden folder never fails the list
        if (slot.error) throw varnel::Error(*slot.error);
        recorded.push_back(std::move(slot.project));
    }

    // Folders whose sessions name one path are one project. A project is hidden when any of its
    // folders is: hiding names the one folder the list showed, and the project's other folders
    // (written under an older folder naming, say) must not bring it back with part of its sessions.
    std::vector<Project> merged;
    std::vector<bool> merged_hidden;
    std::unordered_map<std::string, std::size_t> by_key;
    for (auto& p : recorded) {
        const bool is_hidden = std::find(hidden.begin(), hidden.end(), p.id) != hidden.end();
        if (is_hidden) LOG_DEBUG("Skipping hidden project: {}", p.id);
        auto key = normalize_path_for_comparison(p.path);
        auto found = by_key.find(key);
        if (found == by_key.end()) {
            by_key.emplace(key, merged.size());
            merged.push_back(p);
            merged_hidden.push_back(is_hidden);
            continue;
        }
        if (is_hidden) merged_hidden[found->second] = true;
        Project& kept = merged[found->second];
        LOG_DEBUG("Merging duplicate project with path: {} (existing: {}, new: {})", p.path, kept.id, p.id);
        for (const auto& s : p.sessions)
            if (std::find(kept.sessions.begin(), kept.sessions.end(), s) == kept.sessions.end())
                kept.sessions.push_back(s);
        kept.created_at = std::max(kept.created_at, p.created_at);
        if (prefer_later_project_id(kept.id, p.id)) {
            LOG_DEBUG("Updating project ID from '{}' to '{}'", kept.id, p.id);
            kept.id = p.id;
        }
    }
    std::size_t duplicates = recorded.size() - merged.size();
    for (std::size_t i = merged.size(); i-- > 0;)
        if (merged_hidden[i]) {
            if (hidden_keys) hidden_keys->push_back(normalize_path_for_comparison(merged[i].path));
            merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i));
        }
    for (auto& p : merged) {
        std::vector<std::string> unique;
        std::unordered_set<std::string> seen;
        for (const auto& s : p.sessions) push_unique(unique, seen, s);
        p.sessions = std::move(unique);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Project& a, const Project& b) { return a.created_at > b.created_at; });
    LOG_INFO("Found {} unique projects (filtered {} hidden, {} duplicates)", merged.size(), hidden.size(), duplicates);
    return merged;
}

}  // namespace varnel::commands::claude
