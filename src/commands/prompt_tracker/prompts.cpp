// Prompt numbering of Claude session files and the cut of a session before a prompt.
#include "commands/prompt_tracker/prompts.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "cli_files/claude_files.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace varnel::commands::prompt_tracker {

static constexpr std::string_view kLogTarget = "varnel::commands::prompt_tracker::prompts";

namespace fs = std::filesystem;

namespace {

// True for an empty string as well, since the loop never runs. The set is fixed ASCII, so the
// bytes of a non-breaking space count as text.
bool is_blank(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
    return true;
}

// Folds a non-object, a missing key and a value that is not a string into "", so callers can
// compare the result directly. They cannot tell these cases from a field that really holds "".
std::string string_field(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A line that is not valid JSON comes back as a discarded value instead of an exception, which is
// why callers test `is_discarded()`.
json parse_line(std::string_view line) { return support::json::try_parse(line); }

// A line with no readable timestamp gets the current time, so its value changes from one read to
// the next.
std::int64_t line_timestamp(const json& v) {
    auto ts = string_field(v, "timestamp");
    if (!ts.empty())
        if (auto t = support::time::try_parse_rfc3339(ts)) return support::time::unix_seconds(*t);
    return support::time::now_unix_seconds();
}

// Keeps two cases apart: nullopt when no file is found, which callers treat as nothing to do, and
// an Error when the file is there but cannot be read. The cause goes to the log only.
std::optional<std::string> read_session(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
        return support::files::read_file(path);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read session file {}: {}", path.string(), e.what());
        throw varnel::Error("Failed to read session file");
    }
}

// The first line of an agent file names the session it belongs to.
bool agent_belongs_to(const fs::path& file, const std::string& session_id) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string first;
    if (!std::getline(in, first)) return false;
    // getline removes only the line feed, so a CRLF file still has its carriage return here.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    auto v = parse_line(first);
    if (v.is_discarded() || !v.is_object()) return false;
    auto it = v.find("sessionId");
    return it != v.end() && it->is_string() && it->get<std::string>() == session_id;
}

// Works on a best-effort basis: a file that cannot be removed is logged and the loop goes on to
// the next. Only direct entries of the folder are looked at.
void remove_agent_files(const fs::path& project_folder, const std::string& session_id) {
    LOG_INFO("Reverting to prompt #0, removing agent files for session: {}", session_id);
    std::error_code ec;
    fs::directory_iterator it(project_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // `agent-` and `.jsonl` have six characters each, so 12 is the shortest name that holds
        // both without overlap: "agent-.jsonl" just passes.
        if (name.rfind("agent-", 0) != 0 || name.size() < 12 || name.compare(name.size() - 6, 6, ".jsonl") != 0)
            continue;
        // The name does not tell the owner, and sessions of one project share this folder, so each
        // file is opened to check its session before it is deleted.
        if (!agent_belongs_to(it->path(), session_id)) {
            LOG_DEBUG("Skipping agent file (belongs to different session): {}", name);
            continue;
        }
        LOG_INFO("Removing agent file for current session: {}", name);
        if (::unlink(it->path().c_str()) != 0)
            LOG_WARN("Failed to remove agent file {}: {}", name, support::files::os_error(errno));
        else
            LOG_INFO("Successfully removed agent file: {}", name);
    }
}

}  // namespace

// Callers get one fixed error text; the underlying cause is only logged.
fs::path claude_dir_or_fail() {
    try {
        return cli_files::get_claude_dir();
    } catch (const std::exception& e) {
        LOG_WARN("Failed to get claude dir: {}", e.what());
        throw varnel::Error("Failed to get claude dir");
    }
}

bool is_dequeue(const json& v) {
    return v.is_object() && string_field(v, "type") == "queue-operation" && string_field(v, "operation") == "dequeue";
}

