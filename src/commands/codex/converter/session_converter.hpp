// Conversion of sessions between the Claude Code and Codex formats: the typed line records of both
// formats, the neutral content blocks between them, the tool-name maps, and the two converters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::codex {

struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> cache_creation_tokens;
    std::optional<std::uint64_t> cache_read_tokens;
};
VARNEL_RECORD(TokenUsage, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens)

struct ClaudeMessageContent {
    std::string role;
    std::optional<json> content;
    std::optional<TokenUsage> usage;
};
VARNEL_RECORD(ClaudeMessageContent, role, content, usage)

struct ConversionSource {
    std::string engine;
    std::string sessionId;
    std::string convertedAt;
    std::string sourceProjectPath;
};
VARNEL_RECORD(ConversionSource, engine, sessionId, convertedAt, sourceProjectPath)

// One line of a Claude session file: the named fields, and every other key kept in `extra`.
struct ClaudeMessage {
    std::optional<std::string> parentUuid;
    std::optional<bool> isSidechain;
    std::optional<std::string> userType;
    std::optional<std::string> cwd;
    std::optional<std::string> sessionId;
    std::optional<std::string> version;
    std::optional<std::string> gitBranch;
    std::string type;
    std::optional<ClaudeMessageContent> message;
    std::optional<std::string> uuid;
    std::optional<std::string> timestamp;
    std::optional<std::string> subtype;
    std::optional<std::string> receivedAt;
    std::optional<std::string> sentAt;
    std::optional<std::string> model;
    std::optional<ConversionSource> conversionSource;
    std::vector<std::pair<std::string, ojson>> extra;
};

struct CodexUsage {
    std::uint64_t input_tokens = 0;
    std::optional<std::uint64_t> cached_input_tokens;
    std::uint64_t output_tokens = 0;
};
VARNEL_RECORD(CodexUsage, input_tokens, cached_input_tokens, output_tokens)

struct CodexEvent {
    std::string type;
    std::optional<std::string> timestamp;
    std::optional<json> payload;
    std::optional<std::string> thread_id;
    std::optional<CodexUsage> usage;
};
VARNEL_RECORD(CodexEvent, type, timestamp, payload, thread_id, usage)

// Line readers: one JSON object per line; a named key given twice, a missing required key or a
// value of the wrong kind throws support::json::ReadError.
ClaudeMessage read_claude_message(std::string_view line);
CodexEvent read_codex_event(std::string_view line);
// Compact line writers (no final line feed); absent optional fields are left out.
std::string write_claude_message(const ClaudeMessage& m);
std::string write_codex_event(const CodexEvent& e);

struct TextBlock {
    std::string text;
};
struct ToolUseBlock {
    std::string id, name;
    json input;
};
struct ToolResultBlock {
    std::string tool_use_id;
    json content;
    std::optional<bool> is_error;
};
struct ThinkingBlock {
    std::string text;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock>;

std::vector<ContentBlock> parse_claude_content(const std::optional<json>& content);
json claude_block_to_json(const ContentBlock& block);
std::optional<json> claude_text_to_input_text(const ContentBlock& block);
std::optional<TextBlock> codex_part_to_text(const json& part);

enum class ToolDirection { ClaudeToCodex, CodexToClaude };
std::string map_tool_name(std::string_view name, ToolDirection direction);

struct ConversionResult {
    bool success = true;
    std::string newSessionId;
    std::string targetEngine;
    std::uint64_t messageCount = 0;
    ConversionSource source;
    std::string targetPath;
    std::optional<std::string> error;
};
VARNEL_RECORD(ConversionResult, success, newSessionId, targetEngine, messageCount, source, targetPath, error)

// Claude session -> new Codex rollout named "<file_stem>.jsonl" in today's (UTC) folder.
ConversionResult claude_session_to_codex(const std::string& source_session_id, const std::string& project_id,
                                         const std::string& project_path, const std::string& new_session_id,
                                         const std::string& file_stem);
// Codex session -> new Claude session `<new_session_id>.jsonl` among the project's sessions.
ConversionResult codex_session_to_claude(const std::string& source_session_id, const std::string& project_id,
                                         const std::string& project_path, const std::string& new_session_id);
// Finds the session's engine and converts it to `target_engine` ("codex" or "claude").
ConversionResult convert_session_between_engines(const std::string& session_id, const std::string& target_engine,
                                                 const std::string& project_id, const std::string& project_path);

}  // namespace varnel::commands::codex
