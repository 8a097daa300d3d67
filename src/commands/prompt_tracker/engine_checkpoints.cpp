// The checkpoint and rewind steps shared by the Codex and Gemini engines.
#include "commands/prompt_tracker/engine_checkpoints.hpp"

#include "commands/prompt_tracker/records.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

namespace fs = std::filesystem;
using log::Level;

namespace {

#define ELOG(level, ...) VARNEL_LOG_AT(level, e.log_target, __VA_ARGS__)

std::string short_commit(const std::string& c) { return c.substr(0, 8); }

fs::path record_file(const EngineCheckpoints& e, const std::string& session_id) {
    support::files::check_component(session_id, "session id");
    return engine_records_dir(e) / (session_id + ".json");
}

const EnginePromptGitRecord* find_record(const EngineGitRecords& r, std::uint64_t index) {
    for (const auto& rec : r.records)
        if (rec.promptIndex == index) return &rec;
    return nullptr;
}

bool usable(const EngineCheckpoints& e, const EnginePromptGitRecord& r) {
    return !r.commitBefore.empty() && r.commitBefore != e.no_commit;
}

std::string current_commit_or_fail(const std::string& project_path) {
    try {
        return simple_git::get_current_commit(project_path);
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to get current commit: ") + ex.what());
    }
}

}  // namespace

std::int64_t prompt_time(const json* timestamp) {
    if (timestamp && timestamp->is_string())
        if (auto t = support::time::try_parse_rfc3339(timestamp->get<std::string>())) return support::time::unix_seconds(*t);
    return support::time::now_unix_seconds();
}

// ---- the record file ---------------------------------------------------------------------------

