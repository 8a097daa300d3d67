/*
 * Splits one git checkpoint into two steps around the start of a run, because the record needs a
 * session id that does not exist when HEAD has to be read. The first step returns the folder,
 * commit and time as a plain value that the caller keeps; the second derives the project id from
 * that folder and writes the record. Nothing is shared between them but this value.
 */
#include "commands/prompt_tracker/first_prompt.hpp"

#include "commands/claude/session_files.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker";

std::optional<FirstPromptCheckpoint> take_first_prompt_checkpoint(const std::string& project_path) {
    try {
        if (git_operations_disabled()) {
            LOG_INFO("[Record Prompt] Git operations disabled, no checkpoint for the first prompt");
            return std::nullopt;
        }
        // Comes before the read of HEAD, which needs a repository to read from; a throw from
        // either call ends in the catch below.
        simple_git::ensure_git_repo(project_path);
        FirstPromptCheckpoint cp{project_path, simple_git::get_current_commit(project_path),
                                 support::time::now_unix_seconds()};
        LOG_INFO("[Record Prompt] Current git commit before the first prompt: {}", cp.commit);
        return cp;
    } catch (const std::exception& e) {
        LOG_WARN("[Record Prompt] No checkpoint for the first prompt: {}", e.what());
        return std::nullopt;
    }
}

void store_first_prompt_checkpoint(const FirstPromptCheckpoint& checkpoint, const std::string& session_id) {
    try {
        const std::string project_id = claude::encode_project_id(checkpoint.project_path);
        check_ids(session_id, project_id);
        // Keeps the time taken before the run, not the time of this save.
        save_git_record(session_id, project_id, 0, GitRecord{checkpoint.commit, std::nullopt, checkpoint.timestamp});
        LOG_INFO("[Record Prompt] ✅ Saved git record for prompt #0 with commit_before: {}", checkpoint.commit);
    } catch (const std::exception& e) {
        LOG_WARN("[Record Prompt] Failed to save the first prompt's git record for session {}: {}", session_id,
                 e.what());
    }
}

}  // namespace varnel::commands::prompt_tracker
