// The typed view of one session line read with simdjson, shared by the project and session readers.
#include <cstddef>

#include "commands/claude/project_store_internal.hpp"

namespace varnel::commands::claude::store {

namespace sj = simdjson;

// ---- small helpers ---------------------------------------------------------------------------

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, from.size()) == from) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

namespace {

// One parser per worker thread; elements it returns are valid until its next parse.
sj::dom::parser& line_parser() {
    thread_local sj::dom::parser parser;
    return parser;
}

bool optional_text(sj::dom::element v, std::optional<std::string_view>& out) {
    if (v.is_null()) return true;
    std::string_view s;
    if (v.get(s)) return false;
    out = s;
    return true;
}

}  // namespace

// Parse one line as JSON; false for anything that is not one valid UTF-8 JSON document.
bool parse_line(std::string_view line, sj::dom::element& out) {
    return !line_parser().parse(line.data(), line.size(), true).get(out);
}

// The last member of an object named `key` (a later duplicate replaces an earlier one, as a
// generic JSON value reads it).
bool last_member(sj::dom::object obj, std::string_view key, sj::dom::element& out) {
    bool found = false;
    for (auto field : obj) {
        if (field.key == key) {
            out = field.value;
            found = true;
        }
    }
    return found;
}

bool string_member(sj::dom::element e, std::string_view key, std::string_view& out) {
    sj::dom::object obj;
    if (e.get(obj)) return false;
    sj::dom::element v;
    if (!last_member(obj, key, v)) return false;
    return !v.get(out);
}

bool read_entry_view(sj::dom::element doc, EntryView& view) {
    sj::dom::object obj;
    if (doc.get(obj)) return false;
    bool seen_type = false, seen_ts = false, seen_msg = false;
    for (auto field : obj) {
        if (field.key == "type") {
            if (seen_type || !optional_text(field.value, view.type)) return false;
            seen_type = true;
        } else if (field.key == "timestamp") {
            if (seen_ts || !optional_text(field.value, view.timestamp)) return false;
            seen_ts = true;
        } else if (field.key == "message") {
            if (seen_msg) return false;
            seen_msg = true;
            if (field.value.is_null()) continue;
            sj::dom::object msg;
            if (field.value.get(msg)) return false;
            view.has_message = true;
            bool seen_role = false, seen_content = false;
            for (auto m : msg) {
                if (m.key == "role") {
                    if (seen_role || !optional_text(m.value, view.role)) return false;
                    seen_role = true;
                } else if (m.key == "content") {
                    if (seen_content) return false;
                    seen_content = true;
                    if (!m.value.is_null()) view.content = m.value;
                }
            }
        }
    }
    return true;
}

}  // namespace varnel::commands::claude::store
