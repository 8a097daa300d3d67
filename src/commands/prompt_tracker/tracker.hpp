// Checkpoint and rewind operations of Claude sessions, as the commands run them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/prompt_tracker/prompts.hpp"
#include "support/json.hpp"

namespace varnel::commands::prompt_tracker {

enum class RewindMode { ConversationOnly, CodeOnly, Both };
// Read from and written as "conversation_only", "code_only", "both".
[[maybe_unused]] inline const std::vector<std::string_view>& varnel_enum_names(const RewindMode*) {
    static const std::vector<std::string_view> names{"conversation_only", "code_only", "both"};
    return names;
}
// "ConversationOnly", "CodeOnly", "Both" (for logs).
std::string_view mode_name(RewindMode mode);

struct RewindCapabilities {
    bool conversation = true;
    bool code = false;
    bool both = false;
    std::optional<std::string> warning;
    std::string source;
};
VARNEL_RECORD(RewindCapabilities, conversation, code, both, warning, source)

// sessionId and projectId become path components: throws "Invalid session id: <id>" or
// "Invalid project id: <id>".
void check_ids(const std::string& session_id, const std::string& project_id);
// The execution settings' switch; throws "Failed to load execution config: <context>".
bool git_operations_disabled();

std::uint64_t record_prompt_sent(const std::string& session_id, const std::string& project_id,
                                 const std::string& project_path, const std::string& prompt_text);
void mark_prompt_completed(const std::string& session_id, const std::string& project_id,
                           const std::string& project_path, std::uint64_t prompt_index);
std::vector<PromptRecord> get_unified_prompt_list(const std::string& session_id, const std::string& project_id);

RewindCapabilities check_rewind_capabilities(const std::string& session_id, const std::string& project_id,
                                             std::uint64_t prompt_index);
// Returns the text of the prompt rewound to.
std::string revert_to_prompt(const std::string& session_id, const std::string& project_id,
                             const std::string& project_path, std::uint64_t prompt_index, RewindMode mode);

}  // namespace varnel::commands::prompt_tracker
