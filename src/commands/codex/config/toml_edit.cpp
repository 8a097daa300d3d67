/*
 * Edits TOML as lines of text instead of writing a parsed document back out. statements() runs a
 * Scanner over the text and gives the line range and full key path of each header and key/value
 * pair. remove_keys and add_fragment split the same text, use those line numbers to drop or insert
 * whole lines, and join the result. To replace settings, remove the owned_paths of a fragment
 * first and then call add_fragment, which does not look for keys that are already there. The
 * scanner checks no syntax, so the text has to be valid TOML beforehand.
 */
#include "commands/codex/config/toml_edit.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <toml++/toml.h>

#include "support/text.hpp"

namespace varnel::commands::codex::toml_edit {

namespace {

// Walks a document that parses as TOML, statement by statement.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    bool eof() const { return i >= s.size(); }
    // Gives '\0' past the end, so looking one or two characters ahead needs no bounds check.
    char peek(std::size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
    // A carriage return counts as a blank, so files with CRLF line ends scan like those with LF.
    void skip_blanks() {
        while (!eof() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    void skip_to_eol() {
        while (!eof() && s[i] != '\n') ++i;
    }

    // Reads from the opening quote to just past the closing one and returns the decoded text, so
    // that a quoted key compares equal to the same key written bare.
    std::string basic_string() {
        ++i;
        std::string out;
        while (!eof() && s[i] != '"') {
            if (s[i] != '\\' || i + 1 >= s.size()) {
                out += s[i++];
                continue;
            }
            const char e = s[i + 1];
            i += 2;
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'e':
                    out += '\x1b';
                    break;
                case 'u':
                case 'U': {
                    const std::size_t n = e == 'u' ? 4 : 8;
                    unsigned cp = 0;
                    for (std::size_t k = 0; k < n && !eof(); ++k, ++i) {
                        const char h = s[i];
                        cp = cp * 16 + unsigned(std::isdigit(static_cast<unsigned char>(h))
                                                    ? h - '0'
                                                    : (std::tolower(h) - 'a' + 10));
                    }
                    support::text::append_utf8(out, cp);
                    break;
                }
                default:
                    out += e;
            }
        }
        ++i;
        return out;
    }

    std::string literal_string() {
        const std::size_t start = ++i;
        while (!eof() && s[i] != '\'') ++i;
        std::string out(s.substr(start, i - start));
        ++i;
        return out;
    }

    void skip_multiline(char q) {
        i += 3;
        while (!eof()) {
            // An escaped quote must not count towards the closing three; in a literal string a
            // backslash escapes nothing.
            if (q == '"' && s[i] == '\\') {
                i += 2;
                continue;
            }
            if (s[i] == q && peek(1) == q && peek(2) == q) {
                while (peek() == q) ++i;  // up to two quotes of the text before the closing three
                return;
            }
            ++i;
        }
    }

    // Three quotes in a row open a multi-line string. An empty string has two and then something
    // else, so it goes to the single-line readers, whose result is dropped.
    void skip_string() {
        const char q = peek();
        if (peek(1) == q && peek(2) == q)
            skip_multiline(q);
        else if (q == '"')
            basic_string();
        else
            literal_string();
    }

    // A value; for a scalar, the rest of its line.
    void skip_value() {
        const char c = peek();
        if (c == '"' || c == '\'') return skip_string();
        // Counts brackets and braces together, across lines, until the outermost closes: [1, [2]]
        // takes depth through 1, 2, 1, 0. Strings and comments are stepped over whole, as a
        // bracket inside them would upset the count.
        if (c == '[' || c == '{') {
            int depth = 0;
            while (!eof()) {
                const char d = s[i];
                if (d == '"' || d == '\'') {
                    skip_string();
                    continue;
                }
                if (d == '#') {
                    skip_to_eol();
                    continue;
                }
                if (d == '[' || d == '{')
                    ++depth;
                else if ((d == ']' || d == '}') && --depth == 0) {
                    ++i;
                    return;
                }
                ++i;
            }
            return;
        }
        while (!eof() && s[i] != '\n' && s[i] != '#') ++i;
    }

    // Splits a dotted key at the dots outside quotes: a . "b.c" gives {"a", "b.c"}. It stops at
    // the first character that cannot continue the key, = for a pair and ] for a header.
    KeyPath key() {
        KeyPath out;
        for (;;) {
            skip_blanks();
            const char c = peek();
            if (c == '"')
                out.push_back(basic_string());
            else if (c == '\'')
                out.push_back(literal_string());
            else {
                const std::size_t start = i;
                while (!eof() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) ++i;
                out.emplace_back(s.substr(start, i - start));
            }
            skip_blanks();
            if (peek() != '.') return out;
            ++i;
        }
    }
};

struct Lines {
    std::vector<std::string> lines;
    bool final_newline = false;
};

// A carriage return stays at the end of its line, so join() with the same flag gives the input
// back byte for byte.
Lines split(std::string_view text) {
    Lines out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            out.lines.emplace_back(text.substr(at));
            return out;
        }
        out.lines.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    out.final_newline = !text.empty();
    return out;
}

std::string join(const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        out += lines[k];
        if (k + 1 < lines.size() || final_newline) out += '\n';
    }
    return out;
}

bool blank_line(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

bool comment_line(std::string_view line) {
    const auto at = line.find_first_not_of(" \t");
    return at != std::string_view::npos && line[at] == '#';
}

// True for a path equal to a root or below it. Keys are compared whole, so {"a", "b"} covers {"a",
// "b", "c"} but not {"a", "bc"}. An empty root is ignored, because it would match every statement.
bool under(const KeyPath& path, const std::vector<KeyPath>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const KeyPath& root) {
        return !root.empty() && path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
    });
}

