/*
 * Finds, reads, lists and deletes a project's Gemini chats and returns its log. A project maps to
 * one or two folders, one named by the hash of its path and one named in projects.json, and their
 * `chats` folders hold .json and .jsonl files. load_chat turns either format into a
 * GeminiSessionDetail; for .jsonl it replays records and edits line by line through
 * IndexedMessages. Listing and lookup go through summarize, whose process-wide, mutex-guarded
 * SummaryCache avoids rereading unchanged files. A file that does not read as a chat is logged and
 * passed over rather than failing the command.
 */
#include "commands/gemini/chats.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "commands/gemini/config.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

static constexpr std::string_view kLogTarget = "varnel::commands::gemini::chats";

namespace fs = std::filesystem;
namespace sj = support::json;
using support::files::os_error;

// The path text is hashed exactly as given, so "/work/app" and "/work/app/" lead to different
// folders.
std::string project_hash(std::string_view project_path) {
    return support::crypto::sha256_hex(project_path);
}

fs::path gemini_project_dir(std::string_view project_path) {
    return gemini_dir() / "tmp" / project_hash(project_path);
}

// Looks the path up under `projects` in projects.json by exact text. A missing or unreadable file,
// a document of another shape or an unknown project all give nullopt, which leaves the caller with
// the hash folder alone.
std::optional<fs::path> gemini_short_project_dir(std::string_view project_path) {
    const fs::path root = gemini_dir();
    std::optional<std::string> text;
    try {
        text = support::files::read_file_if_exists(root / "projects.json");
    } catch (const std::exception& e) {
        LOG_WARN("Failed to read projects.json: {}", e.what());
    }
    if (!text) return std::nullopt;
    json doc = support::json::try_parse(*text);
    if (!doc.is_object()) return std::nullopt;
    auto projects = doc.find("projects");
    if (projects == doc.end() || !projects->is_object()) return std::nullopt;
    auto entry = projects->find(std::string(project_path));
    if (entry == projects->end() || !entry->is_string()) return std::nullopt;
    const auto name = entry->get<std::string>();
    // The name becomes a folder name: one safe component only.
    if (!support::files::is_safe_component(name)) return std::nullopt;
    return root / "tmp" / name;
}

namespace {

// The order matters: the hash folder comes first, so its chat wins when both folders hold the same
// session id, and its logs.json is preferred. The comparison keeps a folder from being scanned
// twice if both names agree.
std::vector<fs::path> project_dirs(std::string_view project_path) {
    std::vector<fs::path> dirs{gemini_project_dir(project_path)};
    if (auto short_dir = gemini_short_project_dir(project_path); short_dir && *short_dir != dirs.front())
        dirs.push_back(*short_dir);
    return dirs;
}

// `found` is only ever set, never cleared, so across several calls it tells whether at least one
// folder existed, even an empty one. A missing folder is not an error; one that cannot be opened
// is.
void scan_chats_folder(const fs::path& chats, std::vector<ChatFile>& out, bool& found) {
    std::error_code ec;
    if (!fs::is_directory(chats, ec)) return;
    found = true;
    fs::directory_iterator it(chats, ec);
    if (ec) throw varnel::Error("Failed to read chats directory: " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            // One unreadable entry does not hide the others.
            LOG_WARN("Failed to read directory entry: {}", os_error(ec));
            break;
        }
        const auto ext = it->path().extension().native();
        if (ext == ".json")
            out.push_back({it->path(), ChatFormat::Json});
        else if (ext == ".jsonl")
            out.push_back({it->path(), ChatFormat::Jsonl});
    }
}

// A string is returned as it is; from an array the `text` strings are joined with line breaks, so
// [{"text":"a"},{"other":1},{"text":"b"}] gives "a\nb". nullopt means no text part at all, which
// differs from an empty text.
std::optional<std::string> parts_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto t = part.find("text");
        if (t == part.end() || !t->is_string()) continue;
        if (out)
            *out += "\n";
        else
            out.emplace();
        *out += t->get<std::string>();
    }
    return out;
}

