// The checkpoint and rewind steps shared by the Codex and Gemini engines.
#include "commands/prompt_tracker/engine_checkpoints.hpp"

#include "commands/prompt_tracker/prompt_sources.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/simple_git/checkpoint_setup.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

namespace fs = std::filesystem;
using log::Level;

namespace {

// Reads `e` from the surrounding scope, so it works just where an EngineCheckpoints named `e` is
// visible. That is why exceptions here are caught as `ex`: one named `e` would hide it.
#define ELOG(level, ...) VARNEL_LOG_AT(level, e.log_target, __VA_ARGS__)

// For log lines only; stored records keep the full commit. A string shorter than eight characters
// comes back whole.
std::string short_commit(const std::string& c) {
    return c.substr(0, 8);
}

// Loading and saving both get their path here, so the session id is checked before it becomes part
// of a file name. Asking for the path also creates the folder if needed, even for a load.
fs::path record_file(const EngineCheckpoints& e, const std::string& session_id) {
    support::files::check_component(session_id, "session id");
    return engine_records_dir(e) / (session_id + ".json");
}

// Searches by the stored promptIndex, whereas record_of goes by a prompt's position in the
// session. The pointer leads into `r` and is valid while that object lives and its list is
// unchanged.
const EnginePromptGitRecord* find_record(const EngineGitRecords& r, std::uint64_t index) {
    for (const auto& rec : r.records)
        if (rec.promptIndex == index) return &rec;
    return nullptr;
}

// A missing commit has two forms, an empty string and the engine's own marker, and neither can be
// rewound to.
bool usable(const EngineCheckpoints& e, const EnginePromptGitRecord& r) {
    return !r.commitBefore.empty() && r.commitBefore != e.no_commit;
}

// The session's prompts, its records and which record sent which prompt.
struct EngineSession {
    // A prompt's position in this list is the prompt number used by the capability check and the
    // revert.
    std::vector<PromptRecord> prompts;
    EngineGitRecords records;
    std::vector<SentPrompt> sent;                     // one per record, in the same order
    std::vector<std::optional<std::size_t>> matches;  // per prompt: position in records
};

// With file_optional set, any failure to read the prompts counts as an empty session, because the
// first prompt is sent before a session file exists. Listing and rewinding pass false, so the
// failure reaches their caller.
EngineSession engine_session(const EngineCheckpoints& e, const std::string& session_id, const std::string& project_path,
                             bool file_optional) {
    EngineSession s;
    if (file_optional) {
        try {
            s.prompts = e.prompts(session_id, project_path);
        } catch (const std::exception&) {
            // No session file yet: the first prompt.
        }
    } else {
        s.prompts = e.prompts(session_id, project_path);
    }
    s.records = load_engine_records(e, session_id);
    for (const auto& r : s.records.records) {
        // Stays empty when the timestamp can't be parsed. The record is still added, because
        // `sent` has to line up with the records by position.
        std::optional<std::int64_t> at;
        if (auto t = support::time::try_parse_rfc3339(r.timestamp)) at = support::time::unix_seconds(*t);
        s.sent.push_back(SentPrompt{r.promptIndex, r.promptDigest, at});
    }
    s.matches = match_sent_prompts(s.prompts, s.sent);
    return s;
}

// Gives null for a number out of range and for a prompt that no record matches. The pointer leads
// into `s`, so `s` must outlive it.
const EnginePromptGitRecord* record_of(const EngineSession& s, std::uint64_t n) {
    if (n >= s.matches.size() || !s.matches[n]) return nullptr;
    return &s.records.records[*s.matches[n]];
}

// Drops the records of prompts N and later, and of prompts sent at N or later that never reached
// the session file.
void cut_engine_records(const EngineCheckpoints& e, const std::string& session_id, const EngineSession& s,
                        std::uint64_t n) {
    // Suppose three prompts match records {0, none, 1}, the three records have indexes 0, 2 and 3,
    // and n is 2. Record 0 stays, record 1 goes because prompt 2 matches it, and record 2 goes
    // because it is unmatched and its index 3 is not below 2. One record is kept and two are
    // removed.
    std::vector<bool> drop(s.records.records.size(), false), matched(s.records.records.size(), false);
    for (std::size_t p = 0; p < s.matches.size(); ++p) {
        if (!s.matches[p]) continue;
        matched[*s.matches[p]] = true;
        if (p >= n) drop[*s.matches[p]] = true;
    }
    // Copying the whole object keeps its other fields, such as projectPath, while the list is
    // rebuilt.
    auto records = s.records;
    records.records.clear();
    for (std::size_t i = 0; i < s.records.records.size(); ++i) {
        const auto& r = s.records.records[i];
        // A matched record is judged by its prompt's position, since its stored index can differ
        // from that. The stored index decides only for records without a prompt.
        if (drop[i] || (!matched[i] && r.promptIndex >= n)) continue;
        records.records.push_back(r);
    }
    save_engine_records(e, session_id, records);
    ELOG(Level::Info, "[{} Rewind] Truncated git records: kept {} records before prompt #{} (removed {})", e.engine,
         records.records.size(), n, s.records.records.size() - records.records.size());
}

std::string current_commit_or_fail(const std::string& project_path) {
    try {
        return simple_git::get_current_commit(project_path);
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to get current commit: ") + ex.what());
    }
}

}  // namespace

