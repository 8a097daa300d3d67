// A long session's history is written while it is sent: the text must be the very text the
// session gives when read whole, whatever the sizes it is made with (threads, windows, the memory
// it may hold, a reader that lags), and the writer must stop when the reader goes away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "commands/claude/session_history.hpp"
#include "temp_home.hpp"

namespace claude = varnel::commands::claude;
using varnel::shell::AnswerStream;
using varnel::shell::AnswerText;
using varnel::tests::projects::TempHome;

namespace {

using HistoryStream = TempHome;

// Reads an answer made while it is sent the way the bridge does: the writer on a thread of its
// own, the reader taking what is ready, told when to look again. Also checks that no more than
// the stream's limit (and the chunk that reached it) ever waited.
std::string read_as_sent(AnswerText answer, std::size_t limit) {
    auto stream = answer.stream();
    if (!stream) return std::move(answer).join();
    std::thread writer([stream] { stream->produce(); });
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::string got;
    std::vector<std::string> chunks;
    for (;;) {
        const auto took = stream->take(chunks, [&] {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        });
        if (took == AnswerStream::Take::End) break;
        if (took == AnswerStream::Take::Failed) {
            ADD_FAILURE() << "the stream failed";
            break;
        }
        if (took == AnswerStream::Take::Wait) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return woken; });
            woken = false;
            continue;
        }
        std::size_t waited = 0, largest = 0;
        for (const auto& c : chunks) {
            got += c;
            waited += c.size();
            largest = std::max(largest, c.size());
        }
        EXPECT_LE(waited, limit + largest);
        stream->give_back(chunks);
    }
    writer.join();
    EXPECT_EQ(got.size(), answer.size());
    return got;
}

std::string stamp(int second) {
    char s[32];
    std::snprintf(s, sizeof s, "2025-01-01T00:%02d:%02dZ", second / 60 % 60, second % 60);
    return s;
}

}  // namespace

