// The stream-json line converter: one row per line shape, the malformed lines, and the lines
// today's CLI prints.
#include <gtest/gtest.h>

#include "commands/gemini/parser.hpp"
#include "common/harness.hpp"
#include "support/json.hpp"

namespace {

using varnel::json;
using namespace varnel::commands::gemini;

struct Row {
    const char* line;
    const char* expected;  // the converted message as JSON text
};

TEST(GeminiParser, EachLineShape) {
    const Row rows[] = {
        // 1. init, with and without a session id
        {R"({"type":"init","timestamp":"t1","session_id":"s1","model":"m"})",
         R"({"type":"system","subtype":"init","session_id":"s1","model":"m","timestamp":"t1","geminiMetadata":{"provider":"gemini","eventType":"init"}})"},
        {R"({"type":"init"})",
         R"({"type":"system","subtype":"init","session_id":null,"model":null,"timestamp":null,"geminiMetadata":{"provider":"gemini","eventType":"init"}})"},
        // 2. message: role missing -> assistant; other roles -> user, role kept
        {R"({"type":"message","content":"hi","delta":true})",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}],"role":"assistant"},"timestamp":null,"geminiMetadata":{"provider":"gemini","eventType":"message","delta":true}})"},
        {R"({"type":"message","role":"model","content":5,"timestamp":"t"})",
         R"({"type":"user","message":{"content":[{"type":"text","text":""}],"role":"model"},"timestamp":"t","geminiMetadata":{"provider":"gemini","eventType":"message","delta":false}})"},
        // 3. tool_use without parameters
        {R"({"type":"tool_use","tool_name":"ls","tool_id":"t1"})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"ls","input":null}],"role":"assistant"},"timestamp":null,"geminiMetadata":{"provider":"gemini","eventType":"tool_use","toolName":"ls","toolId":"t1"}})"},
        // 4. tool_result: success, other status, object output
        {R"({"type":"tool_result","tool_id":"t1","status":"success","output":"ok"})",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false}],"role":"user"},"timestamp":null,"geminiMetadata":{"provider":"gemini","eventType":"tool_result","toolId":"t1","status":"success"}})"},
        {R"({"type":"tool_result","tool_id":"t1","output":{"b":1,"a":[2]}})",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"{\"a\":[2],\"b\":1}","is_error":true}],"role":"user"},"timestamp":null,"geminiMetadata":{"provider":"gemini","eventType":"tool_result","toolId":"t1","status":""}})"},
        // 5. error: defaults, a fractional code, a code beyond 32 bits kept whole
        {R"({"type":"error"})",
         R"({"type":"system","subtype":"error","error":{"type":"error","message":"Unknown error","code":null},"geminiMetadata":{"provider":"gemini","eventType":"error"}})"},
        {R"({"type":"error","error_type":7,"message":"boom","code":2.5})",
         R"({"type":"system","subtype":"error","error":{"type":null,"message":"boom","code":null},"geminiMetadata":{"provider":"gemini","eventType":"error"}})"},
        {R"({"type":"error","error_type":"Quota","message":"m","code":8589934593})",
         R"({"type":"system","subtype":"error","error":{"type":"Quota","message":"m","code":8589934593},"geminiMetadata":{"provider":"gemini","eventType":"error"}})"},
        // 6. result: no stats, partial stats, unreadable stats
        {R"({"type":"result","status":"error"})",
         R"({"type":"result","subtype":"success","status":"error","usage":null,"geminiMetadata":{"provider":"gemini","eventType":"result","stats":null,"durationMs":null,"toolCalls":null}})"},
        {R"({"type":"result","status":"success","stats":{"output_tokens":7}})",
         R"({"type":"result","subtype":"success","status":"success","usage":{"input_tokens":0,"output_tokens":7},"geminiMetadata":{"provider":"gemini","eventType":"result","stats":{"total_tokens":null,"input_tokens":null,"output_tokens":7,"duration_ms":null,"tool_calls":null},"durationMs":null,"toolCalls":null}})"},
        {R"({"type":"result","status":"success","stats":{"input_tokens":-1}})",
         R"({"type":"result","subtype":"success","status":"success","usage":null,"geminiMetadata":{"provider":"gemini","eventType":"result","stats":null,"durationMs":null,"toolCalls":null}})"},
        // 7. JSON but no known event
        {"42",
         R"({"type":"system","subtype":"raw","geminiMetadata":{"provider":"gemini","eventType":"unknown","raw":42}})"},
        {R"({"type":"thought","x":1})",
         R"({"type":"system","subtype":"raw","geminiMetadata":{"provider":"gemini","eventType":"unknown","raw":{"type":"thought","x":1}}})"},
        {R"(["a"])",
         R"({"type":"system","subtype":"raw","geminiMetadata":{"provider":"gemini","eventType":"unknown","raw":["a"]}})"},
        // 8. not JSON: the line as read, white space kept
        {"  Loaded cached credentials. ",
         R"({"type":"system","subtype":"raw","content":"  Loaded cached credentials. ","geminiMetadata":{"provider":"gemini","eventType":"raw"}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(convert_gemini_line(r.line), json::parse(r.expected));
    }
    // White space around a JSON object does not stop it from being read.
    EXPECT_EQ(convert_gemini_line("  {\"type\":\"init\",\"session_id\":\"x\"}\t")["session_id"], "x");
    // Written compact with sorted keys.
    EXPECT_EQ(
        varnel::support::json::compact(convert_gemini_line(R"({"type":"init"})")),
        R"({"geminiMetadata":{"eventType":"init","provider":"gemini"},"model":null,"session_id":null,"subtype":"init","timestamp":null,"type":"system"})");
}