// The messages of a chat being read with an index of their ids, so that a record written again,
// a patch or a rewind finds its message at once. A record is only added when no message holds its
// id yet, so each id names one message, the one a search from the front would find.
class IndexedMessages {
public:
    explicit IndexedMessages(std::vector<json>& messages) : messages_(messages) {}

    std::optional<std::size_t> find(const json& id) const {
        auto it = index_.find(key(id));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    void push(json v) {
        // emplace leaves an existing entry alone, so the earliest holder of an id stays indexed.
        // size() is read before the append, when it equals the new message's position. A message
        // without an id is stored but cannot be looked up.
        if (auto id = v.find("id"); id != v.end()) index_.emplace(key(*id), messages_.size());
        messages_.push_back(std::move(v));
    }
    // Takes back message `i` and everything after it.
    void truncate(std::size_t i) {
        // The index is cleaned before the resize, while the ids can still be read. The position
        // test spares an entry that points to an earlier message with the same id.
        for (std::size_t k = i; k < messages_.size(); ++k) {
            auto id = messages_[k].find("id");
            if (id == messages_[k].end()) continue;
            auto it = index_.find(key(*id));
            if (it != index_.end() && it->second == k) index_.erase(it);
        }
        messages_.resize(i);
    }
    // Replaces a key of message `i`; a changed id moves the index entry with it.
    void set(std::size_t i, const std::string& field, const json& value) {
        json& m = messages_[i];
        if (field == "id") {
            // The old id has to be read before the assignment below overwrites it, or its index
            // entry would remain and point to a message that no longer has that id.
            auto old = m.find("id");
            if (old != m.end()) {
                auto it = index_.find(key(*old));
                if (it != index_.end() && it->second == i) index_.erase(it);
            }
            m[field] = value;
            // Another message holding the new id first keeps it unless this one comes earlier.
            auto [it, inserted] = index_.emplace(key(value), i);
            if (!inserted && it->second > i) it->second = i;
            return;
        }
        m[field] = value;
    }
    json& at(std::size_t i) { return messages_[i]; }

private:
    // Numbers that compare equal (1 and 1.0) share a key, as they match in a search by value.
    static std::string key(const json& id) {
        // The prefix keeps kinds apart: the string "1" becomes "s1" and the number 1 becomes "n1".
        if (id.is_string()) return "s" + id.get<std::string>();
        if (id.is_number_unsigned()) return "n" + std::to_string(id.get<std::uint64_t>());
        if (id.is_number_integer()) return "n" + std::to_string(id.get<std::int64_t>());
        if (id.is_number_float()) {
            const double d = id.get<double>();
            // The bounds keep the cast inside the int64 range, whose limit is about 9.22e18. So
            // 1.0 becomes "n1", while 1.5 fails the whole-number test and falls through to "j1.5".
            if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
                return "n" + std::to_string(static_cast<std::int64_t>(d));
        }
        return "j" + id.dump();
    }
    // The caller's own vector, which must outlive this object. Adding or removing messages behind
    // its back would leave the index with wrong positions.
    std::vector<json>& messages_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::vector<ChatFile> find_chat_files(std::string_view project_path, bool* found_folder) {
    std::vector<ChatFile> out;
    bool found = false;
    for (const auto& dir : project_dirs(project_path)) scan_chats_folder(dir / "chats", out, found);
    if (found_folder) *found_folder = found;
    return out;
}

// Replays the file from the top: the first JSON object is the header, and each later one is an
// edit (`$set`, `$patch`, `$rewindTo`) or a message. Order counts, since an edit acts only on
// messages already read.
GeminiSessionDetail parse_jsonl_chat(std::string_view text) {
    GeminiSessionDetail chat;
    IndexedMessages messages(chat.messages);
    bool have_header = false;
    std::size_t pos = 0;
    // A last line without a line break ends at text.size(), which moves pos to size + 1 and stops
    // the loop. After a final line break one empty piece remains and is skipped as blank.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (support::text::trim(line).empty()) continue;
        json v = support::json::try_parse(line);
        // A line the CLI was still writing, or one of a kind not known here, is passed over.
        if (v.is_discarded() || !v.is_object()) continue;
        if (!have_header) {
            chat.sessionId = sj::read<std::string>(v.value("sessionId", json()));
            // Absent fields become empty texts, and lastUpdated falls back to the start time. A
            // field that is present with a type other than string makes value() throw, which ends
            // the parse.
            chat.projectHash = v.value("projectHash", "");
            chat.startTime = v.value("startTime", "");
            chat.lastUpdated = v.value("lastUpdated", chat.startTime);
            have_header = true;
            continue;
        }
        if (auto set = v.find("$set"); set != v.end()) {
            if (!set->is_object()) continue;
            // `$set` reaches only these four header fields; other keys and values that are not
            // strings are ignored.
            for (auto [key, field] :
                 {std::pair{"sessionId", &chat.sessionId}, std::pair{"projectHash", &chat.projectHash},
                  std::pair{"startTime", &chat.startTime}, std::pair{"lastUpdated", &chat.lastUpdated}}) {
                auto it = set->find(key);
                if (it != set->end() && it->is_string()) *field = it->get<std::string>();
            }
            continue;
        }
        if (auto patch = v.find("$patch"); patch != v.end()) {
            auto updates = patch->is_object() ? patch->find("updates") : patch->end();
            if (updates == patch->end() || !updates->is_array()) continue;
            for (const auto& u : *updates) {
                if (!u.is_object() || !u.contains("id")) continue;
                // The position is looked up once, before any key is applied, so a patch that
                // changes the id keeps writing to the same message. Updates for unknown ids are
                // skipped.
                auto i = messages.find(u["id"]);
                if (!i) continue;
                for (auto it = u.begin(); it != u.end(); ++it) messages.set(*i, it.key(), it.value());
            }
            continue;
        }
        // With messages a, b, c at positions 0, 1, 2, a rewind to b cuts at 1 and leaves only a.
        // An unknown id changes nothing, and the record itself is never stored as a message.
        if (auto rewind = v.find("$rewindTo"); rewind != v.end()) {
            // The record named and everything after it are taken back.
            if (auto i = messages.find(*rewind)) messages.truncate(*i);
            continue;
        }
        bool is_edit = false;
        // Another key starting with "$" marks an edit not handled above; without this check it
        // would end up among the messages.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!it.key().empty() && it.key()[0] == '$') is_edit = true;
        if (is_edit) continue;
        // A record written again under its id (a tool call moving on) replaces the earlier one.
        if (auto id = v.find("id"); id != v.end()) {
            if (auto i = messages.find(*id)) {
                // The message keeps its place in the conversation. The index needs no change
                // because the new record carries an equal id.
                messages.at(*i) = std::move(v);
                continue;
            }
        }
        messages.push(std::move(v));
    }
    // Reached when no line held a JSON object, for instance in an empty file.
    if (!have_header) throw sj::ReadError("missing field `sessionId`");
    return chat;
}

// Invalid UTF-8 is refused here, whereas load_chat converts a .jsonl file's text with lossy_utf8
// and reads on.
GeminiSessionDetail load_gemini_session_detail(const fs::path& path) {
    const std::string text = support::files::read_file(path);
    if (!support::files::is_valid_utf8(text)) throw varnel::Error("stream did not contain valid UTF-8");
    return sj::read_text<GeminiSessionDetail>(text);
}

GeminiSessionDetail load_chat(const ChatFile& file) {
    if (file.format == ChatFormat::Json) return load_gemini_session_detail(file.path);
    const std::string text = support::files::read_file(file.path);
    return parse_jsonl_chat(support::files::lossy_utf8(text));
}

// The formats differ: for Json only the very first message counts, and only if its content is a
// plain string. For Jsonl the search goes on to the first `user` message that has text and is not
// a session preamble.
std::optional<std::string> first_message(const GeminiSessionDetail& chat, ChatFormat format) {
    if (format == ChatFormat::Json) {
        if (chat.messages.empty()) return std::nullopt;
        const json& m = chat.messages.front();
        if (!m.is_object()) return std::nullopt;
        auto c = m.find("content");
        if (c == m.end() || !c->is_string()) return std::nullopt;
        return c->get<std::string>();
    }
    for (const auto& m : chat.messages) {
        if (!m.is_object() || m.value("type", "") != "user") continue;
        auto c = m.find("content");
        if (c == m.end()) continue;
        auto text = parts_text(*c);
        if (!text) continue;  // tool responses only
        if (is_session_preamble(*text)) continue;
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> message_text(const json& content) {
    return parts_text(content);
}

// rfind with position 0 can match only at the start, so this is a prefix test on the trimmed text.
bool is_session_preamble(std::string_view text) {
    return support::text::trim(text).rfind("<session_context>", 0) == 0;
}

namespace {

// What the listing needs of a chat file, kept per file while its size and change time stay the
// same, so that listing a project or finding one chat by its id reads only the files that changed.
struct ChatSummary {
    bool loaded = false;  // false: the file does not read as a chat
    std::string sessionId;
    std::string startTime;
    std::optional<std::string> firstMessage;
};

// Both values must match for a cached summary to be used; a change in either one makes the file be
// read again.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const FileStamp&) const = default;
};

// Maps a file's path to its last stamp and summary. The mutex covers every access, and get returns
// a copy, so no caller holds a reference into the map while another thread clears it.
class SummaryCache {
public:
    std::optional<ChatSummary> get(const fs::path& path, const FileStamp& stamp) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(path.native());
        if (it == entries_.end() || !(it->second.first == stamp)) return std::nullopt;
        return it->second.second;
    }
    void put(const fs::path& path, const FileStamp& stamp, ChatSummary summary) {
        std::lock_guard lock(mu_);
        // The cache holds a few short texts per chat file; it starts over rather than grow without end.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_[path.native()] = {stamp, std::move(summary)};
    }

private:
    static constexpr std::size_t kMaxEntries = 20000;
    std::mutex mu_;
    std::unordered_map<std::string, std::pair<FileStamp, ChatSummary>> entries_;
};

// One cache for the whole process, built on first use; the language makes that first construction
// thread-safe.
SummaryCache& summary_cache() {
    static SummaryCache cache;
    return cache;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    s.mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return s;
}

// The summary of a chat file; `detail` receives the whole chat when it had to be read for it.
ChatSummary summarize(const ChatFile& file, std::optional<GeminiSessionDetail>* detail = nullptr) {
    // The stamp is taken before the file is read. If the file changes in between, the summary is
    // stored under the older stamp, the next comparison fails and the file is read again; taken
    // afterwards, it could tie old content to the new stamp.
    const auto stamp = stamp_of(file.path);
    if (stamp)
        if (auto hit = summary_cache().get(file.path, *stamp)) return *hit;
    ChatSummary s;
    try {
        auto chat = load_chat(file);
        s.loaded = true;
        s.sessionId = chat.sessionId;
        s.startTime = chat.startTime;
        s.firstMessage = first_message(chat, file.format);
        if (detail) *detail = std::move(chat);
    } catch (const std::exception& e) {
        LOG_DEBUG("Skipping chat file {}: {}", file.path.string(), e.what());
    }
    // Failures are kept too, with `loaded` false, so a broken file is not parsed again until it
    // changes. Without a stamp nothing is cached.
    if (stamp) summary_cache().put(file.path, *stamp, s);
    return s;
}

// The first loadable chat among `files` (in their order) with this session id.
std::optional<FoundChat> find_in(std::vector<ChatFile>& files, std::string_view session_id) {
    for (auto& f : files) {
        std::optional<GeminiSessionDetail> detail;
        const auto s = summarize(f, &detail);
        if (!s.loaded || s.sessionId != session_id) continue;
        try {
            // On a cache hit summarize did not read the file, so `detail` is still empty and the
            // chat is loaded now. A failure moves on to the next file.
            if (!detail) detail = load_chat(f);
        } catch (const std::exception& e) {
            LOG_DEBUG("Skipping chat file {}: {}", f.path.string(), e.what());
            continue;
        }
        // The file may have changed since it was summed up.
        if (detail->sessionId != session_id) continue;
        // Moves the entry out of the caller's vector, so `files` should not be used for this chat
        // afterwards.
        return FoundChat{std::move(f), std::move(*detail)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<FoundChat> find_chat(std::string_view project_path, std::string_view session_id) {
    auto files = find_chat_files(project_path);
    return find_in(files, session_id);
}

namespace {

// The chat files of a project; fails as the commands do without a folder.
std::vector<ChatFile> chat_files(std::string_view project_path, bool need_folder) {
    bool found = false;
    auto files = find_chat_files(project_path, &found);
    // Listing passes false and gets an empty list for a project without chats; detail and delete
    // pass true and report the missing folder.
    if (!found && need_folder) throw varnel::Error("No chats directory found");
    return files;
}

ojson list_gemini_sessions(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    std::vector<GeminiSessionInfo> list;
    for (const auto& f : chat_files(project_path, false)) {
        auto s = summarize(f);
        if (!s.loaded) continue;
        // A reference into `s`, so moving from it below hands over the summary's own text.
        auto& first = s.firstMessage;
        if (first && support::text::trim(*first).rfind("Your task is to", 0) == 0) continue;
        const auto name = f.path.filename().native();
        list.push_back({std::move(s.sessionId), support::files::is_valid_utf8(name) ? name : std::string(),
                        std::move(s.startTime), std::move(first)});
    }
    // Newest first, by comparing the start times as text, which follows time order as long as they
    // share one ISO-like format. Equal times keep the scan order.
    std::stable_sort(list.begin(), list.end(),
                     [](const GeminiSessionInfo& a, const GeminiSessionInfo& b) { return a.startTime > b.startTime; });
    return sj::write(list);
}

ojson get_gemini_session_detail(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    const auto session_id = call.arg<std::string>("sessionId");
    support::files::check_component(session_id, "session id");
    auto files = chat_files(project_path, true);
    if (auto found = find_in(files, session_id)) return sj::write(found->detail);
    throw varnel::Error("Session " + session_id + " not found");
}

ojson delete_gemini_session(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    const auto session_id = call.arg<std::string>("sessionId");
    support::files::check_component(session_id, "session id");
    auto files = chat_files(project_path, true);
    if (auto found = find_in(files, session_id)) {
        std::error_code ec;
        // Removes only the first file with this id. A file that has vanished since the lookup sets
        // no error and counts as deleted. Its cache entry may stay behind, but listing starts from
        // the files on disk and so never reaches it.
        fs::remove(found->file.path, ec);
        if (ec) throw varnel::Error("Failed to delete session file: " + os_error(ec));
        LOG_INFO("Deleted Gemini session: {} at {}", session_id, found->file.path.string());
        return nullptr;
    }
    throw varnel::Error("Session " + session_id + " not found");
}

ojson get_gemini_session_logs(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    std::optional<std::string> text;
    // The first folder with a logs.json supplies the whole answer; the two are not merged. A read
    // failure ends the command at once, while no file in either folder gives an empty array.
    for (const auto& dir : project_dirs(project_path)) {
        try {
            text = support::files::read_file_if_exists(dir / "logs.json");
        } catch (const std::exception& e) {
            throw varnel::Error(std::string("Failed to read logs.json: ") + e.what());
        }
        if (text) break;
    }
    if (!text) return ojson::array();
    try {
        return sj::write(sj::read_text<std::vector<GeminiSessionLog>>(*text));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to parse logs.json: ") + e.what());
    }
}

const shell::Register kRegister{{
    {"list_gemini_sessions", list_gemini_sessions},
    {"get_gemini_session_detail", get_gemini_session_detail},
    {"delete_gemini_session", delete_gemini_session},
    {"get_gemini_session_logs", get_gemini_session_logs},
}};

}  // namespace

}  // namespace varnel::commands::gemini