// Decides what counts as a prompt for listing, counting and cutting alike, so a change here shifts
// the prompt indexes in all three and they no longer fit records already stored by index. `text`
// is written only when the message has text, which includes Warmup and Skill lines; for the other
// kinds it stays as the caller passed it.
LineKind classify_line(const json& v, std::string& text) {
    if (!v.is_object() || string_field(v, "type") != "user") return LineKind::NotUser;
    if (auto it = v.find("isSidechain"); it != v.end() && it->is_boolean() && it->get<bool>())
        return LineKind::Sidechain;
    // A null id means the same as no id: the message belongs to the main conversation.
    if (auto it = v.find("parent_tool_use_id"); it != v.end() && !it->is_null()) return LineKind::Subagent;

    const json* content = nullptr;
    if (auto m = v.find("message"); m != v.end() && m->is_object())
        if (auto c = m->find("content"); c != m->end()) content = &*c;
    if (!content) return LineKind::Empty;
    if (content->is_string()) {
        const auto& s = content->get_ref<const std::string&>();
        if (is_blank(s)) return LineKind::Empty;
        text = s;
    } else if (content->is_array()) {
        bool any_text = false, any_tool_result = false;
        std::string joined;
        for (const auto& item : *content) {
            const auto type = string_field(item, "type");
            if (type == "tool_result") any_tool_result = true;
            // `string_field` gives "" for an item that is not an object, so the `find` below only
            // ever runs on objects.
            if (type != "text") continue;
            auto t = item.find("text");
            if (t == item.end() || !t->is_string()) continue;
            any_text = true;
            // Text items are joined without a separator: "ab" and "cd" become "abcd".
            joined += t->get_ref<const std::string&>();
        }
        // Text wins over tool results: a message that carries both goes on as text, and only one
        // without any text item is ToolResultOnly.
        if (!any_text) return any_tool_result ? LineKind::ToolResultOnly : LineKind::Empty;
        text = std::move(joined);
    } else {
        return LineKind::Empty;
    }
    // This test and the marker test below look anywhere in the text and are case-sensitive, so
    // "warmup" does not match.
    if (text.find("Warmup") != std::string::npos) return LineKind::Warmup;
    for (std::string_view marker : {"<command-name>", "Launching skill:", "skill is running"})
        if (text.find(marker) != std::string::npos) return LineKind::Skill;
    return LineKind::Prompt;
}

// The views point into `content`, which must outlive them. Blank lines are kept so that positions
// equal line numbers in the file, while a final line feed adds no extra entry: "a\r\n\nb\n" gives
// "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        auto nl = content.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(content.substr(pos));
            break;
        }
        auto line = content.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

bool is_cli_bookkeeping(const json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("type");
    return it != v.end() && it->is_string() && cli_files::is_cli_bookkeeping_type(it->get_ref<const std::string&>());
}

// Numbers the prompts and gives each a first `source` from the line before it, which
// `apply_sources` can overwrite later. For a dequeue, a bookkeeping record and then a user
// message, the flag survives the middle line and the prompt is "project". With an assistant line
// in the middle the flag is cleared and it is "cli".
std::vector<PromptRecord> prompts_from_content(std::string_view content) {
    const auto lines = split_lines(content);
    std::vector<PromptRecord> prompts;
    std::size_t dequeues = 0;
    // Whether the line before, looking back past the CLI's bookkeeping records, is a dequeue.
    bool previous_dequeue = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto v = parse_line(lines[n]);
        if (is_cli_bookkeeping(v)) continue;  // not part of the conversation: no line "in between"
        // Saved before the next statement overwrites the flag with the state of the current line.
        const bool after_dequeue = previous_dequeue;
        previous_dequeue = !v.is_discarded() && is_dequeue(v);
        if (previous_dequeue) {
            ++dequeues;
            LOG_DEBUG("[Prompt Source] Found dequeue operation at line {}", n);
        }
        if (after_dequeue) LOG_DEBUG("[Prompt Source] Line {} is a user message after dequeue", n);
        // Skipped only after the flag was updated, so an unreadable or blank line also ends the
        // effect of a dequeue.
        if (v.is_discarded()) continue;
        std::string text;
        if (classify_line(v, text) != LineKind::Prompt) continue;
        PromptRecord p;
        // Counts only accepted prompts, so indexes start at 0 without gaps and match the count in
        // `truncate_session_to_prompt`.
        p.index = prompts.size();
        p.text = std::move(text);
        p.gitCommitBefore = "NONE";
        p.timestamp = line_timestamp(v);
        p.source = after_dequeue ? "project" : "cli";
        LOG_DEBUG("[Prompt Source] Prompt #{} at line {}{}", p.index, n,
                  after_dequeue ? " follows dequeue -> source=project" : " no dequeue -> source=cli");
        prompts.push_back(std::move(p));
    }
    LOG_INFO("[Prompt Source] Found {} dequeue operations", dequeues);
    return prompts;
}

