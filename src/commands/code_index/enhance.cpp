/*
 * Appends project code to a prompt: enhance_prompt_with_context builds search queries, sends them
 * through a ZorvikClient and puts the answer under a heading. Given both a project id and a
 * session id, it reads the session's last messages from the end of their .jsonl file to steer the
 * queries, and falls back to the prompt's own keywords when that yields nothing. The client has to
 * be started, then initialized, then searched, and is shut down before the text is assembled. A
 * failed start, initialization or search comes back as a result with the unchanged prompt and an
 * error text, not as an exception.
 */
#include "commands/code_index/enhance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::code_index {

static constexpr std::string_view kLogTarget = "varnel::commands::code_index::enhance";

namespace {

namespace fs = std::filesystem;
namespace files = support::files;

// The limits are compared with std::string::size(), so they count bytes: a Chinese character takes
// three in UTF-8, and 80000 bytes hold about 26666 of them.
constexpr std::size_t kMaxPromptLength = 80000;
constexpr std::size_t kMaxEnhancedLength = 150000;
constexpr std::size_t kMargin = 100;
constexpr std::size_t kMinRoom = 1000;
constexpr std::size_t kHistoryMessages = 10;
constexpr std::string_view kHeading = "\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\n";
constexpr std::string_view kCutNote = "...\n\n[上下文过长，已自动截断。建议在设置中降低 maxContextLength 参数]";
constexpr std::string_view kFitNote = "...\n\n[上下文已自动调整以适应长度限制]";
// Ends with the text of kHeader, so cutting at it takes "Path:" off the piece that follows, and
// multi_round_search puts it back when joining. The two constants have to change together.
constexpr std::string_view kSeparator = "\n\nPath:";
constexpr std::string_view kHeader = "Path:";

// Read afresh for each pause, so a change also reaches a search already running on another thread.
std::atomic<long long> g_pause_ms{100};

std::string trim(std::string_view s) {
    return support::text::trim(s);
}

bool blank(std::string_view s) {
    return trim(s).empty();
}

// The prompt fills both text fields, so a caller that just takes enhancedPrompt still has usable
// text; error and zorvikUsed tell that something failed.
EnhancementResult failure(const std::string& prompt, std::string error) {
    return {prompt, prompt, 0, false, std::move(error)};
}

std::size_t count_headers(std::string_view text) {
    std::size_t n = 0;
    for (auto pos = text.find(kHeader); pos != std::string_view::npos; pos = text.find(kHeader, pos + kHeader.size()))
        ++n;
    return n;
}

// The pieces of a search answer: cut at every blank line followed by "Path:".
std::vector<std::string_view> split_snippets(std::string_view text) {
    // The views point into the caller's text, which must outlive them; multi_round_search copies
    // the pieces it keeps before its answer string goes away.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(kSeparator, start);
        // A text without the separator leaves here at once as a single piece, and an empty text as
        // one empty piece. "Path: a\n\nPath: b" gives "Path: a" and " b".
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + kSeparator.size();
    }
}

