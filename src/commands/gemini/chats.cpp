#include "commands/gemini/chats.hpp"

#include <algorithm>

#include "commands/gemini/config.hpp"
#include "shell/invoke.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace varnel::commands::gemini {

static constexpr std::string_view kLogTarget = "varnel::commands::gemini::chats";

namespace fs = std::filesystem;
namespace sj = support::json;
using support::files::os_error;

std::string project_hash(std::string_view project_path) { return support::crypto::sha256_hex(project_path); }

fs::path gemini_project_dir(std::string_view project_path) {
    return gemini_dir() / "tmp" / project_hash(project_path);
}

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

std::vector<fs::path> project_dirs(std::string_view project_path) {
    std::vector<fs::path> dirs{gemini_project_dir(project_path)};
    if (auto short_dir = gemini_short_project_dir(project_path); short_dir && *short_dir != dirs.front())
        dirs.push_back(*short_dir);
    return dirs;
}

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
        if (ext == ".json") out.push_back({it->path(), ChatFormat::Json});
        else if (ext == ".jsonl") out.push_back({it->path(), ChatFormat::Jsonl});
    }
}

std::optional<std::string> parts_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto t = part.find("text");
        if (t == part.end() || !t->is_string()) continue;
        if (out) *out += "\n";
        else out.emplace();
        *out += t->get<std::string>();
    }
    return out;
}

const json* find_id(std::vector<json>& records, const json& id, std::size_t* index = nullptr) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto it = records[i].find("id");
        if (it != records[i].end() && *it == id) {
            if (index) *index = i;
            return &records[i];
        }
    }
    return nullptr;
}

}  // namespace

std::vector<ChatFile> find_chat_files(std::string_view project_path, bool* found_folder) {
    std::vector<ChatFile> out;
    bool found = false;
    for (const auto& dir : project_dirs(project_path)) scan_chats_folder(dir / "chats", out, found);
    if (found_folder) *found_folder = found;
    return out;
}

GeminiSessionDetail parse_jsonl_chat(std::string_view text) {
    GeminiSessionDetail chat;
    bool have_header = false;
    std::size_t pos = 0;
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
            chat.projectHash = v.value("projectHash", "");
            chat.startTime = v.value("startTime", "");
            chat.lastUpdated = v.value("lastUpdated", chat.startTime);
            have_header = true;
            continue;
        }
        if (auto set = v.find("$set"); set != v.end()) {
            if (!set->is_object()) continue;
            for (auto [key, field] : {std::pair{"sessionId", &chat.sessionId}, std::pair{"projectHash", &chat.projectHash},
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
                std::size_t i = 0;
                if (!find_id(chat.messages, u["id"], &i)) continue;
                for (auto it = u.begin(); it != u.end(); ++it) chat.messages[i][it.key()] = it.value();
            }
            continue;
        }
        if (auto rewind = v.find("$rewindTo"); rewind != v.end()) {
            // The record named and everything after it are taken back.
            std::size_t i = 0;
            if (find_id(chat.messages, *rewind, &i)) chat.messages.resize(i);
            continue;
        }
        bool is_edit = false;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!it.key().empty() && it.key()[0] == '$') is_edit = true;
        if (is_edit) continue;
        // A record written again under its id (a tool call moving on) replaces the earlier one.
        if (auto id = v.find("id"); id != v.end()) {
            std::size_t i = 0;
            if (find_id(chat.messages, *id, &i)) {
                chat.messages[i] = std::move(v);
                continue;
            }
        }
        chat.messages.push_back(std::move(v));
    }
    if (!have_header) throw sj::ReadError("missing field `sessionId`");
    return chat;
}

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

std::optional<std::string> message_text(const json& content) { return parts_text(content); }

bool is_session_preamble(std::string_view text) { return support::text::trim(text).rfind("<session_context>", 0) == 0; }

std::optional<FoundChat> find_chat(std::string_view project_path, std::string_view session_id) {
    for (const auto& f : find_chat_files(project_path)) {
        try {
            auto detail = load_chat(f);
            if (detail.sessionId == session_id) return FoundChat{f, std::move(detail)};
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

namespace {

struct Loaded {
    ChatFile file;
    GeminiSessionDetail detail;
};

// The loadable chats of a project in listing order; fails as the commands do without a folder.
std::vector<Loaded> scan(std::string_view project_path, bool need_folder) {
    bool found = false;
    auto files = find_chat_files(project_path, &found);
    if (!found && need_folder) throw varnel::Error("No chats directory found");
    std::vector<Loaded> out;
    for (auto& f : files) {
        try {
            auto detail = load_chat(f);
            out.push_back({std::move(f), std::move(detail)});
        } catch (const std::exception& e) {
            LOG_DEBUG("Skipping chat file {}: {}", f.path.string(), e.what());
        }
    }
    return out;
}

ojson list_gemini_sessions(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    std::vector<GeminiSessionInfo> list;
    for (auto& c : scan(project_path, false)) {
        auto first = first_message(c.detail, c.file.format);
        if (first && support::text::trim(*first).rfind("Your task is to", 0) == 0) continue;
        const auto name = c.file.path.filename().native();
        list.push_back({c.detail.sessionId, support::files::is_valid_utf8(name) ? name : std::string(),
                        c.detail.startTime, std::move(first)});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const GeminiSessionInfo& a, const GeminiSessionInfo& b) { return a.startTime > b.startTime; });
    return sj::write(list);
}

ojson get_gemini_session_detail(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    const auto session_id = call.arg<std::string>("sessionId");
    support::files::check_component(session_id, "session id");
    for (auto& c : scan(project_path, true))
        if (c.detail.sessionId == session_id) return sj::write(c.detail);
    throw varnel::Error("Session " + session_id + " not found");
}

ojson delete_gemini_session(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    const auto session_id = call.arg<std::string>("sessionId");
    support::files::check_component(session_id, "session id");
    for (auto& c : scan(project_path, true)) {
        if (c.detail.sessionId != session_id) continue;
        std::error_code ec;
        fs::remove(c.file.path, ec);
        if (ec) throw varnel::Error("Failed to delete session file: " + os_error(ec));
        LOG_INFO("Deleted Gemini session: {} at {}", session_id, c.file.path.string());
        return nullptr;
    }
    throw varnel::Error("Session " + session_id + " not found");
}

ojson get_gemini_session_logs(shell::Call& call) {
    const auto project_path = call.arg<std::string>("projectPath");
    std::optional<std::string> text;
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
