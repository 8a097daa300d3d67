/*
 * Answers two page commands, a name search under a base folder and the listing of one folder, with
 * FileEntry lists written as JSON. Both check their path argument first, walk with
 * directory_iterator and pair each kept entry with its lower-cased name in a Match, which serves
 * as the sort key. The search descends depth-first within a depth limit and a match cap and then
 * ranks what it gathered; the listing reads a single level and has no cap. Failures leave as
 * varnel::Error, so one folder that cannot be opened ends the whole request instead of shortening
 * the result.
 */
#include "commands/file_browsing/file_browsing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "commands/claude/project_store.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::file_browsing {

static constexpr std::string_view kLogTarget = "varnel::commands::file_browsing::file_browsing";

namespace fs = std::filesystem;
using support::files::os_error;

namespace {

// Compared with the exact, case-sensitive name, and only to stop the descent: a folder called
// "build" can itself still be a search result.
constexpr std::array<std::string_view, 5> kSkippedFolders = {"node_modules", "target", "dist", "build", "__pycache__"};

// The text after the name's last ".", unless that dot is its first character.
std::optional<std::string> extension_of(const std::string& name) {
    // "archive.tar.gz" gives "gz", ".bashrc" gives no extension, and "notes." gives an empty one.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// A FileEntry from the entry's own metadata (a link is not followed). Throws with the os error.
FileEntry make_entry(const fs::path& path, std::string name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw varnel::Error("Failed to read metadata: " + os_error(errno));
    FileEntry e;
    // lstat describes the link itself, so a link to a folder has is_directory false here.
    e.is_directory = S_ISDIR(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    // Must come before the move below, which takes the text out of `name`.
    if (S_ISREG(st.st_mode)) e.extension = extension_of(name);
    e.name = std::move(name);
    e.path = support::files::lossy_utf8(path.native());
    return e;
}

struct Match {
    FileEntry entry;
    std::string lower_name;
};

void search_files_recursive(const fs::path& folder, const std::string& query, std::vector<Match>& matches, int depth) {
    // The base folder is depth 0, so a folder at depth 5 is still read but its subfolders are not.
    // The cap is tested only on entering a folder, so one large folder can push the list past 50;
    // search_files cuts it back.
    if (depth > kMaxSearchDepth || matches.size() >= kMaxSearchResults) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw varnel::Error("Failed to read directory " + claude::debug_path(folder) + ": " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw varnel::Error("Failed to read entry: " + os_error(ec));
        const std::string name = it->path().filename().native();
        // A folder whose name is not valid UTF-8 is never a match itself but is still descended
        // into, while a hidden one is skipped for both.
        if (support::files::is_valid_utf8(name)) {
            if (!name.empty() && name[0] == '.') continue;
            std::string lower = support::text::to_lower(name);
            if (lower.find(query) != std::string::npos)
                matches.push_back(Match{make_entry(it->path(), name), std::move(lower)});
        }
        std::error_code dec;
        // This test follows links, unlike make_entry, so linked folders are searched too; a link
        // back to a parent ends at the depth limit. An error here counts as "not a folder".
        if (it->is_directory(dec)) {
            if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) continue;
            search_files_recursive(it->path(), query, matches, depth + 1);
        }
    }
}

}  // namespace

std::vector<FileEntry> search_files(const std::string& base_path, const std::string& query) {
    LOG_INFO("Searching files in '{}' for: '{}'", base_path, query);
    if (support::text::trim(base_path).empty()) {
        LOG_ERROR("Base path is empty or whitespace");
        throw varnel::Error("Base path cannot be empty");
    }
    // An empty text is found in every name, so without this check it would match everything.
    if (support::text::trim(query).empty()) {
        LOG_WARN("Search query is empty, returning empty results");
        return {};
    }
    fs::path base(base_path);
    LOG_DEBUG("Resolved search base path: {}", claude::debug_path(base));
    std::error_code ec;
    if (!fs::exists(base, ec)) {
        LOG_ERROR("Base path does not exist: {}", claude::debug_path(base));
        throw varnel::Error("Path does not exist: " + base_path);
    }
    const std::string lower_query = support::text::to_lower(query);
    std::vector<Match> matches;
    search_files_recursive(base, lower_query, matches, 0);
    // With the query "readme", "README" comes before "a-readme.txt". Equal lower-cased names, such
    // as the same file name in two folders, keep the order in which they were found.
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
        bool a_exact = a.lower_name == lower_query, b_exact = b.lower_name == lower_query;
        if (a_exact != b_exact) return a_exact;
        return a.lower_name < b.lower_name;
    });
    std::vector<FileEntry> out;
    for (std::size_t i = 0; i < matches.size() && i < kMaxSearchResults; ++i)
        out.push_back(std::move(matches[i].entry));
    return out;
}

std::vector<FileEntry> list_directory_contents(const std::string& directory_path) {
    LOG_INFO("Listing directory contents: '{}'", directory_path);
    if (support::text::trim(directory_path).empty()) {
        LOG_ERROR("Directory path is empty or whitespace");
        throw varnel::Error("Directory path cannot be empty");
    }
    fs::path dir(directory_path);
    LOG_DEBUG("Resolved path: {}", claude::debug_path(dir));
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        LOG_ERROR("Path does not exist: {}", claude::debug_path(dir));
        throw varnel::Error("Path does not exist: " + directory_path);
    }
    if (!fs::is_directory(dir, ec)) {
        LOG_ERROR("Path is not a directory: {}", claude::debug_path(dir));
        throw varnel::Error("Path is not a directory: " + directory_path);
    }
    fs::directory_iterator it(dir, ec);
    if (ec) throw varnel::Error("Failed to read directory: " + os_error(ec));
    std::vector<Match> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw varnel::Error("Failed to read entry: " + os_error(ec));
        const std::string raw = it->path().filename().native();
        std::string name = support::files::is_valid_utf8(raw) ? raw : std::string();
        // Metadata comes first, so an unreadable hidden entry fails the listing too.
        FileEntry entry = make_entry(it->path(), name);
        // An empty name stands for one that is not valid UTF-8; it passes this test, stays in the
        // list and sorts first within its group.
        if (!name.empty() && name[0] == '.' && name != ".claude") continue;
        std::string lower = support::text::to_lower(name);
        entries.push_back(Match{std::move(entry), std::move(lower)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Match& a, const Match& b) {
        if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
        return a.lower_name < b.lower_name;
    });
    std::vector<FileEntry> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.entry));
    return out;
}

namespace {

ojson cmd_search_files(shell::Call& call) {
    auto base_path = call.arg<std::string>("basePath");
    auto query = call.arg<std::string>("query");
    return support::json::write(search_files(base_path, query));
}

ojson cmd_list_directory_contents(shell::Call& call) {
    auto directory_path = call.arg<std::string>("directoryPath");
    return support::json::write(list_directory_contents(directory_path));
}

// Callers reach the handlers by these strings, not by the C++ function names.
const shell::Register kRegister{{
    {"search_files", cmd_search_files},
    {"list_directory_contents", cmd_list_directory_contents},
}};

}  // namespace

}  // namespace varnel::commands::file_browsing
