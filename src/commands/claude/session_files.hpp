// Claude's session files as other subsystems see them: the paths of a project's and a session's
// files (from cli_files/claude_files.hpp), the lossy decoding of a project id, the key that
// recognises one project path under two folder names, and the typed view of one session line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli_files/claude_files.hpp"
#include "support/json.hpp"

namespace varnel::commands::claude {

// The paths of Claude's files, kept below every module that names them.
using cli_files::encode_project_id;
using cli_files::git_records_path;
using cli_files::hidden_projects_path;
using cli_files::is_cli_bookkeeping_type;
using cli_files::is_session_file;
using cli_files::project_dir;
using cli_files::projects_dir;
using cli_files::session_file_path;
using cli_files::todo_file_path;

// The message of a session line.
struct MessageContent {
    std::optional<std::string> role;
    std::optional<varnel::json> content;  // text, or an array of blocks, or any other JSON
};
VARNEL_RECORD(MessageContent, role, content)

// One session line, as far as the project and session readers look at it; other keys are ignored.
struct JsonlEntry {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<MessageContent> message;
};
VARNEL_RECORD(JsonlEntry, type, timestamp, message)

// Read one line as an entry. nullopt when the line is not JSON, is not an object, names one of the
// read keys twice, or gives `type`, `timestamp` or `role` as non-text or `message` as a non-object
// (null counts as absent).
std::optional<JsonlEntry> parse_jsonl_entry(std::string_view line);

// The fallback path of a project id: every '-' becomes '/'. Lossy ("-a-my-app" -> "/a/my/app").
std::string decode_project_path(std::string_view project_id);

// The comparison key of a project path: two paths name the same project exactly when their keys
// are equal. Unicode lower-case, doubled backslashes collapsed, "\\?\" prefixes dropped, '/'
// separators, no leading or trailing '/', "c:/x" -> "c/x".
std::string normalize_path_for_comparison(std::string_view path);

// The `.claude` folder (created when missing); throws varnel::Error with the lookup's message.
std::filesystem::path claude_dir_string_error();

// How many leading lines of a session file are searched for `cwd`. The CLI opens a file with a
// few bookkeeping and queue lines; the first message line (which carries `cwd`) follows them.
inline constexpr std::size_t kCwdLeadingLines = 64;

// The project path of a project folder: the `cwd` of the first line that carries one among the
// first kCwdLeadingLines lines of its session files, canonicalised when it exists. Throws
// varnel::Error "Failed to read project directory: <error>" or "Could not determine project path
// from session files".
std::string get_project_path_from_sessions(const std::filesystem::path& project_folder);

struct FirstUserMessage {
    std::optional<std::string> text;
    std::optional<std::string> timestamp;
};

// The first real user message of a session file and its line's `timestamp`: user text that is not
// empty, not a tool result only, not a local-command caveat/echo and not a warm-up. Reads only as
// far as that line; an unreadable file gives both absent.
FirstUserMessage get_first_user_message(const std::filesystem::path& session_file);

}  // namespace varnel::commands::claude