TEST_F(HistoryStream, SameTextAsTheWholeFileForEveryShapeAndSize) {
    struct Case {
        std::string name, main;
        std::vector<std::pair<std::string, std::string>> agents;  // file name, text
    };
    // Subagent lines woven in by time, ties between files and between parts, lines without a
    // time or with one that is no text, lines that are not JSON or not objects, "\r\n", and a last
    // line without a newline.
    std::string main_long, agent_long;
    for (int i = 0; i < 400; ++i) {
        const std::string ts = stamp(i / 3);
        if (i % 37 == 5) main_long += "{broken\n{\"not utf-8\":\"\xff\"}\n";
        if (i % 41 == 7) main_long += "\n";
        if (i % 29 == 3) main_long += R"({"type":"last-prompt","i":)" + std::to_string(i) + "}\r\n";
        if (i == 10)
            main_long +=
                R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1"},)"
                R"({"type":"tool_result","tool_use_id":"tu2"}]},"toolUseResult":{"agentId":"a1"},"timestamp":")" +
                ts + "\"}\n";
        main_long += R"({"type":")" + std::string(i % 2 ? "user" : "assistant") + R"(","i":)" + std::to_string(i) +
                     R"(,"timestamp":")" + ts +
                     R"(","message":{"content":"line \"q\" é \u00e9 \ud83d\ude00"},"b":1,"a":2,"b":3})" +
                     (i % 4 ? "\n" : "\r\n");
        agent_long += R"({"sessionId":")" + std::string(i % 9 ? "s" : "other") + R"(","i":)" + std::to_string(i) +
                      R"(,"timestamp":")" + stamp(i / 2) +
                      R"(","parent_tool_use_id":"old","sentAt":"x","type":"user"})" + "\n";
    }
    main_long += R"({"type":"user","timestamp":7,"sentAt":"kept"})"
                 "\nnull\n42\n[1,2]\n\"s\"\n"
                 R"({"type":"assistant","timestamp":"2025-01-01T00:00:01Z","last":true})";
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"blank lines", "\n\r\n\n", {}},
        {"one line without a newline", R"({"type":"user","message":{"content":"hi"}})", {}},
        {"a last line ending in a carriage return", "{\"a\":1}\n{\"b\":2}\r", {}},
        {"only broken lines", "{\n}\n{\"a\":\n", {}},
        {"long, with subagents", main_long, {{"agent-a1.jsonl", agent_long}, {"agent-zz.jsonl", agent_long}}},
        {"an agent file that is empty or broken", main_long, {{"agent-a1.jsonl", "{x\n\n"}}},
    };
    struct Sizes {
        std::size_t part, window, keep, in_flight, queue;
    };
    const claude::HistoryTuning shipped;
    const std::vector<Sizes> sizes = {
        {shipped.part_bytes, shipped.window_bytes, shipped.keep_bytes, shipped.in_flight_bytes, shipped.queue_bytes},
        {64, 1, 0, 1, 1},             // a thread per 64 bytes, one line per window, one window at a time
        {200, 300, 0, 2000, 500},     // windows side by side, handed on out of turn
        {200, 300, 5000, 2000, 500},  // some lines kept from the first pass, most read again
        {1, 100000, 0, 1, 100000},    // as many threads as there are, one window
    };
    for (const auto& c : cases) {
        const auto dir = project("-h" + std::to_string(&c - cases.data()));
        write(dir / "s.jsonl", c.main);
        for (const auto& [name, text] : c.agents) write(dir / name, text);
        set_mtime(dir / "s.jsonl", 1704110410);
        const std::string id = dir.filename().string();

        claude::HistoryTuning whole;
        whole.stream_from = std::numeric_limits<std::size_t>::max();
        const std::string want = claude::load_session_history_answer(claude_, "s", id, whole).join();
        ASSERT_FALSE(claude::load_session_history_answer(claude_, "s", id, whole).stream());
        for (const auto& z : sizes) {
            claude::HistoryTuning t{0, z.part, z.window, z.keep, z.in_flight, z.queue};
            auto answer = claude::load_session_history_answer(claude_, "s", id, t);
            EXPECT_EQ(answer.size(), want.size()) << c.name;
            EXPECT_EQ(read_as_sent(std::move(answer), z.queue), want) << c.name << ", window " << z.window;
            EXPECT_EQ(claude::load_session_history_answer(claude_, "s", id, t).join(), want) << c.name;
        }
    }
}

// The reader goes away in the middle: the writer stops at its next chunk instead of waiting for
// room that never comes, and a stream whose text comes out longer or shorter than announced fails.
TEST(AnswerStreamTest, WriterStopsWhenTheReaderLeavesAndLengthIsKept) {
    {
        auto stream = std::make_shared<AnswerStream>(
            std::size_t{1} << 30,
            [](AnswerStream& s) {
                while (s.put(std::string(1000, 'x'))) {
                }
            },
            4000);
        auto answer = std::make_unique<AnswerText>(stream);
        std::thread writer([stream] { stream->produce(); });
        std::vector<std::string> chunks;
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
        while (stream->take(chunks, [&] {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        }) == AnswerStream::Take::Wait) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return woken; });
            woken = false;
        }
        EXPECT_FALSE(chunks.empty());
        answer.reset();  // the last copy of the answer: its reader is gone
        writer.join();
    }
    struct Case {
        std::size_t announced;
        std::vector<std::string> chunks;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {5, {"ab", "cde"}, ""},
             {5, {"ab", "cdef"}, "the answer came out longer than announced"},
             {5, {"ab"}, "the answer came out shorter than announced"},
         }) {
        AnswerText answer(std::make_shared<AnswerStream>(c.announced, [&](AnswerStream& s) {
            for (const auto& chunk : c.chunks) s.put(chunk);
        }));
        try {
            EXPECT_EQ(std::move(answer).join(), "abcde");
            EXPECT_EQ(c.error, "");
        } catch (const varnel::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}
