#include "commands/claude/session_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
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
// their keys in ascending byte order, the display-time key included: when the line has none, its
// value is `time` in quotes (spaces keep room for a time written in later), and `slot` is where
// the opening quote lies (else npos). Subagent lines carry `parent_tool_use_id`, replacing a key of
// that name.
void write_line(std::string& out, sj::dom::element doc, const std::string* parent_tool_use_id, std::string_view time,
                std::size_t& slot) {
    slot = std::string::npos;
    auto type = text_member(doc, "type");
    const bool is_user = type && *type == "user";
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
                slot = out.size();
                out.push_back('"');
                out.append(time);
                out.push_back('"');
            }
        }
        out.push_back('}');
    } else {
        support::json::write_compact(out, doc);
    }
}

// A kept line of the file read whole: the line's text in its chunk, with room for the display time.
void write_item(Chunk& chunk, sj::dom::element doc, const std::string* parent_tool_use_id, std::string_view room,
                Item& item) {
    if (auto ts = text_member(doc, "timestamp")) {
        // Where it lies is fixed up once the chunk's stamps stop growing; its length is kept here.
        item.stamp_at = chunk.stamps.size();
        chunk.stamps.append(*ts);
        item.timestamp = std::string_view(chunk.stamps.data() + item.stamp_at, ts->size());
    }
    item.begin = chunk.text.size();
    write_line(chunk.text, doc, parent_tool_use_id, room, item.slot);
    item.end = chunk.text.size();
}

// A file read whole into a buffer with the parser's padding behind it, so that every line is
// parsed where it lies.
struct FileText {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// Up to `n` bytes of the file from `at`; fewer only at its end or on a read error.
std::size_t read_at(int fd, char* to, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // a read error ends the file
        got += static_cast<std::size_t>(r);
    }
    return got;
}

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
        const std::size_t at = known * w / parts;
        reached[w] = at + read_at(fd, out.data.get() + at, known * (w + 1) / parts - at, at);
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
    const std::string room(time_width, ' ');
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
            write_item(chunk, doc, parent_tool_use_id, room, item);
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

// The agent-to-tool-use map of the lines the parts found (a later line wins).
template <class Parts>
std::map<std::string, std::string> agent_map(const Parts& parts) {
    std::map<std::string, std::string> agents;
    for (const auto& p : parts)
        for (const auto& [agent, tool_use] : p.agents) {
            LOG_DEBUG("Found agentId mapping: {} -> {}", agent, tool_use);
            agents[agent] = tool_use;
        }
    LOG_INFO("Found {} agent-to-tool_use_id mappings", agents.size());
    return agents;
}

// Every element of the parts' lists (`list` of each part, each in time order), merged in pairs
// into one time order; earlier parts come first among equal times, so the order is stable. The
// lists of a round are let go as they are merged.
template <class T, class Parts, class List>
std::vector<const T*> merge_in_time_order(const Parts& parts, List list) {
    const auto sooner = [](const T* a, const T* b) { return a->timestamp < b->timestamp; };
    std::vector<std::vector<const T*>> runs;
    for (const auto& p : parts) {
        auto& run = runs.emplace_back();
        run.reserve((p.*list).size());
        for (const T& x : p.*list) run.push_back(&x);
    }
    while (runs.size() > 1) {
        std::vector<std::vector<const T*>> merged;
        for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
            auto& out = merged.emplace_back();
            out.resize(runs[r].size() + runs[r + 1].size());
            std::merge(runs[r].begin(), runs[r].end(), runs[r + 1].begin(), runs[r + 1].end(), out.begin(), sooner);
            std::vector<const T*>().swap(runs[r]);
            std::vector<const T*>().swap(runs[r + 1]);
        }
        if (runs.size() % 2) merged.push_back(std::move(runs.back()));
        runs = std::move(merged);
    }
    return runs.empty() ? std::vector<const T*>{} : std::move(runs.front());
}

