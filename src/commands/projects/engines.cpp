/*
 * Gathers working folders from Codex rollouts and Gemini chats and folds them into Claude's own
 * project list. Both scanners collect into a map keyed by the exact path, which leaves one entry
 * per path with its newest file time. The merge then compares normalized keys instead, so
 * different spellings of a folder can meet in one project. Claude's listing has to come first,
 * because it supplies the starting entries and the hidden keys that the merge must skip. The
 * merged list is sorted by time and returned by the list_projects command.
 */
#include "commands/projects/engines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "commands/claude/paths.hpp"
#include "commands/claude/session_files.hpp"
#include "commands/codex/session/files.hpp"
#include "commands/gemini/chats.hpp"
#include "commands/gemini/config.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/line_reader.hpp"
#include "support/log.hpp"

namespace varnel::commands::projects {

static constexpr std::string_view kLogTarget = "varnel::commands::projects";

namespace fs = std::filesystem;
namespace sj = simdjson;

namespace {

// Gives 0 when the file can't be read or its time lies before 1970. Without the sign test, a
// negative time would become a huge unsigned number and win each max() taken later.
std::uint64_t mtime_secs(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtime);
}

// A missing or unreadable folder, or a plain file, gives an empty list instead of an exception. An
// error midway ends the loop with the entries read so far. Sorting makes the scan independent of
// the order the file system returns.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The `cwd` of a rollout's first line when it is a session_meta line.
std::optional<std::string> rollout_cwd(const fs::path& file) {
    // Stays empty when the line is not JSON, has another type, or has no non-empty string as cwd.
    // The caller then skips the file.
    std::optional<std::string> cwd;
    support::lines::for_each_line(file, [&](std::string_view line) {
        // The parser owns the memory that `type` and `value` point into, so the folder is copied
        // to a string before the lambda returns.
        sj::dom::parser parser;
        sj::dom::element doc;
        std::string_view type, value;
        sj::dom::element payload;
        if (!parser.parse(line.data(), line.size()).get(doc) && !doc["type"].get(type) && type == "session_meta" &&
            !doc["payload"].get(payload) && !payload["cwd"].get(value) && !value.empty())
            cwd = std::string(value);
        return false;  // the first line only
    });
    return cwd;
}

// Keeps the latest time per path: 100, then 80, then 120 for one path leaves 100, 100 and finally
// 120.
void add_folder(std::map<std::string, std::uint64_t>& seen, std::string path, std::uint64_t when) {
    auto [it, fresh] = seen.emplace(std::move(path), when);
    if (!fresh) it->second = std::max(it->second, when);
}

std::vector<EngineFolder> folders_of(const std::map<std::string, std::uint64_t>& seen) {
    std::vector<EngineFolder> out;
    for (const auto& [path, when] : seen) out.push_back({path, when});
    return out;
}

}  // namespace

std::vector<EngineFolder> codex_project_folders(const fs::path& sessions_dir) {
    std::map<std::string, std::uint64_t> seen;
    // <sessions>/<YYYY>/<MM>/<DD>/rollout-*.jsonl
    for (const auto& year : entries(sessions_dir))
        for (const auto& month : entries(year))
            for (const auto& day : entries(month)) {
                // Skips stray files at the day level. At the two levels above, a stray file yields
                // no entries and drops out by itself.
                if (!is_folder(day)) continue;
                for (const auto& file : entries(day)) {
                    if (file.extension() != ".jsonl") continue;
                    if (auto cwd = rollout_cwd(file); cwd && support::files::is_valid_utf8(*cwd))
                        add_folder(seen, *cwd, mtime_secs(file));
                }
            }
    return folders_of(seen);
}

