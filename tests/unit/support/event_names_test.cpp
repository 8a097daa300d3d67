// Which event names the application accepts.
#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace {

TEST(EventNames, LettersAndDigitsOfAnyScriptAndFourMarks) {
    struct Case {
        const char* name;
        bool ok;
    };
    const Case cases[] = {
        {"claude-output", true},  {"claude-output:3f2a-9", true}, {"a/b_c", true},  {"événement", true},
        {"事件1", true},           {"٣", true},                    {"", false},      {"has space", false},
        {"dot.name", false},      {"semi;colon", false},          {"tab\t", false}, {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::shell::App::valid_event_name(c.name), c.ok) << c.name;
}

}  // namespace
