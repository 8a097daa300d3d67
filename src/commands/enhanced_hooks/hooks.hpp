// The program's own hook events: chains of shell commands configured in a project's
// `.claude/settings.json`, run with conditions, time limits, retries and follow-up commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::enhanced_hooks {

struct HookContext {
    std::string event;
    std::string session_id;
    std::string project_path;
    json data;
};
VARNEL_RECORD(HookContext, event, session_id, project_path, data)

struct ConditionalTrigger {
    std::string condition;
    bool enabled = false;
    std::optional<std::int32_t> priority;
};
VARNEL_RECORD(ConditionalTrigger, condition, enabled, priority)

struct EnhancedHook {
    std::string command;
    std::optional<std::uint64_t> timeout;  // seconds; 30 when absent
    std::optional<std::uint32_t> retry;    // further runs after a failed one; 0 when absent
    std::optional<ConditionalTrigger> condition;
    std::optional<std::vector<std::string>> on_success;
    std::optional<std::vector<std::string>> on_failure;
};
VARNEL_RECORD(EnhancedHook, command, timeout, retry, condition, on_success, on_failure)

struct HookExecutionResult {
    bool success = false;
    std::string output;
    std::optional<std::string> error;
    std::uint64_t execution_time_ms = 0;
    std::string hook_command;
};
VARNEL_RECORD(HookExecutionResult, success, output, error, execution_time_ms, hook_command)

// Whether a hook's condition lets it run: `event == X` or `session_id == X` (quotes around X
// dropped); a text without "==" always holds, any other form never does.
bool evaluate_condition(std::string_view condition, const HookContext& context);

// The compact `HOOK_CONTEXT` text given to hook commands.
std::string hook_context_text(const HookContext& context);

// Runs one hook to its result; throws varnel::Error for a run that could not be started, timed out
// or could not be waited for.
HookExecutionResult execute_hook(const EnhancedHook& hook, const HookContext& context);

// Time the chain waits between two runs of a failing hook (1 s); tests shorten it.
void set_retry_pause(std::chrono::milliseconds pause);

}  // namespace varnel::commands::enhanced_hooks