void trim_blank_ends(std::vector<std::string>& lines) {
    while (!lines.empty() && blank_line(lines.back())) lines.pop_back();
    std::size_t lead = 0;
    while (lead < lines.size() && blank_line(lines[lead])) ++lead;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lead));
}

}  // namespace

std::vector<Statement> statements(std::string_view text) {
    // Holds the offset at which each line begins. For "a=1\nb=2" that is 0 and 4; offset 5 has two
    // starts at or before it, so line_of gives 1.
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') starts.push_back(k + 1);
    auto line_of = [&](std::size_t offset) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    };
    std::vector<Statement> out;
    Scanner sc{text};
    // The path of the latest header, put in front of the keys that follow. It is empty until the
    // first header, so top-level keys stand alone.
    KeyPath table;
    while (!sc.eof()) {
        sc.skip_blanks();
        const char c = sc.peek();
        if (sc.eof()) break;
        if (c == '\n') {
            ++sc.i;
            continue;
        }
        if (c == '#') {
            sc.skip_to_eol();
            continue;
        }
        const std::size_t start = sc.i;
        Statement st;
        if (c == '[') {
            // An array-of-tables header [[x]] gets the same path as [x], so removing x takes out
            // each of its elements.
            sc.i += sc.peek(1) == '[' ? 2 : 1;
            table = sc.key();
            sc.skip_to_eol();
            st.header = true;
            st.first_line = st.last_line = line_of(start);
            st.path = table;
        } else {
            KeyPath key = sc.key();
            sc.skip_blanks();
            if (sc.peek() == '=') ++sc.i;
            sc.skip_blanks();
            sc.skip_value();
            const std::size_t end = sc.i > start ? sc.i - 1 : start;
            sc.skip_to_eol();
            st.first_line = line_of(start);
            st.last_line = std::max(st.first_line, line_of(end));
            st.path = table;
            st.path.insert(st.path.end(), key.begin(), key.end());
        }
        out.push_back(std::move(st));
    }
    return out;
}

