// Claude's session files: one session line as an entry, project ids decoded, the comparison key of
// a project path, a project folder's path from its session files, and a session's first message.
#include <algorithm>
#include <cstdlib>

#include <simdjson.h>
#include <unicode/utf8.h>

#include "commands/claude/config.hpp"
#include "commands/claude/paths.hpp"
#include "commands/claude/project_store.hpp"
#include "commands/claude/project_store_internal.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/text.hpp"

namespace varnel::commands::claude {

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;
using namespace store;

// The parsed document lives in this thread's parser and lasts only until its next parse, so what
// the entry keeps is copied into strings and an owned JSON value before returning.
std::optional<JsonlEntry> parse_jsonl_entry(std::string_view line) {
    sj::dom::element doc;
    if (!parse_line(line, doc)) return std::nullopt;
    EntryView view;
    if (!read_entry_view(doc, view)) return std::nullopt;
    JsonlEntry entry;
    if (view.type) entry.type = std::string(*view.type);
    if (view.timestamp) entry.timestamp = std::string(*view.timestamp);
    // A message object with neither role nor content still yields a message with both fields
    // absent; only a missing or null one leaves `entry.message` empty.
    if (view.has_message) {
        MessageContent msg;
        if (view.role) msg.role = std::string(*view.role);
        if (view.content) msg.content = support::json::from_element<varnel::json>(*view.content);
        entry.message = std::move(msg);
    }
    return entry;
}

std::string decode_project_path(std::string_view project_id) {
    std::string out(project_id);
    std::replace(out.begin(), out.end(), '-', '/');
    return out;
}

// Worked through: "C:\Work\App\" becomes "c:\work\app\", then "c:/work/app/", "c:/work/app" and at
// last "c/work/app", the key that "/c/work/app" gets too.
std::string normalize_path_for_comparison(std::string_view path) {
    std::string s = support::text::to_lower(path);
    s = replace_all(s, "\\\\", "\\");
    if (s.rfind("\\\\?\\unc\\", 0) == 0)
        s = "\\\\" + s.substr(8);
    else if (s.rfind("\\\\?\\", 0) == 0)
        s = s.substr(4);
    // From here on '/' is the one separator, which the trimming and drive steps below rely on.
    std::replace(s.begin(), s.end(), '\\', '/');
    // The size test leaves a lone "/" to the next line, which turns it into the empty key.
    if (s.size() >= 2 && s.back() == '/') s.pop_back();
    if (!s.empty() && s.front() == '/') s.erase(0, 1);
    if (s.size() > 1) {
        // The first character may take several bytes; ':' and '/' take one.
        int32_t i = 0;
        UChar32 c;
        // Moves `i` past the first code point, so `first` is the byte index right behind it; the
        // size check above keeps the read in bounds.
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
        auto first = static_cast<std::size_t>(i);
        if (first < s.size() && s[first] == ':') {
            // A bare drive, "c:" or "c:/" after its slash was trimmed, has nothing behind the
            // colon and gives "c".
            if (s.size() == 2) return s.substr(0, 1);
            if (first + 1 < s.size() && s[first + 1] == '/') {
                std::string rest = s.substr(first + 2);
                return rest.empty() ? s.substr(0, first) : s.substr(0, first) + "/" + rest;
            }
        }
    }
    return s;
}

fs::path claude_dir_string_error() {
    return get_claude_dir();
}

// Files are tried in directory order, which is unsorted; the first one that yields a `cwd` decides
// and the rest stay unread.
std::string get_project_path_from_sessions(const fs::path& project_folder) {
    std::error_code ec;
    fs::directory_iterator it(project_folder, ec);
    if (ec) throw varnel::Error("Failed to read project directory: " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while stepping ends the search and leads to the final throw, which
        // `get_project_sessions` answers by decoding the id.
        if (ec) break;
        if (!is_session_file(*it)) continue;
        std::string cwd;
        bool found = false;
        std::size_t seen = 0;
        for_each_line(it->path(), [&](std::string_view line) {
            sj::dom::element doc;
            std::string_view v;
            if (parse_line(line, doc) && string_member(doc, "cwd", v)) {
                cwd = std::string(v);
                found = true;
            }
            // Lines that fail to parse count towards the limit too; the 64th without a `cwd` ends
            // this file.
            return !found && ++seen < kCwdLeadingLines;
        });
        if (!found) continue;
        cwd = replace_all(cwd, "\\\\", "\\");
        // With a null buffer realpath allocates the result, so it is copied and then freed. It
        // returns null for a path that no longer exists, and the recorded `cwd` is then used as it
        // stands.
        if (char* real = ::realpath(cwd.c_str(), nullptr)) {
            std::string resolved = support::files::lossy_utf8(real);
            std::free(real);
            if (resolved.rfind("\\\\?\\", 0) == 0) resolved.erase(0, 4);
            return resolved;
        }
        return cwd;
    }
    throw varnel::Error("Could not determine project path from session files");
}

// In the callback, true moves on to the next line and false ends the reading.
FirstUserMessage get_first_user_message(const fs::path& session_file) {
    FirstUserMessage result;
    for_each_line(session_file, [&](std::string_view line) {
        sj::dom::element doc;
        EntryView view;
        if (!parse_line(line, doc) || !read_entry_view(doc, view)) return true;
        if (!view.has_message || view.role != std::optional<std::string_view>("user") || !view.content) return true;
        std::string text;
        std::string_view s;
        sj::dom::array blocks;
        // `get` returns an error code, zero on success, so `!` means the content has that type.
        if (!view.content->get(s)) {
            if (support::text::trim(s).empty()) return true;
            text = s;
        } else if (!view.content->get(blocks)) {
            bool any = false;
            for (auto block : blocks) {
                std::string_view type, value;
                if (string_member(block, "type", type) && type == "text" && string_member(block, "text", value)) {
                    // Text blocks are joined without a separator: "ab" and "cd" give "abcd".
                    text += value;
                    any = true;
                }
            }
            // Without a text block, as when a line holds only tool results, the search goes on.
            if (!any) return true;
        } else {
            return true;
        }
        // The caveat and "Warmup" count anywhere in the text, the two tags only at its very start.
        if (contains(text, "Caveat: The messages below were generated by the user while running local commands") ||
            text.rfind("<command-name>", 0) == 0 || text.rfind("<local-command-stdout>", 0) == 0 ||
            contains(text, "Warmup"))
            return true;
        // Set only for an accepted line, so a file without one leaves both fields absent; the
        // timestamp may be absent even when the text is set.
        result.text = std::move(text);
        if (view.timestamp) result.timestamp = std::string(*view.timestamp);
        return false;
    });
    return result;
}

}  // namespace varnel::commands::claude
