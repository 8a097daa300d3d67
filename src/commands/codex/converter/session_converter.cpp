// Session conversion between Claude Code and Codex. Both directions read the source file whole,
// build the target lines in memory and write the new session in one step (a temporary file renamed
// into place), so a conversion that fails leaves no partial session behind.
#include "commands/codex/converter/session_converter.hpp"

#include <ctime>
#include <fstream>
#include <unordered_map>

#include "cli_files/claude_files.hpp"
#include "commands/codex/config/user_config.hpp"
#include "commands/codex/session/files.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::converter::session_converter";

namespace fs = std::filesystem;
namespace sj = support::json;
using sj::ReadError;

namespace {

// ---- record reading and writing ------------------------------------------------------------------

ojson parse_object(std::string_view line, const char* record) {
    // A line with the same key twice is refused here, and so is JSON that is not an object;
    // read_records then logs and skips it. Key order is kept so that fields without a member can
    // be written back in the order they came.
    ojson v = sj::parse_ordered(line, /*reject_duplicates=*/true);
    if (!v.is_object()) throw ReadError("invalid type: " + sj::describe_unexpected(v) + ", expected struct " + record);
    return v;
}

template <class T>
void read_field(const ojson& v, std::optional<T>& out) {
    // T is deduced from the target member, so the caller's chain of keys needs no type names.
    out = sj::read<std::optional<T>>(v);
}

// Writes `o[key]` only for a present value.
template <class T>
void put(ojson& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = sj::write(*v);
}

ojson generic(const json& v) {
    return ojson(v);
}  // keeps the ascending key order of the value

// Input and output counts are written even when zero. The cache counts appear only if they are
// set, so absent stays different from zero.
ojson usage_json(const TokenUsage& u) {
    ojson o = ojson::object();
    o["input_tokens"] = u.input_tokens;
    o["output_tokens"] = u.output_tokens;
    put(o, "cache_creation_tokens", u.cache_creation_tokens);
    put(o, "cache_read_tokens", u.cache_read_tokens);
    return o;
}

}  // namespace

// Sorts the keys of one line into members and keeps the unknown ones in extra, in file order, so
// that write_claude_message can put them back. A new member needs a branch here and a line in the
// writer; without the branch its value would stay in extra.
ClaudeMessage read_claude_message(std::string_view line) {
    const ojson v = parse_object(line, "ClaudeMessage");
    ClaudeMessage m;
    // Tracked apart from m.type because an empty string is accepted there, while a missing type is
    // an error.
    bool have_type = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const ojson& val = it.value();
        if (k == "parentUuid")
            read_field(val, m.parentUuid);
        else if (k == "isSidechain")
            read_field(val, m.isSidechain);
        else if (k == "userType")
            read_field(val, m.userType);
        else if (k == "cwd")
            read_field(val, m.cwd);
        else if (k == "sessionId")
            read_field(val, m.sessionId);
        else if (k == "version")
            read_field(val, m.version);
        else if (k == "gitBranch")
            read_field(val, m.gitBranch);
        else if (k == "type") {
            m.type = sj::read<std::string>(val);
            have_type = true;
        } else if (k == "message")
            read_field(val, m.message);
        else if (k == "uuid")
            read_field(val, m.uuid);
        else if (k == "timestamp")
            read_field(val, m.timestamp);
        else if (k == "subtype")
            read_field(val, m.subtype);
        else if (k == "receivedAt")
            read_field(val, m.receivedAt);
        else if (k == "sentAt")
            read_field(val, m.sentAt);
        else if (k == "model")
            read_field(val, m.model);
        else if (k == "conversionSource")
            read_field(val, m.conversionSource);
        else
            m.extra.emplace_back(k, val);
    }
    if (!have_type) throw ReadError("missing field `type`");
    return m;
}

