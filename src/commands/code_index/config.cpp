/*
 * Reads and writes the server's settings, kept in config.toml, with a small line-based reader for
 * the part of TOML it needs. read_entries() cuts the text into entries; loading picks four
 * top-level keys out of them, while saving rebuilds the file around what it does not own. Loading
 * also brings an earlier settings.toml over to the new name. toml_string() and unescape() are
 * counterparts, so a value that is saved is read back unchanged.
 */
#include "commands/code_index/config.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "commands/code_index/sidecar.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::code_index {

static constexpr std::string_view kLogTarget = "varnel::commands::code_index::config";

namespace {

namespace files = support::files;

// These two defaults apply only when there is no settings file. If a file exists but lacks a key,
// the field keeps the default of its struct.
constexpr std::uint32_t kDefaultBatchSize = 10;
constexpr std::uint32_t kDefaultMaxLinesPerBlob = 800;
// The keys that save_zorvik_config() writes itself. A key added there has to be listed here as
// well, or its old line would be carried over and the key would appear twice.
constexpr std::string_view kOwnedKeys[] = {"BASE_URL", "TOKEN", "BATCH_SIZE", "MAX_LINES_PER_BLOB"};

// The result is a view into the argument and is valid only as long as that text lives.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string_view trim_end(std::string_view s) {
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::optional<std::string_view> value_after_equals(std::string_view line) {
    // Splits at the first `=`, so later ones stay in the value: `TOKEN = "a=b"` gives `"a=b"`.
    // With nothing after the sign the value is empty, which is different from nullopt for a line
    // without one.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(line.substr(eq + 1));
}

void append_utf8(std::string& out, std::uint32_t cp) {
    // Surrogates and numbers above 0x10FFFF are not characters and have no valid UTF-8 form, so
    // U+FFFD takes their place.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For example 0xE9: the upper bits give 0xC0 | 3 = 0xC3, the lower six give 0x80 | 0x29 =
        // 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Undoes TOML's basic-string escapes; an unknown escape is kept as written.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        char e = s[i + 1];
        // Each `continue` goes on with the for loop. The ++i in a case skips the letter after the
        // backslash, and the loop's own step skips the backslash.
        switch (e) {
            case '"':
                out += '"';
                ++i;
                continue;
            case '\\':
                out += '\\';
                ++i;
                continue;
            case 'b':
                out += '\b';
                ++i;
                continue;
            case 't':
                out += '\t';
                ++i;
                continue;
            case 'n':
                out += '\n';
                ++i;
                continue;
            case 'f':
                out += '\f';
                ++i;
                continue;
            case 'r':
                out += '\r';
                ++i;
                continue;
            case 'u':
            case 'U': {
                std::size_t digits = e == 'u' ? 4 : 8;
                // With fewer characters left than the escape needs, it is treated as unknown and
                // kept.
                if (i + 2 + digits <= s.size()) {
                    std::uint32_t cp = 0;
                    bool ok = true;
                    for (std::size_t k = 0; k < digits && ok; ++k) {
                        char h = s[i + 2 + k];
                        cp <<= 4;
                        if (h >= '0' && h <= '9')
                            cp |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else
                            ok = false;
                    }
                    if (ok) {
                        append_utf8(out, cp);
                        i += 1 + digits;
                        continue;
                    }
                }
                out += c;
                continue;
            }
            default:
                // Only the backslash is copied here. The next turn copies the character after it,
                // so `\q` comes out as `\q`.
                out += c;
                continue;
        }
    }
    return out;
}

// One piece of the file: a comment, a blank line, a table header, a key with its value (a value
// written over several lines is one entry), or a line that is none of these.
struct Entry {
    enum Kind { Blank, Comment, Header, KeyValue, Other } kind;
    // Filled only for KeyValue.
    std::string key;
    std::string text;  // the line(s) as written, joined by line feeds
};

