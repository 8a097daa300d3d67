/*
 * Reads JSON text into values, writes values back to text and words the errors for input of the
 * wrong shape. Parser walks the text once by recursive descent: parse_value looks at one byte and
 * hands over to the routine for that kind, and arrays and objects call back into it one level
 * deeper. The routines share a cursor with its line and column, so a syntax error carries the
 * place reached. The public readers differ in the value type and in how they treat repeated keys:
 * refused, silently last-wins, or last-wins with a note.
 */
#include "support/json.hpp"

#include <cmath>
#include <cstring>
#include <set>

#include "support/text.hpp"

namespace varnel::support::json {

namespace {

template <class J>
std::string describe_impl(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: {
            // dump writes a short text that reads back as the same double, so 1.5 stays 1.5, where
            // std::to_string would give 1.500000.
            J tmp = v;
            return "floating point `" + tmp.dump() + "`";
        }
        case nlohmann::json::value_t::string:
            return "string " + J(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// A strict JSON reader that reports errors with line and column, in the wording of a typed
// JSON reader ("EOF while parsing a value at line 1 column 0").
template <class J>
class Parser {
public:
    // The text is only viewed, so it must outlive the parser. reject_dup takes precedence over
    // dups_by_member; with neither set, a repeated key silently keeps its last value.
    Parser(std::string_view text, bool reject_dup, std::map<std::string, std::string>* dups_by_member = nullptr)
        : s_(text), reject_dup_(reject_dup), dups_(dups_by_member) {}

    J parse_document() {
        skip_ws();
        J v = parse_value(0);
        skip_ws();
        if (pos_ < s_.size()) {
            advance();
            fail("trailing characters");
        }
        return v;
    }

private:
    std::string_view s_;
    bool reject_dup_;
    // When set: duplicates are kept last-wins and noted under the top-level member they are in.
    std::map<std::string, std::string>* dups_;
    std::string member_;  // the top-level member being read
    std::size_t pos_ = 0;
    // Lines count from 1; the column is the number of bytes consumed on the current line, so a
    // two-byte UTF-8 character adds two.
    std::size_t line_ = 1, col_ = 0;

    [[noreturn]] void fail(const std::string& what) {
        throw ReadError(what + " at line " + std::to_string(line_) + " column " + std::to_string(col_));
    }
    bool eof() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    char advance() {
        char c = s_[pos_++];
        if (c == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        return c;
    }
    void skip_ws() {
        while (!eof()) {
            char c = peek();
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
                advance();
            else
                break;
        }
    }
    // Consumes up to and including the first wrong byte, so "nulx" fails at column 4. What follows
    // a full literal is left to the caller: a document "nullx" ends in "trailing characters".
    void expect_literal(const char* lit, J value, J& out) {
        std::size_t n = std::strlen(lit);
        for (std::size_t i = 0; i < n; ++i) {
            if (eof()) fail("EOF while parsing a value");
            if (advance() != lit[i]) fail("expected ident");
        }
        out = std::move(value);
    }

    // Expects leading whitespace to be skipped already. The depth check bounds the recursion and
    // so the stack: the document is at depth 0, and a value at depth kMaxDepth is refused, scalars
    // included.
    J parse_value(int depth) {
        if (depth >= kMaxDepth) fail("recursion limit exceeded");
        if (eof()) fail("EOF while parsing a value");
        char c = peek();
        J out;
        switch (c) {
            case 'n':
                expect_literal("null", J(nullptr), out);
                return out;
            case 't':
                expect_literal("true", J(true), out);
                return out;
            case 'f':
                expect_literal("false", J(false), out);
                return out;
            case '"':
                advance();
                return J(parse_string());
            case '[':
                return parse_array(depth);
            case '{':
                return parse_object(depth);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
                advance();
                fail("expected value");
        }
    }

    J parse_array(int depth) {
        advance();  // [
        J arr = J::array();
        skip_ws();
        if (eof()) fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return arr;
        }
        while (true) {
            arr.push_back(parse_value(depth + 1));
            skip_ws();
            if (eof()) fail("EOF while parsing a list");
            char c = advance();
            if (c == ']') return arr;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            if (eof()) fail("EOF while parsing a value");
            // A bracket straight after a comma is caught here, since parse_value would report
            // "expected value" instead: "[1,]" fails at column 4.
            if (peek() == ']') {
                advance();
                fail("trailing comma");
            }
        }
    }

    J parse_object(int depth) {
        advance();  // {
        J obj = J::object();
        skip_ws();
        if (eof()) fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            return obj;
        }
        while (true) {
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (peek() != '"') {
                if (peek() == '}') {
                    advance();
                    fail("trailing comma");
                }
                advance();
                fail("key must be a string");
            }
            advance();
            std::string key = parse_string();
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (advance() != ':') fail("expected `:`");
            skip_ws();
            // Set before the value is read, so that a repeat deeper down is filed under its
            // top-level member: {"a":{"x":1,"x":2}} notes field x under a.
            if (depth == 0) member_ = key;
            J value = parse_value(depth + 1);
            // A repeat is judged after its value has been read, so a syntax error inside that
            // value is reported first, and with reject_dup_ set {"a":1,"a":2} fails at column 12.
            if (obj.contains(key)) {
                if (reject_dup_) fail("duplicate field `" + key + "`");
                if (dups_) dups_->try_emplace(depth == 0 ? key : member_, "duplicate field `" + key + "`");
                obj[key] = std::move(value);
            } else {
                obj[key] = std::move(value);
            }
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            char c = advance();
            if (c == '}') return obj;
            if (c != ',') fail("expected `,` or `}`");
        }
    }

    // Reads four hex digits, most significant first, shifting in four bits at a time: 00e9 gives
    // 0xE9.
    unsigned parse_hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof()) fail("EOF while parsing a string");
            char c = advance();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                fail("invalid escape");
        }
        return v;
    }

