// Execution and permission settings of Claude runs (`execution_config.json` in the .claude
// folder) and the command-line arguments built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::permission_config {

enum class OutputFormat { StreamJson, Json, Text };
VARNEL_ENUM(OutputFormat, StreamJson, Json, Text)

enum class PermissionMode { Interactive, AcceptEdits, ReadOnly, Plan };
VARNEL_ENUM(PermissionMode, Interactive, AcceptEdits, ReadOnly, Plan)

struct ClaudePermissionConfig {
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    PermissionMode permission_mode = PermissionMode::Interactive;
    bool auto_approve_edits = false;
    bool enable_dangerous_skip = true;
    bool operator==(const ClaudePermissionConfig&) const = default;
};
VARNEL_RECORD(ClaudePermissionConfig, allowed_tools, disallowed_tools, permission_mode, auto_approve_edits,
              enable_dangerous_skip)

struct ClaudeExecutionConfig {
    OutputFormat output_format = OutputFormat::StreamJson;
    std::optional<std::uint32_t> timeout_seconds;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> max_thinking_tokens;
    bool verbose = true;
    ClaudePermissionConfig permissions;
    bool disable_rewind_git_operations = false;
    // Above either size, the first checkpoint of a folder asks before committing it (absent: the
    // defaults of checkpoint_setup.hpp).
    std::optional<std::uint32_t> checkpoint_first_commit_max_mb;
    std::optional<std::uint32_t> checkpoint_first_commit_max_files;
    bool operator==(const ClaudeExecutionConfig&) const = default;
};
// Written in this order; read strictly (see read_execution_config).
VARNEL_RECORD(ClaudeExecutionConfig, output_format, timeout_seconds, max_tokens, max_thinking_tokens, verbose,
              permissions, disable_rewind_git_operations, checkpoint_first_commit_max_mb,
              checkpoint_first_commit_max_files)

// "stream-json", "json", "text"
std::string output_format_cli(OutputFormat f);
// "default" (Interactive and ReadOnly), "acceptEdits", "plan"
std::string permission_mode_cli(PermissionMode m);

// The built-in settings: stream JSON, no limits, verbose, Read/Write/Edit/Bash allowed,
// Interactive, dangerous skip on.
ClaudeExecutionConfig default_execution_config();

// Strict reading of a JSON value: every member required except the three limits and
// `disable_rewind_git_operations` (false when absent); unknown members ignored. Throws
// support::json::ReadError.
ClaudeExecutionConfig read_execution_config(const json& value);
ClaudePermissionConfig read_permission_config(const json& value);
// Strict reading of the file's text (duplicate members rejected, position in syntax errors).
ClaudeExecutionConfig parse_execution_config(std::string_view text);
// Two-space pretty text in declared order, no final newline.
std::string serialize_execution_config(const ClaudeExecutionConfig& config);

// Load <.claude>/execution_config.json afresh. A missing, unreadable or malformed file yields
// the default configuration; throws varnel::Error("Failed to get Claude directory: ...") only
// when the folder cannot be obtained.
ClaudeExecutionConfig load_claude_execution_config();
// Replace the file whole. Throws varnel::Error("Failed to get Claude directory: ..." |
// "Failed to serialize config: ..." | "Failed to write config file: ...").
void save_claude_execution_config(const ClaudeExecutionConfig& config);

// The Claude command-line arguments for a run with this model and these settings.
std::vector<std::string> build_execution_args(const std::string& model, const ClaudeExecutionConfig& config);

}  // namespace varnel::commands::permission_config

// Command arguments of this type (`config`) are read by the same strict rules as the file.
template <>
struct varnel::support::json::Read<varnel::commands::permission_config::ClaudeExecutionConfig> {
    static std::string expected() { return "struct ClaudeExecutionConfig"; }
    template <class J>
    static varnel::commands::permission_config::ClaudeExecutionConfig from(const J& v) {
        return varnel::commands::permission_config::read_execution_config(varnel::json(v));
    }
};