// The members come out in the order of the statements below, whatever order the source line had.
// An unset optional leaves no key, so it does not turn into a null.
std::string write_claude_message(const ClaudeMessage& m) {
    ojson o = ojson::object();
    put(o, "parentUuid", m.parentUuid);
    put(o, "isSidechain", m.isSidechain);
    put(o, "userType", m.userType);
    put(o, "cwd", m.cwd);
    put(o, "sessionId", m.sessionId);
    put(o, "version", m.version);
    put(o, "gitBranch", m.gitBranch);
    o["type"] = m.type;
    // Built by hand so that role is there whenever there is a message, while content and usage are
    // left out when unset.
    if (m.message) {
        ojson msg = ojson::object();
        msg["role"] = m.message->role;
        if (m.message->content) msg["content"] = generic(*m.message->content);
        if (m.message->usage) msg["usage"] = usage_json(*m.message->usage);
        o["message"] = std::move(msg);
    }
    put(o, "uuid", m.uuid);
    put(o, "timestamp", m.timestamp);
    put(o, "subtype", m.subtype);
    put(o, "receivedAt", m.receivedAt);
    put(o, "sentAt", m.sentAt);
    put(o, "model", m.model);
    if (m.conversionSource) o["conversionSource"] = sj::write(*m.conversionSource);
    // Runs last, so a key in extra that matched a member would replace the value written above.
    // Records from read_claude_message cannot clash, since the known keys do not enter extra
    // there.
    for (const auto& [k, v] : m.extra) o[k] = v;
    return sj::compact(o);
}

CodexEvent read_codex_event(std::string_view line) {
    return sj::read<CodexEvent>(parse_object(line, "CodexEvent"));
}

// Only type, timestamp and payload reach the line.
std::string write_codex_event(const CodexEvent& e) {
    ojson o = ojson::object();
    o["type"] = e.type;
    put(o, "timestamp", e.timestamp);
    if (e.payload) o["payload"] = generic(*e.payload);
    return sj::compact(o);
}

// ---- content blocks ------------------------------------------------------------------------------

std::vector<ContentBlock> parse_claude_content(const std::optional<json>& content) {
    // Content is either a bare string, taken as one text block, or an array of typed blocks.
    // Anything else gives an empty list. Array entries of an unknown type or without the fields
    // they need are dropped, so the result can be shorter than the input but keeps its order.
    std::vector<ContentBlock> out;
    if (!content) return out;
    if (content->is_string()) {
        out.push_back(TextBlock{content->get<std::string>()});
        return out;
    }
    if (!content->is_array()) return out;
    // Returns a pointer into item instead of a copy, or null when the key is missing or its value
    // is not a string. The pointer lives as long as content does.
    auto text_of = [](const json& item, const char* key) -> const json* {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? &*it : nullptr;
    };
    for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const json* type = text_of(item, "type");
        if (!type) continue;
        const std::string t = type->get<std::string>();
        if (t == "text") {
            if (const json* x = text_of(item, "text")) out.push_back(TextBlock{x->get<std::string>()});
        } else if (t == "tool_use") {
            const json* id = text_of(item, "id");
            const json* name = text_of(item, "name");
            auto input = item.find("input");
            // All three are needed: the id pairs the call with its result, and name and input make
            // up the call itself. The input may be any JSON value and is kept as it is.
            if (id && name && input != item.end())
                out.push_back(ToolUseBlock{id->get<std::string>(), name->get<std::string>(), *input});
        } else if (t == "tool_result") {
            const json* id = text_of(item, "tool_use_id");
            auto c = item.find("content");
            if (!id || c == item.end()) continue;
            // is_error starts unset and is filled from a boolean alone, so a result without the
            // flag stays distinct from one marked false.
            ToolResultBlock r{id->get<std::string>(), *c, std::nullopt};
            if (auto e = item.find("is_error"); e != item.end() && e->is_boolean()) r.is_error = e->get<bool>();
            out.push_back(std::move(r));
        } else if (t == "thinking") {
            if (const json* x = text_of(item, "thinking")) out.push_back(ThinkingBlock{x->get<std::string>()});
        }
    }
    return out;
}

json claude_block_to_json(const ContentBlock& block) {
    // The branch is chosen by the block's type at compile time. The closing else takes whatever
    // type is not named above it, so a new kind of block with a text member would be written as
    // thinking without a compile error. An unset is_error is written as null.
    return std::visit(
        [](const auto& b) -> json {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, TextBlock>)
                return json{{"text", b.text}, {"type", "text"}};
            else if constexpr (std::is_same_v<B, ToolUseBlock>)
                return json{{"id", b.id}, {"input", b.input}, {"name", b.name}, {"type", "tool_use"}};
            else if constexpr (std::is_same_v<B, ToolResultBlock>)
                return json{{"content", b.content},
                            {"is_error", b.is_error ? json(*b.is_error) : json(nullptr)},
                            {"tool_use_id", b.tool_use_id},
                            {"type", "tool_result"}};
            else
                return json{{"thinking", b.text}, {"type", "thinking"}};
        },
        block);
}

