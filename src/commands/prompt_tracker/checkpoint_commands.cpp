// The checkpoint commands of Claude sessions: a record with HEAD before each prompt sent from the
// application, a commit of the run's changes after it, and the prompt lists with their commits.
#include <cstdint>
#include <string>

#include "commands/prompt_tracker/prompt_sources.hpp"
#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "commands/simple_git/checkpoint_setup.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker::checkpoint_commands";

// The command wrappers call this before passing the ids on; the functions they call, such as
// record_prompt_sent, do not repeat the check.
void check_ids(const std::string& session_id, const std::string& project_id) {
    support::files::check_component(session_id, "session id");
    support::files::check_component(project_id, "project id");
}

// A config that can't be read raises an error instead of being taken as either answer, so no git
// step runs on a guess. The Codex and Gemini steps use this function too.
bool git_operations_disabled() {
    try {
        return read_execution_config().disable_rewind_git_operations;
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to load execution config: ") + e.what());
    }
}

namespace {

std::vector<PromptRecord> prompts_or_fail(const std::string& session_id, const std::string& project_id) {
    try {
        return extract_prompts_from_jsonl(session_id, project_id);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to extract prompts from JSONL: ") + e.what());
    }
}

std::string current_commit_or_fail(const std::string& project_path) {
    try {
        return simple_git::get_current_commit(project_path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to get current commit: ") + e.what());
    }
}

}  // namespace

// Runs before the prompt goes out. The returned index is the key of the saved record, and the
// caller must hand it to mark_prompt_completed once the run is over.
std::uint64_t record_prompt_sent(const std::string& session_id, const std::string& project_id,
                                 const std::string& project_path, const std::string& prompt_text) {
    LOG_INFO("[Record Prompt] Recording prompt sent for session: {}", session_id);
    // Read before the lock is taken, so an unreadable config fails without waiting for the folder.
    const bool disabled = git_operations_disabled();
    // One set-up and one numbering at a time per folder: prompts sent together get distinct indexes
    // and never race for git's locks.
    auto lock = simple_git::lock_folder(project_path);
    // Stays empty when git is disabled or the folder is not ready. The empty value is stored and
    // later tells mark_prompt_completed and the unified list that no checkpoint exists.
    std::string commit;
    if (disabled) {
        LOG_INFO("[Record Prompt] Git operations disabled, skipping git record");
    } else {
        simple_git::FolderCheck check;
        try {
            check = simple_git::prepare_checkpoints(project_path);
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to ensure Git repo: ") + e.what());
        }
        // A folder in another state is not an error: the prompt is still numbered and recorded,
        // just without a commit.
        if (check.state == simple_git::FolderState::Ready) {
            commit = current_commit_or_fail(project_path);
            LOG_INFO("[Record Prompt] Current git commit: {}", commit);
        }
    }
    SessionPrompts sp;
    try {
        // Read while the lock is held, so the numbering sees records saved by whoever held the
        // lock before.
        sp = session_prompts(session_id, project_id);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to extract prompts from JSONL: ") + e.what());
    }
    // One clock reading serves both the numbering and the record, so the two agree on when the
    // prompt was sent.
    const auto now = support::time::now_unix_seconds();
    const auto digest = prompt_digest(prompt_text);
    // The key is derived from the prompts in the session file, the earlier sends and how the two
    // match, not from a plain count of prompts.
    const std::uint64_t index = next_prompt_key(sp.prompts, sp.sent, sp.sent_matches, digest, now);
    LOG_INFO("[Record Prompt] New prompt will be assigned index #{}", index);
    // A record also when no checkpoint was taken: it says that the prompt was sent from here.
    GitRecord record{commit, std::nullopt, now, digest};
    try {
        save_git_record(session_id, project_id, index, record);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to save git record: ") + e.what());
    }
    LOG_INFO("[Record Prompt] ✅ Saved git record for prompt #{} with commit_before: {}", index,
             commit.empty() ? "(none)" : commit);
    return index;
}

// Works in a fixed order under the folder lock: look up the record, commit the changes, read HEAD,
// then store HEAD in the record.
void mark_prompt_completed(const std::string& session_id, const std::string& project_id,
                           const std::string& project_path, std::uint64_t prompt_index) {
    LOG_INFO("Marking prompt #{} completed", prompt_index);
    // Returning here leaves commitAfter unset, even if the prompt was recorded with a commit while
    // git was still enabled.
    if (git_operations_disabled()) {
        LOG_INFO("[Mark Complete] Git operations disabled, skipping git commit and record update");
        return;
    }
    auto lock = simple_git::lock_folder(project_path);
    std::optional<GitRecord> record;
    try {
        // Loaded before the commit, so a record that can't be read stops the command while the
        // folder is still untouched.
        record = get_git_record(session_id, project_id, prompt_index);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to get git record: ") + e.what());
    }
    // A prompt sent without a checkpoint (the folder takes no commits) commits nothing after it.
    if (record && record->commitBefore.empty()) {
        LOG_INFO("[Mark Complete] Prompt #{} was sent without a checkpoint", prompt_index);
        return;
    }
    try {
        // A failed commit is logged and does not end the command. HEAD is read either way, so if
        // nothing was committed, commitAfter is the commit that was already current. For example,
        // a prompt sent at commit A that changes no files ends with A on both sides.
        if (simple_git::git_commit_changes(project_path, "[Claude Code] After prompt #" + std::to_string(prompt_index)))
            LOG_INFO("Auto-committed changes after prompt #{}", prompt_index);
        else
            LOG_DEBUG("No changes to commit after prompt #{}", prompt_index);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to auto-commit after prompt #{}: {}", prompt_index, e.what());
    }
    const auto commit = current_commit_or_fail(project_path);
    // The checkpoint test above lets a missing record through; this one stops it, so the
    // dereferences that follow have a value.
    if (!record) throw varnel::Error("Git record not found for prompt #" + std::to_string(prompt_index));
    record->commitAfter = commit;
    try {
        save_git_record(session_id, project_id, prompt_index, *record);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to save git record: ") + e.what());
    }
    LOG_INFO("[Mark Complete] ✅ Marked prompt #{} as completed with git_commit_after: {}", prompt_index, commit);
}

// Adds commits to the prompts that match a send from the application. The rest stay in the list
// with their commit fields as they were loaded.
std::vector<PromptRecord> get_unified_prompt_list(const std::string& session_id, const std::string& project_id) {
    LOG_INFO("Getting unified prompt list for session: {}", session_id);
    SessionPrompts sp;
    try {
        sp = session_prompts(session_id, project_id);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to extract prompts from JSONL: ") + e.what());
    }
    std::size_t from_project = 0;
    for (std::size_t i = 0; i < sp.prompts.size(); ++i) {
        // A prompt without a match was not sent from here and is counted as a CLI prompt in the
        // log.
        if (!sp.matches[i]) continue;
        ++from_project;
        // The match is used as the key into the records, and at() throws if that key is absent
        // instead of reading past the data.
        const auto& rec = sp.records.at(*sp.matches[i]);
        // Such a prompt is already counted as coming from the project. With five prompts, three
        // matched and one of those without a checkpoint, the log says 3 and 2, while two prompts
        // get commits.
        if (rec.commitBefore.empty()) continue;  // sent without a checkpoint
        sp.prompts[i].gitCommitBefore = rec.commitBefore;
        sp.prompts[i].gitCommitAfter = rec.commitAfter;
        LOG_DEBUG("[Unified List] Enriched prompt #{} with git commits", i);
    }
    LOG_INFO("[Unified List] Found {} total prompts ({} from project interface, {} from CLI)", sp.prompts.size(),
             from_project, sp.prompts.size() - from_project);
    // The move is needed because a member of a local object is not moved implicitly on return;
    // without it the whole list would be copied.
    return std::move(sp.prompts);
}

namespace {

// The ids are checked before any work starts, so a rejected id creates no repository and no
// record.
ojson cmd_record_prompt_sent(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    auto project_path = call.arg<std::string>("projectPath");
    auto prompt_text = call.arg<std::string>("promptText");
    check_ids(session_id, project_id);
    return ojson(record_prompt_sent(session_id, project_id, project_path, prompt_text));
}

// promptIndex must be the number that record_prompt_sent returned, since the record is looked up
// by it.
ojson cmd_mark_prompt_completed(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    auto project_path = call.arg<std::string>("projectPath");
    auto prompt_index = call.arg<std::uint64_t>("promptIndex");
    check_ids(session_id, project_id);
    mark_prompt_completed(session_id, project_id, project_path, prompt_index);
    return nullptr;
}

// Returns the prompts as extracted from the session file, without joining them to the git records
// as the unified list does.
ojson cmd_get_prompt_list(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    check_ids(session_id, project_id);
    return support::json::write(prompts_or_fail(session_id, project_id));
}

ojson cmd_get_unified_prompt_list(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    check_ids(session_id, project_id);
    return support::json::write(get_unified_prompt_list(session_id, project_id));
}

// Registers the handlers during static initialization; callers reach them by these exact names.
const shell::Register kRegister{{
    {"record_prompt_sent", cmd_record_prompt_sent},
    {"mark_prompt_completed", cmd_mark_prompt_completed},
    {"get_prompt_list", cmd_get_prompt_list},
    {"get_unified_prompt_list", cmd_get_unified_prompt_list},
}};

}  // namespace

}  // namespace varnel::commands::prompt_tracker
