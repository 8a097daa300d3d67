#include "support/json_dom.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace varnel::support::json {

namespace dom = simdjson::dom;

namespace {

// Bytes a JSON string cannot carry as they are: control characters, the quote and the backslash.
constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// The array and member framing shared by both member orders; `write` writes each value.
using ValueWriter = void (*)(std::string&, dom::element);

void write_array(std::string& out, dom::array arr, ValueWriter write) {
    out.push_back('[');
    bool first = true;
    for (auto x : arr) {
        if (!first) out.push_back(',');
        first = false;
        write(out, x);
    }
    out.push_back(']');
}

void write_member(std::string& out, bool& first, std::string_view key, dom::element value, ValueWriter write) {
    if (!first) out.push_back(',');
    first = false;
    write_compact_string(out, key);
    out.push_back(':');
    write(out, value);
}

void write_object(std::string& out, dom::object obj) {
    // Members in ascending byte order of their keys; of a repeated key the last one is kept. The
    // members of every object being written wait on one stack per thread (by index, as nested
    // objects grow it), so that writing allocates nothing once the stack has grown.
    using Field = std::pair<std::string_view, dom::element>;
    thread_local std::vector<Field> stack;
    const std::size_t base = stack.size();
    for (auto f : obj) stack.emplace_back(f.key, f.value);
    const std::size_t n = stack.size() - base;
    if (n > 1)
        std::stable_sort(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end(),
                         [](const Field& a, const Field& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = base; i < base + n; ++i) {
        if (i + 1 < base + n && stack[i + 1].first == stack[i].first) continue;
        write_member(out, first, stack[i].first, stack[i].second, write_compact);
    }
    stack.resize(base);
    out.push_back('}');
}

// Members in the order given. A repeated key keeps the place of its first copy and the value of its
// last, as the ordered reader keeps it.
void write_object_in_order(std::string& out, dom::object obj) {
    using Field = std::pair<std::string_view, dom::element>;
    thread_local std::vector<Field> stack;
    thread_local std::vector<std::string_view> keys;
    const std::size_t base = stack.size();
    for (auto f : obj) stack.emplace_back(f.key, f.value);
    const std::size_t n = stack.size() - base;
    bool repeated = false;
    if (n > 1 && n <= 16) {
        for (std::size_t i = base + 1; i < base + n && !repeated; ++i)
            for (std::size_t j = base; j < i; ++j)
                if (stack[i].first == stack[j].first) {
                    repeated = true;
                    break;
                }
    } else if (n > 16) {
        keys.clear();
        for (std::size_t i = base; i < base + n; ++i) keys.push_back(stack[i].first);
        std::sort(keys.begin(), keys.end());
        repeated = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }
    out.push_back('{');
    bool first = true;
    for (std::size_t i = base; i < base + n; ++i) {
        Field f = stack[i];
        if (repeated) {
            bool earlier = false;
            for (std::size_t j = base; j < i && !earlier; ++j) earlier = stack[j].first == f.first;
            if (earlier) continue;
            for (std::size_t j = i + 1; j < base + n; ++j)
                if (stack[j].first == f.first) f.second = stack[j].second;
        }
        write_member(out, first, f.first, f.second, write_compact_in_order);
    }
    stack.resize(base);
    out.push_back('}');
}

}  // namespace

void write_compact_in_order(std::string& out, dom::element e) {
    switch (e.type()) {
        case dom::element_type::ARRAY:
            write_array(out, dom::array(e), write_compact_in_order);
            return;
        case dom::element_type::OBJECT:
            write_object_in_order(out, dom::object(e));
            return;
        default:
            write_compact(out, e);
            return;
    }
}

namespace {

// The character after the backslash of a byte's escape; 0 for the \u00XX form.
constexpr char escape_letter(unsigned char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return 0;
    }
}

// Writes the escape of `c` (a byte that needs one) at dst; the end of what was written.
char* write_escape(char* dst, unsigned char c) {
    static constexpr auto kLetters = [] {
        std::array<char, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = escape_letter(static_cast<unsigned char>(i));
        return t;
    }();
    dst[0] = '\\';
    if (const char letter = kLetters[c]) {
        dst[1] = letter;
        return dst + 2;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    dst[1] = 'u';
    dst[2] = '0';
    dst[3] = '0';
    dst[4] = kHex[c >> 4];
    dst[5] = kHex[c & 15];
    return dst + 6;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Quotes and backslashes are escaped sixteen bytes at a time by inserting a backslash before each
// with a byte shuffle (SSSE3): for each half of a block, a table gives, by the mask of its bytes to
// escape, where each output byte comes from (one of the half's eight bytes, or a backslash).
// Returns where it stopped: fewer than sixteen bytes left, or a block with a control byte (for
// the caller). `dst` needs room for twice the input plus sixteen.
struct ShuffleTable {
    alignas(16) unsigned char at[256][16];
    ShuffleTable() {
        for (int m = 0; m < 256; ++m) {
            int j = 0;
            for (int i = 0; i < 8; ++i) {
                if (m & (1 << i)) at[m][j++] = 8;  // the backslash, in the source's upper half
                at[m][j++] = static_cast<unsigned char>(i);
            }
            while (j < 16) at[m][j++] = 0x80;
        }
    }
};

__attribute__((target("ssse3,popcnt"))) const char* escape_blocks_ssse3(const char* p, const char* end,
                                                                        char*& dst_ref) {
    static const ShuffleTable table;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    char* dst = dst_ref;
    for (; end - p >= 16; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, control), x)) != 0) break;
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
            dst += 16;
            continue;
        }
        const unsigned lo = mask & 0xff, hi = mask >> 8;
        const __m128i lo_src = _mm_unpacklo_epi64(x, backslash), hi_src = _mm_unpackhi_epi64(x, backslash);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_shuffle_epi8(lo_src, _mm_load_si128(reinterpret_cast<const __m128i*>(table.at[lo]))));
        dst += 8 + __builtin_popcount(lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_shuffle_epi8(hi_src, _mm_load_si128(reinterpret_cast<const __m128i*>(table.at[hi]))));
        dst += 8 + __builtin_popcount(hi);
    }
    dst_ref = dst;
    return p;
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return yes;
}

}  // namespace
#endif

