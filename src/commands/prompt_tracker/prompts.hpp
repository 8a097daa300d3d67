// The prompts of a Claude session file: which lines count as the user's prompts, whether each was
// sent from this application (the line before it, the CLI's bookkeeping records passed over, is a
// queue "dequeue") or typed in the CLI, and
// cutting the session file so it ends just before a given prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::prompt_tracker {

struct PromptRecord {
    std::uint64_t index = 0;
    std::string text;
    std::string gitCommitBefore;
    std::optional<std::string> gitCommitAfter;
    std::int64_t timestamp = 0;
    std::string source;  // "project" or "cli"
};
VARNEL_RECORD(PromptRecord, index, text, gitCommitBefore, gitCommitAfter, timestamp, source)

// Why a parsed line is or is not a prompt.
enum class LineKind { Prompt, NotUser, Sidechain, Subagent, ToolResultOnly, Empty, Warmup, Skill };

// Applies the prompt rule to one parsed line; for a prompt, `text` receives its text.
LineKind classify_line(const json& line, std::string& text);
bool is_dequeue(const json& line);
// A record the CLI writes for its own bookkeeping (claude::is_cli_bookkeeping_type); the source of
// a prompt looks back past these to the queue record.
bool is_cli_bookkeeping(const json& line);

// Lines split at line feeds; a CR before a line feed is dropped; a final line feed adds no line.
std::vector<std::string_view> split_lines(std::string_view content);

// The `.claude` folder; throws varnel::Error("Failed to get claude dir"), the cause only logged.
std::filesystem::path claude_dir_or_fail();

// The prompt list of a session file's content (commits "NONE"/null).
std::vector<PromptRecord> prompts_from_content(std::string_view content);

// How many prompts of a session file's content were written before a moment (Unix milliseconds):
// prompts whose `timestamp` is earlier, or missing or not RFC 3339. The prompt a run writes carries
// a later time than the moment its run was started.
std::uint64_t count_prompts_before(std::string_view content, std::int64_t before_ms);

// <.claude>/projects/<projectId>/<sessionId>.jsonl; an absent file gives an empty list. Throws
// "Failed to get claude dir" or "Failed to read session file".
std::vector<PromptRecord> extract_prompts_from_jsonl(const std::string& session_id, const std::string& project_id);

// Rewrites the session file (temp file renamed over it) with the lines before prompt #N; for N == 0
// also removes the session's agent files. An absent file is left alone.
void truncate_session_to_prompt(const std::string& session_id, const std::string& project_id,
                                std::uint64_t prompt_index);

}  // namespace varnel::commands::prompt_tracker
