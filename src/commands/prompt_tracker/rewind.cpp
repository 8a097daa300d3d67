// Rewind of a Claude session to the moment before one of its prompts: the conversation (the
// session file is cut), the code (stash, then hard reset to the prompt's commit), or both.
#include <string>

#include "commands/prompt_tracker/engine_checkpoints.hpp"
#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "shell/invoke.hpp"
#include "support/log.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker::rewind";

namespace {

// Each of these four texts gives the reason why only the conversation can be rewound: Git switched
// off, a prompt typed in the CLI, a project prompt without a record, and a record without a
// commit.
constexpr const char* kWarnDisabled = "Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。";
constexpr const char* kWarnCli = "此提示词来自 CLI 终端，只能删除消息，无法回滚代码";
constexpr const char* kWarnNoRecord = "此提示词来自项目界面，但没有找到 Git 记录，只能删除消息";
constexpr const char* kWarnNoCommit = "此提示词没有关联的 Git 记录，只能删除消息，无法回滚代码";

// The fields are filled by position. The first flag is true in every result built here; the other
// two become true only in check_rewind_capabilities, when a usable commit exists.
RewindCapabilities conversation_only(const char* warning, const std::string& source) {
    return RewindCapabilities{true, false, false, std::string(warning), source};
}

// Being noreturn, it lets callers index the prompt list right after their range check.
[[noreturn]] void prompt_not_found(std::uint64_t prompt_index) {
    throw varnel::Error("Prompt #" + std::to_string(prompt_index) + " not found");
}

// Puts the caller's context directly before the cause, so `context` has to bring its own ": " at
// the end.
SessionPrompts prompts_or_fail(const std::string& session_id, const std::string& project_id, const char* context) {
    try {
        return session_prompts(session_id, project_id);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string(context) + e.what());
    }
}

// The record of prompt N, when the program sent it.
std::optional<GitRecord> record_of(const SessionPrompts& sp, std::uint64_t n) {
    // Expects n to be a valid prompt position; both callers compare it with the prompt count
    // first. The match holds a record key, which may differ from n, hence the lookup through it.
    if (!sp.matches[n]) return std::nullopt;
    return sp.records.at(*sp.matches[n]);
}

// Cuts the session before prompt N and drops the records of the prompts after it and of prompts
// sent after it that never reached the file (the record of prompt N itself stays).
void cut_conversation(const std::string& session_id, const std::string& project_id, const SessionPrompts& sp,
                      std::uint64_t prompt_index, bool git_disabled) {
    // The session file is cut first. If that fails, the records are untouched; if removing records
    // fails afterwards, the error is raised with the conversation already cut.
    try {
        truncate_session_to_prompt(session_id, project_id, prompt_index);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to truncate session: ") + e.what());
    }
    if (git_disabled) {
        LOG_INFO("Skipping git records truncation (Git operations disabled)");
        return;
    }
    // Example: cutting at prompt 1, with record keys 0, 1, 3 and 5, prompt 2 from the CLI, prompt
    // 3 matched to key 3 and key 5 matched to nothing. The first loop drops 3, the second drops 5,
    // and keys 0 and 1 stay.
    std::vector<std::uint64_t> drop;
    std::vector<bool> matched(sp.sent.size(), false);
    for (std::size_t i = 0; i < sp.sent_matches.size(); ++i) {
        if (!sp.sent_matches[i]) continue;
        // Marked for prompts before the cut as well, so the second loop cannot drop a record by
        // its number alone: key 4 matched to prompt 0 survives a cut at prompt 2.
        matched[*sp.sent_matches[i]] = true;
        // The position i decides whether the prompt lies after the cut, while the key names the
        // record to remove; the two can differ.
        if (i > prompt_index) drop.push_back(sp.sent[*sp.sent_matches[i]].key);
    }
    const auto kept = sp.matches[prompt_index];
    // An unmatched record has no position in the file, so its key stands in for one. Comparing
    // with an empty `kept` is always unequal, so for a CLI prompt that test excludes nothing.
    for (std::size_t j = 0; j < sp.sent.size(); ++j)
        if (!matched[j] && sp.sent[j].key > prompt_index && sp.sent[j].key != kept) drop.push_back(sp.sent[j].key);
    try {
        remove_git_records(session_id, project_id, drop);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to truncate git records: ") + e.what());
    }
    LOG_INFO("[Truncate] Truncated git records after prompt #{}", prompt_index);
}

}  // namespace

std::string_view mode_name(RewindMode mode) {
    switch (mode) {
        case RewindMode::ConversationOnly:
            return "ConversationOnly";
        case RewindMode::CodeOnly:
            return "CodeOnly";
        case RewindMode::Both:
            return "Both";
    }
    return "Both";
}

