// A run's events as every engine sends them: under the session's name first, then the plain one,
// with the output line's number beside the payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/runs/run_events.hpp"
#include "shell/app.hpp"

namespace {

using varnel::commands::runs::emit_run_event;

TEST(RunEvents, TheSessionsEventThenThePlainOneWithTheLineNumber) {
    struct Case {
        std::string session;
        std::uint64_t line;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"codex-1",
         7,
         {R"({"event":"codex-output:codex-1","payload":"hi","line":7})",
          R"({"event":"codex-output","payload":"hi","line":7})"}},
        {"codex-1",
         0,
         {R"({"event":"codex-output:codex-1","payload":"hi"})", R"({"event":"codex-output","payload":"hi"})"}},
        {"", 3, {R"({"event":"codex-output","payload":"hi","line":3})"}},
        // A session id the shell refuses in a name: the plain event alone.
        {"a b", 0, {R"({"event":"codex-output","payload":"hi"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        varnel::shell::App app;
        std::vector<std::string> frames;
        app.add_listener([&](const std::string&, const std::string& frame) { frames.push_back(frame); });
        emit_run_event(app, "codex", "output", c.session, "hi", c.line, {""});
        EXPECT_EQ(frames, c.frames);
    }
}

}  // namespace
