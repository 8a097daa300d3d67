// Reading command arguments and records: the messages a page sees for every malformed call.
#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "support/json.hpp"

namespace {

using varnel::json;
using varnel::ojson;
namespace sj = varnel::support::json;

// count is unsigned and 32 bits wide, so negative and larger numbers must be refused, and note is
// the one field that may be absent.
struct Limits {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
};
// The order given here is the order in which fields are written and also their position when a
// record is read from an array.
VARNEL_RECORD(Limits, name, count, note)

enum class Mode { Plan, Edit };
// The enumerator names are the exact strings accepted in JSON.
VARNEL_ENUM(Mode, Plan, Edit)

std::string read_error(const std::function<void()>& f) {
    // Returns a marker when nothing is thrown, so a missing error cannot pass for an empty
    // message.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ArgumentReading, MessagesForEveryShapeOfMistake) {
    varnel::shell::App app;
    // bytes marks a call whose payload is raw bytes instead of JSON, and read does the one access
    // under test.
    struct Case {
        const char* what;
        json args;
        bool bytes;
        std::function<void(varnel::shell::Call&)> read;
        std::string expected;
    };
    auto req_str = [](varnel::shell::Call& c) { c.arg<std::string>("projectPath"); };
    auto req_u32 = [](varnel::shell::Call& c) { c.arg<std::uint32_t>("days"); };
    auto opt_u32 = [](varnel::shell::Call& c) { c.opt<std::uint32_t>("days"); };
    const std::string prefix_pp = "invalid args `projectPath` for command `cmd`: ";
    const std::string prefix_d = "invalid args `days` for command `cmd`: ";
    // A wrong kind of value is an invalid type, while an integer outside the range, such as -1 or
    // 5000000000 for u32, is an invalid value. A payload that is no object counts as one without
    // the key. A bytes payload fails even for an optional argument, because there are no keys to
    // look in.
    std::vector<Case> cases = {
        {"missing", json::object(), false, req_str, prefix_pp + "command cmd missing required key projectPath"},
        {"null for required", json{{"projectPath", nullptr}}, false, req_str,
         prefix_pp + "invalid type: null, expected a string"},
        {"wrong type", json{{"projectPath", 5}}, false, req_str,
         prefix_pp + "invalid type: integer `5`, expected a string"},
        {"string for u32", json{{"days", "a"}}, false, req_u32, prefix_d + "invalid type: string \"a\", expected u32"},
        {"negative for u32", json{{"days", -1}}, false, req_u32,
         prefix_d + "invalid value: integer `-1`, expected u32"},
        {"too big for u32", json{{"days", 5000000000ULL}}, false, req_u32,
         prefix_d + "invalid value: integer `5000000000`, expected u32"},
        {"fraction for u32", json{{"days", 1.5}}, false, req_u32,
         prefix_d + "invalid type: floating point `1.5`, expected u32"},
        {"bytes payload", json(), true, req_str,
         prefix_pp + "command cmd expected a value for key projectPath but the IPC call used a bytes payload"},
        {"bytes payload, optional", json(), true, opt_u32,
         prefix_d + "command cmd expected a value for key days but the IPC call used a bytes payload"},
        {"array instead of object", json::array({"x"}), false, req_str,
         prefix_pp + "command cmd missing required key projectPath"},
        {"bare value", json("x"), false, req_str, prefix_pp + "command cmd missing required key projectPath"},
        {"case matters", json{{"ProjectPath", "x"}}, false, req_str,
         prefix_pp + "command cmd missing required key projectPath"},
    };
    for (auto& c : cases) {
        varnel::shell::Call call("cmd", app, "main", c.args, c.bytes);
        EXPECT_EQ(read_error([&] { c.read(call); }), c.expected) << c.what;
    }
}

TEST(ArgumentReading, OptionalAbsentNullAndExtraMembers) {
    varnel::shell::App app;
    varnel::shell::Call call("cmd", app, "main", json{{"days", nullptr}, {"other", 1}, {"name", "n"}}, false);
    // A null and a missing key both read as no value, and members that nobody asks for, such as
    // other, do no harm.
    EXPECT_EQ(call.opt<std::uint32_t>("days"), std::nullopt);
    EXPECT_EQ(call.opt<std::uint32_t>("missing"), std::nullopt);
    EXPECT_EQ(call.arg<std::string>("name"), "n");
}

TEST(RecordReading, FieldsArraysEnumsAndDuplicates) {
    struct Case {
        std::string text;
        std::string expected;  // "" means it reads
    };
    // Columns count from 1: in the duplicate case column 32 is the end of the second value, and in
    // the trailing case the x stands at 24. An object may leave out note, but an array needs a
    // null in its place, so two elements are too few. For nope the reader expects null and gives
    // up at the second letter.
    std::vector<Case> cases = {
        {R"({"name":"a","count":3})", ""},
        {R"({"name":"a","count":3,"note":null,"extra":[1]})", ""},
        {R"({"count":3})", "missing field `name`"},
        {R"({"name":"a","count":-2})", "invalid value: integer `-2`, expected u32"},
        {R"({"name":"a","count":3,"name":"b"})", "duplicate field `name` at line 1 column 32"},
        {R"(["a",3,null])", ""},
        {R"(["a",3])", "invalid length 2, expected struct Limits with 3 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct Limits"},
        {R"({"name":"a",)", "EOF while parsing an object at line 1 column 12"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"name\":\"a\",\"count\":1} x", "trailing characters at line 1 column 24"},
        {"nope", "expected ident at line 1 column 2"},
    };
    for (auto& c : cases) {
        std::string got = read_error([&] { sj::read_text<Limits>(c.text); });
        EXPECT_EQ(got, c.expected.empty() ? "<no error>" : c.expected) << c.text;
    }
    // The message lists the accepted names, so a caller can see what would have been valid.
    EXPECT_EQ(read_error([] { sj::read<Mode>(json("Review")); }),
              "unknown variant `Review`, expected `Plan` or `Edit`");
    EXPECT_EQ(sj::read<Mode>(json("Edit")), Mode::Edit);
}

TEST(JsonWriting, RecordOrderFloatsAndEscapes) {
    Limits l{"x\"y\n", 2, std::nullopt};
    // Fields come in declared order, and an empty optional is written as null instead of being
    // left out.
    EXPECT_EQ(sj::compact(sj::write(l)), R"({"name":"x\"y\n","count":2,"note":null})");
    // ojson keeps the order of insertion. A whole float keeps its .0, so a reader can still tell
    // it from an integer, and letters outside ASCII are written as they are.
    ojson v = {{"f", 1.0}, {"g", 39.0625}, {"u", "é"}};
    EXPECT_EQ(sj::compact(v), R"({"f":1.0,"g":39.0625,"u":"é"})");
    // json sorts its keys at both levels, whatever order the text had: a comes before b, and c
    // before d.
    json sorted = json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
    EXPECT_EQ(sj::pretty(sorted), "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}");
}

}  // namespace
