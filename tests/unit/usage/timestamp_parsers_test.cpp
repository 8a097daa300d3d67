// The usage scan reads its timestamps with a parser of its own (it runs once per line of every
// session file, without allocating); it must take exactly what the shared RFC 3339 parser takes
// and give the same second.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "commands/usage/scan.hpp"
#include "support/time.hpp"

namespace varnel::commands::usage {
namespace {

std::optional<std::int64_t> shared_seconds(std::string_view text) {
    auto t = support::time::try_parse_rfc3339(text);
    if (!t) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

TEST(TimestampParsers, TheScanAndTheSharedParserAgree) {
    const char* cases[] = {
        "2025-01-02T03:04:05Z",
        "2025-01-02T03:04:05.678Z",
        "2025-01-02t03:04:05z",
        "2025-01-02 03:04:05Z",
        "2025-01-02T03:04:05.123456789+02:00",
        "2025-01-02T03:04:05-07:30",
        "1969-12-31T23:59:59.5Z",
        "2024-02-29T12:00:00Z",
        "2023-02-29T12:00:00Z",
        "2016-12-31T23:59:60Z",
        "2025-13-01T00:00:00Z",
        "2025-01-32T00:00:00Z",
        "2025-01-02T24:00:00Z",
        "2025-01-02T03:60:00Z",
        "2025-01-02T03:04:05",
        "2025-01-02T03:04:05.Z",
        "2025-01-02T03:04:05Zjunk",
        "2025-01-02T03:04:05+2:00",
        "2025-01-02",
        "",
        "not a time",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detail::parse_timestamp_seconds(text), shared_seconds(text));
    }
}

}  // namespace
}  // namespace varnel::commands::usage