// Tool results and other blocks without text give nullopt; claude_session_to_codex collects the
// results in a pass of its own.
std::optional<json> claude_text_to_input_text(const ContentBlock& block) {
    if (const auto* t = std::get_if<TextBlock>(&block)) return json{{"text", t->text}, {"type", "input_text"}};
    return std::nullopt;
}

// Prompts carry input_text and answers output_text; both, and plain text, become the same kind of
// block, since the role already tells them apart. A part of another type or without a string text
// gives nullopt, and odd shapes throw nothing.
std::optional<TextBlock> codex_part_to_text(const json& part) {
    if (!part.is_object()) return std::nullopt;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type == part.end() || !type->is_string() || text == part.end() || !text->is_string()) return std::nullopt;
    const auto t = type->get<std::string>();
    if (t != "text" && t != "input_text" && t != "output_text") return std::nullopt;
    return TextBlock{text->get<std::string>()};
}

namespace {

// Codex writes its own context into every session ahead of the first prompt: its rules for the
// model as a "developer" message, and the environment (and AGENTS.md) as a user message. They are
// no part of the conversation: carried into a Claude session they would show as Claude's first
// answer and as the first prompt, and a resumed Claude run would send a role Claude does not take.
// The context is told apart as the Codex prompt list tells it apart.
bool codex_context_only(const std::vector<ContentBlock>& blocks) {
    // Every block has to contain one of the markers. A message of two blocks, the environment and
    // the prompt "Fix the test", returns false at the second and is kept whole. An empty list
    // would count as context, but the caller has skipped it before.
    for (const auto& b : blocks) {
        const auto* t = std::get_if<TextBlock>(&b);
        if (!t || (t->text.find("<environment_context>") == std::string::npos &&
                   t->text.find("# AGENTS.md instructions") == std::string::npos))
            return false;
    }
    return true;
}

}  // namespace

std::string map_tool_name(std::string_view name, ToolDirection direction) {
    using Map = std::unordered_map<std::string, std::string>;
    // The keys are lower case because the lookup lowers the name first: Bash becomes bash and then
    // shell_command. Several Codex names share one Claude name, so the two tables are not
    // inverses: apply_patch gives edit, but edit gives edit_file.
    static const Map to_codex{{"bash", "shell_command"}, {"edit", "edit_file"},       {"read", "read_file"},
                              {"write", "write_file"},   {"grep", "search_files"},    {"glob", "find_files"},
                              {"ls", "list_directory"},  {"websearch", "web_search"}, {"webfetch", "fetch_url"}};
    static const Map to_claude{{"shell_command", "bash"},   {"shell", "bash"},         {"exec_command", "bash"},
                               {"terminal", "bash"},        {"execute", "bash"},       {"run_command", "bash"},
                               {"edit_file", "edit"},       {"modify_file", "edit"},   {"update_file", "edit"},
                               {"patch_file", "edit"},      {"edited", "edit"},        {"str_replace_editor", "edit"},
                               {"apply_patch", "edit"},     {"read_file", "read"},     {"view_file", "read"},
                               {"create_file", "write"},    {"write_file", "write"},   {"save_file", "write"},
                               {"delete_file", "bash"},     {"search_files", "grep"},  {"find_files", "glob"},
                               {"list_files", "ls"},        {"list_directory", "ls"},  {"web_search", "websearch"},
                               {"search_web", "websearch"}, {"fetch_url", "webfetch"}, {"get_url", "webfetch"}};
    // MCP tools keep their full name in both directions. A name missing from the table is also
    // returned with its own case, so an unknown tool stays recognizable. The arguments of a call
    // are not touched by this mapping.
    if (name.starts_with("mcp__")) return std::string(name);
    const Map& table = direction == ToolDirection::ClaudeToCodex ? to_codex : to_claude;
    auto it = table.find(support::text::to_lower(name));
    return it == table.end() ? std::string(name) : it->second;
}

// ---- shared steps --------------------------------------------------------------------------------