// The last `count` lines of a file (a final line feed ends the last line), read from its end so
// that a long session costs no more than its tail.
std::vector<std::string> last_lines(const fs::path& path, std::size_t count) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw varnel::Error(files::os_error(errno));
    struct stat st {};
    // Opening a directory read-only succeeds, so that case is caught here and not at the first
    // read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw varnel::Error(files::os_error(e));
    }
    // Everything from this offset on is already in tail; it moves down one chunk per turn. If too
    // few lines turn up, a file of 150000 bytes is read from 84464, then from 18928, then from 0.
    off_t end = st.st_size;
    std::string tail;
    bool whole = false;
    constexpr off_t kChunk = 64 * 1024;
    while (true) {
        off_t from = end > kChunk ? end - kChunk : 0;
        std::string chunk(static_cast<std::size_t>(end - from), '\0');
        std::size_t got = 0;
        while (got < chunk.size()) {
            ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                throw varnel::Error(files::os_error(e));
            }
            // The file ended before the size fstat gave, as when it was shortened meanwhile; the
            // chunk is then cut to what was read.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        chunk.resize(got);
        tail.insert(0, chunk);
        end = from;
        if (from == 0) {
            whole = true;
            break;
        }
        std::size_t breaks = 0;
        // The last byte is left out, because a line feed there ends the last line and starts no
        // other.
        for (std::size_t i = 0; i + 1 < tail.size(); ++i)
            if (tail[i] == '\n') ++breaks;
        if (breaks > count) break;  // the first piece may be cut; more than `count` whole lines follow it
    }
    ::close(fd);

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < tail.size()) {
        auto nl = tail.find('\n', start);
        std::string line = tail.substr(start, (nl == std::string::npos ? tail.size() : nl) - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // A tail that begins inside the file may open in mid-line, and half a line would not parse, so
    // its first piece goes. Enough lines remain: with count 20 the loop stopped at 21 or more
    // breaks, which leaves at least 21 whole lines.
    if (!whole && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// nullopt means that there is no text at all, and message_of then discards the entry; an empty
// string still counts as text. Blocks of other types are passed over, so text "a", an image and
// text "b" give "a\nb".
std::optional<std::string> content_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::string text;
    bool any = false;
    for (const auto& block : content) {
        if (!block.is_object() || block.value("type", "") != "text") continue;
        auto t = block.find("text");
        if (t == block.end() || !t->is_string()) continue;
        if (any) text += '\n';
        text += t->get<std::string>();
        any = true;
    }
    if (!any) return std::nullopt;
    return text;
}

// A session line's role and text: either top-level `role` and `content`, or, as Claude's session
// files write them, inside `message` with the content a text or a list of text blocks.
std::optional<HistoryMessage> message_of(const std::string& line) {
    json v;
    try {
        // A line that is not valid JSON is merely skipped by the caller, so one broken entry does
        // not cost the rest of the session.
        v = support::json::parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    auto from = [](const json& o) -> std::optional<HistoryMessage> {
        auto role = o.find("role");
        auto content = o.find("content");
        if (role == o.end() || !role->is_string() || content == o.end()) return std::nullopt;
        auto text = content_text(*content);
        if (!text) return std::nullopt;
        return HistoryMessage{role->get<std::string>(), std::move(*text)};
    };
    if (auto m = from(v)) return m;
    auto inner = v.find("message");
    if (inner != v.end() && inner->is_object()) return from(*inner);
    return std::nullopt;
}

// The ids become parts of a path in load_recent_history: a separator or ".." would lead out of the
// project's directory, and a NUL would end the path early in the C calls.
bool single_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\\') == std::string::npos && id.find('\0') == std::string::npos;
}

}  // namespace

void set_round_pause(std::chrono::milliseconds pause) {
    g_pause_ms = pause.count();
}

std::vector<HistoryMessage> load_recent_history(const std::string& project_id, const std::string& session_id,
                                                std::size_t max_count) {
    if (!single_name(project_id) || !single_name(session_id)) return {};
    fs::path home;
    try {
        home = files::home_dir();
    } catch (const varnel::Error&) {
        throw varnel::Error("Cannot find home directory");
    }
    const fs::path file = home / ".claude" / "projects" / project_id / (session_id + ".jsonl");
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        LOG_DEBUG("History file not found: {}", file.string());
        return {};
    }
    std::vector<std::string> lines;
    try {
        // Twice the wanted number, since some lines carry no user or assistant text. Fewer
        // messages may still come back: for 10 messages 20 lines are read, and if 14 of them are
        // other entries, 6 remain.
        lines = last_lines(file, max_count * 2);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to read history file: ") + e.what());
    }
    std::vector<HistoryMessage> kept;
    // Runs from the newest line back, so that the limit drops the older messages; the reverse
    // below restores the order of the conversation.
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < max_count; ++it) {
        auto m = message_of(*it);
        if (!m || (m->role != "user" && m->role != "assistant")) continue;
        kept.push_back(std::move(*m));
    }
    std::reverse(kept.begin(), kept.end());
    LOG_DEBUG("Loaded {} history messages", kept.size());
    return kept;
}

