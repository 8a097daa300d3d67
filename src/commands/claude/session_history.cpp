#include "commands/claude/session_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <simdjson.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/session_files.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/line_reader.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"
#include "support/time.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::session_history";

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;

namespace {

constexpr auto kDisplayStep = std::chrono::seconds(5);
// A file is read and converted in parts of at least this size, each on a thread of its own.
constexpr std::size_t kBytesPerWorker = 256 * 1024;
constexpr std::size_t kMaxWorkers = 12;

std::size_t worker_count(std::size_t bytes) {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(bytes / kBytesPerWorker, 1, std::min(hw, kMaxWorkers));
}

// One kept line: its text in a worker's buffer, with what ordering and marking need from it.
struct Item {
    std::string_view timestamp;            // empty when the line has no text `timestamp`
    std::size_t stamp_at = 0;              // where the timestamp lies in its chunk's `stamps`, while they grow
    std::uint32_t chunk = 0;               // whose buffer holds the text
    std::size_t begin = 0, end = 0;        // a comma, then the line's JSON text
    std::size_t slot = std::string::npos;  // where the quoted display time goes, when the line has none
};

// What one worker made of a run of lines.
struct Chunk {
    std::string text;
    std::string stamps;
    std::vector<Item> items;
    std::vector<std::pair<std::string, std::string>> agents;  // agent id -> tool use id, in line order
};

std::optional<sj::dom::element> member(sj::dom::element e, std::string_view key) {
    sj::dom::object obj;
    if (e.get(obj)) return std::nullopt;
    std::optional<sj::dom::element> found;
    for (auto f : obj)
        if (f.key == key) found = f.value;  // a repeated key: the last one counts
    return found;
}

std::optional<std::string_view> text_member(sj::dom::element e, std::string_view key) {
    auto v = member(e, key);
    std::string_view s;
    if (!v || v->get(s)) return std::nullopt;
    return s;
}

// A line written as answer text, after a comma. Objects (and a null line, which becomes one) have
// their keys in ascending byte order, the display-time key included: when the line has none, room
// for its value (a quoted time of `time_width` characters) is left, to be filled in once the order
// is known. Subagent lines carry `parent_tool_use_id`, replacing a key of that name.
void write_item(Chunk& chunk, sj::dom::element doc, const std::string* parent_tool_use_id, std::size_t time_width,
                Item& item) {
    std::string& out = chunk.text;
    if (auto ts = text_member(doc, "timestamp")) {
        // Where it lies is fixed up once the chunk's stamps stop growing; its length is kept here.
        item.stamp_at = chunk.stamps.size();
        chunk.stamps.append(*ts);
        item.timestamp = std::string_view(chunk.stamps.data() + item.stamp_at, ts->size());
    }
    auto type = text_member(doc, "type");
    const bool is_user = type && *type == "user";
    item.begin = out.size();
    out.push_back(',');
    sj::dom::object obj;
    if (doc.is_null() || !doc.get(obj)) {
        // A null element stands for a field of its own: the time key's, and the parent's.
        thread_local std::vector<std::pair<std::string_view, std::optional<sj::dom::element>>> fields;
        fields.clear();
        if (!doc.is_null())
            for (auto f : obj) fields.emplace_back(f.key, f.value);
        const std::string_view time_key = is_user ? "sentAt" : "receivedAt";
        const bool needs_time =
            std::none_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == time_key; });
        if (needs_time) fields.emplace_back(time_key, std::nullopt);
        constexpr std::string_view kParent = "parent_tool_use_id";
        if (parent_tool_use_id) fields.emplace_back(kParent, std::nullopt);
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;  // the last copy wins
            if (!first) out.push_back(',');
            first = false;
            support::json::write_compact_string(out, fields[i].first);
            out.push_back(':');
            if (fields[i].second)
                support::json::write_compact(out, *fields[i].second);
            else if (fields[i].first == kParent && parent_tool_use_id)
                support::json::write_compact_string(out, *parent_tool_use_id);
            else {
                item.slot = out.size();
                out.push_back('"');
                out.append(time_width, ' ');
                out.push_back('"');
            }
        }
        out.push_back('}');
    } else {
        support::json::write_compact(out, doc);
    }
    item.end = out.size();
}