namespace {

std::string now_text() {
    return support::time::now_rfc3339(/*zulu=*/false);
}

// The day folders and the file stem are both made here from UTC, so they follow one clock whatever
// the machine's time zone. strftime returns 0 when the text does not fit, which gives an empty
// string; the longest format used here needs 19 characters of the 64.
std::string utc_format(const char* fmt) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

// The source's lines, each read as one record; blank lines are skipped, unreadable ones logged and
// skipped. A line that is not UTF-8 ends the conversion.
template <class Record>
std::vector<Record> read_records(const fs::path& file, Record (*reader)(std::string_view), const char* what) {
    // Binary mode hands over the bytes unchanged for the UTF-8 check.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw varnel::Error("Failed to open session file: " + support::files::os_error(errno));
    std::vector<Record> out;
    std::string line;
    while (std::getline(in, line)) {
        // Stands outside the try below because this error must end the conversion, while a parse
        // error costs one line.
        if (!support::files::is_valid_utf8(line))
            throw varnel::Error("Failed to read line: stream did not contain valid UTF-8");
        if (support::text::trim(line).empty()) continue;
        // One unreadable line does not lose the rest of the session. A file in which no line can
        // be read gives an empty vector, which both callers turn into an error.
        try {
            out.push_back(reader(line));
        } catch (const std::exception& e) {
            LOG_WARN("Failed to parse {}: {}", what, e.what());
        }
    }
    // getline stops on a read error just as it does at the end of the file. Without this test a
    // half-read file would pass for a complete, shorter session.
    if (in.bad()) throw varnel::Error("Failed to read line: " + support::files::os_error(errno));
    return out;
}

// Writes the lines as one new file in a single step; nothing stays behind on failure.
void write_session(const fs::path& target, const std::vector<std::string>& lines) {
    // The text is complete before the target is touched. The last line ends in a newline too, so a
    // record appended later starts on a line of its own.
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    try {
        support::files::atomic_write(target, text);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create session file: ") + e.what());
    }
}

// count is the number of lines written to the target. It can differ from the number of source
// records, as one message may give several lines or none. The source member tells where the
// session came from; the new file is named by targetPath.
ConversionResult conversion_result(const std::string& new_id, const char* target_engine, std::size_t count,
                                   const char* source_engine, const std::string& source_id,
                                   const std::string& project_path, const fs::path& target) {
    ConversionResult r;
    r.newSessionId = new_id;
    r.targetEngine = target_engine;
    r.messageCount = count;
    r.source = ConversionSource{source_engine, source_id, now_text(), project_path};
    r.targetPath = target.string();
    return r;
}

// Rewords the failure for a conversion that cannot go on without the directory.
// convert_session_between_engines calls get_claude_dir directly instead, since there a failure
// just means that the session was not found on that side.
fs::path claude_dir_or_fail() {
    try {
        return cli_files::get_claude_dir();
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to get Claude directory: ") + e.what());
    }
}

fs::path codex_sessions_or_fail() {
    try {
        return codex_sessions_dir();
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to get Codex sessions directory: ") + e.what());
    }
}

}  // namespace

// ---- Claude -> Codex -----------------------------------------------------------------------------

