#include "support/time.hpp"

#include <ctime>

#include <date/date.h>

#include "support/json.hpp"

namespace varnel::support::time {

using namespace std::chrono;

static std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string format_rfc3339_fixed(Nanos t, int digits, bool zulu) {
    auto dp = date::floor<date::days>(t);
    date::year_month_day ymd{dp};
    date::hh_mm_ss<nanoseconds> hms{t - dp};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out = buf;
    if (digits > 0) {
        long long ns = hms.subseconds().count();
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", ns);
        out += '.';
        out.append(frac, static_cast<std::size_t>(digits));
    }
    out += zulu ? "Z" : "+00:00";
    return out;
}

std::string format_rfc3339(Nanos t, bool zulu) {
    auto dp = date::floor<seconds>(t);
    long long ns = (t - dp).count();
    int digits = 0;
    if (ns != 0) digits = ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
    return format_rfc3339_fixed(t, digits, zulu);
}

std::string now_rfc3339(bool zulu) {
    return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()), zulu);
}

namespace {

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    [[noreturn]] void fail(const char* why) const { throw varnel::Error(why); }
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
        offset_min = (oh * 60 + om) * (z == '-' ? -1 : 1);
    } else {
        c.fail("input contains invalid characters");
    }
    if (c.i != text.size()) c.fail("trailing input");
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) c.fail("input is out of range");
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) c.fail("input is out of range");
    if (s == 60) s = 59, ns += 1000000000LL;  // leap second folds onto the next instant
    auto tp = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns} - minutes{offset_min};
    return time_point_cast<nanoseconds>(tp);
}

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
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::string local_date(Nanos t) { return local_format(t, "%Y-%m-%d"); }

std::string local_date(std::int64_t unix_secs) { return local_date(Nanos{seconds{unix_secs}}); }

std::int64_t unix_seconds(Nanos t) { return date::floor<seconds>(t).time_since_epoch().count(); }
std::int64_t unix_millis(Nanos t) { return date::floor<milliseconds>(t).time_since_epoch().count(); }
std::int64_t now_unix_millis() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }
std::int64_t now_unix_seconds() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

}  // namespace varnel::support::time