void write_compact_string(std::string& out, std::string_view s) {
    // Written through a pointer into room made ahead (the text, its quotes and a few escapes, or
    // twice the text where blocks are escaped by shuffles), made larger only when the escapes need
    // it: no append per run of plain bytes.
#if defined(__x86_64__) && defined(__GNUC__)
    const bool shuffle = s.size() >= 16 && has_ssse3();
#else
    constexpr bool shuffle = false;
#endif
    const std::size_t at = out.size();
    std::size_t room = (shuffle ? 2 * s.size() : s.size()) + 64;
    out.resize(at + room);
    char* dst = out.data() + at;
    char* limit = dst + room;
    // Room for `n` more bytes from dst.
    const auto ensure = [&](std::size_t n) {
        if (static_cast<std::size_t>(limit - dst) >= n) return;
        const std::size_t used = static_cast<std::size_t>(dst - (out.data() + at));
        room = room * 2 + n;
        out.resize(at + room);
        dst = out.data() + at + used;
        limit = out.data() + at + room;
    };
    *dst++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
    // Blocks go through the shuffles where they can; the bytes they leave (a block with a control
    // byte, or the last few bytes) a byte at a time.
    while (true) {
#if defined(__x86_64__) && defined(__GNUC__)
        if (shuffle) {
            ensure(static_cast<std::size_t>(end - p) * 2 + 16);
            p = escape_blocks_ssse3(p, end, dst);
        }
#endif
        const char* stop = shuffle && end - p > 16 ? p + 16 : end;
        ensure(static_cast<std::size_t>(stop - p) * 6 + 1);
        for (; p < stop; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (needs_escape(c))
                dst = write_escape(dst, c);
            else
                *dst++ = *p;
        }
        if (p == end) break;
    }
    *dst++ = '"';
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

namespace {

// The closing quote of the string whose text starts at p (after its opening quote), or end;
// `escaped`: the string holds a backslash.
const char* string_end(const char* p, const char* end, bool& escaped) {
    while (true) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
            if (mask != 0) {
                p += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p += 16;
        }
#endif
        while (p < end && *p != '"' && *p != '\\') ++p;
        if (p == end || *p == '"') return p;
        escaped = true;
        p += 2;  // the backslash and the character it escapes
        if (p >= end) return end;
    }
}

}  // namespace

bool may_have_top_level_key(std::string_view text, std::initializer_list<std::string_view> keys) {
    const char* p = text.data();
    const char* end = p + text.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (p < end && blank(*p)) ++p;
    if (p == end || *p != '{') return true;
    ++p;
    int depth = 1;
    bool key_next = true;  // at the top level, the next string is a key
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            const char* start = ++p;
            bool escaped = false;
            p = string_end(p, end, escaped);
            if (p == end) return true;
            if (depth == 1 && key_next) {
                if (escaped) return true;
                const std::string_view key(start, static_cast<std::size_t>(p - start));
                for (std::string_view k : keys)
                    if (key == k) return true;
                key_next = false;
            }
            ++p;
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (--depth == 0) {
                    // The object's end: only blanks may follow.
                    for (++p; p < end; ++p)
                        if (!blank(*p)) return true;
                    return false;
                }
                break;
            case ',':
                if (depth == 1) key_next = true;
                break;
            default:
                break;
        }
        ++p;
    }
    return true;
}

void write_compact_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    // The same shortest-form conversion the JSON writer uses, so the text is identical.
    char buf[64];
    char* end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void write_compact(std::string& out, dom::element e) {
    switch (e.type()) {
        case dom::element_type::ARRAY:
            write_array(out, dom::array(e), write_compact);
            return;
        case dom::element_type::OBJECT:
            write_object(out, dom::object(e));
            return;
        case dom::element_type::INT64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, int64_t(e));
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case dom::element_type::UINT64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, uint64_t(e));
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case dom::element_type::DOUBLE:
            write_compact_double(out, double(e));
            return;
        case dom::element_type::STRING:
            write_compact_string(out, std::string_view(e));
            return;
        case dom::element_type::BOOL:
            bool(e) ? out.append("true", 4) : out.append("false", 5);
            return;
        case dom::element_type::NULL_VALUE:
            out.append("null", 4);
            return;
    }
    out.append("null", 4);
}

}  // namespace varnel::support::json