ConversionResult claude_session_to_codex(const std::string& source_session_id, const std::string& project_id,
                                         const std::string& project_path, const std::string& new_session_id,
                                         const std::string& file_stem) {
    LOG_INFO("Converting Claude session {} to Codex", source_session_id);
    // Both ids become parts of the source path, so they are checked before it is built.
    support::files::check_component(project_id, "project id");
    support::files::check_component(source_session_id, "session id");
    const fs::path claude_dir = claude_dir_or_fail();
    const fs::path source = claude_dir / "projects" / project_id / (source_session_id + ".jsonl");
    std::error_code ec;
    // With an error code exists() does not throw; a path that cannot be examined is reported as
    // not found.
    if (!fs::exists(source, ec)) throw varnel::Error("Claude session file not found: " + source.string());

    const auto messages = read_records<ClaudeMessage>(source, read_claude_message, "Claude message");
    if (messages.empty()) throw varnel::Error("Claude session is empty");
    LOG_INFO("Read {} messages from Claude session", messages.size());
    // The last record that could be read decides. A tool result also arrives in a user record, so
    // a session cut off between a tool's output and the answer to it is refused too.
    if (messages.back().type == "user") throw varnel::Error("Session appears incomplete (ends with user message)");

    // Today's CLI opens every file with bookkeeping records that carry no time (request routing and
    // the like); the session's time is that of its first record that is not one of them.
    const ClaudeMessage* first_ptr = &messages.front();
    // If the loop finds nothing but bookkeeping, the front record stays chosen, and the chain of
    // times below may then end at the current time.
    for (const auto& m : messages)
        if (!cli_files::is_cli_bookkeeping_type(m.type)) {
            first_ptr = &m;
            break;
        }
    const ClaudeMessage& first = *first_ptr;
    const std::string session_time = first.timestamp    ? *first.timestamp
                                     : first.sentAt     ? *first.sentAt
                                     : first.receivedAt ? *first.receivedAt
                                                        : now_text();
    // The model the session used stays on record; the provider is the one the user's Codex
    // configuration selects, as today's CLI resumes only a session of a provider it has configured.
    std::optional<std::string> source_model;
    // The last model named wins: with models A and B and a final message without one, B is
    // recorded.
    for (const auto& m : messages)
        if (m.model) source_model = m.model;
    // Goes into session_meta as conversion_source and ties the new session to the one it came
    // from. The model is added when one is known, so there is no empty entry for it.
    json origin = {{"converted_at", now_text()},
                   {"engine", "claude"},
                   {"session_id", source_session_id},
                   {"source_project_path", project_path}};
    if (source_model) origin["model"] = *source_model;

    std::vector<std::string> lines;
    // Appends one line per call, so the order of the calls is the order in the file. session_meta
    // is emitted ahead of the loop and therefore heads it.
    auto emit = [&](const std::string& type, const std::string& ts, json payload) {
        lines.push_back(write_codex_event(CodexEvent{type, ts, std::move(payload), std::nullopt, std::nullopt}));
    };
    // The id here is the bare session id, while the file is named after file_stem. session_time is
    // the source's own time where it has one; the moment of conversion stands in
    // conversion_source.
    emit("session_meta", session_time,
         json{{"cli_version", "converted"},
              {"conversion_source", origin},
              {"cwd", project_path},
              {"id", new_session_id},
              {"model_provider", read_codex_user_config().model_provider},
              {"originator", "session_converter"},
              {"source", "conversion"},
              {"timestamp", session_time}});

    // A tool result answers the call whose `call_id` is the Claude tool-use id: both sides keep it, so
    // a converted session pairs every output with its call.
    auto output_payload = [](const ToolResultBlock& r, const std::string& ts) {
        // The output is written as a string: text content goes in unchanged, an array or object as
        // its compact JSON. An unset is_error becomes false.
        return json{{"call_id", r.tool_use_id},
                    {"is_error", r.is_error.value_or(false)},
                    {"output", r.content.is_string() ? r.content.get<std::string>() : sj::compact(r.content)},
                    {"timestamp", ts},
                    {"type", "function_call_output"}};
    };
    for (const auto& m : messages) {
        const std::string ts = m.timestamp    ? *m.timestamp
                               : m.receivedAt ? *m.receivedAt
                               : m.sentAt     ? *m.sentAt
                                              : now_text();
        // System and bookkeeping records end here. What passes has a message and is a user or
        // assistant turn.
        if (!m.message || (m.type != "user" && m.type != "assistant")) continue;
        const auto blocks = parse_claude_content(m.message->content);
        if (m.type == "user") {
            // The text blocks of a user turn are gathered into one message with several parts,
            // while each tool result below becomes an event of its own. The text therefore comes
            // first even when a result stood before it.
            json parts = json::array();
            for (const auto& b : blocks)
                if (auto p = claude_text_to_input_text(b)) parts.push_back(*p);
            // A user turn that only carries tool results has no text: no empty message for it.
            if (!parts.empty())
                emit("response_item", ts, json{{"content", parts}, {"role", "user"}, {"type", "message"}});
            for (const auto& b : blocks)
                if (const auto* r = std::get_if<ToolResultBlock>(&b)) emit("response_item", ts, output_payload(*r, ts));
            continue;
        }
        // An assistant turn is split instead: each block makes its own event, in block order, so
        // text, reasoning and calls keep their sequence.
        for (const auto& b : blocks) {
            if (const auto* t = std::get_if<TextBlock>(&b)) {
                emit("response_item", ts,
                     json{{"content", json::array({json{{"text", t->text}, {"type", "output_text"}}})},
                          {"role", "assistant"},
                          {"type", "message"}});
            } else if (const auto* u = std::get_if<ToolUseBlock>(&b)) {
                // arguments is JSON held in a string, so an input of {"command": "ls"} is written
                // as text with its quotes escaped; codex_session_to_claude parses it back. The
                // names of the input's fields stay as they are.
                emit("response_item", ts,
                     json{{"arguments", sj::compact(u->input)},
                          {"call_id", u->id},
                          {"name", map_tool_name(u->name, ToolDirection::ClaudeToCodex)},
                          {"original_tool_use_id", u->id},
                          {"timestamp", ts},
                          {"type", "function_call"}});
            } else if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
                emit("response_item", ts, output_payload(*r, ts));
            } else if (const auto* th = std::get_if<ThinkingBlock>(&b)) {
                // Reasoning is stored as an item inside an event_msg, the shape from which
                // codex_session_to_claude reads thinking back. The thinking block brings no id, so
                // a random one is made.
                emit("event_msg", ts,
                     json{{"item",
                           {{"id", "reasoning_" + support::crypto::uuid_v4()},
                            {"text", th->text},
                            {"type", "reasoning"}}},
                          {"phase", "completed"}});
            }
        }
    }

    // The folder is that of the day of the conversion, not of the session's own time.
    const fs::path day = codex_sessions_or_fail() / utc_format("%Y") / utc_format("%m") / utc_format("%d");
    try {
        support::files::create_dirs(day);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create date directory: ") + e.what());
    }
    const fs::path target = day / (file_stem + ".jsonl");
    write_session(target, lines);
    LOG_INFO("Successfully converted {} messages to Codex session {}", lines.size(), file_stem);
    // The file stem is returned as the new session id. The bare id stands inside session_meta and
    // is the last part of the stem when the call comes from convert_session_between_engines.
    return conversion_result(file_stem, "codex", lines.size(), "claude", source_session_id, project_path, target);
}

