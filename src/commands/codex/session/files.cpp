// Codex session files and the commands that list, load and delete them; see files.hpp.
#include "commands/codex/session/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <simdjson.h>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"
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
    explicit LineFile(const fs::path& p) : in_(p, std::ios::binary) { in_.rdbuf()->pubsetbuf(buf_, sizeof buf_); }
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

bool has_extension(const fs::path& p) {
    return p.extension() == ".jsonl";
}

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

fs::path sessions_dir_or_fail() {
    return codex_sessions_dir();
}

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

namespace sj = simdjson;

// The file is converted in parts of at least this size (two per thread for a large file), taken in
// turn by the threads; a thread reads each of its parts into the one buffer it keeps, so that
// memory holds the answer and a part per thread only.
constexpr std::size_t kMinPartBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxWorkers = 12;
// Nesting the fast reader accepts: less than the ordered reader's limit, so that whatever it
// accepts the ordered reader accepts too. A deeper line goes the slow way.
constexpr std::size_t kFastDepth = 64;

// A line that was left out, told to the log once the parts are done (line numbers are known then).
struct Skipped {
    std::size_t line = 0;  // within its part, from 0
    bool utf8 = false;     // not UTF-8 text, else not JSON
    std::string error;
    std::string text;
};

struct HistoryPart {
    std::string text;  // ",<line>" for every line kept
    std::size_t lines = 0, kept = 0;
    std::vector<Skipped> skipped;
};

// The bytes of one part (with the byte before it, and on to the end of its last line), with the
// parser's padding behind.
struct PartBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, cap = 0;
};

bool read_into(int fd, PartBytes& b, std::size_t want, std::size_t at) {
    if (b.size + want > b.cap) {
        const std::size_t cap = std::max(b.cap * 2, b.size + want);
        std::unique_ptr<char[]> bigger(new char[cap + sj::SIMDJSON_PADDING]);
        if (b.size) std::memcpy(bigger.get(), b.data.get(), b.size);
        b.data = std::move(bigger);
        b.cap = cap;
    }
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, b.data.get() + b.size, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        b.size += static_cast<std::size_t>(n);
    }
    return got == want;
}

void write_slow_line(HistoryPart& part, std::string_view line) {
    if (!support::files::is_valid_utf8(line)) {
        part.skipped.push_back({part.lines, true, {}, {}});
        return;
    }
    if (support::text::trim(line).empty()) return;
    try {
        const ojson value = support::json::parse_ordered(line);
        part.text.push_back(',');
        part.text += support::json::compact(value);
        ++part.kept;
    } catch (const std::exception& e) {
        part.skipped.push_back({part.lines, false, e.what(), std::string(line)});
    }
}

void convert_part(int fd, std::size_t file_size, std::size_t from, std::size_t to, sj::dom::parser& parser,
                  PartBytes& bytes, HistoryPart& part) {
    bytes.size = 0;  // the worker's buffer, kept from its previous part
    const std::size_t lead = from > 0 ? 1 : 0;
    read_into(fd, bytes, to - from + lead, from - lead);
    const char* data = bytes.data.get();
    std::size_t start = 0;
    if (lead) {  // a line starts here only right after a newline
        const char* nl = static_cast<const char*>(std::memchr(data, '\n', bytes.size > 0 ? bytes.size - 1 : 0));
        if (!nl) return;
        start = static_cast<std::size_t>(nl - data) + 1;
    }
    const std::size_t own_end = bytes.size;  // lines starting before this belong to the part
    if (start >= own_end) return;
    // The last line may go on past the range: read on until it ends.
    std::size_t at = from - lead + bytes.size, searched = own_end - 1;
    while (at < file_size && !std::memchr(data + searched, '\n', bytes.size - searched)) {
        const std::size_t before = bytes.size;
        read_into(fd, bytes, std::min(std::max<std::size_t>(before, 64 * 1024), file_size - at), at);
        if (bytes.size == before) break;  // the file ended early
        searched = before;
        at += bytes.size - before;
        data = bytes.data.get();
    }
    std::memset(bytes.data.get() + bytes.size, 0, sj::SIMDJSON_PADDING);
    part.text.reserve(own_end - start + own_end / 16 + 64);
    const char* end = data + bytes.size;
    const char* p = data + start;
    while (p < data + own_end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        if (line_end > p && line_end[-1] == '\r') --line_end;  // one "\r" before the newline goes
        const std::string_view line(p, static_cast<std::size_t>(line_end - p));
        p = nl ? nl + 1 : end;
        sj::dom::element doc;
        // The line lies in a padded buffer: no copy is needed to parse it.
        if (!parser.parse(line.data(), line.size(), false).get(doc)) {
            part.text.push_back(',');
            support::json::write_compact_in_order(part.text, doc);
            ++part.kept;
        } else {
            write_slow_line(part, line);  // not JSON, or a shape only the ordered reader takes
        }
        ++part.lines;
    }
}

}  // namespace

