// Which event names the application accepts.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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
        // Escapes on either side of a sixteen-byte step, one after another, and nothing else.
        std::string(15, 'a') + "\"" + std::string(15, 'b') + "\\\n" + std::string(16, 'c') + "\"",
        std::string(16, '"'),
        std::string(40, '"') + run + std::string(40, '\\'),
        std::string(300, '\x01'),
    };
    for (const auto& t : texts) {
        const varnel::ojson payload = t;
        const std::string want = "{\"event\":\"claude-output\",\"payload\":" +
                                 payload.dump(-1, ' ', false, varnel::ojson::error_handler_t::replace) + "}";
        app.emit("claude-output", payload);
        EXPECT_EQ(frame, want) << t;
        // The same frame from the text itself.
        app.emit_string_each({"claude-output"}, t);
        EXPECT_EQ(frame, want) << t;
    }
}

// Frames emitted on a thread that holds them reach no listener until the thread sends them, then
// all of them in order, each in one call to a frame sink; the session's frame and the plain one
// carry the same payload and line. Another thread's frames go out at once meanwhile, and a listener
// that emits in turn has its frame delivered at once.
TEST(EventNames, HeldFramesGoOutTogetherInOrder) {
    varnel::shell::App app;
    std::vector<std::vector<std::string>> calls;  // the frames of each call to the sink
    std::vector<std::string> heard;               // what the listener got
    std::mutex mu;
    app.add_frame_sink([&](const varnel::shell::FrameBatch& batch) {
        std::lock_guard lock(mu);
        calls.emplace_back();
        for (const auto& f : batch.frames) calls.back().push_back(f.text());
    });
    app.add_listener([&](const std::string& name, const std::string& frame) {
        {
            std::lock_guard lock(mu);
            heard.push_back(frame);
        }
        if (name == "test-output") app.emit("echo", varnel::ojson(1));
    });

    app.hold_frames();
    for (int i = 1; i <= 3; ++i)
        app.emit_string_each({"test-output:s1", "test-output"}, "line \"" + std::to_string(i) + "\"", i);
    std::thread([&] { app.emit("elsewhere", varnel::ojson(true)); }).join();
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(calls.size(), 1u);  // only the other thread's frame
        EXPECT_EQ(calls[0], std::vector<std::string>{R"({"event":"elsewhere","payload":true})"});
    }
    app.send_frames();
    std::vector<std::string> want;
    for (int i = 1; i <= 3; ++i)
        for (std::string name : {"test-output:s1", "test-output"})
            want.push_back("{\"event\":\"" + name + "\",\"payload\":\"line \\\"" + std::to_string(i) +
                           "\\\"\",\"line\":" + std::to_string(i) + "}");
    ASSERT_EQ(calls.size(), 5u);  // the held frames in one call, then the three echoes
    EXPECT_EQ(calls[1], want);
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(calls[i], std::vector<std::string>{R"({"event":"echo","payload":1})"});
    // The listener: the other thread's frame, then each held frame with the echo of every plain one.
    std::vector<std::string> heard_want = {R"({"event":"elsewhere","payload":true})"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        heard_want.push_back(want[i]);
        if (i % 2 == 1) heard_want.push_back(R"({"event":"echo","payload":1})");
    }
    EXPECT_EQ(heard, heard_want);

    // Sending again sends nothing; no longer held, a frame goes out at once.
    app.send_frames();
    EXPECT_EQ(calls.size(), 5u);
    app.emit("after", varnel::ojson(2));
    EXPECT_EQ(calls.size(), 6u);
}

}  // namespace
