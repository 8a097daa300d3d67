// The prompts of a Claude session file: which lines count as the user's prompts, whether each was
// sent from this application (its checkpoint records name it, see prompt_sources.hpp) or typed in
// the CLI, and cutting the session file so it ends just before a given prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/prompt_tracker/records.hpp"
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

// What the program recorded of one prompt it sent.
struct SentPrompt {
    std::uint64_t key = 0;                // the index handed out when it was sent
    std::optional<std::string> digest;    // prompt_digest of its text; absent in records of older versions
    std::optional<std::int64_t> sent_at;  // Unix seconds when it was sent; absent when unknown
};

// Why a parsed line is or is not a prompt. Internal: a record the CLI writes for itself in the
// user's name (local-command output and caveats, system reminders, compaction summaries, the
// `/compact` command itself): neither a prompt nor a message of the user.
enum class LineKind { Prompt, NotUser, Sidechain, Subagent, ToolResultOnly, Empty, Warmup, Skill, Internal };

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

// The prompt list of a session file's content (commits "NONE"/null, every source "cli").
std::vector<PromptRecord> prompts_from_content(std::string_view content);

// The prompts of a session with the program's records of those it sent: `matches[i]` is the key of
// the record of prompt i (its source is then "project"), or nullopt. Throws as
// extract_prompts_from_jsonl, and "Failed to load git records".
struct SessionPrompts {
    std::vector<PromptRecord> prompts;
    std::vector<std::optional<std::uint64_t>> matches;
    GitRecords records;
    // The records as prompt_sources sees them, and the position in `sent` matched to each prompt.
    std::vector<SentPrompt> sent;
    std::vector<std::optional<std::size_t>> sent_matches;
};
SessionPrompts session_prompts(const std::string& session_id, const std::string& project_id);

// How many prompts of a session file's content were written before a moment (Unix milliseconds):
// prompts whose `timestamp` is earlier, or missing or not RFC 3339. The prompt a run writes carries
// a later time than the moment its run was started.
std::uint64_t count_prompts_before(std::string_view content, std::int64_t before_ms);

// <.claude>/projects/<projectId>/<sessionId>.jsonl with its sources; an absent file gives an empty list. Throws
// "Failed to get claude dir" or "Failed to read session file".
std::vector<PromptRecord> extract_prompts_from_jsonl(const std::string& session_id, const std::string& project_id);

// Rewrites the session file (temp file renamed over it) with the lines before prompt #N; for N == 0
// also removes the session's agent files. An absent file is left alone.
void truncate_session_to_prompt(const std::string& session_id, const std::string& project_id,
                                std::uint64_t prompt_index);

}  // namespace varnel::commands::prompt_tracker