// The subagent files of the session's folder whose agent the main file named, in the folder's
// order: fn(path, tool use id).
template <class F>
void for_each_agent_file(const fs::path& folder, const std::map<std::string, std::string>& agents, const F& fn) {
    if (agents.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        constexpr std::string_view kPrefix = "agent-", kSuffix = ".jsonl";
        if (!support::files::is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size() ||
            name.rfind(kPrefix, 0) != 0 || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        auto agent = agents.find(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
        if (agent == agents.end()) continue;
        LOG_INFO("Loading subagent file: {} for tool_use_id: {}", name, agent->second);
        fn(it->path(), agent->second);
    }
}

// What every way of answering starts from: the session file, its time, and how long a display
// time is written.
struct SessionFile {
    fs::path file;
    support::time::Nanos base;
    std::size_t time_width = 0;
    std::size_t size = 0;
};

// Files read whole and converted in memory: the answer lies in the workers' buffers until it is
// sent, about twice the files' size.
shell::AnswerText whole_answer(const SessionFile& s, const std::string& session_id) {
    const fs::path& file = s.file;
    const auto base = s.base;
    const std::size_t time_width = s.time_width;
    // What the answer keeps until it is sent: the texts, and the files' contents too (handing
    // them back takes time better spent once the answer is on its way).
    auto written = std::make_shared<Written>();
    std::deque<Chunk> chunks;
    convert_lines(file, written->files.emplace_back(read_file(file)), nullptr, nullptr, true, time_width, chunks);
    const std::map<std::string, std::string> agents = agent_map(chunks);
    for_each_agent_file(file.parent_path(), agents, [&](const fs::path& path, const std::string& tool_use) {
        convert_lines(path, written->files.emplace_back(read_file(path)), &tool_use, &session_id, false, time_width,
                      chunks);
    });

    // Every chunk is in time order: merging them gives the stable order of all lines.
    const std::vector<const Item*> items = merge_in_time_order<Item>(chunks, &Chunk::items);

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

// ---- A long session: the answer is written while it is sent.
//
// A first pass reads the files in parts side by side, in bounded blocks, and keeps of every line
// only where it lies, how long its answer text is, and its time; the lines are put in order; a
// second pass reads them back in that order, a window of lines at a time, converts the windows
// side by side and hands them on in order as they are done, waiting while the reader is behind.

struct OpenFile {
    int fd = -1;
    fs::path path;
    std::string parent_tool_use_id;  // of a subagent's file
    bool agent = false;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    const std::string* parent() const { return agent ? &parent_tool_use_id : nullptr; }
};

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// A line as the first pass found it.
struct Found {
    std::string_view timestamp;  // into its part's stamps; empty when the line has none
    std::size_t stamp_at = 0;    // where the timestamp lies in `stamps`, while they grow
    std::uint64_t offset = 0;    // in its file
    std::uint32_t length = 0;    // without its line end
    std::uint32_t out = 0;       // its answer text (a comma first), with room for the display time
    std::uint32_t file = 0;
    std::uint32_t slot = kNoSlot;  // where the quoted display time starts in its answer text
    std::size_t kept_at = 0;       // where its answer text lies in `kept`, while it grows
    const char* kept = nullptr;    // its answer text, when the first pass kept it
};

// A line in answer order, as the second pass reads it back (or takes its kept text).
struct Placed {
    std::uint64_t offset = 0;
    const char* kept = nullptr;
    std::uint32_t length = 0;
    std::uint32_t out = 0;
    std::uint32_t file = 0;
    std::uint32_t slot = kNoSlot;
};

struct Part {
    std::string stamps;
    std::vector<Found> lines;
    std::vector<std::pair<std::string, std::string>> agents;  // agent id -> tool use id, in line order
    std::unique_ptr<std::string> kept = std::make_unique<std::string>();
};

constexpr std::size_t kBlockBytes = std::size_t{2} << 20;

// One part of a file: the lines that start in [from, to) (to the file's end for the last part),
// read block by block into a padded buffer so each is parsed where it lies.
void find_lines(const OpenFile& f, std::uint32_t file_index, std::uint64_t from, std::uint64_t to, bool last,
                const std::string* session_id, bool collect_agents, std::string_view room, std::atomic<bool>& noted,
                std::atomic<std::int64_t>& keep_left, std::size_t keep_share, Part& part) {
    std::vector<char> buf(kBlockBytes + sj::SIMDJSON_PADDING);
    std::uint64_t buf_at = from;  // the file offset of buf[0]
    std::size_t have = 0;         // bytes of the file in buf
    bool eof = false;
    auto fill = [&](std::size_t keep_from) {  // drop what lies before keep_from, read more behind the rest
        std::memmove(buf.data(), buf.data() + keep_from, have - keep_from);
        have -= keep_from;
        buf_at += keep_from;
        if (buf.size() - sj::SIMDJSON_PADDING - have < kBlockBytes / 2) buf.resize(buf.size() + kBlockBytes);
        const std::size_t room_left = buf.size() - sj::SIMDJSON_PADDING - have;
        const std::size_t got = read_at(f.fd, buf.data() + have, room_left, buf_at + have);
        if (got < room_left) eof = true;
        have += got;
        std::memset(buf.data() + have, 0, sj::SIMDJSON_PADDING);
    };
    std::size_t p = 0;  // the start of the next line, in buf
    if (from > 0) {     // a line starts at the beginning of the file and after each newline
        buf_at = from - 1;
        for (;;) {
            fill(p);
            p = 0;
            const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', have));
            if (nl) {
                p = static_cast<std::size_t>(nl - buf.data()) + 1;
                break;
            }
            if (eof) return;
            p = have;
        }
    } else {
        fill(0);
    }
    sj::dom::parser parser;
    std::string scratch;
    // Room taken at once (only what is written is touched): growing by copies would cost more.
    const std::size_t range = static_cast<std::size_t>(to - from);
    part.lines.reserve(range / 512 + 16);
    if (keep_share > 0) part.kept->reserve(std::min(range + range / 4 + 4096, keep_share));
    while (last || buf_at + p < to) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + p, '\n', have - p));
        if (!nl && !eof) {
            if (have - p > support::lines::kMaxLineBytes) {
                // Longer than any line the readers hand on (a NUL run a crash left, say): passed over.
                if (!noted.exchange(true)) support::lines::note_long_line(f.path, support::lines::kMaxLineBytes);
                for (;;) {
                    fill(have);
                    nl = static_cast<const char*>(std::memchr(buf.data(), '\n', have));
                    if (nl || eof) break;
                }
                p = nl ? static_cast<std::size_t>(nl - buf.data()) + 1 : have;
                if (!nl) break;
                continue;
            }
            fill(p);
            p = 0;
            continue;
        }
        if (p == have && eof) break;
        const char* line = buf.data() + p;
        const char* end = buf.data() + have;
        // "\r\n" ends a line too; the last line, without a newline, is taken as it is
        const char* line_end = !nl ? end : nl > line && nl[-1] == '\r' ? nl - 1 : nl;
        const std::uint64_t offset = buf_at + p;
        p = nl ? static_cast<std::size_t>(nl - buf.data()) + 1 : have;
        const auto length = static_cast<std::size_t>(line_end - line);
        if (length > support::lines::kMaxLineBytes) {
            if (!noted.exchange(true)) support::lines::note_long_line(f.path, support::lines::kMaxLineBytes);
            continue;
        }
        sj::dom::element doc;
        if (parser.parse(line, length, false).get(doc)) continue;
        if (session_id) {
            auto sid = text_member(doc, "sessionId");
            if (!sid || *sid != *session_id) continue;
        }
        if (collect_agents) collect_agent_ids(doc, part.agents);
        Found& found = part.lines.emplace_back();
        if (auto ts = text_member(doc, "timestamp")) {
            // Where it lies is fixed up once the stamps stop growing; its length is kept here.
            found.stamp_at = part.stamps.size();
            part.stamps.append(*ts);
            found.timestamp = std::string_view(part.stamps.data() + found.stamp_at, ts->size());
        }
        scratch.clear();
        std::size_t slot = std::string::npos;
        write_line(scratch, doc, f.parent(), room, slot);
        found.offset = offset;
        found.length = static_cast<std::uint32_t>(length);
        found.out = static_cast<std::uint32_t>(scratch.size());
        found.file = file_index;
        if (slot != std::string::npos) found.slot = static_cast<std::uint32_t>(slot);
        // The text is kept while the budget lasts: the second pass need not read and convert it again.
        const auto out = static_cast<std::int64_t>(scratch.size());
        if (keep_left.load(std::memory_order_relaxed) >= out) {
            if (keep_left.fetch_sub(out) >= out) {
                found.kept_at = part.kept->size();
                found.kept = part.kept->data();  // not null: taken up below
                part.kept->append(scratch);
            } else {
                keep_left.fetch_add(out);
            }
        }
        if (!nl) break;
    }
    for (Found& found : part.lines) {
        if (!found.timestamp.empty())
            found.timestamp = std::string_view(part.stamps.data() + found.stamp_at, found.timestamp.size());
        if (found.kept) found.kept = part.kept->data() + found.kept_at;
    }
    std::stable_sort(part.lines.begin(), part.lines.end(),
                     [](const Found& a, const Found& b) { return a.timestamp < b.timestamp; });
}

