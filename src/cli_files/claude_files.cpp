/*
 * Turns a project path or an id into locations under the user's `.claude` folder. `get_claude_dir`
 * supplies the root, which callers then pass to the path builders; these only compose paths and do
 * not touch the disk. Ids go through `check_component` before they are joined, so a builder throws
 * rather than return a path made from a bad id. The two predicates sort out what is found there:
 * which directory entries are sessions and which record kinds are not conversation. No state is
 * kept between calls.
 */
#include "cli_files/claude_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>

#include <unicode/utf8.h>

#include "support/files.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::cli_files {

static constexpr std::string_view kLogTarget = "varnel::cli_files::claude_files";

namespace fs = std::filesystem;

fs::path get_claude_dir() {
    auto home = support::files::user_home();
    if (!home) throw varnel::Error("Could not find home directory");
    auto dir = *home / ".claude";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        // Nothing failed, yet the path is not a directory, so something else holds the name; an
        // error code is filled in to give the log line a cause.
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        LOG_DEBUG("Failed to create {}: {}", dir.string(), support::files::os_error(ec));
        throw varnel::Error("Failed to create ~/.claude directory");
    }
    return dir;
}

// The mapping is one-way: "/a/b" and "/a-b" both give "-a-b", so a path cannot be recovered from
// its id.
std::string encode_project_id(std::string_view project_path) {
    std::string out;
    out.reserve(project_path.size());
    for (std::size_t i = 0; i < project_path.size();) {
        const unsigned char c = static_cast<unsigned char>(project_path[i]);
        if (c < 0x80) {
            ++i;
            // A drive letter's ':' is dropped ("C:\\work" -> "C-work"); any other ':' is a character.
            if (c == ':' && i == 2 && std::isalpha(static_cast<unsigned char>(project_path[0]))) continue;
            out += std::isalnum(c) || c == '-' ? static_cast<char>(c) : '-';
            continue;
        }
        // Any other character becomes one '-' per UTF-16 unit, as the CLI names its folders; a
        // byte that is not UTF-8 counts as one character.
        UChar32 cp;
        const std::size_t at = i;
        // Advances `i` past the whole sequence and leaves `cp` negative when the bytes are
        // ill-formed, which the test below turns into a single '-'.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(project_path.data()), i, project_path.size(), cp);
        // Guarantees progress, so the loop ends whatever the bytes are.
        if (i == at) ++i;
        out += cp >= 0x10000 ? "--" : "-";
    }
    return out;
}

fs::path projects_dir(const fs::path& claude_dir) {
    return claude_dir / "projects";
}
fs::path hidden_projects_path(const fs::path& claude_dir) {
    return claude_dir / "hidden_projects.json";
}

fs::path project_dir(const fs::path& claude_dir, std::string_view project_id) {
    support::files::check_component(project_id, "project id");
    return projects_dir(claude_dir) / std::string(project_id);
}

fs::path session_file_path(const fs::path& claude_dir, std::string_view project_id, std::string_view session_id) {
    // Checked ahead of the project id, so when both are bad the session id is the one reported.
    support::files::check_component(session_id, "session id");
    return project_dir(claude_dir, project_id) / (std::string(session_id) + ".jsonl");
}

fs::path todo_file_path(const fs::path& claude_dir, std::string_view session_id) {
    support::files::check_component(session_id, "session id");
    return claude_dir / "todos" / (std::string(session_id) + ".json");
}

fs::path git_records_path(const fs::path& claude_dir, std::string_view project_id, std::string_view session_id) {
    support::files::check_component(session_id, "session id");
    return project_dir(claude_dir, project_id) / "sessions" / (std::string(session_id) + ".git-records.json");
}

bool is_cli_bookkeeping_type(std::string_view type) {
    static constexpr std::string_view kKinds[] = {
        "api-request-route", "api-request", "api-request-shape", "api-request-blob", "last-prompt", "atis-latch",
        "cost-state",        "mode",        "tools-used",        "call-started"};
    return std::find(std::begin(kKinds), std::end(kKinds), type) != std::end(kKinds);
}

bool is_session_file(const fs::directory_entry& entry) {
    std::error_code ec;
    // The `ec` overload makes an entry that cannot be examined count as no session instead of
    // throwing in the middle of a listing.
    return entry.path().extension() == ".jsonl" && entry.is_regular_file(ec);
}

}  // namespace varnel::cli_files
