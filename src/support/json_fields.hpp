// Member-by-member JSON object writing for records whose members need a hand-made form: the
// `env` map written in the map's own iteration order (pretty and compact), and the optional
// `createdAt` integer that is written as null when absent.
//
// Usage: put "{" into the output, write members through a FieldWriter, then call finish():
//   std::string out = "{";
//   support::json::FieldWriter w(out, /*pretty=*/true, /*level=*/1);
//   w.member("name", rec.name);
//   support::json::write_env_field_pretty(w, rec.env);
//   support::json::write_created_at_field(w, rec.created_at);
//   w.finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace varnel::support::json {

// A JSON string literal: quotation mark, backslash and control characters escaped, everything
// else unchanged (invalid UTF-8 becomes U+FFFD).
inline std::string quote(std::string_view s) {
    return ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Writes the members of one object whose opening brace is already in `out`. `level` is the
// nesting depth of that object (1 for a top-level object); `indent` is the indentation unit of
// the pretty form, one character repeated (two spaces by default).
class FieldWriter {
public:
    FieldWriter(std::string& out, bool pretty, int level, std::string_view indent = "  ")
        : out_(out), pretty_(pretty), level_(level), indent_(indent) {}

    bool pretty() const { return pretty_; }
    int level() const { return level_; }
    std::string& out() { return out_; }

    // Member separator, indentation and the key followed by ": " (pretty) or ":" (compact).
    void key(std::string_view k) {
        if (pretty_) {
            out_ += first_ ? "\n" : ",\n";
            indent_to(level_);
            out_ += quote(k);
            out_ += ": ";
        } else {
            if (!first_) out_ += ',';
            out_ += quote(k);
            out_ += ':';
        }
        first_ = false;
    }

    // A member with any value, nested objects and arrays indented to this object's depth.
    void member(std::string_view k, const ojson& value) {
        key(k);
        if (!pretty_) {
            out_ += value.dump(-1, ' ', false, ojson::error_handler_t::replace);
            return;
        }
        const char fill = indent_.empty() ? ' ' : indent_.front();
        const std::string text =
            value.dump(static_cast<int>(indent_.size()), fill, false, ojson::error_handler_t::replace);
        // Raw line feeds occur only between members of the dump (strings escape theirs), so
        // every line after the first is shifted to this object's depth.
        for (char c : text) {
            out_ += c;
            if (c == '\n') indent_to(level_);
        }
    }

    // The closing brace: on its own line at the parent's depth when members were written.
    void finish() {
        if (pretty_ && !first_) {
            out_ += '\n';
            indent_to(level_ - 1);
        }
        out_ += '}';
    }

    void indent_to(int level) {
        for (int i = 0; i < level; ++i) out_ += indent_;
    }

private:
    std::string& out_;
    bool pretty_;
    int level_;
    std::string indent_;
    bool first_ = true;
};

namespace detail {
template <class Map>
void write_env_value(FieldWriter& w, const Map& env, bool pretty) {
    std::string& out = w.out();
    out += '{';
    if (env.empty()) {
        out += '}';
        return;
    }
    bool first = true;
    for (const auto& [name, value] : env) {
        if (pretty) {
            out += first ? "\n" : ",\n";
            w.indent_to(w.level() + 1);
            out += quote(name);
            out += ": ";
        } else {
            if (!first) out += ',';
            out += quote(name);
            out += ':';
        }
        out += quote(value);
        first = false;
    }
    if (pretty) {
        out += '\n';
        w.indent_to(w.level());
    }
    out += '}';
}
}  // namespace detail

// The member `env` in the pretty form: one "name": "value" pair per line, one level deeper, in
// the map's iteration order; an empty map as {}. Use with a pretty writer.
template <class Map>
void write_env_field_pretty(FieldWriter& w, const Map& env) {
    w.key("env");
    detail::write_env_value(w, env, true);
}

// The member `env` in the compact form {"name":"value",...}, in the map's iteration order.
// Use with a compact writer.
template <class Map>
void write_env_field(FieldWriter& w, const Map& env) {
    w.key("env");
    detail::write_env_value(w, env, false);
}

// The member `createdAt`: the integer in decimal, or null when absent (the member is always written).
inline void write_created_at_field(FieldWriter& w, std::optional<std::int64_t> created_at) {
    w.key("createdAt");
    w.out() += created_at ? std::to_string(*created_at) : std::string("null");
}

}  // namespace varnel::support::json