void find_file_lines(const OpenFile& f, std::uint32_t file_index, const std::string* session_id, bool collect_agents,
                     std::string_view room, std::size_t part_bytes, std::atomic<std::int64_t>& keep_left,
                     std::deque<Part>& parts) {
    struct stat st {};
    const std::uint64_t known = ::fstat(f.fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers =
        std::clamp<std::size_t>(known / std::max<std::size_t>(part_bytes, 1), 1, std::min(hw, kMaxWorkers));
    const std::size_t first = parts.size();
    for (std::size_t w = 0; w < workers; ++w) parts.emplace_back();
    std::atomic<bool> noted{false};
    // What a part may expect to keep of the text (a faster one takes more, growing its buffer).
    const std::int64_t left = keep_left.load();
    const std::size_t keep_share = left > 0 ? static_cast<std::size_t>(left) / workers + (std::size_t{1} << 20) : 0;
    support::parallel::run(workers, [&](std::size_t w) {
        find_lines(f, file_index, known * w / workers, known * (w + 1) / workers, w + 1 == workers, session_id,
                   collect_agents, room, noted, keep_left, keep_share, parts[first + w]);
    });
}

// What the second pass needs: the files, kept open, and the lines in answer order.
struct Plan {
    std::deque<OpenFile> files;
    std::vector<Placed> lines;
    std::vector<std::unique_ptr<std::string>> kept;  // the answer texts the first pass kept
    support::time::Nanos base;
    std::size_t time_width = 0;
    HistoryTuning tuning;
};

support::time::Nanos display_time(const Plan& plan, std::size_t i) {
    return plan.base - kDisplayStep * static_cast<long long>(plan.lines.size() - 1 - i);
}

// Lines [from, to) of the answer, written after `out`'s text: read back in file order, in runs
// of neighbouring lines, then converted in answer order.
void write_window(const Plan& plan, std::size_t from, std::size_t to, sj::dom::parser& parser, std::vector<char>& in,
                  std::vector<std::size_t>& order, std::vector<std::size_t>& at, std::string& out) {
    constexpr std::uint64_t kGap = 4096;  // bytes between two lines read over rather than read apart
    order.resize(to - from);
    for (std::size_t i = from; i < to; ++i) order[i - from] = i;
    auto before = [&](std::size_t a, std::size_t b) {
        const Placed &x = plan.lines[a], &y = plan.lines[b];
        return x.file != y.file ? x.file < y.file : x.offset < y.offset;
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    // The runs to read, and where each line lands in `in`.
    at.resize(to - from);
    std::size_t total = 0;
    struct Run {
        std::uint32_t file;
        std::uint64_t offset, end;
        std::size_t into;
    };
    thread_local std::vector<Run> runs;
    runs.clear();
    for (std::size_t k : order) {
        const Placed& l = plan.lines[k];
        if (l.kept) continue;
        if (runs.empty() || runs.back().file != l.file || l.offset > runs.back().end + kGap ||
            l.offset < runs.back().offset) {
            if (!runs.empty()) total += runs.back().end - runs.back().offset;
            runs.push_back({l.file, l.offset, l.offset, total});
        }
        Run& r = runs.back();
        r.end = std::max(r.end, l.offset + l.length);
        at[k - from] = r.into + (l.offset - r.offset);
    }
    if (!runs.empty()) total += runs.back().end - runs.back().offset;
    if (in.size() < total + sj::SIMDJSON_PADDING) in.resize(total + sj::SIMDJSON_PADDING);
    for (const Run& r : runs) {
        const std::size_t n = r.end - r.offset;
        if (read_at(plan.files[r.file].fd, in.data() + r.into, n, r.offset) != n)
            throw varnel::Error("the session file changed while its history was being sent");
    }
    std::memset(in.data() + total, 0, sj::SIMDJSON_PADDING);

    char shown[support::time::kMaxRfc3339];
    for (std::size_t i = from; i < to; ++i) {
        const Placed& l = plan.lines[i];
        if (l.kept) {
            const std::string_view text(l.kept, l.out);
            const std::size_t skip = i == 0 ? 1 : 0;  // no comma before the first
            if (l.slot == kNoSlot) {
                out.append(text.substr(skip));
                continue;
            }
            out.append(text.substr(skip, l.slot - skip));
            out.push_back('"');
            out.append(shown, support::time::format_rfc3339_into(shown, display_time(plan, i), false));
            out.push_back('"');
            out.append(text.substr(l.slot + plan.time_width + 2));
            continue;
        }
        sj::dom::element doc;
        if (parser.parse(in.data() + at[i - from], l.length, false).get(doc))
            throw varnel::Error("the session file changed while its history was being sent");
        std::string_view time;
        if (l.slot != kNoSlot)
            time = std::string_view(shown, support::time::format_rfc3339_into(shown, display_time(plan, i), false));
        const std::size_t begin = out.size();
        std::size_t slot = std::string::npos;
        write_line(out, doc, plan.files[l.file].parent(), time, slot);
        if (i == 0) out.erase(begin, 1);  // no comma before the first
    }
}

// The second pass: windows of lines converted side by side and handed on in order. A window is
// taken up only while the windows taken and not yet handed on stay under the budget (the next one
// to hand on always is), and handing on waits while the reader is behind: what lies in memory is
// bounded whatever the file's size.
void send_lines(const Plan& plan, shell::AnswerStream& stream) {
    const std::size_t n = plan.lines.size();
    struct Window {
        std::size_t from, to, cost, bytes;  // cost: what it holds in memory, read and written
    };
    std::vector<Window> windows;
    for (std::size_t i = 0; i < n;) {
        Window w{i, i, 0, 0};
        while (w.to < n && (w.to == w.from || w.bytes < plan.tuning.window_bytes)) {
            w.bytes += plan.lines[w.to].out;
            w.cost += plan.lines[w.to].out + (plan.lines[w.to].kept ? 0 : plan.lines[w.to].length);
            ++w.to;
        }
        i = w.to;
        windows.push_back(w);
    }
    if (windows.empty()) windows.push_back({0, 0, 0, 0});

    std::mutex mu;
    std::condition_variable cv;
    std::size_t next_take = 0, next_give = 0, in_flight = 0;
    bool stop = false, giving = false;
    std::vector<std::string> done(windows.size());
    std::vector<char> finished(windows.size(), 0);
    std::uint64_t bytes_total = 0;
    for (const auto& l : plan.lines) bytes_total += l.length;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::clamp<std::size_t>(
        std::min<std::size_t>(windows.size(), bytes_total / std::max<std::size_t>(plan.tuning.part_bytes, 1)), 1,
        std::min(hw, kMaxWorkers));

    support::parallel::run(workers, [&](std::size_t) {
        sj::dom::parser parser;
        std::vector<char> in;
        std::vector<std::size_t> order, at;
        try {
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] {
                        return stop || next_take == windows.size() || next_take == next_give ||
                               in_flight + windows[next_take].cost <= plan.tuning.in_flight_bytes;
                    });
                    if (stop || next_take == windows.size()) return;
                    k = next_take++;
                    in_flight += windows[k].cost;
                }
                std::string out = stream.spare();
                out.reserve(windows[k].bytes + 2);
                if (k == 0) out.push_back('[');
                write_window(plan, windows[k].from, windows[k].to, parser, in, order, at, out);
                if (k + 1 == windows.size()) out.push_back(']');
                std::unique_lock lock(mu);
                done[k] = std::move(out);
                finished[k] = 1;
                if (giving) continue;
                giving = true;
                while (!stop && next_give < windows.size() && finished[next_give]) {
                    std::string chunk = std::move(done[next_give]);
                    lock.unlock();
                    const bool taken = stream.put(std::move(chunk));
                    lock.lock();
                    in_flight -= windows[next_give].cost;
                    ++next_give;
                    if (!taken) stop = true;
                    cv.notify_all();
                }
                giving = false;
            }
        } catch (...) {
            std::lock_guard lock(mu);
            stop = true;
            cv.notify_all();
            throw;
        }
    });
}

