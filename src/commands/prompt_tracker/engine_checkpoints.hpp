// Prompt checkpoints and rewind of Codex and Gemini sessions: one set of steps over an engine's
// record file (`git-records/<session id>.json` in the engine's folder), its prompt list and its
// session cut. Each engine supplies only what differs (folder, prompt rule, cut, texts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "support/json.hpp"

namespace varnel::commands::prompt_tracker {

// `commitBefore` is "" for a prompt sent without a checkpoint; `promptDigest` (absent in records of
// older versions) is the digest of the prompt's text: with `timestamp`, it names the prompt the
// record belongs to (prompt_sources.hpp).
struct EnginePromptGitRecord {
    std::uint64_t promptIndex = 0;
    std::string commitBefore;
    std::optional<std::string> commitAfter;
    std::string timestamp;
    std::optional<std::string> promptDigest;
};
VARNEL_RECORD(EnginePromptGitRecord, promptIndex, commitBefore, commitAfter, timestamp, promptDigest)

struct EngineGitRecords {
    std::string sessionId;
    std::string projectPath;
    std::vector<EnginePromptGitRecord> records;
};
VARNEL_RECORD(EngineGitRecords, sessionId, projectPath, records)

struct EngineCheckpoints {
    std::string_view engine;      // "Codex", "Gemini": commit and stash messages, log prefixes
    std::string_view log_target;  // e.g. "varnel::commands::codex::checkpoints"
    // The engine's own folder (`.codex`, `.gemini`); throws "Failed to get home directory".
    std::function<std::filesystem::path()> engine_dir;
    // The session's prompts in order, not yet enriched from the records.
    std::function<std::vector<PromptRecord>(const std::string& session_id, const std::string& project_path)> prompts;
    // Cuts the session file just before prompt N.
    std::function<void(const std::string& session_id, const std::string& project_path, std::uint64_t n)> cut;
    std::string_view no_commit;  // `commitBefore` that does not count as a commit besides ""
    // Capability answers: a record whose commit is not usable, and no record.
    std::string_view warning_unusable;
    std::string_view warning_no_record;
    bool no_record_source_from_list = true;  // else "project"
};

// ---- the record file ----
std::filesystem::path engine_records_dir(const EngineCheckpoints& e);
EngineGitRecords load_engine_records(const EngineCheckpoints& e, const std::string& session_id);
void save_engine_records(const EngineCheckpoints& e, const std::string& session_id, const EngineGitRecords& records);
void truncate_engine_records(const EngineCheckpoints& e, const std::string& session_id, std::uint64_t prompt_index);
std::string serialize_engine_records(const EngineGitRecords& records);

// ---- the commands ----
std::uint64_t engine_prompt_sent(const EngineCheckpoints& e, const std::string& session_id,
                                 const std::string& project_path, const std::string& prompt_text);
void engine_prompt_completed(const EngineCheckpoints& e, const std::string& session_id, const std::string& project_path,
                             std::uint64_t prompt_index);
std::vector<PromptRecord> engine_prompt_list(const EngineCheckpoints& e, const std::string& session_id,
                                             const std::string& project_path);
RewindCapabilities engine_rewind_capabilities(const EngineCheckpoints& e, const std::string& session_id,
                                              const std::string& project_path, std::uint64_t prompt_index);
std::string engine_revert_to_prompt(const EngineCheckpoints& e, const std::string& session_id,
                                    const std::string& project_path, std::uint64_t prompt_index, RewindMode mode);

// A prompt line's time as Unix seconds: the RFC 3339 text's whole seconds, or now.
std::int64_t prompt_time(const json* timestamp);

// Stashes uncommitted work and resets the folder to `commit` (resolved first, so a record naming no
// commit changes nothing): "Failed to stash changes: ..." or "Failed to reset code: ...".
void rewind_code(const std::string& project_path, const std::string& commit, const std::string& stash_message);

}  // namespace varnel::commands::prompt_tracker