// Every line today's CLI printed converts to a known shape, and the failed turn's message stays
// visible on its result line.
TEST(GeminiParser, TodaysCliLines) {
    std::map<std::string, int> kinds;
    for (const char* run : {"run1-hello", "run4-tooluse", "err1-api-401"}) {
        auto text = varnel::testing::read_file(
            varnel::testing::source_path(std::string("tests/fixtures/real-cli/gemini/runs/") + run + ".stdout.jsonl"));
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line.empty()) continue;
            std::optional<std::string> sid;
            auto m = convert_gemini_line(line, &sid);
            kinds[m["geminiMetadata"]["eventType"].get<std::string>()]++;
            if (m["geminiMetadata"]["eventType"] == "result" && m["status"] == "error") {
                EXPECT_EQ(m["error"]["message"], "[API Error: fake failure 401]");
            }
            if (m["geminiMetadata"]["eventType"] == "result" && m["status"] == "success") {
                EXPECT_EQ(m["usage"]["input_tokens"].get<int>() > 0, true);
            }
        }
    }
    EXPECT_EQ(kinds["init"], 3);
    EXPECT_EQ(kinds["tool_use"], 1);
    EXPECT_EQ(kinds["tool_result"], 1);
    EXPECT_EQ(kinds["result"], 3);
    EXPECT_EQ(kinds.count("unknown") + kinds.count("raw"), 0u);
}

// A line nested far deeper than any real event is shown as raw text: reading it as JSON would
// copy and write it through one stack frame per level and end the program.
TEST(GeminiParser, DeeplyNestedLineIsRawText) {
    const std::string line = std::string(200000, '[') + std::string(200000, ']');
    std::optional<json> parsed;
    EXPECT_FALSE(parse_gemini_stream_line(line, &parsed));
    EXPECT_FALSE(parsed);
    auto m = convert_gemini_line(line, nullptr);
    EXPECT_EQ(m["subtype"], "raw");
    EXPECT_EQ(m["content"].get<std::string>().size(), line.size());
}

}  // namespace

namespace {

// What the CLI prints on stderr reaches the page without terminal colour codes, and its retry
// notes (worded as today's CLI words them) become progress.
TEST(GeminiStderr, ColourCodesAndRetries) {
    using namespace varnel::commands::gemini;
    EXPECT_EQ(strip_terminal_codes("\x1b[31mnot trusted\x1b[0m"), "not trusted");
    EXPECT_EQ(strip_terminal_codes("a\x1b[1;38;5;196mb\x1b]0;title\x07"
                                   "c\x1b]8;;x\x1b\\d\x1b(Be\x1b"
                                   "7f"),
              "abcdef");
    EXPECT_EQ(strip_terminal_codes("plain [31m text"), "plain [31m text");
    EXPECT_EQ(strip_terminal_codes("cut \x1b["), "cut ");

    struct Case {
        const char* line;
        int next;  // 0: no retry note
        const char* status;
    };
    const Case cases[] = {
        {"Attempt 2 failed with status 500. Retrying with backoff... ApiError: {}", 3, "500"},
        {"Attempt 1 failed with 5xx error. Retrying with backoff...", 2, "5xx"},
        {"Attempt 4 failed with 429 error (no Retry-After header). Retrying with backoff...", 5, "429"},
        {"Attempt 1 failed. Retrying with backoff...", 2, ""},
        {"Attempt x failed. Retrying", 0, ""},
        {"Error when talking to Gemini API", 0, ""},
        {"Attempt 3 failed with status 500.", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = read_retry_notice(c.line);
        ASSERT_EQ(r.has_value(), c.next != 0);
        if (!r) continue;
        EXPECT_EQ(r->next_attempt, c.next);
        EXPECT_EQ(r->status, c.status);
    }
}

}  // namespace