shell::AnswerText streamed_answer(const SessionFile& s, const std::string& session_id, const HistoryTuning& tuning) {
    auto plan = std::make_shared<Plan>();
    plan->base = s.base;
    plan->time_width = s.time_width;
    plan->tuning = tuning;
    const std::string room(s.time_width, ' ');
    std::deque<Part> parts;
    std::atomic<std::int64_t> keep_left{static_cast<std::int64_t>(tuning.keep_bytes)};
    {
        OpenFile& main_file = plan->files.emplace_back();
        main_file.path = s.file;
        main_file.fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (main_file.fd < 0) throw varnel::Error("Failed to open session file: " + os_error(errno));
    }
    find_file_lines(plan->files.front(), 0, nullptr, true, room, tuning.part_bytes, keep_left, parts);
    const std::map<std::string, std::string> agents = agent_map(parts);
    for_each_agent_file(s.file.parent_path(), agents, [&](const fs::path& path, const std::string& tool_use) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;  // a file that cannot be read holds no lines
        OpenFile& f = plan->files.emplace_back();
        f.fd = fd;
        f.path = path;
        f.parent_tool_use_id = tool_use;
        f.agent = true;
        find_file_lines(f, static_cast<std::uint32_t>(plan->files.size() - 1), &session_id, false, room,
                        tuning.part_bytes, keep_left, parts);
    });

    // Every part is in time order: merging them gives the stable order of all lines.
    std::vector<const Found*> order = merge_in_time_order<Found>(parts, &Part::lines);
    const std::size_t n = order.size();
    plan->lines.resize(n);
    std::uint64_t size = 2;  // the brackets
    for (std::size_t i = 0; i < n; ++i) {
        const Found& f = *order[i];
        plan->lines[i] = {f.offset, f.kept, f.length, f.out, f.file, f.slot};
        size += f.out;
    }
    std::vector<const Found*>().swap(order);
    for (Part& p : parts)
        if (!p.kept->empty()) plan->kept.push_back(std::move(p.kept));
    parts.clear();
    if (n == 0) return shell::AnswerText(std::string("[]"));
    size -= 1;  // no comma before the first

    // A display time that is written longer or shorter than the room left for it changes the length.
    // The times step back from the latest by whole seconds, so they are all as wide as the latest
    // unless the earliest is not (a year of other digits): only then is each one measured.
    if (support::time::format_rfc3339(display_time(*plan, 0), false).size() != plan->time_width) {
        const std::size_t workers = std::clamp<std::size_t>(n / 65536, 1, kMaxWorkers);
        std::vector<std::int64_t> change(workers, 0);
        support::parallel::run(workers, [&](std::size_t w) {
            char shown[support::time::kMaxRfc3339];
            for (std::size_t i = n * w / workers, to = n * (w + 1) / workers; i < to; ++i)
                if (plan->lines[i].slot != kNoSlot)
                    change[w] += static_cast<std::int64_t>(
                                     support::time::format_rfc3339_into(shown, display_time(*plan, i), false)) -
                                 static_cast<std::int64_t>(plan->time_width);
        });
        for (auto c : change) size += static_cast<std::uint64_t>(c);
    }
    LOG_INFO("Loaded {} total messages (including subagent messages); {} bytes to send", n, size);
    auto stream = std::make_shared<shell::AnswerStream>(
        size, [plan](shell::AnswerStream& out) { send_lines(*plan, out); }, tuning.queue_bytes);
    return shell::AnswerText(std::move(stream));
}

}  // namespace

