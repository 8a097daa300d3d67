/*
 * Converts between nanosecond time points and RFC 3339 text, and gives local dates and Unix times.
 * The RFC 3339 formatters all end in one routine that writes into a caller's buffer; they differ
 * in who picks the number of fraction digits and who owns the buffer. Parsing walks the text once
 * with a cursor that throws at the first character that doesn't fit, then checks the ranges and
 * builds the UTC instant. Apart from the local formatters, which use the process time zone, the
 * code works in UTC.
 */
#include "support/time.hpp"

#include <ctime>

#include <date/date.h>

#include "support/json.hpp"

namespace varnel::support::time {

using namespace std::chrono;

namespace {

// The text of format_rfc3339_fixed into `buf` (kMaxRfc3339 characters), digit by digit: long
// answers carry many of these times.
std::size_t format_fixed_into(char* buf, Nanos t, int digits, bool zulu) {
    // Rounds down rather than towards zero, so a time before 1970 still has a time of day from
    // 00:00 up: one second before the epoch is 1969-12-31 23:59:59.
    auto dp = date::floor<date::days>(t);
    date::year_month_day ymd{dp};
    date::hh_mm_ss<nanoseconds> hms{t - dp};
    const int year = static_cast<int>(ymd.year());
    std::size_t n;
    // Fills the field from its last digit to its first, which pads with leading zeros: 7 with
    // width 2 gives "07".
    auto put = [](char* at, long long v, int width) {
        for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
    };
    if (year >= 0 && year <= 9999) {
        put(buf, year, 4);
        buf[4] = '-';
        put(buf + 5, static_cast<unsigned>(ymd.month()), 2);
        buf[7] = '-';
        put(buf + 8, static_cast<unsigned>(ymd.day()), 2);
        buf[10] = 'T';
        put(buf + 11, hms.hours().count(), 2);
        buf[13] = ':';
        put(buf + 14, hms.minutes().count(), 2);
        buf[16] = ':';
        put(buf + 17, hms.seconds().count(), 2);
        n = 19;
    } else {
        n = static_cast<std::size_t>(
            std::snprintf(buf, 40, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())));
    }
    // All nine digits are laid out and the first `digits` copied, so the fraction is cut, not
    // rounded: 999999999 ns with 3 digits gives .999. `digits` must not exceed 9, the size of
    // frac.
    if (digits > 0) {
        char frac[9];
        put(frac, hms.subseconds().count(), 9);
        buf[n++] = '.';
        for (int i = 0; i < digits; ++i) buf[n++] = frac[i];
    }
    const std::string_view zone = zulu ? "Z" : "+00:00";
    for (char c : zone) buf[n++] = c;
    // No closing zero is written; callers must use the returned length.
    return n;
}

// Picks the shortest group of three that loses nothing: 120000000 ns gives 3, 250000 gives 6 and
// 1500 gives 9.
int fraction_digits(Nanos t) {
    long long ns = (t - date::floor<seconds>(t)).count();
    if (ns == 0) return 0;
    return ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
}

}  // namespace

std::string format_rfc3339_fixed(Nanos t, int digits, bool zulu) {
    char buf[kMaxRfc3339];
    return std::string(buf, format_fixed_into(buf, t, digits, zulu));
}

std::size_t format_rfc3339_into(char* out, Nanos t, bool zulu) {
    return format_fixed_into(out, t, fraction_digits(t), zulu);
}

std::string format_rfc3339(Nanos t, bool zulu) {
    char buf[kMaxRfc3339];
    return std::string(buf, format_rfc3339_into(buf, t, zulu));
}

std::string now_rfc3339(bool zulu) {
    return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()), zulu);
}