std::vector<EngineFolder> gemini_project_folders(const fs::path& gemini_dir) {
    // Both sources below add to this list, so a path can appear twice; the loop over candidates
    // deals with repeats.
    std::vector<std::string> candidates;
    try {
        // The keys of "projects" are the paths, and entries whose value is not a string are
        // ignored. A failure here is logged and the .project_root files are still read.
        if (auto text = support::files::read_file_if_exists(gemini_dir / "projects.json")) {
            json doc = support::json::try_parse(*text);
            if (doc.is_object())
                if (auto it = doc.find("projects"); it != doc.end() && it->is_object())
                    for (const auto& [path, name] : it->items())
                        if (name.is_string()) candidates.push_back(path);
        }
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read Gemini projects.json: {}", e.what());
    }
    for (const auto& folder : entries(gemini_dir / "tmp")) {
        try {
            if (auto root = support::files::read_file_if_exists(folder / ".project_root")) {
                // Trailing line ends are stripped so that the text works as a path: "/home/a\r\n"
                // becomes "/home/a".
                std::string path = *root;
                while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
                if (!path.empty()) candidates.push_back(path);
            }
        } catch (const std::exception&) {
            // not a project folder, or unreadable: nothing to list
        }
    }
    std::map<std::string, std::uint64_t> seen;
    for (const auto& path : candidates) {
        // The empty test must precede front(), which is undefined on an empty string. Relative
        // paths are dropped, and a path already found to have chats is not searched again.
        if (path.empty() || path.front() != '/' || !support::files::is_valid_utf8(path) || seen.count(path)) continue;
        try {
            std::uint64_t newest = 0;
            // Tracked apart from `newest`, because mtime_secs can return 0 for a chat file that
            // exists; such a folder is still listed.
            bool any = false;
            for (const auto& chat : gemini::find_chat_files(path)) {
                any = true;
                newest = std::max(newest, mtime_secs(chat.path));
            }
            if (any) add_folder(seen, path, newest);
        } catch (const std::exception& e) {
            LOG_WARN("Skipping the Gemini chats of {}: {}", path, e.what());
        }
    }
    return folders_of(seen);
}

std::vector<claude::Project> list_projects_of_every_engine(const fs::path& claude_dir,
                                                           const fs::path& codex_sessions_dir,
                                                           const fs::path& gemini_dir) {
    std::vector<std::string> hidden_keys;
    std::vector<claude::Project> list = claude::list_projects(claude_dir, &hidden_keys);
    const std::unordered_set<std::string> hidden(hidden_keys.begin(), hidden_keys.end());
    // Holds positions, not pointers, because push_back in the merge may move the list's elements.
    // If two Claude entries share a key, emplace keeps the first.
    std::unordered_map<std::string, std::size_t> by_key;
    for (std::size_t i = 0; i < list.size(); ++i)
        by_key.emplace(claude::normalize_path_for_comparison(list[i].path), i);
    auto merge = [&](const std::vector<EngineFolder>& folders, const char* engine) {
        for (const auto& f : folders) {
            const std::string key = claude::normalize_path_for_comparison(f.path);
            if (hidden.count(key)) continue;
            auto it = by_key.find(key);
            if (it == by_key.end()) {
                claude::Project p;
                p.id = claude::encode_project_id(f.path);
                p.path = f.path;
                // list.size() is read before the push_back, so it is the position the new project
                // is about to get. Registering the key lets a later folder with the same key join
                // this project.
                it = by_key.emplace(key, list.size()).first;
                list.push_back(std::move(p));
            }
            // Taken after the possible push_back, which could have left an earlier reference
            // dangling.
            claude::Project& p = list[it->second];
            // Two spellings of one folder can reach the same project from the same engine, so the
            // name is added once.
            if (std::find(p.engines.begin(), p.engines.end(), engine) == p.engines.end()) p.engines.push_back(engine);
            // The time can only move forward: a project at 500 merged with a folder at 900 becomes
            // 900, and one at 300 leaves it there.
            p.created_at = std::max(p.created_at, f.updated_at);
        }
    };
    // Codex goes first, so a folder known to both engines but not to Claude takes its path
    // spelling and id from Codex, and lists "codex" before "gemini".
    merge(codex_project_folders(codex_sessions_dir), "codex");
    merge(gemini_project_folders(gemini_dir), "gemini");
    // A stable sort keeps projects with equal times in merge order, so the list does not shuffle
    // between calls.
    std::stable_sort(list.begin(), list.end(),
                     [](const claude::Project& a, const claude::Project& b) { return a.created_at > b.created_at; });
    return list;
}

namespace {

ojson cmd_list_projects(shell::Call&) {
    return support::json::write(list_projects_of_every_engine(claude::claude_dir_string_error(),
                                                              codex::codex_sessions_dir(), gemini::gemini_dir()));
}

const shell::Register kRegister{{
    {"list_projects", cmd_list_projects},
}};

}  // namespace

}  // namespace varnel::commands::projects
