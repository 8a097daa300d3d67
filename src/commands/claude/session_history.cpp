#include "commands/claude/session_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <simdjson.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/session_files.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::session_history";

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;

namespace {

constexpr auto kDisplayStep = std::chrono::seconds(5);

// One kept line: its text in a worker's buffer, with what ordering and marking need from it.
struct Item {
    std::string timestamp;       // empty when the line has no text `timestamp`
    std::uint32_t chunk = 0;     // whose buffer holds the text
    std::size_t begin = 0, end = 0;
    std::size_t time_at = std::string::npos;  // where the display time goes in, when it is missing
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

// A line written as answer text. Objects (and a null line, which becomes one) have their keys in
// ascending byte order, the display-time key included: when the line has none, its value is left
// out and its place kept, to be filled in once the order is known. Subagent lines carry
// `parent_tool_use_id`, replacing a key of that name.
void write_item(std::string& out, sj::dom::element doc, const std::string* parent_tool_use_id, Item& item) {
    if (auto ts = text_member(doc, "timestamp")) item.timestamp = std::string(*ts);
    auto type = text_member(doc, "type");
    const bool is_user = type && *type == "user";
    item.begin = out.size();
    sj::dom::object obj;
    if (doc.is_null() || !doc.get(obj)) {
        // A null element stands for a field of its own: the time key's, and the parent's.
        std::vector<std::pair<std::string_view, std::optional<sj::dom::element>>> fields;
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
            if (fields[i].second) support::json::write_compact(out, *fields[i].second);
            else if (fields[i].first == kParent && parent_tool_use_id)
                support::json::write_compact_string(out, *parent_tool_use_id);
            else item.time_at = out.size();
        }
        out.push_back('}');
    } else {
        support::json::write_compact(out, doc);
    }
    item.end = out.size();
}

// The lines of one file, split at newlines ("\r\n" too) as for_each_line splits them, read whole
// into a buffer with the parser's padding behind it so that every line is parsed where it lies.
struct FileLines {
    std::unique_ptr<char[]> data;
    std::vector<std::string_view> lines;
};

FileLines read_lines(const fs::path& file) {
    FileLines out;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    std::size_t cap = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024;
    std::size_t size = 0;
    out.data.reset(new char[cap + sj::SIMDJSON_PADDING]);
    while (true) {
        if (size == cap) {  // the file grew while being read
            std::unique_ptr<char[]> bigger(new char[cap * 2 + sj::SIMDJSON_PADDING]);
            std::memcpy(bigger.get(), out.data.get(), size);
            out.data = std::move(bigger);
            cap *= 2;
        }
        ssize_t n = ::read(fd, out.data.get() + size, cap - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error ends the file
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::memset(out.data.get() + size, 0, sj::SIMDJSON_PADDING);
    const char* p = out.data.get();
    const char* end = p + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) {
            out.lines.emplace_back(p, static_cast<std::size_t>(end - p));
            break;
        }
        const char* line_end = nl > p && nl[-1] == '\r' ? nl - 1 : nl;  // "\r\n" ends a line too
        out.lines.emplace_back(p, static_cast<std::size_t>(line_end - p));
        p = nl + 1;
    }
    return out;
}

// What one worker made of a run of lines.
struct Chunk {
    std::string text;
    std::vector<Item> items;
    std::vector<std::pair<std::string, std::string>> agents;  // agent id -> tool use id, in line order
};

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
    if (!(stx.stx_mask & STATX_MTIME)) return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    return support::time::Nanos(std::chrono::seconds(stx.stx_mtime.tv_sec) +
                                std::chrono::nanoseconds(stx.stx_mtime.tv_nsec));
}

// Lines of a file, converted on several threads when there are many. `keep` decides per parsed
// line whether it belongs to the history; `agents` collects agent ids of the main file's lines.
void convert_lines(const std::vector<std::string_view>& lines, const std::string* parent_tool_use_id,
                   const std::string* session_id, bool collect_agents, std::vector<Chunk>& chunks) {
    constexpr std::size_t kLinesPerWorker = 2048;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::clamp<std::size_t>(lines.size() / kLinesPerWorker, 1, std::min<std::size_t>(hw, 8));
    const std::size_t first = chunks.size();
    chunks.resize(first + workers);
    auto work = [&](std::size_t w) {
        Chunk& chunk = chunks[first + w];
        const std::size_t from = lines.size() * w / workers, to = lines.size() * (w + 1) / workers;
        std::size_t bytes = 0;
        for (std::size_t i = from; i < to; ++i) bytes += lines[i].size();
        chunk.text.reserve(bytes + bytes / 8 + 64 * (to - from));
        sj::dom::parser parser;
        for (std::size_t i = from; i < to; ++i) {
            sj::dom::element doc;
            // The line lies in a padded buffer: no copy is needed to parse it.
            if (parser.parse(lines[i].data(), lines[i].size(), false).get(doc)) continue;
            if (session_id) {
                auto sid = text_member(doc, "sessionId");
                if (!sid || *sid != *session_id) continue;
            }
            if (collect_agents) collect_agent_ids(doc, chunk.agents);
            Item item;
            item.chunk = static_cast<std::uint32_t>(first + w);
            write_item(chunk.text, doc, parent_tool_use_id, item);
            chunk.items.push_back(std::move(item));
        }
    };
    if (workers == 1) {
        work(0);
        return;
    }
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
}

}  // namespace

std::string load_session_history_text(const fs::path& claude_dir, const std::string& session_id,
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

    std::vector<Chunk> chunks;
    std::map<std::string, std::string> agents;
    {
        FileLines main_lines = read_lines(file);
        convert_lines(main_lines.lines, nullptr, nullptr, true, chunks);
    }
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
            FileLines sub = read_lines(it->path());
            convert_lines(sub.lines, &agent->second, &session_id, false, chunks);
        }
    }

    std::vector<const Item*> items;
    std::size_t total = 2;
    for (const Chunk& c : chunks)
        for (const Item& item : c.items) {
            items.push_back(&item);
            total += item.end - item.begin + 1;
        }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item* a, const Item* b) { return a->timestamp < b->timestamp; });

    const std::size_t n = items.size();
    std::string out;
    out.reserve(total + n * 40);
    out.push_back('[');
    for (std::size_t i = 0; i < n; ++i) {
        const Item& item = *items[i];
        const std::string& text = chunks[item.chunk].text;
        if (i) out.push_back(',');
        if (item.time_at == std::string::npos) {
            out.append(text, item.begin, item.end - item.begin);
            continue;
        }
        auto shown = base - kDisplayStep * static_cast<long long>(n - 1 - i);
        out.append(text, item.begin, item.time_at - item.begin);
        support::json::write_compact_string(out, support::time::format_rfc3339(shown, false));
        out.append(text, item.time_at, item.end - item.time_at);
    }
    out.push_back(']');
    LOG_INFO("Loaded {} total messages (including subagent messages)", n);
    return out;
}

ojson load_session_history(const fs::path& claude_dir, const std::string& session_id, const std::string& project_id) {
    return support::json::parse_ordered(load_session_history_text(claude_dir, session_id, project_id));
}

namespace {

std::string cmd_load_session_history(shell::Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    return load_session_history_text(claude_dir_string_error(), session_id, project_id);
}

// A session's history can be a hundred megabytes: its text is written straight from the lines.
const shell::RegisterText kRegister{{
    {"load_session_history", cmd_load_session_history},
}};

}  // namespace

}  // namespace varnel::commands::claude