// ---- Codex -> Claude -----------------------------------------------------------------------------

ConversionResult codex_session_to_claude(const std::string& source_session_id, const std::string& project_id,
                                         const std::string& project_path, const std::string& new_session_id) {
    LOG_INFO("Converting Codex session {} to Claude", source_session_id);
    support::files::check_component(project_id, "project id");
    const fs::path sessions = codex_sessions_or_fail();
    // Codex files lie in folders by date, so the file is searched for by its id; on the Claude
    // side project and session id give the path directly.
    const auto file = find_codex_session_file(sessions, source_session_id);
    if (!file) throw varnel::Error("Codex session file not found: " + source_session_id);
    const auto events = read_records<CodexEvent>(*file, read_codex_event, "Codex event");
    if (events.empty()) throw varnel::Error("Codex session is empty");
    LOG_INFO("Read {} events from Codex session", events.size());

    std::vector<ClaudeMessage> out;
    {
        // The session opens with a snapshot record that tracks no files. Its uuid and messageId
        // are the same value, and it gives the first converted line a parent to point to. The list
        // is therefore not empty even if no event below yields a line.
        ClaudeMessage snap;
        const std::string id = support::crypto::uuid_v4();
        const std::string ts = events.front().timestamp ? *events.front().timestamp : now_text();
        snap.type = "file-history-snapshot";
        snap.uuid = id;
        snap.timestamp = ts;
        // ClaudeMessage has no members for these fields, so they travel in extra and are written
        // at the end of the line.
        snap.extra = {
            {"messageId", id},
            {"snapshot", ojson{{"messageId", id}, {"timestamp", ts}, {"trackedFileBackups", ojson::object()}}},
            {"isSnapshotUpdate", false}};
        out.push_back(std::move(snap));
    }
    // Sets what the lines after the snapshot share, with a new uuid on each call. parentUuid stays
    // unset until the list is complete.
    auto base = [&](const std::string& type, const std::string& ts) {
        ClaudeMessage m;
        m.isSidechain = false;
        m.cwd = project_path;
        m.sessionId = new_session_id;
        m.version = "2.0.55";
        m.type = type;
        m.uuid = support::crypto::uuid_v4();
        m.timestamp = ts;
        return m;
    };
    // Makes a line that stands outside the conversation. Without text it has no message at all, as
    // for init; with text it holds one text block.
    auto system_line = [&](const std::string& ts, const std::string& subtype, std::optional<std::string> text) {
        ClaudeMessage m = base("system", ts);
        m.subtype = subtype;
        m.receivedAt = ts;
        if (text)
            m.message =
                ClaudeMessageContent{"system", json::array({json{{"text", *text}, {"type", "text"}}}), std::nullopt};
        return m;
    };
    // A role other than user gives a line of type assistant, but message.role keeps the role as
    // given. The time also goes to sentAt for a user and to receivedAt otherwise, the fields the
    // other direction falls back on when timestamp is missing.
    auto message_line = [&](const std::string& role, const std::vector<ContentBlock>& blocks, const std::string& ts) {
        ClaudeMessage m = base(role == "user" ? "user" : "assistant", ts);
        if (role == "user") {
            m.userType = "external";
            m.sentAt = ts;
        } else {
            m.receivedAt = ts;
        }
        json content = json::array();
        for (const auto& b : blocks) content.push_back(claude_block_to_json(b));
        m.message = ClaudeMessageContent{role, blocks.empty() ? std::optional<json>() : std::optional<json>(content),
                                         std::nullopt};
        return m;
    };
    // Accepts any JSON value. A non-object, a missing key and a value that is not a string all
    // give nullopt, so payloads of an unexpected shape are passed over without an exception.
    auto text_at = [](const json& o, const char* key) -> std::optional<std::string> {
        if (!o.is_object()) return std::nullopt;
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };

    for (const auto& e : events) {
        // Events without a payload, and those of a type not handled below, add no line.
        if (!e.payload) continue;
        const json& p = *e.payload;
        const std::string ts = e.timestamp ? *e.timestamp : now_text();
        if (e.type == "session_meta") {
            // The session's header becomes an init line, which also records where the session came
            // from. Model and branch are copied when they are strings; otherwise their fields stay
            // out of the line.
            ClaudeMessage m = system_line(ts, "init", std::nullopt);
            if (auto model = text_at(p, "model")) m.model = model;
            if (p.is_object())
                if (auto git = p.find("git"); git != p.end())
                    if (auto branch = text_at(*git, "branch")) m.gitBranch = branch;
            m.conversionSource = ConversionSource{"codex", source_session_id, now_text(), project_path};
            out.push_back(std::move(m));
        } else if (e.type == "response_item") {
            // A kind that matches below also proves that p is an object, since text_at gives
            // nullopt for anything else. The find calls in the branches rely on that.
            const auto kind = text_at(p, "type");
            if (kind == "message") {
                auto content = p.find("content");
                if (content == p.end() || !content->is_array()) continue;
                std::vector<ContentBlock> blocks;
                for (const auto& part : *content)
                    if (auto t = codex_part_to_text(part)) blocks.push_back(*t);
                // A message without a single text part is dropped. The test has to precede
                // codex_context_only, which returns true for an empty list.
                if (blocks.empty()) continue;
                // A message without a role counts as an answer. Developer messages are left out
                // whatever they contain, a user message only when all its blocks are context.
                const std::string role = text_at(p, "role").value_or("assistant");
                if (role == "developer" || (role == "user" && codex_context_only(blocks))) continue;
                out.push_back(message_line(role, blocks, ts));
            } else if (kind == "function_call") {
                auto name = text_at(p, "name"), args = text_at(p, "arguments"), call = text_at(p, "call_id");
                // A call needs all three; without call_id no output could be matched to it.
                if (!name || !args || !call) continue;
                json input;
                // Arguments that are not JSON leave a null input and the call is kept, so that its
                // output, a separate event, still has a call to answer.
                try {
                    input = sj::parse(*args);
                } catch (const std::exception&) {
                    input = nullptr;
                }
                out.push_back(message_line(
                    "assistant", {ToolUseBlock{*call, map_tool_name(*name, ToolDirection::CodexToClaude), input}}, ts));
            } else if (kind == "function_call_output") {
                auto call = text_at(p, "call_id");
                if (!call) continue;
                // Claude takes tool results in user turns, so the output becomes a user line under
                // the id of its call. An output that is missing or not a string becomes empty
                // text, and a flag that is not a boolean counts as false.
                bool is_error = false;
                if (auto it = p.find("is_error"); it != p.end() && it->is_boolean()) is_error = it->get<bool>();
                out.push_back(message_line(
                    "user", {ToolResultBlock{*call, json(text_at(p, "output").value_or("")), is_error}}, ts));
            }
        } else if (e.type == "event_msg") {
            if (!p.is_object()) continue;
            auto item = p.find("item");
            if (item == p.end() || !item->is_object()) continue;
            const auto kind = text_at(*item, "type");
            // Both kinds are part of the conversation and become assistant lines, one as thinking
            // and one as text. An item without text is skipped.
            if (kind == "reasoning" || kind == "agent_message") {
                auto text = text_at(*item, "text");
                if (!text) continue;
                if (kind == "reasoning")
                    out.push_back(message_line("assistant", {ThinkingBlock{*text}}, ts));
                else
                    out.push_back(message_line("assistant", {TextBlock{*text}}, ts));
            } else if (kind == "todo_list" || kind == "file_change" || kind == "mcp_tool_call") {
                out.push_back(system_line(ts, *kind, "[Codex " + *kind + "]: " + sj::compact(*item)));
            }
        }
    }
    // Links the lines into one chain, after the loop so that skipped events leave no gap. With
    // uuids u0, u1 and u2 the parents are none, u0 and u1.
    for (std::size_t i = 1; i < out.size(); ++i) out[i].parentUuid = out[i - 1].uuid;

    const fs::path dir = claude_dir_or_fail() / "projects" / project_id;
    try {
        support::files::create_dirs(dir);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create project directory: ") + e.what());
    }
    std::vector<std::string> lines;
    lines.reserve(out.size());
    for (const auto& m : out) lines.push_back(write_claude_message(m));
    // The file is named after the same id that its lines carry as sessionId.
    const fs::path target = dir / (new_session_id + ".jsonl");
    write_session(target, lines);
    LOG_INFO("Successfully converted {} events to Claude session {}", lines.size(), new_session_id);
    return conversion_result(new_session_id, "claude", lines.size(), "codex", source_session_id, project_path, target);
}

