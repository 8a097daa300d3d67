// Where a prompt came from, for all three engines: a prompt counts as sent from the pages ("project")
// only when this program's own records of what it sent name it (its session, its text, the time it
// was sent, the index it was given), never by the lines a CLI writes around it. Prompts without
// such a record were typed in the CLI ("cli").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/prompt_tracker/prompts.hpp"

namespace varnel::commands::prompt_tracker {

// The digest kept of a prompt's text (white space at both ends left out, as the CLIs add a line feed).
std::string prompt_digest(std::string_view text);

// A record and a prompt belong together only when the prompt was written between
// kSentEarlySlack seconds before (a new session is named, and recorded, once its run has started)
// and kSentLateWindow seconds after the record was made.
inline constexpr std::int64_t kSentEarlySlack = 120;
inline constexpr std::int64_t kSentLateWindow = 30 * 60;

// For each prompt (in session order), the position in `sent` of the record that sent it, or
// nullopt. Each record names at most one prompt: the prompt whose text it holds, written within its
// time window (the one at the record's own index when several fit, else the earliest). A record of
// an older version, without text, names the unclaimed prompt at its own index.
std::vector<std::optional<std::size_t>> match_sent_prompts(const std::vector<PromptRecord>& prompts,
                                                           const std::vector<SentPrompt>& sent);

// Sets `source` of every prompt: "project" for a matched one, else "cli".
void apply_sources(std::vector<PromptRecord>& prompts, const std::vector<std::optional<std::size_t>>& matches);

// The index to hand out for a prompt (text digest `digest`) sent now: after the session's prompts,
// after every record that names a prompt and after every record still waiting for its prompt (made
// within the window), so prompts sent together get distinct indexes and no record in use is replaced. When the CLI has
// already written this very prompt (a new session is recorded once its run has named it), the prompt's own index. The
// caller holds the folder's lock.
std::uint64_t next_prompt_key(const std::vector<PromptRecord>& prompts, const std::vector<SentPrompt>& sent,
                              const std::vector<std::optional<std::size_t>>& matches, const std::string& digest,
                              std::int64_t now);

}  // namespace varnel::commands::prompt_tracker