// A file read whole into a buffer with the parser's padding behind it, so that every line is
// parsed where it lies.
struct FileText {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

FileText read_file(const fs::path& file) {
    FileText out;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    const std::size_t known = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t cap = known ? known + 1 : 64 * 1024;
    out.data.reset(new char[cap + sj::SIMDJSON_PADDING]);
    // The size the metadata gives is read in parts side by side: the copies from the page cache,
    // and the first touch of every page of the new buffer, are shared among the threads.
    const std::size_t parts = worker_count(known);
    std::vector<std::size_t> reached(parts);
    support::parallel::run(parts, [&](std::size_t w) {
        std::size_t at = known * w / parts;
        const std::size_t to = known * (w + 1) / parts;
        while (at < to) {
            ssize_t n = ::pread(fd, out.data.get() + at, to - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a read error ends the file
            at += static_cast<std::size_t>(n);
        }
        reached[w] = at;
    });
    std::size_t size = known;
    bool whole = true;
    for (std::size_t w = 0; w < parts && whole; ++w)
        if (reached[w] < known * (w + 1) / parts) {  // the file shrank, or could not be read further
            size = reached[w];
            whole = false;
        }
    while (whole) {  // what the file grew by while being read
        if (size == cap) {
            std::unique_ptr<char[]> bigger(new char[cap * 2 + sj::SIMDJSON_PADDING]);
            std::memcpy(bigger.get(), out.data.get(), size);
            out.data = std::move(bigger);
            cap *= 2;
        }
        ssize_t n = ::pread(fd, out.data.get() + size, cap - size, static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::memset(out.data.get() + size, 0, sj::SIMDJSON_PADDING);
    out.size = size;
    return out;
}

// Tool results of a line that report the agent that produced them: agent id -> tool use id.
void collect_agent_ids(sj::dom::element doc, std::vector<std::pair<std::string, std::string>>& agents) {
    auto message = member(doc, "message");
    if (!message) return;
    auto content = member(*message, "content");
    sj::dom::array blocks;
    if (!content || content->get(blocks)) return;
    for (auto block : blocks) {
        auto type = text_member(block, "type");
        if (!type || *type != "tool_result") continue;
        auto tool_use_id = text_member(block, "tool_use_id");
        auto result = member(doc, "toolUseResult");
        auto agent_id = result ? text_member(*result, "agentId") : std::nullopt;
        if (!tool_use_id || !agent_id) continue;
        LOG_DEBUG("Found agentId mapping: {} -> {}", *agent_id, *tool_use_id);
        agents.emplace_back(std::string(*agent_id), std::string(*tool_use_id));
    }
}

support::time::Nanos base_time(const struct statx& stx) {
    if (!(stx.stx_mask & STATX_MTIME))
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return support::time::Nanos(std::chrono::seconds(stx.stx_mtime.tv_sec) +
                                std::chrono::nanoseconds(stx.stx_mtime.tv_nsec));
}

bool earlier(const Item* a, const Item* b) {
    return a->timestamp < b->timestamp;
}

// The lines of a file, split at newlines ("\r\n" too), converted in parts side by side. Each part
// takes the lines that start in its byte range and ends with its items in time order (stable).
// With `session_id`, only that session's lines are kept; `collect_agents` gathers the agent ids of
// the main file's lines.
void convert_lines(const fs::path& path, const FileText& file, const std::string* parent_tool_use_id,
                   const std::string* session_id, bool collect_agents, std::size_t time_width,
                   std::deque<Chunk>& chunks) {
    std::atomic<bool> noted{false};
    const char* data = file.data.get();
    const std::size_t size = file.size;
    const std::size_t workers = worker_count(size);
    const std::size_t first = chunks.size();
    for (std::size_t w = 0; w < workers; ++w) chunks.emplace_back();
    support::parallel::run(workers, [&](std::size_t w) {
        Chunk& chunk = chunks[first + w];
        const std::size_t from = size * w / workers, to = size * (w + 1) / workers;
        const char* end = data + size;
        const char* p = data + from;
        if (w > 0) {  // a line starts at the beginning of the file and after each newline
            const char* nl = static_cast<const char*>(std::memchr(data + from - 1, '\n', size - from + 1));
            if (!nl) return;
            p = nl + 1;
        }
        const std::size_t bytes = to - from;
        chunk.text.reserve(bytes + bytes / 2 + 4096);
        sj::dom::parser parser;
        while (p < data + to) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            // "\r\n" ends a line too; the last line, without a newline, is taken as it is
            const char* line_end = !nl ? end : nl > p && nl[-1] == '\r' ? nl - 1 : nl;
            const char* line = p;
            p = nl ? nl + 1 : end;
            if (static_cast<std::size_t>(line_end - line) > support::lines::kMaxLineBytes) {
                // Longer than any line the readers hand on (a NUL run a crash left, say): passed over.
                if (!noted.exchange(true)) support::lines::note_long_line(path, support::lines::kMaxLineBytes);
                continue;
            }
            sj::dom::element doc;
            // The line lies in a padded buffer: no copy is needed to parse it.
            if (parser.parse(line, static_cast<std::size_t>(line_end - line), false).get(doc)) continue;
            if (session_id) {
                auto sid = text_member(doc, "sessionId");
                if (!sid || *sid != *session_id) continue;
            }
            if (collect_agents) collect_agent_ids(doc, chunk.agents);
            Item& item = chunk.items.emplace_back();
            item.chunk = static_cast<std::uint32_t>(first + w);
            write_item(chunk, doc, parent_tool_use_id, time_width, item);
        }
        for (Item& item : chunk.items)
            if (!item.timestamp.empty())
                item.timestamp = std::string_view(chunk.stamps.data() + item.stamp_at, item.timestamp.size());
        std::stable_sort(chunk.items.begin(), chunk.items.end(),
                         [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
    });
}

// The answer's text as it lies in the workers' buffers, kept until it is sent.
struct Written {
    std::deque<FileText> files;
    std::vector<std::string> texts;
    std::deque<std::string> times;  // display times that did not fit the room left for them
};

}  // namespace

shell::AnswerText load_session_history_answer(const fs::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id) {
    LOG_INFO("Loading session history for session: {} in project: {}", session_id, project_id);
    auto file = session_file_path(claude_dir, project_id, session_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw varnel::Error("Session file not found: " + session_id);
    struct statx stx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME, &stx) != 0)
        throw varnel::Error("Failed to read file metadata: " + os_error(errno));
    auto base = base_time(stx);
    {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw varnel::Error("Failed to open session file: " + os_error(errno));
        ::close(fd);
    }
    // Every display time is the file's time less whole steps: they are all written alike long.
    const std::size_t time_width = support::time::format_rfc3339(base, false).size();

    // What the answer keeps until it is sent: the texts, and the files' contents too (handing
    // them back takes time better spent once the answer is on its way).
    auto written = std::make_shared<Written>();
    std::deque<Chunk> chunks;
    std::map<std::string, std::string> agents;
    convert_lines(file, written->files.emplace_back(read_file(file)), nullptr, nullptr, true, time_width, chunks);
    for (const Chunk& c : chunks)
        for (const auto& [agent, tool_use] : c.agents) {
            LOG_DEBUG("Found agentId mapping: {} -> {}", agent, tool_use);
            agents[agent] = tool_use;  // a later line wins
        }
    LOG_INFO("Found {} agent-to-tool_use_id mappings", agents.size());

    if (!agents.empty()) {
        fs::directory_iterator it(file.parent_path(), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().native();
            constexpr std::string_view kPrefix = "agent-", kSuffix = ".jsonl";
            if (!support::files::is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size() ||
                name.rfind(kPrefix, 0) != 0 || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
                continue;
            auto agent = agents.find(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
            if (agent == agents.end()) continue;
            LOG_INFO("Loading subagent file: {} for tool_use_id: {}", name, agent->second);
            convert_lines(it->path(), written->files.emplace_back(read_file(it->path())), &agent->second, &session_id,
                          false, time_width, chunks);
        }
    }

    // Every chunk is in time order: merging them, earlier chunks first among equal times, gives
    // the stable order of all lines.
    std::vector<std::vector<const Item*>> runs;
    for (const Chunk& c : chunks) {
        auto& run = runs.emplace_back();
        run.reserve(c.items.size());
        for (const Item& item : c.items) run.push_back(&item);
    }
    while (runs.size() > 1) {
        std::vector<std::vector<const Item*>> merged;
        for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
            auto& out = merged.emplace_back();
            out.resize(runs[r].size() + runs[r + 1].size());
            std::merge(runs[r].begin(), runs[r].end(), runs[r + 1].begin(), runs[r + 1].end(), out.begin(), earlier);
        }
        if (runs.size() % 2) merged.push_back(std::move(runs.back()));
        runs = std::move(merged);
    }
    std::vector<const Item*> items = runs.empty() ? std::vector<const Item*>{} : std::move(runs.front());

    // Display times go into the room left for them, side by side; the texts then move into what
    // the answer keeps.
    const std::size_t n = items.size();
    std::vector<std::size_t> odd(n, std::string::npos);  // index into written->times
    {
        const std::size_t workers = std::clamp<std::size_t>(n / 8192, 1, kMaxWorkers);
        std::vector<std::vector<std::size_t>> misfits(workers);
        support::parallel::run(workers, [&](std::size_t w) {
            char shown[support::time::kMaxRfc3339];
            for (std::size_t i = n * w / workers, to = n * (w + 1) / workers; i < to; ++i) {
                const Item& item = *items[i];
                if (item.slot == std::string::npos) continue;
                const auto t = base - kDisplayStep * static_cast<long long>(n - 1 - i);
                if (support::time::format_rfc3339_into(shown, t, false) == time_width)
                    std::memcpy(chunks[item.chunk].text.data() + item.slot + 1, shown, time_width);
                else
                    misfits[w].push_back(i);
            }
        });
        for (const auto& list : misfits)
            for (std::size_t i : list) {
                odd[i] = written->times.size();
                const auto t = base - kDisplayStep * static_cast<long long>(n - 1 - i);
                support::json::write_compact_string(written->times.emplace_back(),
                                                    support::time::format_rfc3339(t, false));
            }
    }
    written->texts.reserve(chunks.size());
    for (Chunk& c : chunks) written->texts.push_back(std::move(c.text));

    static constexpr std::string_view kBrackets = "[]";
    shell::AnswerText answer(written);
    answer.add(kBrackets.substr(0, 1));
    for (std::size_t i = 0; i < n; ++i) {
        const Item& item = *items[i];
        const std::string_view text = written->texts[item.chunk];
        const std::size_t begin = item.begin + (i == 0 ? 1 : 0);  // no comma before the first
        if (odd[i] == std::string::npos) {
            answer.add(text.substr(begin, item.end - begin));
            continue;
        }
        answer.add(text.substr(begin, item.slot - begin));
        answer.add(written->times[odd[i]]);
        const std::size_t after = item.slot + time_width + 2;
        answer.add(text.substr(after, item.end - after));
    }
    answer.add(kBrackets.substr(1, 1));
    LOG_INFO("Loaded {} total messages (including subagent messages)", n);
    return answer;
}

std::string load_session_history_text(const fs::path& claude_dir, const std::string& session_id,
                                      const std::string& project_id) {
    return load_session_history_answer(claude_dir, session_id, project_id).join();
}

ojson load_session_history(const fs::path& claude_dir, const std::string& session_id, const std::string& project_id) {
    return support::json::parse_ordered(load_session_history_text(claude_dir, session_id, project_id));
}

namespace {

shell::AnswerText cmd_load_session_history(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    return load_session_history_answer(claude_dir_string_error(), session_id, project_id);
}

// A session's history can be a hundred megabytes: its text is written straight from the lines, and
// sent from the buffers it was written to.
const shell::RegisterText kRegister{{
    {"load_session_history", cmd_load_session_history},
}};

}  // namespace

}  // namespace varnel::commands::claude
