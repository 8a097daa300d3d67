#include "commands/claude/project_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::project_store";

// Threads that read project folders in parallel while listing projects.
static constexpr std::size_t kListingThreads = 8;

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;

namespace {

// ---- small helpers ---------------------------------------------------------------------------

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, from.size()) == from) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// One parser per worker thread; elements it returns are valid until its next parse.
sj::dom::parser& line_parser() {
    thread_local sj::dom::parser parser;
    return parser;
}

// Parse one line as JSON; false for anything that is not one valid UTF-8 JSON document.
bool parse_line(std::string_view line, sj::dom::element& out) {
    return !line_parser().parse(line.data(), line.size(), true).get(out);
}

// The last member of an object named `key` (a later duplicate replaces an earlier one, as a
// generic JSON value reads it).
bool last_member(sj::dom::object obj, std::string_view key, sj::dom::element& out) {
    bool found = false;
    for (auto field : obj) {
        if (field.key == key) {
            out = field.value;
            found = true;
        }
    }
    return found;
}

bool string_member(sj::dom::element e, std::string_view key, std::string_view& out) {
    sj::dom::object obj;
    if (e.get(obj)) return false;
    sj::dom::element v;
    if (!last_member(obj, key, v)) return false;
    return !v.get(out);
}

// The keys of a session line that the entry record reads, checked the way a typed reader checks
// them: wrong types and repeated keys make the line unreadable; null counts as absent.
struct EntryView {
    std::optional<std::string_view> type;
    std::optional<std::string_view> timestamp;
    bool has_message = false;
    std::optional<std::string_view> role;
    std::optional<sj::dom::element> content;
};

bool optional_text(sj::dom::element v, std::optional<std::string_view>& out) {
    if (v.is_null()) return true;
    std::string_view s;
    if (v.get(s)) return false;
    out = s;
    return true;
}

bool read_entry_view(sj::dom::element doc, EntryView& view) {
    sj::dom::object obj;
    if (doc.get(obj)) return false;
    bool seen_type = false, seen_ts = false, seen_msg = false;
    for (auto field : obj) {
        if (field.key == "type") {
            if (seen_type || !optional_text(field.value, view.type)) return false;
            seen_type = true;
        } else if (field.key == "timestamp") {
            if (seen_ts || !optional_text(field.value, view.timestamp)) return false;
            seen_ts = true;
        } else if (field.key == "message") {
            if (seen_msg) return false;
            seen_msg = true;
            if (field.value.is_null()) continue;
            sj::dom::object msg;
            if (field.value.get(msg)) return false;
            view.has_message = true;
            bool seen_role = false, seen_content = false;
            for (auto m : msg) {
                if (m.key == "role") {
                    if (seen_role || !optional_text(m.value, view.role)) return false;
                    seen_role = true;
                } else if (m.key == "content") {
                    if (seen_content) return false;
                    seen_content = true;
                    if (!m.value.is_null()) view.content = m.value;
                }
            }
        }
    }
    return true;
}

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

std::string debug_path(const fs::path& p) {
    std::string s = support::files::lossy_utf8(p.native());
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// ---- line readers ---------------------------------------------------------------------------

// ---- file times -----------------------------------------------------------------------------

namespace {
std::optional<struct statx> stat_times(const fs::path& path, std::string* error) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) {
        if (error) *error = os_error(errno);
        return std::nullopt;
    }
    return stx;
}
std::uint64_t clamp_secs(std::int64_t s) { return s < 0 ? 0 : static_cast<std::uint64_t>(s); }
}  // namespace

std::optional<std::uint64_t> created_secs(const fs::path& path, std::string* error) {
    auto stx = stat_times(path, error);
    if (!stx) return std::nullopt;
    if (stx->stx_mask & STATX_BTIME) return clamp_secs(stx->stx_btime.tv_sec);
    return clamp_secs(stx->stx_mtime.tv_sec);
}

std::optional<std::uint64_t> modified_secs(const fs::path& path, std::string* error) {
    auto stx = stat_times(path, error);
    if (!stx) return std::nullopt;
    return clamp_secs(stx->stx_mtime.tv_sec);
}

// ---- session files ----------------------------------------------------------------------------

