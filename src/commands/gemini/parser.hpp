// The Gemini CLI's stream-json output: one JSON event per line, parsed into a GeminiStreamEvent
// and converted into the message shape the pages use for every engine (a `type`, a Claude-style
// `message` with content blocks, and a `geminiMetadata` object). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/gemini/types.hpp"

namespace varnel::commands::gemini {

// The event of one trimmed line; nullopt when the text is not JSON or has no `type` text naming
// one of the six kinds. `parsed`, when given, receives the JSON value whenever the text is JSON.
std::optional<GeminiStreamEvent> parse_gemini_stream_line(std::string_view trimmed,
                                                          std::optional<json>* parsed = nullptr);

json convert_gemini_event(const GeminiStreamEvent& event);
// A JSON line that is no known event.
json convert_raw_gemini_event(const json& value);
// A line that is not JSON, as read.
json convert_non_json_line(std::string_view line);

// The message for one non-blank output line (any of the eight shapes). `cli_session_id`
// receives the `session_id` of an init line.
json convert_gemini_line(std::string_view line, std::optional<std::string>* cli_session_id = nullptr,
                         std::optional<GeminiStreamEvent>* event = nullptr);

// The text without terminal control sequences (colours and other ESC [ ... sequences, ESC ] ...
// titles ended by BEL or ESC \, and other ESC sequences such as ESC ( B); other text is kept.
std::string strip_terminal_codes(std::string_view s);

// The CLI's note that a request failed and is tried again ("Attempt 2 failed with status 500.
// Retrying with backoff...", "... failed with 5xx error. Retrying ...", "... failed. Retrying ...").
struct RetryNotice {
    int next_attempt = 0;
    std::string status;  // "500", "429", "5xx", or empty when the note names none
};
std::optional<RetryNotice> read_retry_notice(std::string_view line);

}  // namespace varnel::commands::gemini