shell::AnswerText codex_session_history_answer(const fs::path& file, std::string_view label) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("Failed to open session file: " + support::files::os_error(errno));
    struct stat st {};
    const std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t part_bytes = std::max(kMinPartBytes, size / (2 * std::min(hw, kMaxWorkers)) + 1);
    const std::size_t parts = std::max<std::size_t>(1, (size + part_bytes - 1) / part_bytes);
    const std::size_t workers = std::min({parts, hw, kMaxWorkers});
    auto done = std::make_shared<std::vector<HistoryPart>>(parts);
    std::atomic<std::size_t> next{0};
    try {
        support::parallel::run(workers, [&](std::size_t) {
            sj::dom::parser parser;
            if (parser.allocate(64 * 1024, kFastDepth)) throw Error("Failed to prepare the JSON reader");
            PartBytes bytes;
            for (std::size_t k; (k = next.fetch_add(1)) < parts;) {
                const std::size_t from = k * part_bytes;
                convert_part(fd, size, from, std::min(size, from + part_bytes), parser, bytes, (*done)[k]);
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    std::size_t lines = 0, kept = 0, errors = 0;
    for (const HistoryPart& part : *done) {
        for (const Skipped& s : part.skipped) {
            const std::size_t n = lines + s.line + 1;
            if (s.utf8) {
                LOG_ERROR("Failed to read line {} in session {}: stream did not contain valid UTF-8", n, label);
                continue;
            }
            ++errors;
            LOG_WARN("Failed to parse line {} in session {}: {}", n, label, s.error);
            LOG_DEBUG("Problematic line content: {}", s.text);
        }
        lines += part.lines;
        kept += part.kept;
    }
    LOG_INFO("Loaded {} events from Codex session {} (total lines: {}, parse errors: {})", kept, label, lines, errors);

    static constexpr std::string_view kBrackets = "[]";
    shell::AnswerText answer(done);
    answer.add(kBrackets.substr(0, 1));
    bool first = true;
    for (const HistoryPart& part : *done) {
        if (part.text.empty()) continue;
        answer.add(std::string_view(part.text).substr(first ? 1 : 0));  // no comma before the first
        first = false;
    }
    answer.add(kBrackets.substr(1, 1));
    return answer;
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

shell::AnswerText load_codex_session_history(shell::Call& call) {
    const auto id = call.arg<std::string>("sessionId");
    LOG_INFO("load_codex_session_history called for: {}", id);
    const fs::path dir = sessions_dir_or_fail();
    check_session_id(id);
    auto path = find_codex_session_file(dir, id);
    if (!path) throw Error("Session file not found for ID: " + id);
    return codex_session_history_answer(*path, id);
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
    {"delete_codex_session", delete_codex_session},
}};

// A rollout can be a hundred megabytes: its history is written straight from the lines and sent
// from the buffers it was written to.
static const shell::RegisterText kRegisterText{{
    {"load_codex_session_history", load_codex_session_history},
}};

}  // namespace varnel::commands::codex