// Counts prompts strictly earlier than `before_ms`: with 1000, one at 999 counts and one at 1000
// does not.
std::uint64_t count_prompts_before(std::string_view content, std::int64_t before_ms) {
    std::uint64_t count = 0;
    for (const auto line : split_lines(content)) {
        const auto v = parse_line(line);
        std::string text;
        if (v.is_discarded() || classify_line(v, text) != LineKind::Prompt) continue;
        // Parsed here rather than through `line_timestamp`, whose fallback to the current time
        // would hide a missing timestamp. A prompt without one counts as earlier.
        const auto ts = support::time::try_parse_rfc3339(string_field(v, "timestamp"));
        if (!ts || support::time::unix_millis(*ts) < before_ms) ++count;
    }
    return count;
}

std::vector<PromptRecord> extract_prompts_from_jsonl(const std::string& session_id, const std::string& project_id) {
    const auto path = cli_files::session_file_path(claude_dir_or_fail(), project_id, session_id);
    auto content = read_session(path);
    if (!content) return {};
    return prompts_from_content(*content);
}

void truncate_session_to_prompt(const std::string& session_id, const std::string& project_id,
                                std::uint64_t prompt_index) {
    const auto path = cli_files::session_file_path(claude_dir_or_fail(), project_id, session_id);
    auto content = read_session(path);
    // With no session file, the agent files are left alone too, even for prompt 0.
    if (!content) return;
    const auto lines = split_lines(*content);

    std::uint64_t count = 0;
    std::optional<std::size_t> cut;
    for (std::size_t n = 0; n < lines.size() && !cut; ++n) {
        const auto v = parse_line(lines[n]);
        // Unreadable lines are not counted, but those before the cut are still copied, because the
        // output is built from the raw lines.
        if (v.is_discarded()) continue;
        const auto type = string_field(v, "type");
        LOG_DEBUG("Line {}: type={}", n, type);
        std::string text;
        switch (classify_line(v, text)) {
            case LineKind::NotUser:
                if (type == "summary" || type == "file-history-snapshot")
                    LOG_DEBUG("Skipping {} message at line {}", type, n);
                break;
            case LineKind::Sidechain: LOG_DEBUG("Skipping sidechain user message at line {}", n); break;
            case LineKind::Subagent: LOG_DEBUG("Skipping subagent message at line {}", n); break;
            case LineKind::ToolResultOnly: LOG_DEBUG("Skipping tool-result-only message at line {}", n); break;
            case LineKind::Empty: LOG_DEBUG("Skipping empty user message at line {}", n); break;
            case LineKind::Warmup: LOG_DEBUG("Skipping Warmup message at line {}", n); break;
            case LineKind::Skill: LOG_DEBUG("Skipping Skills message at line {}", n); break;
            case LineKind::Prompt:
                LOG_INFO("[OK] Found real user message at line {}, count={}, looking for={}", n, count, prompt_index);
                if (count == prompt_index) cut = n;
                else ++count;
                break;
        }
    }
    if (!cut) {
        // Without a cut the loop has seen the whole file, so `count` is the total. With 2 prompts,
        // indexes 0 and 1 exist and asking for 2 reports "only 2".
        if (count == 0)
            throw varnel::Error("Prompt #" + std::to_string(prompt_index) +
                                " not found in session (no user messages found)");
        throw varnel::Error("Prompt #" + std::to_string(prompt_index) + " not found in session (only " +
                            std::to_string(count) + " user messages found)");
    }
    const std::size_t keep = *cut;
    LOG_INFO("[TARGET] Target prompt #{} found at line {}", prompt_index, keep);
    LOG_INFO("Total lines: {}, will keep lines 0..{} (delete prompt #{} at line {} and after)", lines.size(), keep,
             prompt_index, keep);

    // Every kept line ends with a line feed: the CLI appends its next line to this file, and without
    // one the two lines would run together and both be lost.
    std::string out;
    // The line ends were stripped by `split_lines`, so CRLF lines before the cut come out with a
    // plain line feed.
    for (std::size_t n = 0; n < keep; ++n) {
        out += lines[n];
        out += '\n';
    }
    try {
        // Temp file renamed over the session: a crash leaves the old or the new conversation.
        support::files::atomic_write(path, out);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to write truncated session {}: {}", path.string(), e.what());
        throw varnel::Error("Failed to write truncated session");
    }
    LOG_INFO("Truncated main session: kept {} lines, deleted {} lines", keep, lines.size() - keep);

    // Reached only after the session was written, since a failed write throws above; agent files
    // are never deleted while the old conversation is still in place.
    if (prompt_index != 0) {
        LOG_INFO("Reverting to prompt #{}, keeping agent files unchanged (they only contain initialization data)",
                 prompt_index);
        return;
    }
    remove_agent_files(path.parent_path(), session_id);
}

}  // namespace varnel::commands::prompt_tracker
