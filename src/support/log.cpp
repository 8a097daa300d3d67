/*
 * Filters and writes log records. A filter string is parsed into directives kept in one
 * process-wide state, which init() replaces under an exclusive lock while enabled() and write()
 * read it under a shared one. Callers ask enabled() first, since write() does no filtering itself;
 * it builds the whole line, escapes the message and sends it to standard error. The last two
 * functions touch no state: they decide by a value's name whether to shorten it before it is
 * logged.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/time.hpp"

namespace varnel::log {

namespace {

// Levels use the numbers of Level, so a record passes when its own number is not above the
// directive's; 0 lies below every Level and lets nothing through.
struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 = off
};

// Until init() runs, these defaults apply: errors for every target, without colour. `max_level`
// must stay the highest level among `directives`, because enabled() rejects on it before looking
// at them.
struct State {
    std::shared_mutex mu;
    std::vector<Directive> directives{{"", static_cast<int>(Level::Error)}};
    bool color = false;
    int max_level = static_cast<int>(Level::Error);
};

// Built on first use, so logging also works from the static initialisers of other source files.
State& state() {
    static State s;
    return s;
}

// Ignores letter case. Both "off" and an unknown word return 0, so only `ok` tells them apart.
int parse_level(std::string_view s, bool& ok) {
    ok = true;
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "off") return 0;
    if (l == "error") return 1;
    if (l == "warn") return 2;
    if (l == "info") return 3;
    if (l == "debug") return 4;
    if (l == "trace") return 5;
    ok = false;
    return 0;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    std::string_view rest = filter;
    // A "/regex" suffix is not supported; it is ignored with a warning.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        // Warnings here go straight to stderr: init() holds the state's lock exclusively during
        // parsing, and logging through enabled() or write() would wait on that same lock.
        std::fprintf(stderr, "warning: invalid logging spec '%.*s', ignoring the text filter\n",
                     static_cast<int>(rest.size() - slash), rest.data() + slash);
        rest = rest.substr(0, slash);
    }
    std::size_t start = 0;
    // `<=` lets an empty filter or a trailing comma give one last empty part, which is skipped
    // below.
    while (start <= rest.size()) {
        auto comma = rest.find(',', start);
        std::string part =
            trim(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            auto eq = part.find('=');
            bool ok = true;
            if (eq == std::string::npos) {
                // A bare word is tried as a level first, so "warn" sets the level for every
                // target, while "varnel::a" fails here and becomes a target.
                int lvl = parse_level(part, ok);
                if (ok)
                    out.push_back({"", lvl});
                else
                    out.push_back({part, 5});  // a bare target enables everything for it
            } else {
                std::string target = trim(std::string_view(part).substr(0, eq));
                std::string lv = trim(std::string_view(part).substr(eq + 1));
                // "target=" with no level enables everything for the target, like a bare target.
                int lvl = lv.empty() ? 5 : parse_level(lv, ok);
                if (!ok || std::string_view(part).substr(eq + 1).find('=') != std::string_view::npos) {
                    std::fprintf(stderr, "warning: invalid logging spec '%s', ignoring it\n", part.c_str());
                } else {
                    out.push_back({target, lvl});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Longest target prefix wins, and of two directives for the same target the later one: sort
    // so the directive to apply is found first.
    std::reverse(out.begin(), out.end());
    // Stability keeps the reversed order among targets of equal length: "a=info,b=warn,a=debug"
    // becomes a=debug, b=warn, a=info, and a lookup for "a" meets debug first.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // A filter without a single valid directive leaves the default: errors only.
    if (out.empty()) out.push_back({"", static_cast<int>(Level::Error)});
    return out;
}

// A plain text prefix, not a module boundary: "varnel::a" also matches "varnel::ab", and an empty
// prefix matches everything.
bool target_matches(std::string_view target, std::string_view prefix) {
    return target.substr(0, prefix.size()) == prefix;
}

// Names are padded to five characters so that the targets line up.
const char* level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN ";
        case Level::Info:
            return "INFO ";
        case Level::Debug:
            return "DEBUG";
        default:
            return "TRACE";
    }
}

const char* level_color(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        default:
            return "\x1b[36m";
    }
}

}  // namespace

void init(std::string_view filter, std::string_view style) {
    auto& s = state();
    std::unique_lock lock(s.mu);
    if (filter.empty())
        s.directives = {{"", static_cast<int>(Level::Error)}};
    else
        s.directives = parse_filter(filter);
    // With "warn,varnel::a=debug" this becomes 4, so a trace record is refused without a scan.
    s.max_level = 0;
    for (const auto& d : s.directives) s.max_level = std::max(s.max_level, d.level);
    if (style == "always")
        s.color = true;
    else if (style == "never")
        s.color = false;
    else
        s.color = isatty(STDERR_FILENO) != 0;
}

void init_from_env() {
    const char* f = std::getenv("VARNEL_LOG");
    const char* st = std::getenv("VARNEL_LOG_STYLE");
    init(f ? f : "", st ? st : "auto");
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::shared_lock lock(s.mu);
    int l = static_cast<int>(level);
    if (l > s.max_level) return false;
    // The first match decides even when it refuses: "info,varnel::a=off" silences varnel::a
    // despite the general info.
    for (const auto& d : s.directives)
        if (target_matches(target, d.target)) return l <= d.level;
    return false;
}

namespace {

// A record is one line, whatever its values hold: control characters are written as escapes
// (a line feed in a value cannot forge a record, an escape sequence cannot recolour the
// terminal), and a message longer than kMaxMessage bytes is cut there, saying so.
constexpr std::size_t kMaxMessage = 8 * 1024;

void append_escaped(std::string& line, std::string_view message) {
    std::size_t total = message.size();
    if (message.size() > kMaxMessage) {
        // message[cut] is the first byte dropped. If a three-byte character starts at 8191, byte
        // 8192 is a continuation byte, so the cut moves back to 8191 and the character is left out
        // entirely.
        std::size_t cut = kMaxMessage;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        message = message.substr(0, cut);
    }
    for (char ch : message) {
        auto c = static_cast<unsigned char>(ch);
        // Compared as unsigned, so UTF-8 bytes from 0x80 up pass unchanged.
        if (c >= 0x20 && c != 0x7f) {
            line += ch;
            continue;
        }
        switch (c) {
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                line += fmt::format("\\x{:02x}", c);
        }
    }
    // Both counts are bytes before escaping; the written text can be longer, as one control byte
    // may become four characters.
    if (message.size() < total) line += fmt::format(" [cut after {} of {} bytes]", message.size(), total);
}

}  // namespace

std::string format_record_message(std::string_view message) {
    std::string out;
    append_escaped(out, message);
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    bool color;
    {
        std::shared_lock lock(s.mu);
        color = s.color;
    }
    std::string ts = support::time::now_rfc3339(true);
    std::string line;
    line.reserve(message.size() + target.size() + 48);
    line += '[';
    line += ts;
    line += ' ';
    if (color) line += level_color(level);
    line += level_name(level);
    if (color) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += "] ";
    append_escaped(line, message);
    line += '\n';
    static std::mutex out_mu;
    // Held only for the output, so records from several threads do not mix.
    std::lock_guard g(out_mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Matches anywhere in the name, so "api_key" and "author" both count.
bool is_secret_name(std::string_view name) {
    std::string up;
    for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* w : {"KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH", "CREDENTIAL"})
        if (up.find(w) != std::string::npos) return true;
    return false;
}

std::string masked(std::string_view name, std::string_view value, std::size_t keep) {
    if (!is_secret_name(name)) return std::string(value);
    // Count and cut by characters, never by bytes: a short secret of multi-byte characters is
    // hidden whole, and a prefix never ends inside a character.
    std::size_t chars = 0, cut = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        // `cut` becomes the byte offset of the first hidden character. For "abcdefghij", a `keep`
        // of 3 gives "abc..." and 20 is capped to give "abcdefgh...".
        if (chars == std::min<std::size_t>(keep, 8)) cut = i;
        ++chars;
    }
    if (chars <= 8) return "...";
    return std::string(value.substr(0, cut)) + "...";
}

}  // namespace varnel::log
