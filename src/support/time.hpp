// RFC 3339 times and local dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::support::time {

using SysTime = std::chrono::system_clock::time_point;
using Nanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC with the fraction left out when zero, else 3, 6 or 9 digits (the fewest that show every
// non-zero digit). `zulu` picks "Z" over "+00:00".
std::string format_rfc3339(Nanos t, bool zulu = true);
// Always with exactly `digits` fraction digits (0, 3, 6 or 9).
std::string format_rfc3339_fixed(Nanos t, int digits, bool zulu = true);
std::string now_rfc3339(bool zulu = true);
// format_rfc3339 written into `out` (room for kMaxRfc3339 characters) without allocating; returns
// the length written.
inline constexpr std::size_t kMaxRfc3339 = 64;
std::size_t format_rfc3339_into(char* out, Nanos t, bool zulu = true);

// Parse an RFC 3339 text. On failure throws varnel::Error with one of the reasons:
// "input is out of range", "premature end of input", "input contains invalid characters",
// "trailing input", ...
Nanos parse_rfc3339(std::string_view text);
std::optional<Nanos> try_parse_rfc3339(std::string_view text);

// Local calendar date "%Y-%m-%d" of a time (TZ honoured).
std::string local_date(Nanos t);
std::string local_date(std::int64_t unix_seconds);
// Local time formatted with strftime.
std::string local_format(Nanos t, const char* fmt);

std::int64_t unix_seconds(Nanos t);
std::int64_t unix_millis(Nanos t);
std::int64_t now_unix_millis();
std::int64_t now_unix_seconds();

}  // namespace varnel::support::time