// ---- commands ------------------------------------------------------------------------------------

ConversionResult convert_session_between_engines(const std::string& session_id, const std::string& target_engine,
                                                 const std::string& project_id, const std::string& project_path) {
    LOG_INFO("Converting session {} to engine: {}, project_id: {}, project_path: {}", session_id, target_engine,
             project_id, project_path);
    // Ids from the pages name files: they must be plain path components.
    support::files::check_component(session_id, "session id");
    support::files::check_component(project_id, "project id");
    // The source engine is not passed in but found by looking for the file. Codex is tried first
    // and wins if both sides have the id.
    std::string source;
    // An error here, such as a Codex directory that cannot be determined, counts as not found, so
    // that a Claude session can still be looked up below.
    try {
        if (find_codex_session_file(codex_sessions_dir(), session_id)) source = "codex";
    } catch (const std::exception&) {
    }
    if (source.empty()) {
        try {
            std::error_code ec;
            if (fs::exists(cli_files::get_claude_dir() / "projects" / project_id / (session_id + ".jsonl"), ec))
                source = "claude";
        } catch (const std::exception&) {
        }
    }
    if (source.empty())
        throw varnel::Error("Session " + session_id + " not found in either Claude or Codex directories");
    // Comes before the target itself is checked, so an unknown engine is reported only for a
    // session that was found.
    if (source == target_engine)
        throw varnel::Error("Session " + session_id + " is already a " + target_engine + " session");
    if (target_engine == "codex") {
        // One uuid serves as the session id and as the end of the file stem, which ties the file's
        // name to the id written inside it.
        const std::string id = support::crypto::uuid_v4();
        const std::string stem = "rollout-" + utc_format("%Y-%m-%dT%H-%M-%S") + "-" + id;
        return claude_session_to_codex(session_id, project_id, project_path, id, stem);
    }
    if (target_engine == "claude")
        return codex_session_to_claude(session_id, project_id, project_path, support::crypto::uuid_v4());
    throw varnel::Error("Unknown target engine: " + target_engine);
}

namespace {

// Shared body of the three commands. With a fixed target targetEngine is not read, so those two
// commands need not be sent it. The source is still detected, so convert_claude_to_codex on a
// Codex session ends in the error that it is already a codex session.
ojson run_conversion(shell::Call& call, std::optional<std::string> target) {
    const auto session_id = call.arg<std::string>("sessionId");
    const std::string engine = target ? *target : call.arg<std::string>("targetEngine");
    const auto project_id = call.arg<std::string>("projectId");
    const auto project_path = call.arg<std::string>("projectPath");
    return sj::write(convert_session_between_engines(session_id, engine, project_id, project_path));
}

}  // namespace

// Constructing this static object registers the commands as the program starts. convert_session
// passes no target and so takes it from the call.
static const shell::Register kRegister{{
    {"convert_session", [](shell::Call& c) { return run_conversion(c, std::nullopt); }},
    {"convert_claude_to_codex", [](shell::Call& c) { return run_conversion(c, "codex"); }},
    {"convert_codex_to_claude", [](shell::Call& c) { return run_conversion(c, "claude"); }},
}};

}  // namespace varnel::commands::codex
