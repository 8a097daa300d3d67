// Prompt enhancement: search queries from the prompt (and the session's last messages), one or
// several searches of the project through the code-index server, and the found code appended
// under a fixed heading within length limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/code_index/client.hpp"
#include "commands/code_index/keywords.hpp"
#include "support/json.hpp"

namespace varnel::commands::code_index {

struct EnhancementResult {
    std::string originalPrompt;
    std::string enhancedPrompt;
    std::uint64_t contextCount = 0;
    bool zorvikUsed = false;
    std::optional<std::string> error;
};
VARNEL_RECORD(EnhancementResult, originalPrompt, enhancedPrompt, contextCount, zorvikUsed, error)

struct EnhanceRequest {
    std::string prompt;
    std::string projectPath;
    std::optional<std::string> sessionId;
    std::optional<std::string> projectId;
    std::uint64_t maxContextLength = 3000;
    bool enableMultiRound = true;
};

EnhancementResult enhance_prompt_with_context(const EnhanceRequest& request);

// The last messages (at most max_count, from the last 2*max_count lines) of a Claude session,
// oldest first. Ids that are not single file names give an empty list. Throws varnel::Error.
std::vector<HistoryMessage> load_recent_history(const std::string& project_id, const std::string& session_id,
                                                std::size_t max_count);

// Searches the queries one after the other and merges the snippets, dropping repeated ones, until
// the merged text reaches the budget. A failed round is skipped. `all_failed` tells whether no
// round succeeded (and `last_error` why).
struct MultiRoundResult {
    std::string text;
    bool all_failed = false;
    std::string last_error;
};
MultiRoundResult multi_round_search(ZorvikClient& client, const std::string& project_path,
                                    const std::vector<std::string>& queries, std::size_t budget);

// The pause after each search round (100 ms); tests shorten it.
void set_round_pause(std::chrono::milliseconds pause);

}  // namespace varnel::commands::code_index