std::optional<JsonlEntry> parse_jsonl_entry(std::string_view line) {
    sj::dom::element doc;
    if (!parse_line(line, doc)) return std::nullopt;
    EntryView view;
    if (!read_entry_view(doc, view)) return std::nullopt;
    JsonlEntry entry;
    if (view.type) entry.type = std::string(*view.type);
    if (view.timestamp) entry.timestamp = std::string(*view.timestamp);
    if (view.has_message) {
        MessageContent msg;
        if (view.role) msg.role = std::string(*view.role);
        if (view.content) msg.content = support::json::from_element<varnel::json>(*view.content);
        entry.message = std::move(msg);
    }
    return entry;
}

std::string decode_project_path(std::string_view project_id) {
    std::string out(project_id);
    std::replace(out.begin(), out.end(), '-', '/');
    return out;
}

std::string normalize_path_for_comparison(std::string_view path) {
    std::string s = support::text::to_lower(path);
    s = replace_all(s, "\\\\", "\\");
    if (s.rfind("\\\\?\\unc\\", 0) == 0) s = "\\\\" + s.substr(8);
    else if (s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 2 && s.back() == '/') s.pop_back();
    if (!s.empty() && s.front() == '/') s.erase(0, 1);
    if (s.size() > 1) {
        // The first character may take several bytes; ':' and '/' take one.
        int32_t i = 0;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
        auto first = static_cast<std::size_t>(i);
        if (first < s.size() && s[first] == ':') {
            if (s.size() == 2) return s.substr(0, 1);
            if (first + 1 < s.size() && s[first + 1] == '/') {
                std::string rest = s.substr(first + 2);
                return rest.empty() ? s.substr(0, first) : s.substr(0, first) + "/" + rest;
            }
        }
    }
    return s;
}

fs::path claude_dir_string_error() { return get_claude_dir(); }

std::string get_project_path_from_sessions(const fs::path& project_folder) {
    std::error_code ec;
    fs::directory_iterator it(project_folder, ec);
    if (ec) throw varnel::Error("Failed to read project directory: " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!is_session_file(*it)) continue;
        std::string cwd;
        bool found = false;
        std::size_t seen = 0;
        for_each_line(it->path(), [&](std::string_view line) {
            sj::dom::element doc;
            std::string_view v;
            if (parse_line(line, doc) && string_member(doc, "cwd", v)) {
                cwd = std::string(v);
                found = true;
            }
            return !found && ++seen < kCwdLeadingLines;
        });
        if (!found) continue;
        cwd = replace_all(cwd, "\\\\", "\\");
        if (char* real = ::realpath(cwd.c_str(), nullptr)) {
            std::string resolved = support::files::lossy_utf8(real);
            std::free(real);
            if (resolved.rfind("\\\\?\\", 0) == 0) resolved.erase(0, 4);
            return resolved;
        }
        return cwd;
    }
    throw varnel::Error("Could not determine project path from session files");
}

FirstUserMessage get_first_user_message(const fs::path& session_file) {
    FirstUserMessage result;
    for_each_line(session_file, [&](std::string_view line) {
        sj::dom::element doc;
        EntryView view;
        if (!parse_line(line, doc) || !read_entry_view(doc, view)) return true;
        if (!view.has_message || view.role != std::optional<std::string_view>("user") || !view.content) return true;
        std::string text;
        std::string_view s;
        sj::dom::array blocks;
        if (!view.content->get(s)) {
            if (support::text::trim(s).empty()) return true;
            text = s;
        } else if (!view.content->get(blocks)) {
            bool any = false;
            for (auto block : blocks) {
                std::string_view type, value;
                if (string_member(block, "type", type) && type == "text" && string_member(block, "text", value)) {
                    text += value;
                    any = true;
                }
            }
            if (!any) return true;
        } else {
            return true;
        }
        if (contains(text, "Caveat: The messages below were generated by the user while running local commands") ||
            text.rfind("<command-name>", 0) == 0 || text.rfind("<local-command-stdout>", 0) == 0 ||
            contains(text, "Warmup"))
            return true;
        result.text = std::move(text);
        if (view.timestamp) result.timestamp = std::string(*view.timestamp);
        return false;
    });
    return result;
}

// ---- hidden projects --------------------------------------------------------------------------

