/*
 * Works on UTF-8 text held in plain byte strings and wraps compiled regular expressions. Case
 * mapping and trimming go through ICU, while counting, cutting and quoting look at the bytes
 * directly and rely on continuation bytes having the form 10xxxxxx. A Regex compiles its pattern
 * once in the constructor, and its const methods then run that code with match data of their own
 * for each call. find_all is a projection of find_all_groups, which holds the loop that moves
 * through the subject.
 */
#include "support/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "support/json.hpp"

namespace varnel::support::text {

// The lead byte carries the length mark and the top bits, and each further byte carries six bits.
// U+20AC takes the third branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80)
        out += char(cp);
    else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Pure ASCII text is mapped byte by byte and skips the conversion to UTF-16 and back. One byte
// from 0x80 up sends the whole text through ICU, where the result may differ in byte length from
// the input.
std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    std::string out;
    if (ascii) {
        out.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
            out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's language; under a Turkish
    // default locale "I" would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

// Has no ASCII shortcut. The full mapping can lengthen the text: "straße" becomes "STRASSE".
std::string to_upper(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Moves two byte offsets inwards over whole characters and copies what lies between them. Text of
// white space alone leaves start equal to end and gives an empty string.
std::string trim(std::string_view s) {
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(b, i, n, c);
        // ICU reports an ill-formed sequence as a negative c. Trimming stops there, so broken
        // bytes are kept. start moves only after a character was accepted as white space.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = i;
    }
    int32_t end = n;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // start is the lower bound, so the backward scan can't step into what the first loop
        // removed.
        U8_PREV(b, start, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Compares byte by byte, so the lengths must be checked first. An empty prefix matches every text.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Counts the bytes that are not continuation bytes, which is one per character in well-formed
// UTF-8.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of character n + 1, not right after lead byte n, so the last
            // character keeps its continuation bytes. For "héllo" and n = 2 the loop breaks at i =
            // 3 and returns the three bytes of "hé".
            if (chars == n) break;
            ++chars;
        }
    }
    return std::string(s.substr(0, i));
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20)
                    out += fmt::format("\\u{{{:x}}}", static_cast<int>(ch));
                else
                    out += ch;
        }
    }
    return out + "\"";
}

std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, bool case_insensitive) : impl_(std::make_unique<Impl>()) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // UTF makes the pattern work on characters rather than bytes, and UCP gives \w, \d and \b
    // their Unicode meaning. MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched
    // instead of failing with an error.
    uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (case_insensitive) opts |= PCRE2_CASELESS;
    impl_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw varnel::Error("regex parse error at offset " + std::to_string(off) + ": " +
                            reinterpret_cast<const char*>(buf));
    }
    // The result is not needed: without JIT code, pcre2_match falls back to the interpreter.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Regex has
// no Impl and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
struct MatchData {
    pcre2_match_data* md;
    // Sized from the pattern, so the offset vector has room for every group and a match never
    // returns 0 for lack of space.
    explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

bool Regex::search(std::string_view subject) const {
    MatchData m(impl_->code);
    int rc =
        pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, m.md, nullptr);
    return rc >= 0;
}

std::optional<std::vector<std::optional<std::string>>> Regex::match(std::string_view subject) const {
    MatchData m(impl_->code);
    int rc =
        pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, m.md, nullptr);
    if (rc < 0) return std::nullopt;
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    std::vector<std::optional<std::string>> out;
    for (uint32_t g = 0; g <= groups; ++g) {
        // rc is the highest group that took part plus one. For (a)|(b), subject "a" gives rc 2, so
        // group 2 is cut off by the first test; subject "b" gives rc 3 and group 1 is PCRE2_UNSET.
        if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET)
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    }
    return out;
}

std::vector<std::vector<std::optional<std::string>>> Regex::find_all_groups(std::string_view subject) const {
    std::vector<std::vector<std::optional<std::string>>> out;
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    MatchData m(impl_->code);
    PCRE2_SIZE start = 0;
    // The bound includes subject.size() so that an empty match at the very end is found. With a*
    // on "baa" the matches are "" at 0, "aa" at 1 and "" at 3; start then becomes 4 and the loop
    // ends.
    while (start <= subject.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, m.md,
                             nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
        std::vector<std::optional<std::string>> match;
        for (uint32_t g = 0; g <= groups; ++g) {
            if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET)
                match.emplace_back(std::nullopt);
            else
                match.emplace_back(std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
        }
        out.push_back(std::move(match));
        if (ov[1] == ov[0]) {
            // step over one whole character on an empty match
            start = ov[1] + 1;
            while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
        } else {
            start = ov[1];
        }
    }
    return out;
}

std::vector<std::string> Regex::find_all(std::string_view subject) const {
    std::vector<std::string> out;
    // Index 0 is the whole match and is set whenever there is a match, so the dereference holds.
    for (auto& m : find_all_groups(subject)) out.push_back(std::move(*m[0]));
    return out;
}

// The replacement follows PCRE2's substitution syntax, so $1 inserts a group and a literal dollar
// sign is written $$.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    PCRE2_SIZE outlen = subject.size() * 2 + replacement.size() + 64;
    std::string out(outlen, '\0');
    while (true) {
        PCRE2_SIZE len = out.size();
        int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            // OVERFLOW_LENGTH makes PCRE2 store the full size needed, with the closing zero, in
            // len, so the next round has enough room. On success len leaves out that zero.
            out.resize(len);
            continue;
        }
        // Other errors, such as a malformed replacement, give the subject back unchanged.
        if (rc < 0) return std::string(subject);
        out.resize(len);
        return out;
    }
}

}  // namespace varnel::support::text