// Every line ends up in exactly one entry, in file order, and nothing is rejected. What an entry
// means is left to the callers, who tell top-level keys from table keys by whether a Header came
// before.
std::vector<Entry> read_entries(std::string_view file) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < file.size()) {
        auto nl = file.find('\n', start);
        std::string_view line = file.substr(start, (nl == std::string_view::npos ? file.size() : nl) - start);
        // A CRLF ending loses its carriage return here, so a saved file has plain line feeds.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line may lack a line feed. If the text does end in one, the loop condition
        // stops it and no extra empty line appears.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::vector<Entry> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view t = trim(line);
        // Comments and headers are sorted out before the search for `=`, since a line such as `# A
        // = 1` contains one too.
        if (t.empty()) {
            out.push_back({Entry::Blank, {}, std::string(line)});
        } else if (t.front() == '#') {
            out.push_back({Entry::Comment, {}, std::string(line)});
        } else if (t.front() == '[') {
            out.push_back({Entry::Header, {}, std::string(line)});
        } else if (line.find('=') == std::string_view::npos) {
            out.push_back({Entry::Other, {}, std::string(line)});
        } else {
            auto eq = line.find('=');
            Entry e{Entry::KeyValue, std::string(trim(line.substr(0, eq))), std::string(line)};
            std::string_view value = trim(line.substr(eq + 1));
            // A value that goes on over the next lines: an array, or a multi-line string.
            std::string_view close;
            // An array is open when its first line does not end in `]`, a multi-line string when
            // its opening quotes are not closed on the same line. `close` stays empty for a value
            // that is complete. The substr(3) calls are reached only once three characters have
            // matched, so they stay within the value.
            if (!value.empty() && value.front() == '[' && value.back() != ']') {
                close = "]";
            } else if (value.substr(0, 3) == "\"\"\"" && value.substr(3).find("\"\"\"") == std::string_view::npos) {
                close = "\"\"\"";
            } else if (value.substr(0, 3) == "'''" && value.substr(3).find("'''") == std::string_view::npos) {
                close = "'''";
            }
            if (!close.empty()) {
                // Takes in the following lines up to the closing one, or to the end of the file if
                // none comes. `A = [1,` followed by `2]` becomes one entry with both lines in its
                // text. Advancing i here keeps the outer loop from reading them again as entries
                // of their own.
                while (i + 1 < lines.size()) {
                    ++i;
                    e.text += '\n';
                    e.text += lines[i];
                    std::string_view next = trim_end(lines[i]);
                    // An array ends at a line whose last character is `]`; the closing quotes of a
                    // string may stand anywhere in a line.
                    bool done = close == "]" ? (!next.empty() && next.back() == ']')
                                             : next.find(close) != std::string_view::npos;
                    if (done) break;
                }
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

bool is_owned_key(std::string_view key) {
    for (auto k : kOwnedKeys)
        if (k == key) return true;
    return false;
}

}  // namespace

std::optional<std::string> parse_config_string(std::string_view line) {
    auto v = value_after_equals(line);
    // The length check rules out a single quote mark, which would be both first and last
    // character. A value that is not in double quotes gives nullopt, and the caller leaves its
    // field alone.
    if (!v || v->size() < 2 || v->front() != '"' || v->back() != '"') return std::nullopt;
    return unescape(v->substr(1, v->size() - 2));
}

std::optional<std::uint32_t> parse_config_number(std::string_view line) {
    auto v = value_after_equals(line);
    if (!v) return std::nullopt;
    std::string_view digits = *v;
    // One leading plus is allowed, as in TOML. Anything else that is not a digit, a minus
    // included, gives nullopt.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits. 4294967295 itself is accepted, 4294967296 is not.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string toml_string(std::string_view value) {
    std::string out = "\"";
    // Unsigned, because as a signed char the bytes of non-ASCII UTF-8 would be negative and be
    // caught by the control character test below.
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

ZorvikConfigData load_zorvik_config() {
    const fs::path dir = zorvik_dir();
    const fs::path current = dir / "config.toml";
    const fs::path earlier = dir / "settings.toml";
    std::error_code ec;
    // A config.toml that exists wins, and settings.toml is then left untouched.
    if (!fs::exists(current, ec) && fs::exists(earlier, ec)) {
        LOG_INFO("Migrating configuration from settings.toml to config.toml");
        if (fs::rename(earlier, current, ec); !ec) {
            // The file holds the token: only its owner may read it under the new name too.
            fs::permissions(current, fs::perms::owner_read | fs::perms::owner_write, ec);
            LOG_INFO("✅ Configuration migrated successfully");
        } else {
            LOG_WARN("Failed to migrate config file: {}. Will try to copy instead.", files::os_error(ec));
            // Optional, so that an unreadable file can be told from an empty one, which is still
            // copied.
            std::optional<std::string> text;
            try {
                text = files::read_file(earlier);
            } catch (const varnel::Error&) {
                // Unreadable as well: go on as if there were no settings file.
            }
            if (text) {
                try {
                    // Here the old settings were read but could not be stored, and that is
                    // reported instead of going on with defaults. After a successful copy
                    // settings.toml stays in place; later loads find config.toml and do not come
                    // here again.
                    files::atomic_write(current, *text, /*secret=*/true);
                } catch (const varnel::Error& e) {
                    throw varnel::Error(std::string("Failed to migrate config: ") + e.what());
                }
                LOG_INFO("✅ Configuration copied successfully");
            }
        }
    }
    // Having no settings is a normal state, not an error. A file that exists but cannot be read
    // does throw, further down.
    if (!fs::exists(current, ec)) {
        LOG_INFO("Zorvik config file not found, returning defaults");
        return {"", "", kDefaultBatchSize, kDefaultMaxLinesPerBlob};
    }
    std::string text;
    try {
        text = files::read_file(current);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read config: ") + e.what());
    }
    ZorvikConfigData out;
    // Only the top-level keys are ours: a table's keys of the same name belong to the table.
    for (const auto& e : read_entries(text)) {
        if (e.kind == Entry::Header) break;
        if (e.kind != Entry::KeyValue) continue;
        if (e.key == "BASE_URL") {
            // A value that cannot be parsed leaves the field as it was, so a line like `BATCH_SIZE
            // = ten` does not make loading fail. If a key is given twice, the last readable value
            // counts.
            if (auto v = parse_config_string(e.text)) out.baseUrl = *v;
        } else if (e.key == "TOKEN") {
            if (auto v = parse_config_string(e.text)) out.token = *v;
        } else if (e.key == "BATCH_SIZE") {
            if (auto v = parse_config_number(e.text)) out.batchSize = v;
        } else if (e.key == "MAX_LINES_PER_BLOB") {
            if (auto v = parse_config_number(e.text)) out.maxLinesPerBlob = v;
        }
    }
    LOG_INFO("Loaded zorvik config from: {}", current.string());
    return out;
}

void save_zorvik_config(const ZorvikConfigData& config) {
    // The base URL is logged, the token is not.
    LOG_INFO("Saving zorvik config: base_url={}", config.baseUrl);
    const fs::path dir = zorvik_dir();
    std::error_code ec;
    // Saving does not create the folder. It appears when the server is first started, which is why
    // the message sends the user to the connection test.
    if (!fs::exists(dir, ec)) {
        throw varnel::Error(
            "配置目录不存在：" + dir.string() +
            "\n\n这是因为 zorvik 尚未运行。请先点击「测试连接」按钮，\n这会触发 zorvik 启动并自动创建配置目录。");
    }
    const fs::path path = dir / "config.toml";

    // What is kept of the old file: the other top-level keys in their order (a key given twice
    // keeps its last value), the comments, and every table from its header on, as written.
    std::vector<std::pair<std::string, std::string>> others;
    std::vector<std::string> comments;
    std::vector<std::string> tables;
    if (fs::exists(path, ec)) {
        std::string old;
        try {
            // If the old file cannot be read, saving stops before anything is written; going on
            // would drop the keys and tables that are not ours.
            old = files::read_file(path);
        } catch (const varnel::Error& e) {
            throw varnel::Error(std::string("Failed to read existing config: ") + e.what());
        }
        bool in_tables = false;
        for (auto& e : read_entries(old)) {
            // Never reset: from the first header on, every entry belongs to the tables, including
            // comments, blank lines and keys that share a name with ours.
            if (e.kind == Entry::Header) in_tables = true;
            if (in_tables) {
                tables.push_back(std::move(e.text));
            } else if (e.kind == Entry::Comment) {
                comments.push_back(std::move(e.text));
            } else if (e.kind == Entry::KeyValue && !is_owned_key(e.key)) {
                // TOML does not allow a key twice, so the later entry replaces the earlier one in
                // its place: A = 1, B = 2, A = 3 is kept as A = 3, B = 2.
                auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == e.key; });
                if (it != others.end())
                    it->second = std::move(e.text);
                else
                    others.emplace_back(e.key, std::move(e.text));
            }
        }
        while (!tables.empty() && trim(tables.back()).empty()) tables.pop_back();
    }

    // The order is fixed by TOML: a key after a table header belongs to that table, so all
    // top-level keys have to come before the tables.
    std::string text;
    text += "BASE_URL = " + toml_string(config.baseUrl) + "\n";
    text += "TOKEN = " + toml_string(config.token) + "\n";
    // An empty number writes no line, and as the key is an owned one, its old line is not carried
    // over either. Saving without it thus removes the setting.
    if (config.batchSize) text += "BATCH_SIZE = " + std::to_string(*config.batchSize) + "\n";
    if (config.maxLinesPerBlob) text += "MAX_LINES_PER_BLOB = " + std::to_string(*config.maxLinesPerBlob) + "\n";
    for (const auto& [key, entry] : others) text += entry + "\n";
    // Comments are gathered below the keys, so one that stood above a certain key no longer does
    // after a save.
    for (const auto& c : comments) text += c + "\n";
    if (!tables.empty()) {
        // One blank line sets the tables off. It is not kept when the file is read back, so
        // repeated saves do not pile up blank lines.
        text += "\n";
        for (const auto& t : tables) text += t + "\n";
    }
    try {
        // Marked as secret because the text contains the token.
        files::atomic_write(path, text, /*secret=*/true);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to write config: ") + e.what());
    }
    LOG_INFO("Zorvik config saved to: {}", path.string());
}

}  // namespace varnel::commands::code_index