// Earlier queries have first claim on the budget. It is checked after a whole answer has been
// added, so the text can come out longer than the budget; enhance_prompt_with_context cuts it
// afterwards.
MultiRoundResult multi_round_search(ZorvikClient& client, const std::string& project_path,
                                    const std::vector<std::string>& queries, std::size_t budget) {
    LOG_INFO("Starting multi-round search with {} queries", queries.size());
    std::vector<std::string> pieces;
    std::unordered_set<std::string> digests;
    // Two flags, because an empty text has several causes: queries that were all blank are no
    // failure, and an answer without snippets is a success. Only searches that all threw count as
    // failed.
    bool searched = false, succeeded = false;
    std::string last_error;
    for (std::size_t k = 1; k <= queries.size(); ++k) {
        const std::string& query = queries[k - 1];
        if (blank(query)) continue;
        searched = true;
        LOG_INFO("Round {}: searching with query: {}", k, query);
        try {
            std::string text = client.search_context(project_path, query);
            succeeded = true;
            for (auto piece : split_snippets(text)) {
                if (blank(piece)) continue;
                if (!digests.insert(support::crypto::md5_hex(piece)).second) continue;
                // The opening piece needs no separator. A later one that still has its header,
                // being the first of its own answer, gets just the blank line; one that lost its
                // header to the cut gets the full separator back.
                if (pieces.empty())
                    pieces.emplace_back(piece);
                else if (piece.substr(0, kHeader.size()) == kHeader)
                    pieces.push_back("\n\n" + std::string(piece));
                else
                    pieces.push_back(std::string(kSeparator) + std::string(piece));
            }
        } catch (const std::exception& e) {
            last_error = e.what();
            LOG_WARN("Round {} search failed: {}", k, last_error);
        }
        std::size_t total = 0;
        for (const auto& p : pieces) total += p.size();
        if (total >= budget) {
            LOG_INFO("Reached max length limit, stopping at round {}", k);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
    }
    MultiRoundResult out;
    for (const auto& p : pieces) out.text += p;
    out.all_failed = searched && !succeeded;
    out.last_error = last_error;
    LOG_INFO("Multi-round search completed: {} unique snippets, {} total chars", digests.size(), out.text.size());
    return out;
}

EnhancementResult enhance_prompt_with_context(const EnhanceRequest& req) {
    const std::string& prompt = req.prompt;
    const std::size_t max_context = static_cast<std::size_t>(req.maxContextLength);
    LOG_INFO("enhance_prompt_with_context: prompt_len={}, project={}, has_history={}, multi_round={}", prompt.size(),
             req.projectPath, req.sessionId.has_value(), req.enableMultiRound);

    if (prompt.size() > kMaxPromptLength) {
        LOG_WARN("Prompt too long ({} chars), exceeds maximum ({})", prompt.size(), kMaxPromptLength);
        return failure(prompt, "提示词过长（" + std::to_string(prompt.size()) + " 字符），超过最大限制（" +
                                   std::to_string(kMaxPromptLength) + " 字符）。请缩短提示词或分批处理。");
    }
    std::error_code ec;
    if (!fs::exists(req.projectPath, ec)) return failure(prompt, "Project path does not exist");

    std::vector<std::string> queries;
    bool history_aware = false;
    std::vector<HistoryMessage> history;
    bool use_history = false;
    // History only improves the queries, so failing to load it is logged and the prompt's keywords
    // take over.
    if (req.sessionId && req.projectId) {
        try {
            history = load_recent_history(*req.projectId, *req.sessionId, kHistoryMessages);
            if (history.empty()) {
                LOG_INFO("ℹ️  No history messages found, using enhanced keyword extraction");
            } else {
                LOG_INFO("✅ Loaded {} history messages for smart query generation", history.size());
                use_history = true;
            }
        } catch (const std::exception& e) {
            LOG_WARN("⚠️  Failed to load history: {}, falling back to enhanced keywords", e.what());
        }
    } else {
        LOG_INFO("ℹ️  No session context provided, using enhanced keyword extraction");
    }
    // The smart query goes first because a single-round search uses only the front one. With
    // several rounds, the prompt's own keywords and the first two file names follow.
    if (use_history) {
        ExtractedContext ctx = extract_context_from_history(history);
        std::string smart = generate_smart_query(prompt, ctx);
        queries.push_back(smart);
        if (req.enableMultiRound) {
            queries.push_back(extract_keywords(prompt));
            std::string files_query;
            const auto& items = ctx.files.items();
            for (std::size_t i = 0; i < items.size() && i < 2; ++i) files_query += (i ? " " : "") + items[i];
            queries.push_back(files_query);
        }
        history_aware = true;
    } else {
        queries = generate_search_queries(extract_keywords_by_language(prompt), req.enableMultiRound);
    }
    // The file query is empty when the history named no file, and a prompt may hold no keywords.
    // Together with the check below, this ensures that queries.front() exists later on.
    std::erase_if(queries, [](const std::string& q) { return blank(q); });
    if (queries.empty()) {
        LOG_WARN("No valid search queries generated");
        return failure(prompt, "No keywords could be extracted from prompt");
    }
    LOG_INFO("📋 Generated {} search queries (history_aware={})", queries.size(), history_aware);
    for (std::size_t i = 0; i < queries.size(); ++i) LOG_DEBUG("  Query {}: {}", i + 1, queries[i]);

    std::unique_ptr<ZorvikClient> client;
    try {
        client = ZorvikClient::start();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start zorvik: {}", e.what());
        return failure(prompt, std::string("Failed to start zorvik: ") + e.what());
    }
    // Once start() has succeeded, each way out up to the end of the search calls shutdown() first;
    // a new early return here has to do the same.
    try {
        client->initialize();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize MCP session: {}", e.what());
        client->shutdown();
        return failure(prompt, std::string("Failed to initialize MCP: ") + e.what());
    }

    std::string context;
    if (queries.size() > 1 && req.enableMultiRound) {
        LOG_INFO("🔄 Using multi-round search with {} queries", queries.size());
        // With the default of 3000 the rounds stop at 6000 bytes, so a first answer of 4000 still
        // leaves the second query its turn before the final cut.
        MultiRoundResult merged = multi_round_search(*client, req.projectPath, queries, max_context * 2);
        if (merged.all_failed) {
            // No round answered: that is a failed search, not an empty one.
            LOG_ERROR("Failed to search context: {}", merged.last_error);
            client->shutdown();
            return failure(prompt, "Failed to search context: " + merged.last_error);
        }
        context = std::move(merged.text);
    } else {
        LOG_INFO("🔍 Using single-round search");
        try {
            context = client->search_context(req.projectPath, queries.front());
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to search context: {}", e.what());
            client->shutdown();
            return failure(prompt, std::string("Failed to search context: ") + e.what());
        }
    }
    client->shutdown();

    // The note is added on top of the limit, so a cut context ends up slightly longer than
    // max_context.
    if (context.size() > max_context) {
        LOG_WARN("Context too long ({} chars), truncating to {} chars", context.size(), max_context);
        context = truncate_at_char_boundary(context, max_context) + std::string(kCutNote);
    }
    // Counted after the cut above, so headers which that cut removed are not included.
    const std::uint64_t count = count_headers(context);

    std::string enhanced;
    // Finding nothing is a success: the prompt goes back unchanged, with zorvikUsed true and no
    // error.
    if (blank(context)) {
        LOG_INFO("No relevant context found");
        enhanced = prompt;
    } else {
        const std::string trimmed = trim(prompt);
        enhanced = trimmed + std::string(kHeading) + context;
        // Takes a large maxContextLength to reach. A prompt of 80000 bytes with 90000 of context
        // is over 150000; used becomes 80100, room 69900, and the context is cut to that.
        if (enhanced.size() > kMaxEnhancedLength) {
            LOG_WARN("Enhanced prompt too long ({} chars), exceeds maximum ({})", enhanced.size(), kMaxEnhancedLength);
            const std::size_t used = prompt.size() + kMargin;
            // Compared before subtracting, because an unsigned difference below zero would wrap
            // around to an enormous room.
            const std::size_t room = used >= kMaxEnhancedLength ? 0 : kMaxEnhancedLength - used;
            if (room > kMinRoom) {
                std::string fitted = truncate_at_char_boundary(context, room) + std::string(kFitNote);
                enhanced = trimmed + std::string(kHeading) + fitted;
            } else {
                LOG_WARN("Cannot fit any context, prompt too long: {} chars", prompt.size());
                return failure(
                    prompt,
                    "提示词太长（" + std::to_string(prompt.size()) +
                        " 字符），无法添加项目上下文。\n建议：\n1. 缩短提示词长度\n2. 直接使用原提示词，不添加上下文");
            }
        }
    }
    LOG_INFO("Enhanced prompt: original_len={}, context_len={}, enhanced_len={}, context_count={}", prompt.size(),
             context.size(), enhanced.size(), count);
    return {prompt, enhanced, count, true, std::nullopt};
}

}  // namespace varnel::commands::code_index
