// Where Claude keeps its files: the `.claude` folder and the paths of a project's and a session's
// files below it. The CLI discovery, the checkpoints, the execution settings and Claude's own
// commands all name these paths; they live below all of them.
//
// Layout below the `.claude` folder:
//   projects/<project id>/<session id>.jsonl                    a session (or agent-<id>.jsonl, a subagent)
//   projects/<project id>/sessions/<session id>.git-records.json checkpoint records of a session
//   todos/<session id>.json                                     a session's task list
//   hidden_projects.json                                        ids of projects hidden from the list
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnel::cli_files {

// <home>/.claude, created when missing (home: HOME when set and non-empty, else the user
// database's). Throws varnel::Error "Could not find home directory" or "Failed to create ~/.claude
// directory" (the cause is logged, not part of the text).
std::filesystem::path get_claude_dir();

// The project id the program derives from a path: every '\' and '/' becomes '-', a drive letter's
// ':' is dropped. "/Users/ana/app" -> "-Users-ana-app", "C:\work\app" -> "C-work-app". Every
// other character but ASCII letters, digits and '-' becomes '-' (one per UTF-16 unit), as the CLI
// names the folder: "/srv/my.app_1" -> "-srv-my-app-1", "/x/a:b" -> "-x-a-b", "/x/café" -> "-x-caf-".
std::string encode_project_id(std::string_view project_path);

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

}  // namespace varnel::cli_files
