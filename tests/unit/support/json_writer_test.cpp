// The direct writer of parsed elements gives exactly the text of the general writer on the value
// built from the same element.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "support/json.hpp"
#include "support/json_dom.hpp"

namespace sj = simdjson;
using namespace varnel::support::json;

TEST(CompactWriter, WritesParsedElementsAsTheValueWriterDoes) {
    const std::vector<std::string> cases = {
        "null",
        "true",
        "false",
        "0",
        "-0",
        "42",
        "-42",
        "9223372036854775807",
        "-9223372036854775808",
        "18446744073709551615",
        "1.0",
        "1.5",
        "-0.0",
        "0.1",
        "1e5",
        "1E-7",
        "1.7976931348623157e308",
        "5e-324",
        "1234567890123456789012.5",
        "3.141592653589793",
        "100000000000000000000.0",
        "1e21",
        R"("")",
        R"("plain")",
        R"("quote \" backslash \\ slash \/")",
        R"("\b\f\n\r\t")",
        R"("\u0000\u0001\u001f\u007f")",
        R"("é ü 中文 😀")",
        R"("\ud83d\ude00")",
        "[]",
        "{}",
        "[1,[2,[3,{}]]]",
        R"({"b":1,"a":2,"A":3,"_":4})",
        R"({"k":1,"k":2,"j":[{"z":0,"y":{"x":1}}]})",
        R"({"é":1,"e":2,"":3})",
        R"("a text longer than sixteen bytes, é ü 中文, with a quote \" at byte 53 and a tab \t after it")",
        R"("0123456789abcdef\n0123456789abcde\u001f0123456789abcdef0123456789abcdef\\")",
        R"({"message":{"content":[{"type":"text","text":"line\nnext"}],"usage":{"input_tokens":12}}})",
    };
    for (const auto& text : cases) {
        sj::dom::parser parser;
        sj::dom::element e;
        ASSERT_FALSE(parser.parse(text).get(e)) << text;
        std::string direct;
        write_compact(direct, e);
        EXPECT_EQ(direct, compact(from_element<varnel::ojson>(e))) << text;
    }
}

TEST(CompactWriter, DoublesAndStringsAsTheValueWriter) {
    for (double d : {0.0, -0.0, 1.0, 2.5, 1e100, -1e-100, 123456.789, 1.0 / 3.0}) {
        std::string out;
        write_compact_double(out, d);
        EXPECT_EQ(out, compact(varnel::ojson(d))) << d;
    }
    std::string all;
    for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
    std::string out;
    write_compact_string(out, all);
    EXPECT_EQ(out, compact(varnel::ojson(all)));
}

// Strings of every length up to a few blocks, dense and sparse in quotes, backslashes, control
// bytes and multi-byte characters, appended after text already in the buffer: escaped exactly as
// the value writer escapes them, wherever the escapes fall in a block.
TEST(CompactWriter, StringsEscapedAsTheValueWriterAtEveryPlaceInABlock) {
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", "中", " ", "{", "0"};
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t length = rng() % 90;
        const unsigned sparse = 1 + rng() % 8;  // one piece in `sparse` is not a plain letter
        std::string text;
        while (text.size() < length) text += rng() % sparse ? std::string("x") : pieces[rng() % pieces.size()];
        std::string out = "head,";
        write_compact_string(out, text);
        ASSERT_EQ(out, "head," + compact(varnel::ojson(text))) << round;
    }
}

// The quick look at an object's top-level keys: false only when none of the keys is there for
// certain; nested keys, keys in strings and values do not count; unusual text answers true.
TEST(TopLevelKeys, FalseOnlyWhenNoneOfTheKeysIsThereForCertain) {
    struct Case {
        const char* text;
        bool may;
    };
    const Case cases[] = {
        {R"({"type":"assistant","message":{"usage":{"input_tokens":1},"subtype":"x"}})", false},
        {R"({"type":"system","subtype":"init","session_id":"s"})", true},
        {R"({"duration_ms":1,"usage":{"input_tokens":1}})", true},
        {R"(  {"a":"usage","b":["subtype",{"usage":1}]}  )", false},
        {R"({"a":"say \"usage\"","usage":1})", true},
        {R"({"a":"\\","b":1})", false},
        {R"({"\u0075sage":1})", true},  // a key written with escapes: the full reading decides
        {R"({"a":1}{"usage":1})", true},
        {R"({"a":1)", true},
        {R"({"a":"open)", true},
        {R"(["usage"])", true},
        {"not json", true},
        {"", true},
        {"{}", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(varnel::support::json::may_have_top_level_key(c.text, {"subtype", "usage"}), c.may) << c.text;
}