std::vector<std::string> load_hidden_projects(const fs::path& claude_dir) {
    auto path = hidden_projects_path(claude_dir);
    std::optional<std::string> text;
    try {
        text = read_text_file_if_exists(path);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read hidden projects file: ") + e.what());
    }
    if (!text) return {};
    std::vector<std::string> ids;
    try {
        auto v = support::json::parse(*text);
        if (!v.is_array()) return {};
        for (const auto& e : v) {
            if (!e.is_string()) return {};
            ids.push_back(e.get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return ids;
}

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

// ---- projects ---------------------------------------------------------------------------------

bool prefer_later_project_id(std::string_view kept, std::string_view later) {
    if (later.size() != kept.size()) return later.size() > kept.size();
    bool kept_dd = contains(kept, "--"), later_dd = contains(later, "--");
    if (!later_dd && kept_dd) return true;
    return has_upper(later) && !has_upper(kept);
}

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
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MTIME, &stx) != 0 || !(stx.stx_mask & STATX_MTIME)) return std::nullopt;
    return std::int64_t{stx.stx_mtime.tv_sec} * 1000000000 + stx.stx_mtime.tv_nsec;
}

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

struct Folder {
    std::string name;
    fs::path path;
};

// The folders under `projects` other than `except` whose project path has the comparison key
// `key`, in directory order: the list shows them and `except` as one project (one path written
// under an older and a newer folder naming, say).
std::vector<Folder> other_folders_of_project(const fs::path& claude_dir, const std::string& key,
                                             const std::string& except) {
    std::vector<Folder> others;
    std::error_code ec;
    for (fs::directory_iterator it(projects_dir(claude_dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code dec;
        std::string name = it->path().filename().native();
        if (name == except || !it->is_directory(dec) || !support::files::is_valid_utf8(name)) continue;
        if (normalize_path_for_comparison(project_path_or_decoded(it->path(), name, false)) != key) continue;
        others.push_back(Folder{name, it->path()});
    }
    return others;
}

}  // namespace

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
    const std::size_t threads =
        std::min<std::size_t>({kListingThreads, std::max(1u, std::thread::hardware_concurrency()), slots.size() / 4 + 1});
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
    LOG_INFO("Found {} unique projects (filtered {} hidden, {} duplicates)", merged.size(), hidden.size(),
             duplicates);
    return merged;
}

