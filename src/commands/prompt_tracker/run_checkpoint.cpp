/*
 * Captures the commit a run starts from and, once the run's session is known, saves it under the
 * index of the prompt that was sent. The first step has to happen before the run starts, since its
 * commit and start time describe that moment. The RunCheckpoint value carries everything to the
 * second step, and both hold the folder's lock around their Git or record work.
 */
#include "commands/prompt_tracker/run_checkpoint.hpp"

#include "cli_files/claude_files.hpp"
#include "commands/prompt_tracker/prompt_sources.hpp"
#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "commands/simple_git/checkpoint_setup.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker::run_checkpoint";

std::optional<RunCheckpoint> take_run_checkpoint(const std::string& project_path, const std::string& prompt_text) {
    RunCheckpoint cp{project_path, "", prompt_digest(prompt_text), support::time::now_unix_seconds(),
                     support::time::now_unix_millis()};
    bool disabled = false;
    try {
        disabled = git_operations_disabled();
    } catch (const std::exception& e) {
        LOG_WARN("[Record Prompt] No checkpoint for the prompt of this run: {}", e.what());
        return std::nullopt;
    }
    if (disabled) {
        LOG_INFO("[Record Prompt] Git operations disabled, skipping git record");
        return cp;
    }
    try {
        // One lock spans the set-up and the reading of HEAD, so no other holder can act in
        // between. A folder that is not Ready leaves the commit empty.
        auto lock = simple_git::lock_folder(project_path);
        if (simple_git::prepare_checkpoints(project_path).state == simple_git::FolderState::Ready) {
            cp.commit = simple_git::get_current_commit(project_path);
            LOG_INFO("[Record Prompt] Current git commit: {}", cp.commit);
        }
    } catch (const std::exception& e) {
        LOG_WARN("[Record Prompt] No checkpoint for the prompt of this run: {}", e.what());
    }
    return cp;
}

void store_run_checkpoint(const RunCheckpoint& checkpoint, RunKind kind, const std::string& session_id) {
    try {
        const std::string project_id = cli_files::encode_project_id(checkpoint.project_path);
        check_ids(session_id, project_id);
        auto lock = simple_git::lock_folder(checkpoint.project_path);
        std::uint64_t index = 0;
        // If three prompts precede started_ms, the index is 3 whether or not the run's own prompt
        // is already in the file. An absent file leaves 0.
        if (kind == RunKind::Continued) {
            const auto file = cli_files::session_file_path(claude_dir_or_fail(), project_id, session_id);
            if (auto content = support::files::read_file_if_exists(file))
                index = count_prompts_before(*content, checkpoint.started_ms);
        }
        // Loads, changes and rewrites the records file, which is why the lock above must still be
        // held.
        save_git_record(session_id, project_id, index,
                        GitRecord{checkpoint.commit, std::nullopt, checkpoint.timestamp, checkpoint.digest});
        LOG_INFO("[Record Prompt] ✅ Saved git record for prompt #{} with commit_before: {}", index, checkpoint.commit);
    } catch (const std::exception& e) {
        LOG_WARN("[Record Prompt] Failed to save the git record of session {}: {}", session_id, e.what());
    }
}

}  // namespace varnel::commands::prompt_tracker