fs::path engine_records_dir(const EngineCheckpoints& e) {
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

EngineGitRecords load_engine_records(const EngineCheckpoints& e, const std::string& session_id) {
    const fs::path file = record_file(e, session_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return EngineGitRecords{session_id, "", {}};
    std::string text;
    try {
        text = support::files::read_file(file);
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

void save_engine_records(const EngineCheckpoints& e, const std::string& session_id, const EngineGitRecords& records) {
    const fs::path file = record_file(e, session_id);
    try {
        support::files::atomic_write(file, serialize_engine_records(records));
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to write git records: ") + ex.what());
    }
    ELOG(Level::Debug, "Saved {} git records for session: {}", e.engine, session_id);
}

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
    auto prompts = e.prompts(session_id, project_path);
    const auto records = load_engine_records(e, session_id);
    for (auto& p : prompts) {
        const auto* r = find_record(records, p.index);
        if (!r) continue;
        p.gitCommitBefore = r->commitBefore;
        p.gitCommitAfter = r->commitAfter;
        if (p.timestamp == 0) {
            auto t = support::time::try_parse_rfc3339(r->timestamp);
            p.timestamp = t ? support::time::unix_seconds(*t) : 0;
        }
        p.source = "project";
    }
    return prompts;
}

std::uint64_t engine_prompt_sent(const EngineCheckpoints& e, const std::string& session_id,
                                 const std::string& project_path, const std::string& prompt_text) {
    ELOG(Level::Info, "[{} Record] Recording prompt sent for session: {}", e.engine, session_id);
    const bool disabled = git_operations_disabled();
    auto records = load_engine_records(e, session_id);

    // The new prompt's index is its place in the session file: the number of prompts the file holds
    // now, so prompts typed in the CLI, or sent while checkpoints were off, never shift a record onto
    // another prompt. When the CLI has already written this very prompt (a new session learns its id
    // only once the run has started), it is the file's only prompt and has no record yet. A resumed
    // session is recorded before its run starts: there an equal last prompt was typed in the CLI.
    std::vector<PromptRecord> prompts;
    try {
        prompts = e.prompts(session_id, project_path);
    } catch (const std::exception&) {
        // No session file yet: the first prompt.
    }
    std::uint64_t index = prompts.size();
    if (index == 1 && prompts.back().text == prompt_text && !find_record(records, 0)) index = 0;

    if (disabled) {
        ELOG(Level::Info, "[{} Record] Git operations disabled, skipping git record", e.engine);
        ELOG(Level::Info, "[{} Record] Returning prompt index #{} (no git record)", e.engine, index);
        return index;
    }
    try {
        simple_git::ensure_git_repo(project_path);
    } catch (const std::exception& ex) {
        throw varnel::Error(std::string("Failed to ensure Git repo: ") + ex.what());
    }
    const std::string commit = current_commit_or_fail(project_path);
    if (records.projectPath.empty()) records.projectPath = project_path;
    // A record left from a prompt at this place (rewound by the CLI itself) is replaced.
    std::erase_if(records.records, [&](const EnginePromptGitRecord& r) { return r.promptIndex >= index; });
    records.records.push_back(EnginePromptGitRecord{index, commit, std::nullopt, support::time::now_rfc3339(false)});
    save_engine_records(e, session_id, records);
    ELOG(Level::Info, "[{} Record] Recorded prompt #{} with commit_before: {}", e.engine, index, short_commit(commit));
    return index;
}

void engine_prompt_completed(const EngineCheckpoints& e, const std::string& session_id,
                             const std::string& project_path, std::uint64_t prompt_index) {
    ELOG(Level::Info, "[{} Record] Recording prompt #{} completed for session: {}", e.engine, prompt_index, session_id);
    if (git_operations_disabled()) {
        ELOG(Level::Info, "[{} Record] Git operations disabled, skipping git commit and record update", e.engine);
        return;
    }
    // The record file must be usable before the folder is committed.
    support::files::check_component(session_id, "session id");
    try {
        const std::string message = "[" + std::string(e.engine) + "] After prompt #" + std::to_string(prompt_index);
        if (simple_git::git_commit_changes(project_path, message))
            ELOG(Level::Info, "[{} Record] Auto-committed changes after prompt #{}", e.engine, prompt_index);
        else
            ELOG(Level::Debug, "[{} Record] No changes to commit after prompt #{}", e.engine, prompt_index);
    } catch (const std::exception& ex) {
        ELOG(Level::Warn, "[{} Record] Failed to auto-commit: {}", e.engine, ex.what());
    }
    const std::string commit = current_commit_or_fail(project_path);
    auto records = load_engine_records(e, session_id);
    for (auto& r : records.records) {
        if (r.promptIndex != prompt_index) continue;
        r.commitAfter = commit;
        save_engine_records(e, session_id, records);
        ELOG(Level::Info, "[{} Record] Updated prompt #{} with commit_after: {}", e.engine, prompt_index,
             short_commit(commit));
        return;
    }
    ELOG(Level::Warn, "[{} Record] Record not found for prompt #{}", e.engine, prompt_index);
}

RewindCapabilities engine_rewind_capabilities(const EngineCheckpoints& e, const std::string& session_id,
                                              const std::string& project_path, std::uint64_t prompt_index) {
    ELOG(Level::Info, "[{} Rewind] Checking capabilities for session {} prompt #{}", e.engine, session_id, prompt_index);
    const bool disabled = git_operations_disabled();
    const auto prompts = e.prompts(session_id, project_path);
    if (prompt_index >= prompts.size()) throw varnel::Error("Prompt #" + std::to_string(prompt_index) + " not found");
    const std::string list_source = engine_prompt_list(e, session_id, project_path)[prompt_index].source;
    if (disabled)
        return RewindCapabilities{true, false, false,
                                  "Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。", list_source};
    const auto records = load_engine_records(e, session_id);
    const auto* r = find_record(records, prompt_index);
    if (r && usable(e, *r)) return RewindCapabilities{true, true, true, std::nullopt, "project"};
    if (r) return RewindCapabilities{true, false, false, std::string(e.warning_unusable), "project"};
    ELOG(Level::Warn, "[{} Rewind] No git record found for prompt #{}", e.engine, prompt_index);
    return RewindCapabilities{true, false, false, std::string(e.warning_no_record),
                              e.no_record_source_from_list ? list_source : "project"};
}

std::string engine_revert_to_prompt(const EngineCheckpoints& e, const std::string& session_id,
                                    const std::string& project_path, std::uint64_t prompt_index, RewindMode mode) {
    ELOG(Level::Info, "[{} Rewind] Reverting session {} to prompt #{} with mode: {}", e.engine, session_id, prompt_index,
         mode_name(mode));
    const bool disabled = git_operations_disabled();
    if (disabled) ELOG(Level::Warn, "[{} Rewind] Git operations are disabled in config", e.engine);
    const auto prompts = e.prompts(session_id, project_path);
    const std::string n = std::to_string(prompt_index);
    if (prompt_index >= prompts.size()) throw varnel::Error("Prompt #" + n + " not found in session");
    const std::string text = prompts[prompt_index].text;
    const auto records = load_engine_records(e, session_id);
    const auto* record = find_record(records, prompt_index);

    if (mode != RewindMode::ConversationOnly) {
        if (disabled) throw varnel::Error("无法回滚代码：Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。");
        if (!record) throw varnel::Error("无法回滚代码：提示词 #" + n + " 没有关联的 Git 记录");
    }
    const std::string engine(e.engine);
    switch (mode) {
        case RewindMode::ConversationOnly:
            ELOG(Level::Info, "[{} Rewind] Reverting conversation only", e.engine);
            e.cut(session_id, project_path, prompt_index);
            if (!disabled) truncate_engine_records(e, session_id, prompt_index);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted conversation to prompt #{}", e.engine, prompt_index);
            break;
        case RewindMode::CodeOnly:
            ELOG(Level::Info, "[{} Rewind] Reverting code only", e.engine);
            rewind_code(project_path, record->commitBefore, "Auto-stash before " + engine + " code revert to prompt #" + n);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted code to prompt #{}", e.engine, prompt_index);
            break;
        case RewindMode::Both:
            ELOG(Level::Info, "[{} Rewind] Reverting both conversation and code", e.engine);
            rewind_code(project_path, record->commitBefore, "Auto-stash before " + engine + " full revert to prompt #" + n);
            e.cut(session_id, project_path, prompt_index);
            truncate_engine_records(e, session_id, prompt_index);
            ELOG(Level::Info, "[{} Rewind] Successfully reverted both to prompt #{}", e.engine, prompt_index);
            break;
    }
    return text;
}

}  // namespace varnel::commands::prompt_tracker
