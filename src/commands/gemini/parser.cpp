/*
 * Turns the lines of the Gemini CLI's streamed output into the JSON messages the application
 * passes on. A line is trimmed, parsed into a typed event and converted by a visitor; JSON that is
 * no known event is wrapped whole, and anything else is kept as plain text, so no line is dropped.
 * The last two functions stand apart from that path: one removes terminal escape sequences, the
 * other recognises a retry notice. No state is kept between calls.
 */
#include "commands/gemini/parser.hpp"

#include <limits>

#include "support/json.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

namespace sj = support::json;

namespace {

// A key holding something other than a text counts as absent, so a malformed field does not fail
// the whole line.
std::optional<std::string> opt_text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The default covers an absent key and a non-text value; an empty text is kept as it is.
std::string text_or(const json& o, const char* key, std::string dflt) {
    return opt_text(o, key).value_or(std::move(dflt));
}

json meta(const char* event_type) {
    return json{{"provider", "gemini"}, {"eventType", event_type}};
}

json opt_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

template <class T>
json opt_num(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Keeps all five keys, with null for a figure that was not reported, so unknown stays distinct
// from 0.
json stats_json(const GeminiStats& s) {
    return json{{"total_tokens", opt_num(s.total_tokens)},
                {"input_tokens", opt_num(s.input_tokens)},
                {"output_tokens", opt_num(s.output_tokens)},
                {"duration_ms", opt_num(s.duration_ms)},
                {"tool_calls", opt_num(s.tool_calls)}};
}

}  // namespace

// Gives nullopt for text that is not JSON, for JSON that is not an object, and for an object with
// a missing or unknown `type`. `parsed` tells these apart: it is left alone for non-JSON and
// filled in the other cases.
std::optional<GeminiStreamEvent> parse_gemini_stream_line(std::string_view trimmed, std::optional<json>* parsed) {
    json v = support::json::try_parse(trimmed);
    if (v.is_discarded()) return std::nullopt;
    // Set before the object test on purpose: a line such as `[1,2]` is no event but must still
    // reach the caller as JSON.
    if (parsed) *parsed = v;
    if (!v.is_object()) return std::nullopt;
    auto type = opt_text(v, "type");
    if (!type) return std::nullopt;
    const std::string& t = *type;
    if (t == "init") return GeminiInit{opt_text(v, "session_id"), opt_text(v, "model"), opt_text(v, "timestamp")};
    if (t == "message") {
        GeminiMessage m;
        m.role = text_or(v, "role", "assistant");
        m.content = text_or(v, "content", "");
        auto d = v.find("delta");
        // Only a real JSON true counts; the text "true" or the number 1 gives false.
        m.delta = d != v.end() && d->is_boolean() && d->get<bool>();
        m.timestamp = opt_text(v, "timestamp");
        return m;
    }
    if (t == "tool_use") {
        GeminiToolUse u;
        u.tool_name = text_or(v, "tool_name", "");
        u.tool_id = text_or(v, "tool_id", "");
        auto p = v.find("parameters");
        // The parameters keep whatever JSON type they have; absent ones become null.
        u.parameters = p == v.end() ? json(nullptr) : *p;
        u.timestamp = opt_text(v, "timestamp");
        return u;
    }
    if (t == "tool_result") {
        GeminiToolResult r;
        r.tool_id = text_or(v, "tool_id", "");
        r.status = text_or(v, "status", "");
        auto o = v.find("output");
        // An output that is not a text becomes its compact JSON, so an object with `a` = 1 is
        // stored as the text {"a":1}.
        if (o != v.end()) r.output = o->is_string() ? o->get<std::string>() : sj::compact(*o);
        r.timestamp = opt_text(v, "timestamp");
        return r;
    }
    if (t == "error") {
        GeminiError e;
        // Three cases: an absent `error_type` becomes "error", a text is taken over, and any other
        // type leaves the field unset.
        auto et = v.find("error_type");
        if (et == v.end())
            e.error_type = t;
        else if (et->is_string())
            e.error_type = et->get<std::string>();
        e.message = text_or(v, "message", "Unknown error");
        auto c = v.find("code");
        // The code keeps its full value (a 64-bit integer); a fraction or other type is absent.
        if (c != v.end() && c->is_number_integer()) {
            // The JSON library holds non-negative integers as unsigned, so 429 takes this branch
            // and -1 the other. The comparison keeps the cast in range: 9223372036854775807 fits,
            // one more is left out.
            if (c->is_number_unsigned()) {
                auto u = c->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    e.code = static_cast<std::int64_t>(u);
            } else {
                e.code = c->get<std::int64_t>();
            }
        }
        return e;
    }
    if (t == "result") {
        GeminiResult r;
        r.status = text_or(v, "status", "");
        auto s = v.find("stats");
        if (s != v.end()) {
            // Statistics that cannot be read are dropped as a whole, yet the result event
            // survives, since it marks the end of a run.
            try {
                r.stats = sj::read<GeminiStats>(*s);
            } catch (const std::exception&) {
                r.stats.reset();
            }
        }
        auto err = v.find("error");
        // An explicit null counts as no error; any other value is kept in its own JSON type.
        if (err != v.end() && !err->is_null()) r.error = *err;
        return r;
    }
    return std::nullopt;
}

// Picks the output shape by event type. `std::visit` needs an overload for each alternative, so a
// new event type does not compile until it is given one here.
json convert_gemini_event(const GeminiStreamEvent& event) {
    struct Visitor {
        json operator()(const GeminiInit& e) const {
            return json{{"type", "system"},
                        {"subtype", "init"},
                        {"session_id", opt_json(e.session_id)},
                        {"model", opt_json(e.model)},
                        {"timestamp", opt_json(e.timestamp)},
                        {"geminiMetadata", meta("init")}};
        }
        json operator()(const GeminiMessage& e) const {
            json m = meta("message");
            m["delta"] = e.delta;
            // Any role but "assistant" gets the type "user", while the inner `role` keeps the
            // original word. The text goes into a one-block list, the same content shape that tool
            // events use.
            return json{{"type", e.role == "assistant" ? "assistant" : "user"},
                        {"message",
                         {{"content", json::array({json{{"type", "text"}, {"text", e.content}}})}, {"role", e.role}}},
                        {"timestamp", opt_json(e.timestamp)},
                        {"geminiMetadata", m}};
        }
        json operator()(const GeminiToolUse& e) const {
            json m = meta("tool_use");
            m["toolName"] = e.tool_name;
            m["toolId"] = e.tool_id;
            // The `id` here and the `tool_use_id` of a result both come from `tool_id`; this is
            // how a reader pairs a call with its answer.
            json block{{"type", "tool_use"}, {"id", e.tool_id}, {"name", e.tool_name}, {"input", e.parameters}};
            return json{{"type", "assistant"},
                        {"message", {{"content", json::array({block})}, {"role", "assistant"}}},
                        {"timestamp", opt_json(e.timestamp)},
                        {"geminiMetadata", m}};
        }
        json operator()(const GeminiToolResult& e) const {
            json m = meta("tool_result");
            m["toolId"] = e.tool_id;
            m["status"] = e.status;
            // Only the exact status "success" counts as good. A result without a status was parsed
            // as an empty one and is therefore marked as an error.
            json block{{"type", "tool_result"},
                       {"tool_use_id", e.tool_id},
                       {"content", e.output},
                       {"is_error", e.status != "success"}};
            return json{{"type", "user"},
                        {"message", {{"content", json::array({block})}, {"role", "user"}}},
                        {"timestamp", opt_json(e.timestamp)},
                        {"geminiMetadata", m}};
        }
        json operator()(const GeminiError& e) const {
            return json{
                {"type", "system"},
                {"subtype", "error"},
                {"error", {{"type", opt_json(e.error_type)}, {"message", e.message}, {"code", opt_num(e.code)}}},
                {"geminiMetadata", meta("error")}};
        }
        // `subtype` is fixed; the outcome is read from `status` and from `error`, a key that
        // exists only when one was reported.
        json operator()(const GeminiResult& e) const {
            json m = meta("result");
            json usage = nullptr;
            if (e.stats) {
                m["stats"] = stats_json(*e.stats);
                m["durationMs"] = opt_num(e.stats->duration_ms);
                m["toolCalls"] = opt_num(e.stats->tool_calls);
                // Missing counts become 0 here but stay null in the metadata. With 120 input
                // tokens and no output figure, usage says 120 and 0, while `stats` has 120 and
                // null. Without statistics, usage itself is null.
                usage = json{{"input_tokens", e.stats->input_tokens.value_or(0)},
                             {"output_tokens", e.stats->output_tokens.value_or(0)}};
            } else {
                m["stats"] = nullptr;
                m["durationMs"] = nullptr;
                m["toolCalls"] = nullptr;
            }
            json out{{"type", "result"},
                     {"subtype", "success"},
                     {"status", e.status},
                     {"usage", usage},
                     {"geminiMetadata", m}};
            if (e.error) out["error"] = *e.error;
            return out;
        }
    };
    return std::visit(Visitor{}, event);
}

// Keeps the entire value under `raw`, so an event type not known here can still be inspected.
json convert_raw_gemini_event(const json& value) {
    json m = meta("unknown");
    m["raw"] = value;
    return json{{"type", "system"}, {"subtype", "raw"}, {"geminiMetadata", m}};
}

json convert_non_json_line(std::string_view line) {
    return json{
        {"type", "system"}, {"subtype", "raw"}, {"content", std::string(line)}, {"geminiMetadata", meta("raw")}};
}

// Both out parameters may be null. `event_out` is written only for a recognised event.
// `cli_session_id` is written only by an init event, and becomes nullopt if that one carries no
// id.
json convert_gemini_line(std::string_view line, std::optional<std::string>* cli_session_id,
                         std::optional<GeminiStreamEvent>* event_out) {
    const std::string trimmed = support::text::trim(line);
    std::optional<json> parsed;
    auto event = parse_gemini_stream_line(trimmed, &parsed);
    if (event) {
        if (cli_session_id) {
            if (const auto* init = std::get_if<GeminiInit>(&*event)) *cli_session_id = init->session_id;
        }
        // Converted before the event is moved out; the other way round would convert an emptied
        // event.
        json out = convert_gemini_event(*event);
        if (event_out) *event_out = std::move(event);
        return out;
    }
    if (parsed) return convert_raw_gemini_event(*parsed);
    // Passes the line as received, not the trimmed copy, so indentation in plain output survives.
    return convert_non_json_line(line);
}

// Copies everything except escape sequences: a red "ok" written as ESC [31m, ok, ESC [0m comes out
// as "ok". A sequence that is cut off swallows the rest of the text, and its remainder in a later
// call is not recognised.
std::string strip_terminal_codes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\x1b') {
            out += s[i++];
            continue;
        }
        // A lone escape character at the very end is dropped.
        if (i + 1 >= s.size()) break;
        const char kind = s[i + 1];
        // Skips the escape and the byte after it. Two-byte sequences such as ESC 7 match none of
        // the branches below and are finished here.
        i += 2;
        if (kind == '[') {
            // Parameters and intermediates up to the final byte (@ to ~).
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
            if (i < s.size()) ++i;
        } else if (kind == ']') {
            while (i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
            // The sequence ends with a bell, one byte, or with ESC and a backslash, two bytes. A
            // window title is removed together with its text.
            if (i < s.size()) i += s[i] == '\a' ? 1 : 2;
        } else if (kind >= 0x20 && kind <= 0x2f) {
            // ESC, intermediates, one final byte (a character set choice such as ESC ( B).
            while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
            if (i < s.size()) ++i;
        }
    }
    return out;
}

