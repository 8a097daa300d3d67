// Claude projects and sessions as the pages list them, the hidden-project list, deletion of
// sessions and projects, and the line readers shared with the session history.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/claude/session_files.hpp"
#include "support/json.hpp"
#include "support/line_reader.hpp"

namespace varnel::commands::claude {

// A path as a quoted, escaped string, the way paths appear in log records and some messages.
std::string debug_path(const std::filesystem::path& p);

// ---- line readers ---------------------------------------------------------------------------

// The capped, linear line readers every session reader shares.
using support::lines::for_each_line;
using support::lines::for_each_line_reverse;

// ---- file times -----------------------------------------------------------------------------

// Seconds since the epoch (0 before it) of the creation time, or of the modification time where
// the file system keeps no creation time; nullopt when the file's metadata cannot be read.
// `error` receives the os error text on failure.
std::optional<std::uint64_t> created_secs(const std::filesystem::path& path, std::string* error = nullptr);
std::optional<std::uint64_t> modified_secs(const std::filesystem::path& path, std::string* error = nullptr);

// ---- projects -------------------------------------------------------------------------------

struct Project {
    std::string id;
    std::string path;
    std::vector<std::string> sessions;  // Claude's sessions
    std::uint64_t created_at = 0;
    std::vector<std::string> engines;  // the engines with sessions there: "claude", "codex", "gemini"
};
VARNEL_RECORD(Project, id, path, sessions, created_at, engines)

// The hidden list; empty when the file is missing or not an array of texts. Throws
// varnel::Error("Failed to read hidden projects file: <error>") when it exists but cannot be read.
std::vector<std::string> load_hidden_projects(const std::filesystem::path& claude_dir);
void save_hidden_projects(const std::filesystem::path& claude_dir, const std::vector<std::string>& ids);

// Which of two project ids of one path names the merged project.
bool prefer_later_project_id(std::string_view kept, std::string_view later);

// Claude's projects (hidden ones left out). `hidden_keys`, when given, receives the comparison keys
// (normalize_path_for_comparison) of the paths of the hidden ones.
std::vector<Project> list_projects(const std::filesystem::path& claude_dir,
                                   std::vector<std::string>* hidden_keys = nullptr);
std::vector<std::string> list_hidden_projects(const std::filesystem::path& claude_dir);
std::string hide_project(const std::filesystem::path& claude_dir, const std::string& project_id);
std::string restore_project(const std::filesystem::path& claude_dir, const std::string& project_id);
std::string delete_project_permanently(const std::filesystem::path& claude_dir, const std::string& project_id);

// ---- sessions -------------------------------------------------------------------------------

struct Session {
    std::string id;
    std::string project_id;
    std::string project_path;
    std::optional<varnel::json> todo_data;
    std::uint64_t created_at = 0;
    std::optional<std::string> first_message;
    std::optional<std::string> message_timestamp;
    std::optional<std::string> last_message_timestamp;
    std::optional<std::string> model;
};
VARNEL_RECORD(Session, id, project_id, project_path, todo_data, created_at, first_message, message_timestamp,
              last_message_timestamp, model)

std::vector<Session> get_project_sessions(const std::filesystem::path& claude_dir, const std::string& project_id);

// Deletes one session's file, task list and checkpoint record file; answers whether the session
// file existed. Throws varnel::Error with the step's message.
bool delete_session_files(const std::filesystem::path& claude_dir, const std::string& project_id,
                          const std::string& session_id);
std::string delete_session(const std::filesystem::path& claude_dir, const std::string& session_id,
                           const std::string& project_id);
std::string delete_sessions_batch(const std::filesystem::path& claude_dir, const std::vector<std::string>& session_ids,
                                  const std::string& project_id);

}  // namespace varnel::commands::claude