namespace {
// Commands that read, change and write hidden_projects.json take turns, so that two of them at
// once cannot drop each other's change.
std::mutex hidden_list_mutex;
}  // namespace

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
        if (auto name = find_folder_of_same_path(claude_dir, id)) {
            LOG_DEBUG("Found matching directory for hidden project {} -> {}", id, *name);
            result.push_back(*name);
            continue;
        }
        LOG_WARN("Hidden project directory not found (will remove from list): {}", id);
        invalid.push_back(id);
    }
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
    auto direct_status = fs::symlink_status(direct, ec);
    if (fs::is_directory(direct_status) || fs::is_symlink(direct_status)) {
        folder = direct;
    } else if (auto name = find_folder_of_same_path(claude_dir, project_id)) {
        folder = projects_dir(claude_dir) / *name;
        actual_id = *name;
        VARNEL_LOG_AT(log::Level::Info, kModTarget, "Found actual project directory: {} -> {}", project_id, actual_id);
    }
    if (!folder) {
        if (contains(project_id, "--") && !contains(project_id, "---"))
            throw varnel::Error("项目目录不存在。可能已被手动删除，或使用了不同的编码格式。原始ID: " + project_id);
        throw varnel::Error("项目目录不存在: " + debug_path(direct));
    }
    // The list shows the folders whose sessions name one path as one project (an older and a newer
    // folder naming of the same folder, say): deleting that project deletes all of them.
    const auto key = normalize_path_for_comparison(project_path_or_decoded(*folder, actual_id, false));
    std::vector<std::string> removed{project_id, actual_id};
    const auto others = other_folders_of_project(claude_dir, key, actual_id);
    for (const auto& other : others) removed.push_back(other.name);
    ec.clear();
    fs::remove_all(*folder, ec);
    if (ec) throw varnel::Error("Failed to delete project directory: " + os_error(ec));
    for (const auto& other : others) {
        VARNEL_LOG_AT(log::Level::Info, kModTarget, "Deleting another folder of the same project: {}",
                      debug_path(other.path));
        fs::remove_all(other.path, ec);
        if (ec) throw varnel::Error("Failed to delete project directory: " + os_error(ec));
    }

    std::lock_guard lock(hidden_list_mutex);
    if (fs::exists(hidden_projects_path(claude_dir), ec)) {
        auto hidden = load_hidden_projects(claude_dir);
        std::vector<std::string> kept;
        for (const auto& id : hidden)
            if (std::find(removed.begin(), removed.end(), id) == removed.end()) kept.push_back(id);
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

// ---- sessions ---------------------------------------------------------------------------------

namespace {

// The CLI names the messages it makes up itself (an API error, a notice) with this model; it is no
// model the session used.
constexpr std::string_view kSyntheticModel = "<synthetic>";

// The last `timestamp` of a line with a message, and the last model named, read from the end of
// the file so that only its tail is read when both turn up there.
void read_session_tail(const fs::path& file, std::optional<std::string>& last_timestamp,
                       std::optional<std::string>& model) {
    for_each_line_reverse(file, [&](std::string_view line) {
        sj::dom::element doc;
        if (!parse_line(line, doc)) return true;
        if (!last_timestamp) {
            EntryView view;
            if (read_entry_view(doc, view) && view.timestamp && view.has_message)
                last_timestamp = std::string(*view.timestamp);
        }
        if (!model) {
            std::string_view m;
            sj::dom::object obj;
            sj::dom::element msg;
            if (string_member(doc, "model", m) ||
                (!doc.get(obj) && last_member(obj, "message", msg) && string_member(msg, "model", m)))
                if (m != kSyntheticModel) model = std::string(m);
        }
        return !(last_timestamp && model);
    });
}

std::optional<varnel::json> read_todo(const fs::path& path) {
    auto text = [&]() -> std::optional<std::string> {
        try {
            return support::files::read_file_if_exists(path);
        } catch (const varnel::Error&) {
            return std::nullopt;
        }
    }();
    if (!text) return std::nullopt;
    try {
        return support::json::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

// Appends the sessions of one project folder, each named with that folder as its project; ids
// already in `seen` are passed over. On failure nothing of the folder is appended.
void read_folder_sessions(const fs::path& claude_dir, const fs::path& folder, const std::string& project_id,
                          const std::string& project_path, std::unordered_set<std::string>& seen,
                          std::vector<Session>& out) {
    std::vector<Session> sessions;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw varnel::Error("Failed to read project directory: " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw varnel::Error("Failed to read directory entry: " + os_error(ec));
        if (!is_session_file(*it)) continue;
        std::string id = it->path().stem().native();
        if (!support::files::is_valid_utf8(id) || seen.count(id)) continue;
        std::string err;
        auto created = created_secs(it->path(), &err);
        if (!created) throw varnel::Error("Failed to read file metadata: " + err);
        Session s;
        s.id = id;
        s.project_id = project_id;
        s.project_path = project_path;
        s.created_at = *created;
        auto first = get_first_user_message(it->path());
        s.first_message = std::move(first.text);
        s.message_timestamp = std::move(first.timestamp);
        read_session_tail(it->path(), s.last_message_timestamp, s.model);
        s.todo_data = read_todo(claude_dir / "todos" / (id + ".json"));
        sessions.push_back(std::move(s));
    }
    for (auto& s : sessions) {
        seen.insert(s.id);
        out.push_back(std::move(s));
    }
}

}  // namespace

std::vector<Session> get_project_sessions(const fs::path& claude_dir, const std::string& project_id) {
    LOG_INFO("Getting sessions for project: {}", project_id);
    auto folder = project_dir(claude_dir, project_id);
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw varnel::Error("Project directory not found: " + project_id);
    std::string project_path;
    try {
        project_path = get_project_path_from_sessions(folder);
    } catch (const varnel::Error& e) {
        LOG_WARN("Failed to get project path from sessions for {}: {}, falling back to decode", project_id, e.what());
        project_path = decode_project_path(project_id);
    }
    std::vector<Session> sessions;
    std::unordered_set<std::string> seen;
    read_folder_sessions(claude_dir, folder, project_id, project_path, seen, sessions);
    // The list shows the folders whose sessions name one path as one project: its sessions are
    // those of every such folder, each naming its own folder, which is where the session's
    // history, checkpoints and deletion are found. A session id met twice keeps the first.
    for (const auto& other : other_folders_of_project(claude_dir, normalize_path_for_comparison(project_path), project_id)) {
        LOG_DEBUG("Adding the sessions of another folder of the same project: {}", other.name);
        try {
            read_folder_sessions(claude_dir, other.path, other.name,
                                 project_path_or_decoded(other.path, other.name, false), seen, sessions);
        } catch (const varnel::Error& e) {
            LOG_WARN("Skipping the sessions of folder {}: {}", other.name, e.what());
        }
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Session& a, const Session& b) { return a.created_at > b.created_at; });
    return sessions;
}

bool delete_session_files(const fs::path& claude_dir, const std::string& project_id, const std::string& session_id) {
    LOG_INFO("Deleting session {} from project {}", session_id, project_id);
    auto session = session_file_path(claude_dir, project_id, session_id);
    auto todo = todo_file_path(claude_dir, session_id);
    auto records = git_records_path(claude_dir, project_id, session_id);
    std::error_code ec;
    bool existed = fs::exists(session, ec);
    if (existed) {
        if (::unlink(session.c_str()) != 0) throw varnel::Error("Failed to delete session file: " + os_error(errno));
        LOG_INFO("Deleted session file: {}", debug_path(session));
    } else {
        LOG_WARN("Session file not found: {}", debug_path(session));
    }
    if (fs::exists(todo, ec)) {
        if (::unlink(todo.c_str()) != 0) throw varnel::Error("Failed to delete TODO file: " + os_error(errno));
        LOG_INFO("Deleted TODO file: {}", debug_path(todo));
    }
    if (fs::exists(records, ec)) {
        if (::unlink(records.c_str()) != 0)
            LOG_WARN("Failed to delete git records file for {}: {}", session_id, os_error(errno));
        else
            LOG_INFO("Deleted git records file: {}", debug_path(records));
    }
    return existed;
}

std::string delete_session(const fs::path& claude_dir, const std::string& session_id, const std::string& project_id) {
    if (delete_session_files(claude_dir, project_id, session_id))
        return "Successfully deleted session: " + session_id;
    return "Session " + session_id + " was already missing; associated metadata cleaned up";
}

std::string delete_sessions_batch(const fs::path& claude_dir, const std::vector<std::string>& session_ids,
                                  const std::string& project_id) {
    std::size_t deleted = 0, failed = 0;
    std::vector<std::string> notes;
    for (const auto& id : session_ids) {
        try {
            if (delete_session_files(claude_dir, project_id, id)) {
                ++deleted;
            } else {
                ++failed;
                notes.push_back("Session file not found for ID: " + id);
            }
        } catch (const varnel::Error& e) {
            ++failed;
            notes.push_back("Failed to delete session " + id + ": " + e.what());
        }
    }
    if (failed == 0) return "Successfully deleted " + std::to_string(deleted) + " sessions";
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
    throw varnel::Error("Batch delete completed with errors: " + std::to_string(deleted) + " deleted, " +
                        std::to_string(failed) + " failed. Errors: " + joined);
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

using shell::Call;


ojson cmd_list_hidden_projects(Call&) {
    return support::json::write(list_hidden_projects(claude_dir_string_error()));
}

ojson cmd_delete_project(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return hide_project(claude_dir_string_error(), project_id);
}

ojson cmd_restore_project(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return restore_project(claude_dir_string_error(), project_id);
}

ojson cmd_delete_project_permanently(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return delete_project_permanently(claude_dir_string_error(), project_id);
}

ojson cmd_get_project_sessions(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return support::json::write(get_project_sessions(claude_dir_string_error(), project_id));
}

ojson cmd_delete_session(Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    return delete_session(claude_dir_string_error(), session_id, project_id);
}

ojson cmd_delete_sessions_batch(Call& call) {
    auto session_ids = call.arg<std::vector<std::string>>("sessionIds");
    auto project_id = call.arg<std::string>("projectId");
    auto claude_dir = claude_dir_string_error();
    // A bad project id fails the whole batch before any file is touched.
    support::files::check_component(project_id, "project id");
    return delete_sessions_batch(claude_dir, session_ids, project_id);
}

const shell::Register kRegister{{
    {"list_hidden_projects", cmd_list_hidden_projects},
    {"delete_project", cmd_delete_project},
    {"restore_project", cmd_restore_project},
    {"delete_project_permanently", cmd_delete_project_permanently},
    {"get_project_sessions", cmd_get_project_sessions},
    {"delete_session", cmd_delete_session},
    {"delete_sessions_batch", cmd_delete_sessions_batch},
}};

}  // namespace

}  // namespace varnel::commands::claude
