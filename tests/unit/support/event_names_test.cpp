// Which event names the application accepts.
#include <gtest/gtest.h>

#include "common/harness.hpp"
#include "shell/app.hpp"

namespace {

TEST(EventNames, LettersAndDigitsOfAnyScriptAndFourMarks) {
    struct Case {
        const char* name;
        bool ok;
    };
    const Case cases[] = {
        {"claude-output", true},
        {"claude-output:3f2a-9", true},
        {"a/b_c", true},
        {"événement", true},
        {"事件1", true},
        {"٣", true},
        {"", false},
        {"has space", false},
        {"dot.name", false},
        {"semi;colon", false},
        {"tab\t", false},
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::shell::App::valid_event_name(c.name), c.ok) << c.name;
    // A name holds a session id or a label: bounded, so one huge id is not sent to every page.
    EXPECT_TRUE(varnel::shell::App::valid_event_name("claude-output:" + std::string(512 - 14, 'a')));
    EXPECT_FALSE(varnel::shell::App::valid_event_name("claude-output:" + std::string(512 - 13, 'a')));
    varnel::shell::App app;
    EXPECT_EQ(
        varnel::testing::error_of([&] { app.emit("claude-output:" + std::string(4 << 20, 'a'), varnel::ojson(1)); }),
        "event names hold at most 512 bytes");
}

// Every ASCII character alone and inside a name: the check without character look-ups agrees with
// the rule (ASCII letters, digits and the four marks).
TEST(EventNames, AsciiNamesFollowTheRule) {
    for (int c = 1; c < 128; ++c) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        const std::string alone(1, static_cast<char>(c));
        EXPECT_EQ(varnel::shell::App::valid_event_name(alone), ok) << c;
        EXPECT_EQ(varnel::shell::App::valid_event_name("claude-output:" + alone + "x"), ok) << c;
        EXPECT_EQ(varnel::shell::App::valid_event_name("é" + alone), ok) << c;  // the look-up path
    }
}

// A payload emitted under several names at once gives the frames of one emit per name, in order;
// a refused name among them emits nothing.
TEST(EventNames, OnePayloadUnderSeveralNamesAsSeparateEmits) {
    varnel::shell::App app;
    std::vector<std::pair<std::string, std::string>> got;
    app.add_listener([&](const std::string& name, const std::string& frame) { got.emplace_back(name, frame); });
    const varnel::ojson payloads[] = {"line \"quoted\" \u00e9\n", varnel::ojson::parse(R"({"b":1,"a":[1.5,null]})"),
                                      42};
    for (const auto& p : payloads) {
        got.clear();
        app.emit("claude-output:s1", p);
        app.emit("claude-output", p);
        const auto separate = got;
        got.clear();
        app.emit_each({"claude-output:s1", "claude-output"}, p);
        EXPECT_EQ(got, separate);
    }
    got.clear();
    EXPECT_THROW(app.emit_each({"bad name", "claude-output"}, 1), varnel::Error);
    EXPECT_TRUE(got.empty());
}

// A text payload (a run's output line) is written as the JSON writer writes it, whatever its
// bytes: escapes, every control character, text beyond ASCII, and bytes that are not UTF-8 (also
// after a long ASCII run) replaced.
TEST(EventNames, ATextPayloadIsWrittenAsTheWriterWritesIt) {
    varnel::shell::App app;
    std::string frame;
    app.add_listener([&](const std::string&, const std::string& f) { frame = f; });
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::string run(37, 'a');
    const std::string texts[] = {
        "",
        run,
        "say \"hi\" \\ back/slash \x7f",
        controls + run + controls,
        "caf\u00e9 \u4e8b\u4ef6 \U0001F600 " + run,
        run + "\xff",
        run + "\xe4\xb8",            // a character cut short
        run + "\xc0\xaf" + run,      // an overlong form
        run + "\xed\xa0\x80" + run,  // a surrogate
        "\xf4\x90\x80\x80",          // past U+10FFFF
    };
    for (const auto& t : texts) {
        const varnel::ojson payload = t;
        app.emit("claude-output", payload);
        EXPECT_EQ(frame, "{\"event\":\"claude-output\",\"payload\":" +
                             payload.dump(-1, ' ', false, varnel::ojson::error_handler_t::replace) + "}")
            << t;
    }
}

}  // namespace
