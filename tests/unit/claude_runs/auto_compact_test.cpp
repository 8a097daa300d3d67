// Token accounting of the auto-compact manager and the JSON forms of its records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/auto_compact/manager.hpp"
#include "support/json.hpp"

namespace {

using namespace varnel::commands::auto_compact;

TEST(AutoCompact, ThresholdTruncatesAndSaturates) {
    struct Case {
        std::uint64_t max;
        double fraction;
        std::uint64_t expected;
    };
    // Twice this value does not fit the result type, and C++ leaves such a conversion from double
    // undefined, so the limit has to be applied before the cast.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {120000, 0.85, 102000}, {1000, 0.3333, 333}, {120000, 0.0, 0},
        {120000, -1.0, 0},      {120000, NAN, 0},    {top, 2.0, top},
    };
    for (const auto& c : cases) {
        AutoCompactConfig config;
        config.max_context_tokens = c.max;
        config.compaction_threshold = c.fraction;
        EXPECT_EQ(compaction_threshold_tokens(config), c.expected) << c.max << " x " << c.fraction;
    }
}

// The default configuration puts the threshold at 120000 x 0.85 = 102000, and reaching it exactly
// is enough: 101999 leaves the session Active, 102000 turns it to Compacting.
TEST(AutoCompact, TokenReportsTriggerAtTheThreshold) {
    AutoCompactManager m;
    m.register_session("s", "/proj", "opus");
    EXPECT_FALSE(m.update_session_tokens("s", 101999));
    EXPECT_EQ(m.get_session_context("s")->status.kind, SessionStatus::Kind::Active);
    EXPECT_TRUE(m.update_session_tokens("s", 102000));
    EXPECT_TRUE(m.update_session_tokens("s", 150000));  // already Compacting: triggers again
    // This is a copy, so it has to be fetched again after later calls on the manager. The message
    // count is 3 because each accepted report adds one, whether or not it triggers.
    auto ctx = *m.get_session_context("s");
    EXPECT_EQ(ctx.current_tokens, 150000u);
    EXPECT_EQ(ctx.message_count, 3u);
    EXPECT_EQ(ctx.status.kind, SessionStatus::Kind::Compacting);

    // A report for an unregistered session is refused however large it is, and it creates no
    // session: the count further down is still 1.
    EXPECT_FALSE(m.update_session_tokens("unknown", 500000));

    // Disabled: reports are dropped, registration still works.
    auto config = m.get_auto_compact_config_body();
    // Editing the copy changes nothing until it is handed back to the manager.
    config.enabled = false;
    m.replace_auto_compact_config(config);
    EXPECT_FALSE(m.update_session_tokens("s", 200000));
    // Still 3, so a report is dropped before it is counted, not just kept from triggering.
    EXPECT_EQ(m.get_session_context("s")->message_count, 3u);
    m.register_session("s", "/proj", "opus");  // re-registering resets the record
    ctx = *m.get_session_context("s");
    EXPECT_EQ(ctx.current_tokens, 0u);
    EXPECT_EQ(ctx.message_count, 0u);
    EXPECT_EQ(ctx.status.kind, SessionStatus::Kind::Active);

    auto status = m.get_status();
    EXPECT_EQ(status.sessions_count, 1u);
    EXPECT_FALSE(status.enabled);
    m.unregister_session("s");
    EXPECT_FALSE(m.get_session_context("s"));
    EXPECT_TRUE(m.get_all_sessions().empty());
}

TEST(AutoCompact, JsonForms) {
    using varnel::support::json::compact;
    // Only four fields are set; the others show their defaults, and the missing compaction time is
    // written as null.
    SessionContext ctx;
    ctx.session_id = "abc";
    ctx.project_path = "/p";
    ctx.current_tokens = 7;
    ctx.model = "sonnet";
    EXPECT_EQ(compact(to_json(ctx)),
              R"({"session_id":"abc","project_path":"/p","current_tokens":7,"message_count":0,)"
              R"("last_compaction":null,"compaction_count":0,"model":"sonnet","status":"Active"})");
    // A status with a message becomes an object with one member, while a plain one such as Active
    // is a bare string.
    ctx.status = {SessionStatus::Kind::CompactionFailed, "boom"};
    // The time is written in whole seconds with the rest cut off: 1700000000999 ms becomes
    // 1700000000, not 1700000001.
    ctx.last_compaction = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
    auto j = to_json(ctx);
    EXPECT_EQ(compact(j["status"]), R"({"CompactionFailed":"boom"})");
    EXPECT_EQ(j["last_compaction"], 1700000000);

    EXPECT_EQ(compact(to_json(AutoCompactConfig{})),
              R"({"enabled":true,"max_context_tokens":120000,"compaction_threshold":0.85,)"
              R"("min_compaction_interval":300,"compaction_strategy":"Smart","preserve_recent_messages":true,)"
              R"("preserve_message_count":10,"custom_instructions":null})");
    AutoCompactConfig custom;
    custom.compaction_strategy = {CompactionStrategy::Kind::Custom, "keep it short"};
    // Going through text checks that the strategy's own message survives both writing and parsing.
    auto back = config_from_json(varnel::json::parse(compact(to_json(custom))));
    EXPECT_EQ(back.compaction_strategy, custom.compaction_strategy);
}

}  // namespace
