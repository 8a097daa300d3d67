// Codex session files (rollouts): where they lie, finding one by its session id, the user-prompt
// test, and the summaries the session list shows. Shared with the conversion and checkpoint code.
//
// A session is ~/.codex/sessions/<YYYY>/<MM>/<DD>/rollout-<time>-<id>.jsonl; its identity is the
// `id` in the payload of its first line, of type "session_meta".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/answer.hpp"
#include "support/json.hpp"

namespace varnel::commands::codex {

// <home>/.codex/sessions, not checked or created. Throws varnel::Error("Failed to get home directory").
std::filesystem::path codex_sessions_dir();

// The file below `sessions_dir` (any depth) whose first line is a session_meta naming `session_id`;
// the first met in the walk. Never fails.
std::optional<std::filesystem::path> find_codex_session_file(const std::filesystem::path& sessions_dir,
                                                             std::string_view session_id);

// The user prompt test: a response_item user message with an input_text that is not blank and is
// not the injected environment context or AGENTS.md instructions; the first such text, untrimmed.
std::optional<std::string> user_prompt_text(const json& line);

struct CodexSession {
    std::string id;
    std::string project_path;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::string mode = "read-only";
    std::optional<std::string> model;
    std::string status = "completed";
    std::optional<std::string> first_message;
    std::optional<std::string> last_message_timestamp;
};
// {id, projectPath, createdAt, updatedAt, mode, model, status, firstMessage, lastMessageTimestamp}
ojson to_json(const CodexSession& s);

// The summary of one session file, or nullopt when its first line is not a usable session_meta.
std::optional<CodexSession> read_codex_session_summary(const std::filesystem::path& file);
// Sessions three folder levels below `sessions_dir`, newest first ([] when the folder is missing).
std::vector<CodexSession> list_codex_sessions_in(const std::filesystem::path& sessions_dir);

// The history of one session file as the JSON text of an array: every line that is JSON, compact,
// its members in the file's order; blank lines, lines that are not UTF-8 and lines that do not
// parse are left out (and logged). The file is read and converted in parts side by side, each
// written straight into its own piece of the answer. `label` names the session in the log.
// Throws varnel::Error("Failed to open session file: ...").
shell::AnswerText codex_session_history_answer(const std::filesystem::path& file, std::string_view label);

}  // namespace varnel::commands::codex