shell::AnswerText load_session_history_answer(const fs::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id, const HistoryTuning& tuning) {
    LOG_INFO("Loading session history for session: {} in project: {}", session_id, project_id);
    SessionFile s;
    s.file = session_file_path(claude_dir, project_id, session_id);
    std::error_code ec;
    if (!fs::exists(s.file, ec)) throw varnel::Error("Session file not found: " + session_id);
    struct statx stx {};
    if (::statx(AT_FDCWD, s.file.c_str(), 0, STATX_MTIME | STATX_SIZE, &stx) != 0)
        throw varnel::Error("Failed to read file metadata: " + os_error(errno));
    s.base = base_time(stx);
    s.size = stx.stx_mask & STATX_SIZE ? static_cast<std::size_t>(stx.stx_size) : 0;
    {
        int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw varnel::Error("Failed to open session file: " + os_error(errno));
        ::close(fd);
    }
    // Every display time is the file's time less whole steps: they are all written alike long.
    s.time_width = support::time::format_rfc3339(s.base, false).size();
    if (s.size < tuning.stream_from) return whole_answer(s, session_id);
    return streamed_answer(s, session_id, tuning);
}

shell::AnswerText load_session_history_answer(const fs::path& claude_dir, const std::string& session_id,
                                              const std::string& project_id) {
    return load_session_history_answer(claude_dir, session_id, project_id, HistoryTuning{});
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

// A session's history can be a hundred megabytes or more: its text is written straight from the
// lines, and sent from the buffers it was written to, or while it is written.
const shell::RegisterText kRegister{{
    {"load_session_history", cmd_load_session_history},
}};

}  // namespace

}  // namespace varnel::commands::claude