std::string remove_keys(std::string_view text, const std::vector<KeyPath>& paths) {
    // Line numbers from statements() can index doc.lines because both count the newlines of the
    // same text.
    Lines doc = split(text);
    const auto stmts = statements(text);
    std::vector<bool> drop(doc.lines.size(), false);
    auto mark = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k <= to && k < drop.size(); ++k) drop[k] = true;
    };
    for (std::size_t k = 0; k < stmts.size(); ++k) {
        const Statement& st = stmts[k];
        if (!under(st.path, paths)) continue;
        std::size_t last = st.last_line;
        if (st.header)  // the table's own lines go with it; comments after its last value stay
            for (std::size_t j = k + 1; j < stmts.size() && !stmts[j].header; ++j) last = stmts[j].last_line;
        mark(st.first_line, last);
    }
    // A removed block between blank lines leaves one blank line, not two.
    for (std::size_t k = 0; k < drop.size();) {
        if (!drop[k]) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < drop.size() && drop[end]) ++end;
        // The top of the file counts as blank, so removing the first block takes the blank line
        // after it too. Lines a, blank, x, blank, b without x become a, blank, b.
        const bool blank_before = k == 0 || blank_line(doc.lines[k - 1]);
        if (blank_before && end < drop.size() && blank_line(doc.lines[end])) drop[end] = true;
        if (end == drop.size())  // nothing after it: no blank lines left at the end either
            for (std::size_t b = k; b > 0 && !drop[b - 1] && blank_line(doc.lines[b - 1]); --b) drop[b - 1] = true;
        k = end;
    }
    std::vector<std::string> kept;
    for (std::size_t k = 0; k < doc.lines.size(); ++k)
        if (!drop[k]) kept.push_back(std::move(doc.lines[k]));
    return join(kept, doc.final_newline);
}

std::string add_fragment(std::string_view text, std::string_view fragment) {
    Lines frag = split(fragment);
    const auto frag_stmts = statements(fragment);
    std::size_t root_end = frag.lines.size();
    for (const auto& st : frag_stmts)
        if (st.header) {
            root_end = st.first_line;
            break;
        }
    while (root_end > 0 && comment_line(frag.lines[root_end - 1])) --root_end;  // a table's comments go with it
    std::vector<std::string> root(frag.lines.begin(), frag.lines.begin() + static_cast<std::ptrdiff_t>(root_end));
    std::vector<std::string> tables(frag.lines.begin() + static_cast<std::ptrdiff_t>(root_end), frag.lines.end());
    trim_blank_ends(root);
    trim_blank_ends(tables);

    Lines doc = split(text);
    const auto stmts = statements(text);
    std::optional<std::size_t> last_root, first_header;
    for (const auto& st : stmts) {
        if (st.header) {
            first_header = st.first_line;
            break;
        }
        last_root = st.last_line;
    }
    // The keys go after the last top-level pair, else ahead of the first table and its comments,
    // else after the last line that is not blank. This has to come before the tables are appended,
    // or the last case would put the keys inside one of them.
    if (!root.empty()) {
        std::size_t at = doc.lines.size();
        bool gap_after = false;
        if (last_root)
            at = *last_root + 1;
        else if (first_header) {
            at = *first_header;
            while (at > 0 && comment_line(doc.lines[at - 1])) --at;
            gap_after = true;
        } else {
            while (at > 0 && blank_line(doc.lines[at - 1])) --at;
        }
        if (gap_after) root.emplace_back();
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), root.begin(), root.end());
    }
    // Trailing blank lines are cut and one is put back, so the tables stand one blank line below
    // the existing text. An empty document gets no leading blank.
    if (!tables.empty()) {
        while (!doc.lines.empty() && blank_line(doc.lines.back())) doc.lines.pop_back();
        if (!doc.lines.empty()) doc.lines.emplace_back();
        doc.lines.insert(doc.lines.end(), tables.begin(), tables.end());
    }
    return join(doc.lines, true);
}

// toml::parse throws on text that is not TOML, and that reaches the caller. A fragment with model
// and [model_providers.local] gives {"model"} and {"model_providers", "local"}; a model_providers
// that is not a table is owned whole.
std::vector<KeyPath> owned_paths(std::string_view fragment) {
    std::vector<KeyPath> out;
    const toml::table table = toml::parse(fragment);
    for (auto&& [key, node] : table) {
        if (key.str() == "model_providers" && node.is_table()) {
            for (auto&& [name, provider] : *node.as_table())
                out.push_back({"model_providers", std::string(name.str())});
        } else {
            out.push_back({std::string(key.str())});
        }
    }
    return out;
}

}  // namespace varnel::commands::codex::toml_edit
