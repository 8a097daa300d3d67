// A session's history: the answer written in parts equals the line-by-line reading (each JSON line
// read in order and written compact), for the shapes that tell them apart and across part
// boundaries.
#include <gtest/gtest.h>

#include "commands/codex/session/files.hpp"
#include "common/harness.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

using namespace varnel::commands::codex;
using namespace varnel::testing;

// What the history holds, one line at a time: the reading this answer must equal.
std::string line_by_line(const std::string& text) {
    std::string out = "[";
    bool first = true;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!varnel::support::files::is_valid_utf8(line) || varnel::support::text::trim(line).empty()) continue;
        try {
            const auto v = varnel::support::json::parse_ordered(line);
            if (!first) out += ',';
            first = false;
            out += varnel::support::json::compact(v);
        } catch (const std::exception&) {
        }
    }
    return out + "]";
}

std::string nested(int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(CodexHistory, EqualsTheLineByLineReading) {
    const std::vector<std::string> shapes = {
        R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":"s","cwd":"/p"}})",
        R"({ "b" : 1 , "a" : [ 1.0, 1e5, -0, 0.1, 12345678901234567890, -9223372036854775808 ] })",
        R"({"z":1,"a":2,"z":3,"m":{"k":"x","k":"y"}})",  // repeated keys: first place, last value
        R"({"s":"\u00e9\/\ud83d\ude00 tab\t \u0001 \"q\" \\ ü"})",
        R"({"big":-99999999999999999999,"bigger":123456789012345678901234567890})",
        R"({"n":null,"t":true,"f":false,"e":{},"a":[]})",
        "{\"crlf\":1}\r",
        "",
        "   \t ",
        "not json",
        "{\"bad\":\"\xff\xfe\"}",
        "null",
        "42",
        "\"text\"",
        "{\"deep\":" + nested(100) + "}",    // deeper than the fast reader takes, within the ordered one
        "{\"deeper\":" + nested(200) + "}",  // too deep for either: left out
        R"({"lone":"\udc00"})",
    };
    std::string small;
    for (const auto& s : shapes) small += s + "\n";
    // Parts of a few megabytes: lines of every size, one longer than a part, crossing boundaries.
    std::string large;
    for (int i = 0; large.size() < 9'000'000; ++i) {
        large += shapes[static_cast<std::size_t>(i) % shapes.size()] + "\n";
        large +=
            R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
            std::string(static_cast<std::size_t>(i * 7919 % 40000), 'x') + "\"}]}}\n";
        if (i == 300) large += R"({"huge":")" + std::string(3'000'000, 'h') + "\"}\n";
    }
    TempDir dir;
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty", ""},     {"only blank lines", "\n\n  \n"},
        {"shapes", small}, {"no final newline", small + R"({"last":true})"},
        {"large", large},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const auto path = dir.path() / (std::string(name) + ".jsonl");
        write_file(path, text);
        const std::string got = codex_session_history_answer(path, name).join();
        const std::string want = line_by_line(text);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << got.substr(0, 400);
    }
}

}  // namespace
