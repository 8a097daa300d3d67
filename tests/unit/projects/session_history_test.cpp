// Session history: subagent lines merged through the agent map, time order, display times.
#include <gtest/gtest.h>

#include "commands/claude/session_history.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "temp_home.hpp"

namespace claude = varnel::commands::claude;
using varnel::tests::projects::TempHome;

using SessionHistory = TempHome;

// Builds a small tree holding one instance of several line kinds, then compares the complete list,
// so a dropped, extra or misplaced entry fails as surely as a wrong field. The broken JSON line
// must vanish, while null and 42 must still take a place.
TEST_F(SessionHistory, MergesSubagentsOrdersAndStampsDisplayTimes) {
    const auto dir = project("-h");
    write(
        dir / "sess.jsonl",
        R"({"type":"user","message":{"role":"user","content":"go"},"timestamp":"2025-01-01T00:00:02Z"})"
        "\n"
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1"}]},"toolUseResult":{"agentId":"a1"},"timestamp":"2025-01-01T00:00:05Z"})"
        "\n"
        R"({"message":{"role":"assistant"},"timestamp":"2025-01-01T00:00:02Z","receivedAt":"kept"})"
        "\n"
        R"({"type":"summary"})"
        "\n"
        "null\n"
        "42\n"
        "{broken\n");
    // Only the first line belongs to this session. Its old parent id must become tu1, because the
    // main file's tool result with that id names agent a1. The second line carries another
    // sessionId and must be left out.
    write(dir / "agent-a1.jsonl",
          R"({"sessionId":"sess","type":"assistant","timestamp":"2025-01-01T00:00:03Z","parent_tool_use_id":"old"})"
          "\n"
          R"({"sessionId":"other","timestamp":"2025-01-01T00:00:04Z"})"
          "\n");
    // No line of the main file names agent zz, so this line must not appear although its sessionId
    // matches. If it leaked in, there would be an eighth entry.
    write(dir / "agent-zz.jsonl", R"({"sessionId":"sess","timestamp":"0"})"
                                  "\n");
    set_mtime(dir / "sess.jsonl", 1704110410);  // 2024-01-01T12:00:10Z

    auto history = claude::load_session_history(claude_, "sess", "-h");
    std::vector<std::string> got;
    for (const auto& v : history) got.push_back(varnel::support::json::compact(v));
    // Entries without a timestamp come first, and the two at second 02 keep their file order.
    // Display times count back from the file time in steps of five seconds: with seven entries the
    // first shows 12:00:10 less 30 seconds, 11:59:40. The number 42 cannot hold a field but still
    // uses up the 11:59:50 step, and the entry that already has receivedAt uses up 12:00:00. User
    // lines get sentAt, others receivedAt, and null becomes an object holding just its time.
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

// A session long enough to be converted on several threads comes out as one in order: every
// line once, stably sorted by its timestamp, with display times five seconds apart, and the text
// of the answer is the written form of the value read back.
TEST_F(SessionHistory, ALongSessionConvertedInPiecesKeepsItsOrder) {
    const auto dir = project("-h");
    constexpr int kLines = 20000;
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        // Seven one-digit seconds repeat through the file, so the sort has to move lines far from
        // where they were written, and there are many ties to keep in order.
        const std::string ts = "2025-01-01T00:00:0" + std::to_string(i % 7) + "Z";
        if (i % 5 == 0)
            text += R"({"type":"user","i":)" + std::to_string(i) + R"(,"timestamp":")" + ts + R"(","x":[1.50,"a\tb"]})";
        else if (i % 5 == 1)
            text += R"({"receivedAt":"r","i":)" + std::to_string(i) + R"(,"timestamp":")" + ts + "\"}";
        else
            text += R"({"i":)" + std::to_string(i) + R"(,"timestamp":")" + ts + R"(","z":{"b":1,"a":null}})";
        // Mixing both line endings checks that a carriage return never ends up in the parsed line.
        text += i % 3 ? "\n" : "\r\n";
    }
    write(dir / "sess.jsonl", text);
    set_mtime(dir / "sess.jsonl", 1704110410);

    const std::string answer = claude::load_session_history_text(claude_, "sess", "-h");
    const auto history = varnel::support::json::parse_ordered(answer);
    EXPECT_EQ(varnel::support::json::compact(history), answer);
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kLines));
    std::vector<std::pair<int, int>> want;  // (timestamp digit, line) in stable order
    for (int i = 0; i < kLines; ++i) want.emplace_back(i % 7, i);
    std::stable_sort(want.begin(), want.end(), [](auto a, auto b) { return a.first < b.first; });
    for (int k = 0; k < kLines; ++k) {
        const auto& item = history[static_cast<std::size_t>(k)];
        const int i = want[static_cast<std::size_t>(k)].second;
        ASSERT_EQ(item.at("i").get<int>(), i) << k;
        if (i % 5 == 1) {
            EXPECT_EQ(item.at("receivedAt"), "r");
            continue;
        }
        // The last line shows the file's time, each one before it five seconds earlier.
        const long long back = 5LL * (kLines - 1 - k);
        // The clock runs over sorted places, not file lines. At k = 0 the shown time is 5 * 19999
        // = 99995 seconds before the file's time.
        const std::string key = i % 5 == 0 ? "sentAt" : "receivedAt";
        const varnel::support::time::Nanos shown{std::chrono::seconds(1704110410 - back)};
        ASSERT_TRUE(item.contains(key)) << k;
        EXPECT_EQ(item.at(key), varnel::support::time::format_rfc3339(shown, false)) << k;
    }
}

TEST_F(SessionHistory, Failures) {
    // The empty file must exist: it gives an empty history rather than an error, and it shows that
    // the refusal of project ".." below is not about a missing session.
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
            // Reached only when nothing was thrown; the loop then goes on to the remaining cases.
            ADD_FAILURE() << c.session;
        } catch (const varnel::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