// The index is checked before anything else is decided, so an unknown prompt throws even with Git
// switched off. After that the switch outranks the prompt's source, and a full rewind needs both a
// project prompt and a usable commit.
RewindCapabilities check_rewind_capabilities(const std::string& session_id, const std::string& project_id,
                                             std::uint64_t prompt_index) {
    LOG_INFO("Checking rewind capabilities for prompt #{} in session: {}", prompt_index, session_id);
    const bool disabled = git_operations_disabled();
    const auto sp = prompts_or_fail(session_id, project_id, "Failed to extract prompts from JSONL: ");
    if (prompt_index >= sp.prompts.size()) prompt_not_found(prompt_index);
    const auto& prompt = sp.prompts[prompt_index];
    LOG_INFO("[Rewind Check] Prompt #{} source: {}", prompt_index, prompt.source);

    if (disabled) {
        LOG_INFO("[Rewind Check] Git operations disabled - conversation only");
        return conversation_only(kWarnDisabled, prompt.source);
    }
    if (prompt.source == "project") {
        auto record = record_of(sp, prompt_index);
        if (!record) {
            LOG_WARN("[Rewind Check] ⚠️ Project prompt #{} but no git record found", prompt_index);
            return conversation_only(kWarnNoRecord, "project");
        }
        // Two values mean that there is no commit to return to: "" for a prompt sent without a
        // checkpoint, and "NONE", the placeholder the prompt list uses.
        const bool usable = !record->commitBefore.empty() && record->commitBefore != "NONE";
        LOG_INFO("[Rewind Check] ✅ Project prompt #{} with git record: has_valid_commit={}", prompt_index, usable);
        if (usable) return RewindCapabilities{true, true, true, std::nullopt, "project"};
        return conversation_only(kWarnNoCommit, "project");
    }
    LOG_INFO("[Rewind Check] CLI prompt #{} - conversation only", prompt_index);
    return conversation_only(kWarnCli, "cli");
}

std::string revert_to_prompt(const std::string& session_id, const std::string& project_id,
                             const std::string& project_path, std::uint64_t prompt_index, RewindMode mode) {
    LOG_INFO("Reverting to prompt #{} in session: {} with mode: {}", prompt_index, session_id, mode_name(mode));
    const bool disabled = git_operations_disabled();
    if (disabled) LOG_WARN("Git operations are disabled in rewind config");
    // This snapshot is taken before any change, so the prompt's text and the record matches remain
    // available after the session file has been cut.
    const auto sp = prompts_or_fail(session_id, project_id, "Failed to extract prompts: ");
    const auto& prompts = sp.prompts;
    if (prompt_index >= prompts.size()) prompt_not_found(prompt_index);
    auto record = record_of(sp, prompt_index);
    // Folding the empty commit into "no record" lets the single check below refuse both cases.
    if (record && record->commitBefore.empty()) record.reset();  // sent without a checkpoint

    // Handled before the Git checks, so a conversation can be rewound for CLI prompts and with Git
    // operations disabled.
    if (mode == RewindMode::ConversationOnly) {
        LOG_INFO("Reverting conversation only (deleting messages)");
        cut_conversation(session_id, project_id, sp, prompt_index, disabled);
        LOG_INFO("Successfully reverted conversation to prompt #{}", prompt_index);
        return prompts[prompt_index].text;
    }

    if (disabled) throw varnel::Error("无法回滚代码：Git 操作已在配置中禁用。只能撤回对话历史，无法回滚代码变更。");
    if (!record)
        throw varnel::Error("无法回滚代码：提示词 #" + std::to_string(prompt_index) +
                            " 没有关联的 Git 记录（可能来自 CLI 终端）");

    if (mode == RewindMode::CodeOnly) {
        LOG_INFO("Reverting code only (keeping messages)");
        rewind_code(project_path, record->commitBefore,
                    "Auto-stash before code revert to prompt #" + std::to_string(prompt_index));
        LOG_INFO("Successfully reverted code to prompt #{}", prompt_index);
    } else {
        LOG_INFO("Reverting both conversation and code");
        // Code goes first: when a Git step throws, the conversation is still whole. The cut then
        // passes false because a disabled configuration has already thrown above.
        rewind_code(project_path, record->commitBefore,
                    "Auto-stash before full revert to prompt #" + std::to_string(prompt_index));
        cut_conversation(session_id, project_id, sp, prompt_index, false);
        LOG_INFO("Successfully reverted both conversation and code to prompt #{}", prompt_index);
    }
    return prompts[prompt_index].text;
}

namespace {

ojson cmd_check_rewind_capabilities(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    auto prompt_index = call.arg<std::uint64_t>("promptIndex");
    // The ids become parts of file paths further down, so this check has to come before they are
    // used.
    check_ids(session_id, project_id);
    return support::json::write(check_rewind_capabilities(session_id, project_id, prompt_index));
}

ojson cmd_revert_to_prompt(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    auto project_path = call.arg<std::string>("projectPath");
    auto prompt_index = call.arg<std::uint64_t>("promptIndex");
    auto mode = call.arg<RewindMode>("mode");
    check_ids(session_id, project_id);
    return ojson(revert_to_prompt(session_id, project_id, project_path, prompt_index, mode));
}

// Constructing this object during static initialization registers both commands by name; nothing
// in this file calls the handlers directly.
const shell::Register kRegister{{
    {"check_rewind_capabilities", cmd_check_rewind_capabilities},
    {"revert_to_prompt", cmd_revert_to_prompt},
}};

}  // namespace

// The order matters. Resolving the commit first means a bad one fails before the working folder is
// touched, and stashing comes before the hard reset because that reset discards uncommitted
// changes to tracked files. The stash is not applied again here, and it remains if the reset
// fails.
void rewind_code(const std::string& project_path, const std::string& commit, const std::string& stash_message) {
    try {
        simple_git::resolve_commit(project_path, commit);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to reset code: ") + e.what());
    }
    try {
        simple_git::git_stash_changes(project_path, stash_message);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to stash changes: ") + e.what());
    }
    try {
        simple_git::git_reset_hard(project_path, commit);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to reset code: ") + e.what());
    }
}

}  // namespace varnel::commands::prompt_tracker