    // Starts just after the opening quote and consumes the closing one. Bytes of 0x80 and above
    // are copied as they stand, without a UTF-8 check.
    std::string parse_string() {
        std::string out;
        while (true) {
            // copy a run of plain bytes at once
            std::size_t start = pos_;
            // The run stops before any control byte, so it holds no newline and col_ can be raised
            // without the line counting in advance().
            while (pos_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
                ++col_;
            }
            out.append(s_.data() + start, pos_ - start);
            if (eof()) fail("EOF while parsing a string");
            char c = advance();
            if (c == '"') break;
            if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (eof()) fail("EOF while parsing a string");
            char e = advance();
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = parse_hex4();
                    // Code points past U+FFFF come as two escapes, a high half and then a low
                    // half, each giving ten bits on top of 0x10000: d83d and de00 make 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600. A half without its partner is refused, as it has
                    // no valid UTF-8 form.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                            advance();
                            advance();
                            unsigned lo = parse_hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            fail("lone leading surrogate in hex escape");
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("lone leading surrogate in hex escape");
                    }
                    support::text::append_utf8(out, cp);
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
        return out;
    }

    // Checks the JSON grammar by hand before converting, because strtod and its kin accept more,
    // such as leading zeros. Sign and form pick the stored type: 5 is unsigned, -5 signed, 5.0 and
    // 5e0 floating point.
    J parse_number() {
        std::size_t start = pos_;
        bool neg = false, is_float = false;
        if (peek() == '-') {
            neg = true;
            advance();
        }
        if (eof()) fail("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!eof() && peek() >= '0' && peek() <= '9') fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        } else {
            advance();
            fail("invalid number");
        }
        if (!eof() && peek() == '.') {
            is_float = true;
            advance();
            if (eof()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) {
                advance();
                fail("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (eof()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) {
                advance();
                fail("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string num(s_.substr(start, pos_ - start));
        if (!is_float) {
            // Success leaves errno untouched, so an older ERANGE would be mistaken for overflow if
            // it were not cleared. An integer that does not fit falls through to double:
            // 18446744073709551615 stays an integer, 18446744073709551616 becomes a float.
            errno = 0;
            if (neg) {
                long long v = std::strtoll(num.c_str(), nullptr, 10);
                if (errno != ERANGE) return J(static_cast<std::int64_t>(v));
            } else {
                unsigned long long v = std::strtoull(num.c_str(), nullptr, 10);
                if (errno != ERANGE) return J(static_cast<std::uint64_t>(v));
            }
        }
        double d = std::strtod(num.c_str(), nullptr);
        // A number such as 1e400 overflows to infinity, which JSON has no way to write, and is
        // refused.
        if (std::isinf(d)) fail("number out of range");
        return J(d);
    }
};

// An indent of -1 keeps the text on one line. Non-ASCII text is written unescaped, and invalid
// UTF-8 becomes U+FFFD where the default handler would make dump throw.
template <class J>
std::string dump(const J& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

template <>
std::string describe_unexpected<json>(const json& v) {
    return describe_impl(v);
}
template <>
std::string describe_unexpected<ojson>(const ojson& v) {
    return describe_impl(v);
}

json parse(std::string_view text, bool reject_duplicates) {
    return Parser<json>(text, reject_duplicates).parse_document();
}

ojson parse_ordered(std::string_view text, bool reject_duplicates) {
    return Parser<ojson>(text, reject_duplicates).parse_document();
}

// The discarded value tells failure apart from a valid "null" text; is_discarded() tests for it.
// Exceptions other than ReadError pass through.
json try_parse(std::string_view text) {
    try {
        return parse(text);
    } catch (const ReadError&) {
        return json(json::value_t::discarded);
    }
}

// A repeated key does not fail the read: {"a":1,"a":2} yields 2 for a, plus a note under a that
// has no position. Syntax errors still throw ReadError.
CallArgs parse_call_args(std::string_view text) {
    CallArgs out;
    out.value = Parser<json>(text, false, &out.duplicates).parse_document();
    return out;
}

std::string pretty(const json& v) {
    return dump(v, 2);
}
std::string pretty(const ojson& v) {
    return dump(v, 2);
}
std::string compact(const json& v) {
    return dump(v, -1);
}
std::string compact(const ojson& v) {
    return dump(v, -1);
}

// Throws the same type as the parser, so one handler can catch both, but the message has no
// position. "map" and "a string" give "invalid type: map, expected a string".
void fail_type(const std::string& unexpected, const std::string& expected) {
    throw ReadError("invalid type: " + unexpected + ", expected " + expected);
}

void fail_value(const std::string& unexpected, const std::string& expected) {
    throw ReadError("invalid value: " + unexpected + ", expected " + expected);
}

// Returns the message and leaves throwing to the caller. The wording follows the count: no names
// give "nothing", two are joined by "or", and three or more follow "one of" with commas.
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names) {
    std::string msg = "unknown variant `" + std::string(got) + "`, expected ";
    if (names.empty()) return msg + "nothing";
    if (names.size() == 1) return msg + "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    msg += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) msg += ", ";
        msg += "`" + std::string(names[i]) + "`";
    }
    return msg;
}

}  // namespace varnel::support::json
