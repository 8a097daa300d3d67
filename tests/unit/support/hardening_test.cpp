// The building blocks every way in and out relies on: the JSON reader's depth limit and its
// duplicate notes for call arguments, left-over temporaries of killed writes, one-line logs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "common/harness.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace {

using varnel::json;
namespace sj = varnel::support::json;
namespace files = varnel::support::files;
using varnel::testing::TempDir;

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(JsonReader, RefusesNestingBeyondTheLimitOnEveryPath) {
    const int limit = sj::kMaxDepth;
    EXPECT_NO_THROW(sj::parse(nested(limit, "[", "", "]")));
    EXPECT_NO_THROW(sj::parse_ordered(nested(limit - 1, "{\"a\":", "1", "}")));
    // 100,000 levels: refused at the limit, without exhausting the stack.
    for (const auto& text : {nested(limit + 1, "[", "", "]"), nested(100000, "[", "", "]"),
                             "{\"s\":" + nested(100000, "{\"a\":", "1", "}") + "}"}) {
        EXPECT_EQ(error_of([&] { sj::parse(text); }).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
        EXPECT_EQ(error_of([&] { sj::parse_ordered(text, true); }).rfind("recursion limit exceeded", 0), 0u);
        EXPECT_EQ(error_of([&] { sj::parse_call_args(text); }).rfind("recursion limit exceeded", 0), 0u);
        EXPECT_TRUE(sj::try_parse(text).is_discarded());
    }
}

TEST(JsonReader, CallArgumentsNoteAKeyGivenTwiceUnderTheirOwnMember) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> duplicates;
    };
    const Case cases[] = {
        {R"({"params": {"tab_id": "a", "title": "t", "tab_id": "b"}, "other": 1})",
         {{"params", "duplicate field `tab_id`"}}},
        {R"({"config": {"x": [{"verbose": true, "verbose": false}]}})", {{"config", "duplicate field `verbose`"}}},
        {R"({"days": 1, "days": 2})", {{"days", "duplicate field `days`"}}},
        {R"({"a": {"k": 1}, "b": {"k": 2}})", {}},
    };
    for (const auto& c : cases) {
        auto args = sj::parse_call_args(c.text);
        EXPECT_EQ(args.duplicates, c.duplicates) << c.text;
        EXPECT_TRUE(args.value.is_object());
    }
}

// A temporary as a write killed midway leaves it: ".<name>.tmp-<12 hex digits>".
std::filesystem::path leftover(const std::filesystem::path& dir, const std::string& name, const std::string& hex) {
    auto p = dir / ("." + name + ".tmp-" + hex);
    varnel::testing::write_file(p, "sk-secret-half-written");
    return p;
}

TEST(AtomicWrite, RemovesTheLeftOversOfKilledWritesButNoLiveOne) {
    TempDir dir;
    auto target = dir.path() / "providers.json";
    auto stale = leftover(dir.path(), "providers.json", "0123456789ab");
    auto live = leftover(dir.path(), "providers.json", "aaaaaaaaaaaa");
    auto other_file = leftover(dir.path(), "settings.json", "0123456789ab");
    auto not_ours = dir.path() / ".providers.json.tmp-notours";
    varnel::testing::write_file(not_ours, "x");
    // A write still going on (in another process) holds a lock on its temporary.
    int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(held);  // the child keeps the lock

    files::atomic_write(target, "{}", true);
    std::set<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"providers.json", live.filename().string(), other_file.filename().string(),
                                           not_ours.filename().string()}));

    // At start, every left-over of a folder goes, except the one still held.
    EXPECT_EQ(files::remove_stale_temporaries(dir.path()), 1u);
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_FALSE(std::filesystem::exists(other_file));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(files::remove_stale_temporaries(dir.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(not_ours));
}

TEST(LogRecords, StayOneLineAndCutLongValuesSayingWhere) {
    const std::string big(10 * 1024 * 1024, 'v');
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"saved\n[2026-01-01T00:00:00Z ERROR varnel] forged", "saved\\n[2026-01-01T00:00:00Z ERROR varnel] forged"},
        {"a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\x1b[31md\\x7f"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"bad: " + big, "bad: " + std::string(8 * 1024 - 5, 'v') + " [cut after 8192 of 10485765 bytes]"},
        // a cut never splits a character
        {std::string(8191, 'x') + "\xc3\xa9" + "tail", std::string(8191, 'x') + " [cut after 8191 of 8197 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::log::format_record_message(c.message), c.written);
}

}  // namespace
