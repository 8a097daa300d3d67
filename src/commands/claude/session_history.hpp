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
// The same text in the pieces it was written in (the answer the bridge sends). A long session's
// answer is written while it is sent, with memory bounded whatever its size: the lines are found
// and ordered in a first pass that keeps only where each lies, and read back in that order.
shell::AnswerText load_session_history_answer(const std::filesystem::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id);

// The sizes the answer is made with (tests make them small, to take every way with small files).
struct HistoryTuning {
    // A session file of at least this size is answered while it is written; a smaller one is
    // read whole (about twice its size in memory until it is sent).
    std::size_t stream_from = std::size_t{32} << 20;
    // The least a thread takes of the reading and converting.
    std::size_t part_bytes = std::size_t{256} << 10;
    // The answer text converted at a time, by one thread, before it is handed on.
    std::size_t window_bytes = std::size_t{1} << 20;
    // Answer text the first pass keeps (while this lasts) so that the second need not read and
    // convert those lines again.
    std::size_t keep_bytes = std::size_t{96} << 20;
    // What the windows being converted, and converted but not yet handed on, may hold.
    std::size_t in_flight_bytes = std::size_t{64} << 20;
    // Text handed on and not yet sent, past which writing waits.
    std::size_t queue_bytes = std::size_t{16} << 20;
};
shell::AnswerText load_session_history_answer(const std::filesystem::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id, const HistoryTuning& tuning);

}  // namespace varnel::commands::claude
