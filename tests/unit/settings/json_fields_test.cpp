// The hand-written `env` and `createdAt` members inside records written pretty and compact.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <vector>

#include "support/json_fields.hpp"

namespace varnel::support::json {
namespace {

// A `FieldWriter` appends members one by one to a string that the caller has already opened with
// `{`, and `finish` closes the object. Helpers write `env` and `createdAt` between the plain
// members, and the tests compare the finished text in pretty and compact form.
TEST(SettingsJsonFieldsTest, PrettyRecordRoundTripsAndIndents) {
    std::string out = "{";
    // Depth 1 indents the members by two spaces, and nested values go deeper from there. Numbers
    // keep their form: 2.0 doesn't become 2.
    FieldWriter w(out, true, 1);
    w.member("id", ojson("a\"b"));
    write_env_field_pretty(w, std::map<std::string, std::string>{{"K", "v\n"}, {"Ü", "ö"}});
    write_created_at_field(w, -5);
    w.member("nested", ojson::parse(R"({"x":[1,2.0]})"));
    w.finish();
    EXPECT_EQ(out,
              "{\n"
              "  \"id\": \"a\\\"b\",\n"
              "  \"env\": {\n"
              "    \"K\": \"v\\n\",\n"
              "    \"Ü\": \"ö\"\n"
              "  },\n"
              "  \"createdAt\": -5,\n"
              "  \"nested\": {\n"
              "    \"x\": [\n"
              "      1,\n"
              "      2.0\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST(SettingsJsonFieldsTest, EmptyAndAbsentValuesKeepTheirMembers) {
    struct Case {
        bool pretty;
        std::string expected;
    };
    // An empty `env` stays on one line even in pretty form, and an absent time is written as null
    // instead of being left out.
    const Case cases[] = {
        {true, "{\n  \"env\": {},\n  \"createdAt\": null\n}"},
        {false, R"({"env":{},"createdAt":null})"},
    };
    for (const auto& c : cases) {
        std::string out = "{";
        FieldWriter w(out, c.pretty, 1);
        if (c.pretty)
            write_env_field_pretty(w, std::map<std::string, std::string>{});
        else
            write_env_field(w, std::map<std::string, std::string>{});
        write_created_at_field(w, std::nullopt);
        w.finish();
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SettingsJsonFieldsTest, CompactEnvInAnyOrderParsesBack) {
    const std::unordered_map<std::string, std::string> env{{"A", "1"}, {"B", "\\"}};
    std::string out = "{";
    FieldWriter w(out, false, 1);
    w.member("name", ojson("n"));
    write_env_field(w, env);
    w.finish();
    // Meaningful only because no key or value in this record contains a space.
    EXPECT_EQ(out.find(' '), std::string::npos);
    // An unordered map has no set order, so the parsed values are compared, not the text.
    EXPECT_EQ(varnel::json::parse(out), varnel::json::parse(R"({"name":"n","env":{"A":"1","B":"\\"}})"));
}

}  // namespace
}  // namespace varnel::support::json
