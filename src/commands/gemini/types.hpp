// Records of the Gemini integration: the application's Gemini settings, the built-in model list,
// one parsed line of the CLI's stream-json output, and the chat and log records of the CLI's
// session files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::gemini {

// ---- settings -----------------------------------------------------------------------------------

enum class GeminiAuthMethod { google_oauth, api_key, vertex_ai };
VARNEL_ENUM(GeminiAuthMethod, google_oauth, api_key, vertex_ai)

inline constexpr const char* kDefaultGeminiModel = "gemini-2.5-pro";
inline constexpr const char* kDefaultApprovalMode = "auto_edit";

struct GeminiConfig {
    GeminiAuthMethod authMethod = GeminiAuthMethod::google_oauth;
    std::string defaultModel = kDefaultGeminiModel;
    std::string approvalMode = kDefaultApprovalMode;
    std::optional<std::string> apiKey;
    std::optional<std::string> googleCloudProject;
    std::map<std::string, std::string> env;
};

// Every key optional (defaults for missing ones), `apiKey`/`googleCloudProject` may be null,
// other keys ignored. Throws support::json::ReadError with the reader's wording.
GeminiConfig read_gemini_config(const ojson& v);
// The six keys in declared order, absent values as null.
ojson to_json(const GeminiConfig& c);

struct GeminiModelInfo {
    std::string id;
    std::string name;
    std::string description;
    std::uint64_t contextWindow = 0;
    bool isDefault = false;
};
VARNEL_RECORD(GeminiModelInfo, id, name, description, contextWindow, isDefault)

// ---- stream-json lines --------------------------------------------------------------------------

struct GeminiStats {
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint32_t> tool_calls;
};
VARNEL_RECORD(GeminiStats, total_tokens, input_tokens, output_tokens, duration_ms, tool_calls)

struct GeminiInit {
    std::optional<std::string> session_id, model, timestamp;
};
struct GeminiMessage {
    std::string role = "assistant";
    std::string content;
    bool delta = false;
    std::optional<std::string> timestamp;
};
struct GeminiToolUse {
    std::string tool_name, tool_id;
    json parameters;  // copied whole; null when missing
    std::optional<std::string> timestamp;
};
struct GeminiToolResult {
    std::string tool_id, status, output;
    std::optional<std::string> timestamp;
};
struct GeminiError {
    std::optional<std::string> error_type;
    std::string message = "Unknown error";
    std::optional<std::int64_t> code;
};
struct GeminiResult {
    std::string status;
    std::optional<GeminiStats> stats;
    // Today's CLI reports a failed turn inside the result line ({type, message}); kept whole.
    std::optional<json> error;
};

using GeminiStreamEvent =
    std::variant<GeminiInit, GeminiMessage, GeminiToolUse, GeminiToolResult, GeminiError, GeminiResult>;

// ---- session files ------------------------------------------------------------------------------

struct GeminiSessionDetail {
    std::string sessionId;
    std::string projectHash;
    std::string startTime;
    std::string lastUpdated;
    std::vector<json> messages;
};
VARNEL_RECORD(GeminiSessionDetail, sessionId, projectHash, startTime, lastUpdated, messages)

struct GeminiSessionInfo {
    std::string sessionId;
    std::string fileName;
    std::string startTime;
    std::optional<std::string> firstMessage;
};
VARNEL_RECORD(GeminiSessionInfo, sessionId, fileName, startTime, firstMessage)

struct GeminiSessionLog {
    std::string sessionId;
    std::uint32_t messageId = 0;
    std::string type;
    std::string message;
    std::string timestamp;
};
VARNEL_RECORD(GeminiSessionLog, sessionId, messageId, type, message, timestamp)

}  // namespace varnel::commands::gemini

namespace varnel::support::json {
// Lets a command read its `config` argument with the settings file's rules.
template <>
struct Read<varnel::commands::gemini::GeminiConfig> {
    static std::string expected() { return "struct GeminiConfig"; }
    template <class J>
    static varnel::commands::gemini::GeminiConfig from(const J& v) {
        return varnel::commands::gemini::read_gemini_config(ojson(v));
    }
};
}  // namespace varnel::support::json