// Falls back to the current time when the value is absent, not a string or not a valid timestamp,
// so the caller gets a time in each case.
std::int64_t prompt_time(const json* timestamp) {
    if (timestamp && timestamp->is_string())
        if (auto t = support::time::try_parse_rfc3339(timestamp->get<std::string>()))
            return support::time::unix_seconds(*t);
    return support::time::now_unix_seconds();
}

// ---- the record file ---------------------------------------------------------------------------

fs::path engine_records_dir(const EngineCheckpoints& e) {
    // Created on first use. create_directories reports no error if another call has made the
    // folder in the meantime.
    const fs::path dir = e.engine_dir() / "git-records";
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw varnel::Error("Failed to create git records directory: " + support::files::os_error(ec));
    }
    return dir;
}

std::string serialize_engine_records(const EngineGitRecords& records) {
    return support::json::pretty(support::json::write(records));
}

// A missing file is normal and gives an empty set with a blank projectPath, which
// engine_prompt_sent fills in. A file that exists but can't be read or parsed is an error, so it
// is not mistaken for an empty set and overwritten.
EngineGitRecords load_engine_records(const EngineCheckpoints& e, const std::string& session_id) {
    const fs::path file = record_file(e, session_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return EngineGitRecords{session_id, "", {}};
    std::string text;
    try {
        text = support::files::read_file(file);
        // Tested before parsing, so damaged bytes are reported as a read failure and not as bad
        // JSON.
        if (!support::files::is_valid_utf8(text)) throw varnel::Error("stream did not contain valid UTF-8");
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to read git records: ") + ex.what());
    }
    try {
        return support::json::read_text<EngineGitRecords>(text);
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to parse git records: ") + ex.what());
    }
}

// Writes the complete set for the session. Callers therefore load it, change it and pass all of it
// back; a partial set would drop the other records.
void save_engine_records(const EngineCheckpoints& e, const std::string& session_id, const EngineGitRecords& records) {
    const fs::path file = record_file(e, session_id);
    try {
        support::files::atomic_write(file, serialize_engine_records(records));
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to write git records: ") + ex.what());
    }
    ELOG(Level::Debug, "Saved {} git records for session: {}", e.engine, session_id);
}

// Goes by the stored index alone and needs no session file, unlike cut_engine_records. With
// indexes 0, 1 and 3 and prompt_index 1, it keeps record 0 and removes two.
void truncate_engine_records(const EngineCheckpoints& e, const std::string& session_id, std::uint64_t prompt_index) {
    auto records = load_engine_records(e, session_id);
    const auto before = records.records.size();
    std::erase_if(records.records, [&](const EnginePromptGitRecord& r) { return r.promptIndex >= prompt_index; });
    save_engine_records(e, session_id, records);
    ELOG(Level::Info, "[{} Rewind] Truncated git records: kept {} records before prompt #{} (removed {})", e.engine,
         records.records.size(), prompt_index, before - records.records.size());
}

// ---- the commands ------------------------------------------------------------------------------

std::vector<PromptRecord> engine_prompt_list(const EngineCheckpoints& e, const std::string& session_id,
                                             const std::string& project_path) {
    auto s = engine_session(e, session_id, project_path, false);
    // Uses the same matches as the loop below, so a prompt's source and its commits come from one
    // pairing.
    apply_sources(s.prompts, s.matches);
    for (std::size_t i = 0; i < s.prompts.size(); ++i) {
        const auto* r = record_of(s, i);
        if (!r) continue;
        auto& p = s.prompts[i];
        // Copied as stored, so the value may be empty or the engine's no-commit marker.
        p.gitCommitBefore = r->commitBefore;
        p.gitCommitAfter = r->commitAfter;
        // Zero stands for a prompt without a time of its own. The send time from its record is
        // used instead, or zero again if that can't be parsed.
        if (p.timestamp == 0) {
            auto t = support::time::try_parse_rfc3339(r->timestamp);
            p.timestamp = t ? support::time::unix_seconds(*t) : 0;
        }
    }
    return std::move(s.prompts);
}

// The counterpart of engine_prompt_completed, which needs the index returned here. The lock spans
// set-up, numbering and saving, so two sends to one folder can't pick the same number from the
// same records.
std::uint64_t engine_prompt_sent(const EngineCheckpoints& e, const std::string& session_id,
                                 const std::string& project_path, const std::string& prompt_text) {
    ELOG(Level::Info, "[{} Record] Recording prompt sent for session: {}", e.engine, session_id);
    const bool disabled = git_operations_disabled();
    // One set-up and one numbering at a time per folder.
    auto lock = simple_git::lock_folder(project_path);
    // Left empty when git is disabled or the folder is not ready; engine_prompt_completed takes
    // that as a sign to commit nothing.
    std::string commit;
    if (disabled) {
        ELOG(Level::Info, "[{} Record] Git operations disabled, skipping git record", e.engine);
    } else {
        simple_git::FolderCheck check;
        try {
            check = simple_git::prepare_checkpoints(project_path);
        } catch (const std::exception& ex) {
            throw varnel::Error(std::string("Failed to ensure Git repo: ") + ex.what());
        }
        if (check.state == simple_git::FolderState::Ready) commit = current_commit_or_fail(project_path);
    }
    // Loaded under the lock, so it includes the record of a send that has just finished.
    auto s = engine_session(e, session_id, project_path, true);
    const auto digest = prompt_digest(prompt_text);
    const std::uint64_t index =
        next_prompt_key(s.prompts, s.sent, s.matches, digest, support::time::now_unix_seconds());
    // Moved out once the index is known. The matches in `s` point to positions in this list, so
    // record_of must not be used on `s` from here on.
    auto records = std::move(s.records);
    // A path already stored is kept; this fills the blank one of a new record file.
    if (records.projectPath.empty()) records.projectPath = project_path;
    // A record left under this index (its prompt never reached the session) is replaced.
    std::erase_if(records.records, [&](const EnginePromptGitRecord& r) { return r.promptIndex == index; });
    // A record also when no checkpoint was taken: it says that the prompt was sent from here.
    records.records.push_back(
        EnginePromptGitRecord{index, commit, std::nullopt, support::time::now_rfc3339(false), digest});
    save_engine_records(e, session_id, records);
    if (commit.empty())
        ELOG(Level::Info, "[{} Record] Returning prompt index #{} (no git record)", e.engine, index);
    else
        ELOG(Level::Info, "[{} Record] Recorded prompt #{} with commit_before: {}", e.engine, index,
             short_commit(commit));
    return index;
}

// Looks at the record, commits the run's changes, then writes the resulting HEAD into the record.
// With git disabled it changes nothing.
void engine_prompt_completed(const EngineCheckpoints& e, const std::string& session_id, const std::string& project_path,
                             std::uint64_t prompt_index) {
    ELOG(Level::Info, "[{} Record] Recording prompt #{} completed for session: {}", e.engine, prompt_index, session_id);
    if (git_operations_disabled()) {
        ELOG(Level::Info, "[{} Record] Git operations disabled, skipping git commit and record update", e.engine);
        return;
    }
    // The record file must be usable before the folder is committed.
    support::files::check_component(session_id, "session id");
    // Held until the function returns, so the record is checked, the folder committed and the
    // result saved as one step for others using this lock.
    auto lock = simple_git::lock_folder(project_path);
    {
        // A first look that can end the command before anything is committed. A record that is
        // missing altogether passes and leads to the warning at the end.
        const auto before = load_engine_records(e, session_id);
        const auto* r = find_record(before, prompt_index);
        if (r && r->commitBefore.empty()) {
            ELOG(Level::Info, "[{} Record] Prompt #{} was sent without a checkpoint", e.engine, prompt_index);
            return;
        }
    }
    try {
        const std::string message = "[" + std::string(e.engine) + "] After prompt #" + std::to_string(prompt_index);
        // Reports whether there was anything to commit. A failure is logged and the steps below
        // still run.
        if (simple_git::git_commit_changes(project_path, message))
            ELOG(Level::Info, "[{} Record] Auto-committed changes after prompt #{}", e.engine, prompt_index);
        else
            ELOG(Level::Debug, "[{} Record] No changes to commit after prompt #{}", e.engine, prompt_index);
    } catch (const std::exception& ex) {
        ELOG(Level::Warn, "[{} Record] Failed to auto-commit: {}", e.engine, ex.what());
    }
    // HEAD is read whatever the commit did; if nothing was committed, it is the commit that was
    // already current.
    const std::string commit = current_commit_or_fail(project_path);
    // Loaded again because the earlier copy was constant and has gone out of scope; this one is
    // changed and saved.
    auto records = load_engine_records(e, session_id);
    for (auto& r : records.records) {
        if (r.promptIndex != prompt_index) continue;
        r.commitAfter = commit;
        save_engine_records(e, session_id, records);
        ELOG(Level::Info, "[{} Record] Updated prompt #{} with commit_after: {}", e.engine, prompt_index,
             short_commit(commit));
        return;
    }
    // Reached when no record has this index, as the loop returns after updating the first one that
    // does.
    ELOG(Level::Warn, "[{} Record] Record not found for prompt #{}", e.engine, prompt_index);
}

// Changes nothing in the session or the folder. It mirrors the conditions of
// engine_revert_to_prompt: without a usable commit the first flag alone stays true, because
// cutting the conversation needs no commit.
RewindCapabilities engine_rewind_capabilities(const EngineCheckpoints& e, const std::string& session_id,
                                              const std::string& project_path, std::uint64_t prompt_index) {
    ELOG(Level::Info, "[{} Rewind] Checking capabilities for session {} prompt #{}", e.engine, session_id,
         prompt_index);
    const bool disabled = git_operations_disabled();
    const auto s = engine_session(e, session_id, project_path, false);
    // Must come before matches[prompt_index] is read, since that access has no bounds check. With
    // three prompts, 2 is the last number accepted.
    if (prompt_index >= s.prompts.size()) throw varnel::Error("Prompt #" + std::to_string(prompt_index) + " not found");
    const std::string list_source = s.matches[prompt_index] ? "project" : "cli";
    // Answered before the record is looked at, so a prompt with a good commit also offers the
    // conversation alone while git is disabled.
    if (disabled)
        return RewindCapabilities{true, false, false, "Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。",
                                  list_source};
    const auto* r = record_of(s, prompt_index);
    // Three cases follow in order: a usable commit, a record without one, and no record. The first
    // two are known to come from the project, because a record exists.
    if (r && usable(e, *r)) return RewindCapabilities{true, true, true, std::nullopt, "project"};
    if (r) return RewindCapabilities{true, false, false, std::string(e.warning_unusable), "project"};
    ELOG(Level::Warn, "[{} Rewind] No git record found for prompt #{}", e.engine, prompt_index);
    // Without a record the prompt has no match, so list_source is "cli" here. An engine with the
    // flag set reports that; otherwise the answer is "project".
    return RewindCapabilities{true, false, false, std::string(e.warning_no_record),
                              e.no_record_source_from_list ? list_source : "project"};
}

// Returns the text of the prompt reverted to. A rewind to prompt N takes the code to the commit
// from before N was sent, and the cut drops the records from N on.
std::string engine_revert_to_prompt(const EngineCheckpoints& e, const std::string& session_id,
                                    const std::string& project_path, std::uint64_t prompt_index, RewindMode mode) {
    ELOG(Level::Info, "[{} Rewind] Reverting session {} to prompt #{} with mode: {}", e.engine, session_id,
         prompt_index, mode_name(mode));
    const bool disabled = git_operations_disabled();
    if (disabled) ELOG(Level::Warn, "[{} Rewind] Git operations are disabled in config", e.engine);
    // Loaded before anything is cut, so the matches still describe the full session when
    // cut_engine_records uses them.
    const auto s = engine_session(e, session_id, project_path, false);
    const std::string n = std::to_string(prompt_index);
    if (prompt_index >= s.prompts.size()) throw varnel::Error("Prompt #" + n + " not found in session");
    // Copied from the loaded prompts, so it can be returned even after the session file has been
    // cut.
    const std::string text = s.prompts[prompt_index].text;
    const auto* record = record_of(s, prompt_index);

    // Both refusals come before the switch, so a rejected request has changed neither the code nor
    // the conversation. They also guarantee the two code modes a non-null record.
    if (mode != RewindMode::ConversationOnly) {
        if (disabled) throw varnel::Error("无法回滚代码：Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。");
        if (!record || !usable(e, *record)) throw varnel::Error("无法回滚代码：提示词 #" + n + " 没有关联的 Git 记录");
    }
    const std::string engine(e.engine);
    switch (mode) {
        case RewindMode::ConversationOnly:
            ELOG(Level::Info, "[{} Rewind] Reverting conversation only", e.engine);
            e.cut(session_id, project_path, prompt_index);
            // With git disabled the records are left as they are, and just the conversation is
            // cut.
            if (!disabled) cut_engine_records(e, session_id, s, prompt_index);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted conversation to prompt #{}", e.engine, prompt_index);
            break;
        case RewindMode::CodeOnly:
            ELOG(Level::Info, "[{} Rewind] Reverting code only", e.engine);
            // Neither the session nor its records are cut in this mode, so the later prompts stay
            // listed.
            rewind_code(project_path, record->commitBefore,
                        "Auto-stash before " + engine + " code revert to prompt #" + n);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted code to prompt #{}", e.engine, prompt_index);
            break;
        case RewindMode::Both:
            ELOG(Level::Info, "[{} Rewind] Reverting both conversation and code", e.engine);
            // The code goes first: if the rewind throws, the conversation and the records are
            // still whole and the request can be repeated.
            rewind_code(project_path, record->commitBefore,
                        "Auto-stash before " + engine + " full revert to prompt #" + n);
            e.cut(session_id, project_path, prompt_index);
            // Runs after the session has been cut, so a failed cut leaves the records in place.
            cut_engine_records(e, session_id, s, prompt_index);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted both to prompt #{}", e.engine, prompt_index);
            break;
    }
    return text;
}

}  // namespace varnel::commands::prompt_tracker
