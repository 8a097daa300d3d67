// Codex session files and the commands that list, load and delete them; see files.hpp.
#include "commands/codex/session/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace varnel::commands::codex {

static constexpr std::string_view kLogTarget = "varnel::commands::codex::session::files";

namespace fs = std::filesystem;

namespace {

// Reads a file line by line through an 8 KiB buffer; `valid` is false for a line that is not
// UTF-8 text.
class LineFile {
public:
    explicit LineFile(const fs::path& p) : in_(p, std::ios::binary) {
        in_.rdbuf()->pubsetbuf(buf_, sizeof buf_);
    }
    bool is_open() const { return in_.is_open(); }
    bool next(std::string& line, bool& valid) {
        if (!std::getline(in_, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        valid = support::files::is_valid_utf8(line);
        return true;
    }

private:
    char buf_[8192];
    std::ifstream in_;
};

std::optional<json> parse_line(const std::string& line) {
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& v, const char* key) {
    const json* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The payload id of a first line of type session_meta.
std::optional<std::string> meta_id(const json& first) {
    if (text_member(first, "type") != "session_meta") return std::nullopt;
    const json* payload = member(first, "payload");
    return payload ? text_member(*payload, "id") : std::nullopt;
}

bool has_extension(const fs::path& p) { return p.extension() == ".jsonl"; }

std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path sessions_dir_or_fail() { return codex_sessions_dir(); }

// Session ids from the pages never hold path separators or "..": such an id names no session.
void check_session_id(const std::string& id) {
    if (!support::files::is_safe_component(id)) throw Error("Session file not found for ID: " + id);
}

}  // namespace

fs::path codex_sessions_dir() {
    auto home = support::files::home_env();
    if (!home) {
        try {
            home = support::files::home_dir();
        } catch (const std::exception&) {
            throw Error("Failed to get home directory");
        }
    }
    return *home / ".codex" / "sessions";
}

std::optional<fs::path> find_codex_session_file(const fs::path& sessions_dir, std::string_view session_id) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(sessions_dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (!has_extension(it->path()) || !it->is_regular_file(kind_ec)) continue;
        LineFile file(it->path());
        std::string line;
        bool valid = false;
        if (!file.is_open() || !file.next(line, valid) || !valid) continue;
        auto value = parse_line(line);
        if (!value) continue;
        if (meta_id(*value) == session_id) {
            LOG_INFO("Found session file: \"{}\" for session_id: {}", it->path().string(), session_id);
            return it->path();
        }
    }
    LOG_WARN("Session file not found for session_id: {}", session_id);
    return std::nullopt;
}

std::optional<std::string> user_prompt_text(const json& line) {
    if (text_member(line, "type") != "response_item") return std::nullopt;
    const json* payload = member(line, "payload");
    if (!payload || text_member(*payload, "role") != "user") return std::nullopt;
    const json* content = member(*payload, "content");
    if (!content || !content->is_array()) return std::nullopt;
    for (const auto& item : *content) {
        if (text_member(item, "type") != "input_text") continue;
        auto text = text_member(item, "text");
        if (!text) continue;
        if (text->find("<environment_context>") != std::string::npos ||
            text->find("# AGENTS.md instructions") != std::string::npos || support::text::trim(*text).empty())
            continue;
        return text;
    }
    return std::nullopt;
}

ojson to_json(const CodexSession& s) {
    ojson o = ojson::object();
    o["id"] = s.id;
    o["projectPath"] = s.project_path;
    o["createdAt"] = s.created_at;
    o["updatedAt"] = s.updated_at;
    o["mode"] = s.mode;
    o["model"] = s.model ? ojson(*s.model) : ojson(nullptr);
    o["status"] = s.status;
    o["firstMessage"] = s.first_message ? ojson(*s.first_message) : ojson(nullptr);
    o["lastMessageTimestamp"] = s.last_message_timestamp ? ojson(*s.last_message_timestamp) : ojson(nullptr);
    return o;
}

std::optional<CodexSession> read_codex_session_summary(const fs::path& path) {
    LineFile file(path);
    if (!file.is_open()) return std::nullopt;
    std::string line;
    bool valid = false;
    if (!file.next(line, valid) || !valid) return std::nullopt;
    auto first = parse_line(line);
    if (!first) return std::nullopt;
    auto id = meta_id(*first);
    const json* payload = member(*first, "payload");
    auto stamp = payload ? text_member(*payload, "timestamp") : std::nullopt;
    auto created = stamp ? support::time::try_parse_rfc3339(*stamp) : std::nullopt;
    if (!id || !created) return std::nullopt;

    CodexSession s;
    s.id = *id;
    s.project_path = text_member(*payload, "cwd").value_or("");
    const auto created_secs = support::time::unix_seconds(*created);
    s.created_at = created_secs < 0 ? 0 : static_cast<std::uint64_t>(created_secs);

    // Today's CLI names the model in turn_context lines, older files in later session_meta lines.
    // Only the latter ends the reading early: today's files name a model in each turn, ahead of its
    // prompt, so stopping there would date every session by its first prompt however long it went on.
    bool model_from_meta = false;
    while (file.next(line, valid)) {
        if (!valid) continue;
        auto value = parse_line(line);
        if (!value) continue;
        if (auto ts = text_member(*value, "timestamp")) s.last_message_timestamp = ts;
        const auto type = text_member(*value, "type");
        if (type == "session_meta" || type == "turn_context")
            if (const json* p = member(*value, "payload"))
                if (auto model = text_member(*p, "model")) {
                    s.model = model;
                    model_from_meta = type == "session_meta";
                }
        if (!s.first_message) s.first_message = user_prompt_text(*value);
        if (s.first_message && model_from_meta) break;
    }
    s.updated_at = s.created_at;
    if (s.last_message_timestamp)
        if (auto t = support::time::try_parse_rfc3339(*s.last_message_timestamp)) {
            const auto secs = support::time::unix_seconds(*t);
            s.updated_at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
        }
    return s;
}

std::vector<CodexSession> list_codex_sessions_in(const fs::path& sessions_dir) {
    std::vector<CodexSession> sessions;
    for (const auto& year : list_dir(sessions_dir))
        for (const auto& month : list_dir(year))
            for (const auto& day : list_dir(month)) {
                if (!is_dir(day)) continue;
                for (const auto& file : list_dir(day)) {
                    if (!has_extension(file)) continue;
                    if (auto s = read_codex_session_summary(file)) {
                        LOG_DEBUG("Found session: {} ({})", s->id, s->project_path);
                        sessions.push_back(std::move(*s));
                    } else {
                        LOG_DEBUG("Failed to parse: \"{}\"", file.string());
                    }
                }
            }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const CodexSession& a, const CodexSession& b) { return a.created_at > b.created_at; });
    return sessions;
}

