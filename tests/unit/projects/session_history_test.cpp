// Session history: subagent lines merged through the agent map, time order, display times.
#include <gtest/gtest.h>

#include "commands/claude/session_history.hpp"
#include "support/json.hpp"
#include "temp_home.hpp"

namespace claude = varnel::commands::claude;
using varnel::tests::projects::TempHome;

using SessionHistory = TempHome;

TEST_F(SessionHistory, MergesSubagentsOrdersAndStampsDisplayTimes) {
    const auto dir = project("-h");
    write(dir / "sess.jsonl",
          R"({"type":"user","message":{"role":"user","content":"go"},"timestamp":"2025-01-01T00:00:02Z"})" "\n"
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1"}]},"toolUseResult":{"agentId":"a1"},"timestamp":"2025-01-01T00:00:05Z"})" "\n"
          R"({"message":{"role":"assistant"},"timestamp":"2025-01-01T00:00:02Z","receivedAt":"kept"})" "\n"
          R"({"type":"summary"})" "\n"
          "null\n"
          "42\n"
          "{broken\n");
    write(dir / "agent-a1.jsonl",
          R"({"sessionId":"sess","type":"assistant","timestamp":"2025-01-01T00:00:03Z","parent_tool_use_id":"old"})" "\n"
          R"({"sessionId":"other","timestamp":"2025-01-01T00:00:04Z"})" "\n");
    write(dir / "agent-zz.jsonl", R"({"sessionId":"sess","timestamp":"0"})" "\n");
    set_mtime(dir / "sess.jsonl", 1704110410);  // 2024-01-01T12:00:10Z

    auto history = claude::load_session_history(claude_, "sess", "-h");
    std::vector<std::string> got;
    for (const auto& v : history) got.push_back(varnel::support::json::compact(v));
    const std::vector<std::string> want = {
        R"({"receivedAt":"2024-01-01T11:59:40+00:00","type":"summary"})",
        R"({"receivedAt":"2024-01-01T11:59:45+00:00"})",
        "42",
        R"({"message":{"content":"go","role":"user"},"sentAt":"2024-01-01T11:59:55+00:00","timestamp":"2025-01-01T00:00:02Z","type":"user"})",
        R"({"message":{"role":"assistant"},"receivedAt":"kept","timestamp":"2025-01-01T00:00:02Z"})",
        R"({"parent_tool_use_id":"tu1","receivedAt":"2024-01-01T12:00:05+00:00","sessionId":"sess","timestamp":"2025-01-01T00:00:03Z","type":"assistant"})",
        R"({"message":{"content":[{"tool_use_id":"tu1","type":"tool_result"}],"role":"user"},"sentAt":"2024-01-01T12:00:10+00:00","timestamp":"2025-01-01T00:00:05Z","toolUseResult":{"agentId":"a1"},"type":"user"})",
    };
    EXPECT_EQ(got, want);
}

TEST_F(SessionHistory, Failures) {
    write(project("-h") / "s.jsonl", "");
    EXPECT_TRUE(claude::load_session_history(claude_, "s", "-h").empty());
    struct Case {
        std::string session, project, message;
    };
    for (const auto& c : std::vector<Case>{
             {"nope", "-h", "Session file not found: nope"},
             {"../s", "-h", "Invalid session id: ../s"},
             {"s", "..", "Invalid project id: .."},
         }) {
        try {
            claude::load_session_history(claude_, c.session, c.project);
            ADD_FAILURE() << c.session;
        } catch (const varnel::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