namespace {

// Read position in the text. Each method checks for the end before it reads, so a short text is
// told apart from a wrong character.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    [[noreturn]] void fail(const char* why) const { throw varnel::Error(why); }
    // Takes exactly n digits, without sign or blanks.
    int digits(int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= s.size()) fail("premature end of input");
            char c = s[i];
            if (c < '0' || c > '9') fail("input contains invalid characters");
            v = v * 10 + (c - '0');
            ++i;
        }
        return v;
    }
    void expect(char c) {
        if (i >= s.size()) fail("premature end of input");
        if (s[i] != c) fail("input contains invalid characters");
        ++i;
    }
};

}  // namespace

Nanos parse_rfc3339(std::string_view text) {
    Cursor c{text};
    int y = c.digits(4);
    c.expect('-');
    int mo = c.digits(2);
    c.expect('-');
    int d = c.digits(2);
    if (c.i >= text.size()) c.fail("premature end of input");
    char sep = text[c.i];
    if (sep != 'T' && sep != 't' && sep != ' ') c.fail("input contains invalid characters");
    ++c.i;
    int h = c.digits(2);
    c.expect(':');
    int mi = c.digits(2);
    c.expect(':');
    int s = c.digits(2);
    long long ns = 0;
    if (c.i < text.size() && text[c.i] == '.') {
        ++c.i;
        int n = 0;
        long long scale = 100000000;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            // Digits after the ninth are consumed but don't count. The first has weight 100000000,
            // so ".5" gives 500000000 ns.
            if (n < 9) {
                ns += (text[c.i] - '0') * scale;
                scale /= 10;
            }
            ++n;
            ++c.i;
        }
        if (n == 0) c.fail("input contains invalid characters");
    }
    if (c.i >= text.size()) c.fail("premature end of input");
    int offset_min = 0;
    char z = text[c.i];
    if (z == 'Z' || z == 'z') {
        ++c.i;
    } else if (z == '+' || z == '-') {
        ++c.i;
        int oh = c.digits(2);
        c.expect(':');
        int om = c.digits(2);
        if (oh > 23 || om > 59) c.fail("input is out of range");
        // The sign is taken from the character, not from the hour, so "-00:30" still gives -30.
        offset_min = (oh * 60 + om) * (z == '-' ? -1 : 1);
    } else {
        c.fail("input contains invalid characters");
    }
    if (c.i != text.size()) c.fail("trailing input");
    // Checked after the whole text was read, so a malformed text with a bad month is reported for
    // its form first.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) c.fail("input is out of range");
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                             date::day{static_cast<unsigned>(d)}};
    // Catches days that the month doesn't have, such as 30 February, which pass the check up to
    // 31.
    if (!ymd.ok()) c.fail("input is out of range");
    // 23:59:60.5 becomes 59 s plus 1500000000 ns, which is 00:00:00.5 of the next day.
    if (s == 60) s = 59, ns += 1000000000LL;  // leap second folds onto the next instant
    // The text holds local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
    // 10:00.
    auto tp = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns} - minutes{offset_min};
    return time_point_cast<nanoseconds>(tp);
}

// Turns only varnel::Error into nullopt; other exceptions pass through.
std::optional<Nanos> try_parse_rfc3339(std::string_view text) {
    try {
        return parse_rfc3339(text);
    } catch (const varnel::Error&) {
        return std::nullopt;
    }
}

std::string local_format(Nanos t, const char* fmt) {
    std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[128];
    // strftime returns 0 when the result doesn't fit in buf, and the caller then gets an empty
    // string.
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::string local_date(Nanos t) {
    return local_format(t, "%Y-%m-%d");
}

std::string local_date(std::int64_t unix_secs) {
    return local_date(Nanos{seconds{unix_secs}});
}

// Rounds down, so half a second before the epoch is -1, not 0. unix_millis does the same for
// milliseconds.
std::int64_t unix_seconds(Nanos t) {
    return date::floor<seconds>(t).time_since_epoch().count();
}
std::int64_t unix_millis(Nanos t) {
    return date::floor<milliseconds>(t).time_since_epoch().count();
}
std::int64_t now_unix_millis() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t now_unix_seconds() {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace varnel::support::time