namespace {

ojson list_codex_sessions(shell::Call&) {
    LOG_INFO("list_codex_sessions called");
    const fs::path dir = sessions_dir_or_fail();
    LOG_INFO("Looking for Codex sessions in: \"{}\"", dir.string());
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        LOG_WARN("Codex sessions directory does not exist: \"{}\"", dir.string());
        return ojson::array();
    }
    const auto sessions = list_codex_sessions_in(dir);
    LOG_INFO("Found {} Codex sessions", sessions.size());
    ojson out = ojson::array();
    for (const auto& s : sessions) out.push_back(to_json(s));
    return out;
}

ojson load_codex_session_history(shell::Call& call) {
    const auto id = call.arg<std::string>("sessionId");
    LOG_INFO("load_codex_session_history called for: {}", id);
    const fs::path dir = sessions_dir_or_fail();
    check_session_id(id);
    auto path = find_codex_session_file(dir, id);
    if (!path) throw Error("Session file not found for ID: " + id);
    LineFile file(*path);
    if (!file.is_open()) throw Error("Failed to open session file: " + support::files::os_error(errno));
    ojson out = ojson::array();
    std::string line;
    bool valid = false;
    std::size_t n = 0, errors = 0;
    while (file.next(line, valid)) {
        ++n;
        if (!valid) {
            LOG_ERROR("Failed to read line {} in session {}: stream did not contain valid UTF-8", n, id);
            continue;
        }
        if (support::text::trim(line).empty()) continue;
        try {
            out.push_back(support::json::parse_ordered(line));
        } catch (const std::exception& e) {
            ++errors;
            LOG_WARN("Failed to parse line {} in session {}: {}", n, id, e.what());
            LOG_DEBUG("Problematic line content: {}", line);
        }
    }
    LOG_INFO("Loaded {} events from Codex session {} (total lines: {}, parse errors: {})", out.size(), id, n, errors);
    return out;
}

ojson delete_codex_session(shell::Call& call) {
    const auto id = call.arg<std::string>("sessionId");
    LOG_INFO("delete_codex_session called for: {}", id);
    const fs::path dir = sessions_dir_or_fail();
    check_session_id(id);
    auto path = find_codex_session_file(dir, id);
    if (!path) throw Error("Session file not found for ID: " + id);
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) throw Error("Failed to delete session file: " + support::files::os_error(ec));
    LOG_INFO("Successfully deleted Codex session file: \"{}\"", path->string());
    return "Session " + id + " deleted";
}

}  // namespace

static const shell::Register kRegister{{
    {"list_codex_sessions", list_codex_sessions},
    {"load_codex_session_history", load_codex_session_history},
    {"delete_codex_session", delete_codex_session},
}};

}  // namespace varnel::commands::codex
