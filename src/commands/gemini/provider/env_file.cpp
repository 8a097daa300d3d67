/*
 * Turns a map of variables into `.env` text and reads such text back. Writing checks each name and
 * then picks the lightest quoting that holds the value; reading goes line by line and undoes the
 * quoting by the value's first and last characters. Change both directions together: line breaks
 * are written as escapes so that an entry stays on one line, and the reader must know each escape
 * the writer makes.
 */
#include "commands/gemini/provider/env_file.hpp"

#include "support/json.hpp"

namespace varnel::commands::gemini {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool has_any(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

bool needs_quotes(std::string_view v) {
    // Unsigned, because UTF-8 bytes above 0x7f would be negative in a signed char and count as
    // control characters. Everything trim() removes is caught here, so a value written bare comes
    // back whole.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '\\')
            return true;
    return false;
}

// A double-quoted value: the reader turns the escapes back.
std::string unescape_double_quoted(std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            char n = inner[i + 1];
            if (n == 'n')
                c = '\n';
            else if (n == 'r')
                c = '\r';
            else if (n == '\\' || n == '"')
                c = n;
            else {
                // An unknown escape keeps its backslash: `\t` stays two characters.
                out += c;
                continue;
            }
            ++i;
        }
        out += c;
    }
    return out;
}

// Whether `v` (starting with a double quote) ends with a double quote that no backslash escapes.
bool closed_double_quoted(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
    std::size_t backslashes = 0;
    // An odd run of backslashes means the last quote is itself escaped: `"a\"` has one and is
    // open, `"a\\"` has two and is closed. The loop stops short of the opening quote.
    for (std::size_t i = v.size() - 1; i > 1 && v[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

}  // namespace

bool is_env_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!(letter || (i > 0 && digit))) return false;
    }
    return true;
}

std::string quote_env_value(std::string_view v) {
    if (!needs_quotes(v)) return std::string(v);
    const bool line_break = has_any(v, "\n\r");
    // The reader takes text in single quotes or backticks literally, so each form fits only a
    // value without that quote and without line breaks. `it's me` goes into backticks; a value
    // holding both kinds needs the escaped form below.
    if (!line_break && !has_any(v, "'")) return "'" + std::string(v) + "'";
    if (!line_break && !has_any(v, "`")) return "`" + std::string(v) + "`";
    std::string out = "\"";
    for (char c : v) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else
            out += c;
    }
    out += '"';
    return out;
}

std::string render_env_file(const std::map<std::string, std::string>& entries) {
    // The header must come first: provider switching recognises its own file by how the text
    // starts.
    std::string out(kEnvHeader);
    for (const auto& [key, value] : entries) {
        if (!is_env_name(key)) throw varnel::Error("Invalid environment variable name: " + key);
        out += key;
        out += '=';
        out += quote_env_value(value);
        out += '\n';
    }
    return out;
}

std::map<std::string, std::string> parse_env_file(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Only the first `=` splits, so `A=b=c` gives `A` the value `b=c`.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, eq)));
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        // At least two characters, or a lone quote would serve as both ends.
        if (raw.size() >= 2 && (raw.front() == '\'' || raw.front() == '`') && raw.back() == raw.front()) {
            value = std::string(raw.substr(1, raw.size() - 2));
        } else if (closed_double_quoted(raw)) {
            value = unescape_double_quoted(raw.substr(1, raw.size() - 2));
        } else {
            // Hand-written forms: quotes around the value are dropped, nothing is unescaped.
            while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
            while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
            while (!raw.empty() && raw.front() == '\'') raw.remove_prefix(1);
            while (!raw.empty() && raw.back() == '\'') raw.remove_suffix(1);
            value = std::string(raw);
        }
        // A name that occurs twice keeps its later value.
        out[key] = std::move(value);
    }
    return out;
}

}  // namespace varnel::commands::gemini
