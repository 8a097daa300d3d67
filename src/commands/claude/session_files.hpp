// Claude's session files as other subsystems see them: where a project's and a session's files
// live under the `.claude` folder, the project id derived from a path, its lossy decoding, the key
// that recognises one project path under two folder names, and the typed view of one session line.
//
// Layout below the `.claude` folder:
//   projects/<project id>/<session id>.jsonl                    a session (or agent-<id>.jsonl, a subagent)
//   projects/<project id>/sessions/<session id>.git-records.json checkpoint records of a session
//   todos/<session id>.json                                     a session's task list
//   hidden_projects.json                                        ids of projects hidden from the list
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace varnel::commands::claude {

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

// The project id the program derives from a path: every '\' and '/' becomes '-', a drive letter's
// ':' is dropped. "/Users/ana/app" -> "-Users-ana-app", "C:\work\app" -> "C-work-app". Every
// other character but ASCII letters, digits and '-' becomes '-' (one per UTF-16 unit), as the CLI
// names the folder: "/srv/my.app_1" -> "-srv-my-app-1", "/x/a:b" -> "-x-a-b", "/x/café" -> "-x-caf-".
std::string encode_project_id(std::string_view project_path);

// The fallback path of a project id: every '-' becomes '/'. Lossy ("-a-my-app" -> "/a/my/app").
std::string decode_project_path(std::string_view project_id);

// The comparison key of a project path: two paths name the same project exactly when their keys
// are equal. Unicode lower-case, doubled backslashes collapsed, "\\?\" prefixes dropped, '/'
// separators, no leading or trailing '/', "c:/x" -> "c/x".
std::string normalize_path_for_comparison(std::string_view path);

// The `.claude` folder (created when missing); throws varnel::Error with the lookup's message.
std::filesystem::path claude_dir_string_error();

std::filesystem::path projects_dir(const std::filesystem::path& claude_dir);
std::filesystem::path hidden_projects_path(const std::filesystem::path& claude_dir);

// Paths built from ids that may come from a page. Each id must be a safe path component (no '/',
// '\', "..", NUL, not empty); otherwise these throw varnel::Error("Invalid project id: <id>") or
// ("Invalid session id: <id>") and nothing is touched.
std::filesystem::path project_dir(const std::filesystem::path& claude_dir, std::string_view project_id);
std::filesystem::path session_file_path(const std::filesystem::path& claude_dir, std::string_view project_id,
                                        std::string_view session_id);
std::filesystem::path todo_file_path(const std::filesystem::path& claude_dir, std::string_view session_id);
std::filesystem::path git_records_path(const std::filesystem::path& claude_dir, std::string_view project_id,
                                       std::string_view session_id);

// A session file: a regular file directly in a project folder whose extension is exactly "jsonl".
bool is_session_file(const std::filesystem::directory_entry& entry);

// Record kinds the CLI writes into a session file for its own bookkeeping (request routing and
// shapes, cost and mode state, the last prompt): they are not part of the conversation. Today's
// CLI writes them around the messages, even between a queue "dequeue" record and the prompt it
// dequeued, and before the first line that carries `cwd`.
bool is_cli_bookkeeping_type(std::string_view type);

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
