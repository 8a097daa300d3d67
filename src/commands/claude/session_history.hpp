// The whole history of one Claude session for the pages: every line of its session file with the
// lines of its subagents merged in, in time order, each carrying a display time.
#pragma once

#include <filesystem>
#include <string>

#include "shell/answer.hpp"
#include "support/json.hpp"

namespace varnel::commands::claude {

// The history as a JSON array. Objects keep their keys in ascending byte order. Throws
// varnel::Error("Session file not found: <id>" | "Failed to read file metadata: <error>" |
// "Failed to open session file: <error>" | "Invalid project id: <id>" | "Invalid session id: <id>").
varnel::ojson load_session_history(const std::filesystem::path& claude_dir, const std::string& session_id,
                                   const std::string& project_id);
// The same history as compact JSON text, written straight from the parsed lines (the lines are
// converted on several threads for a large session).
std::string load_session_history_text(const std::filesystem::path& claude_dir, const std::string& session_id,
                                      const std::string& project_id);
// The same text in the pieces it was written in (the answer the bridge sends).
shell::AnswerText load_session_history_answer(const std::filesystem::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id);

}  // namespace varnel::commands::claude