// Reads a line such as "Attempt 1 failed with status 429. Retrying" and gives attempt 2, the one
// about to start, with status "429". The three words must appear in this order, though other text
// may stand around them.
std::optional<RetryNotice> read_retry_notice(std::string_view line) {
    const auto at = line.find("Attempt ");
    if (at == std::string_view::npos) return std::nullopt;
    const auto failed = line.find(" failed", at);
    if (failed == std::string_view::npos || line.find("Retrying", failed) == std::string_view::npos)
        return std::nullopt;
    int attempt = 0;
    std::size_t i = at + 8;
    // Refuses a missing number: in "Attempt failed" the match for " failed" begins before `i`. The
    // limit of six digits keeps the value at 999999 or less, so `int` cannot overflow.
    if (i >= failed || failed - i > 6) return std::nullopt;
    for (; i < failed; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        attempt = attempt * 10 + (line[i] - '0');
    }
    RetryNotice notice{attempt + 1, {}};
    std::string_view rest = line.substr(failed + 7);
    // The longer lead has to be tried first. " with " also matches " with status 429" and would
    // leave "status 429", where no code is found.
    for (std::string_view lead : {" with status ", " with "}) {
        if (!rest.starts_with(lead)) continue;
        rest.remove_prefix(lead.size());
        // Takes three characters, digits or `x`, so both 429 and 5xx are accepted. With fewer the
        // status stays empty, but the notice still counts.
        std::size_t n = 0;
        while (n < rest.size() && n < 3 && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == 'x')) ++n;
        if (n == 3) notice.status = std::string(rest.substr(0, 3));
        break;
    }
    return notice;
}

}  // namespace varnel::commands::gemini
