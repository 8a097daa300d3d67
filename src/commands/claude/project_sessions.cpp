// A project's sessions as the pages list them (from every folder of its path) and the deletion of
// sessions with their task lists and checkpoint records.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <simdjson.h>

#include "commands/claude/project_store.hpp"
#include "commands/claude/project_store_internal.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude {

// Records keep the target of the module file these functions came from.
static constexpr std::string_view kLogTarget = "varnel::commands::claude::project_sessions";

namespace fs = std::filesystem;
namespace sj = simdjson;
using support::files::os_error;
using namespace store;

namespace {

// The CLI names the messages it makes up itself (an API error, a notice) with this model; it is no
// model the session used.
constexpr std::string_view kSyntheticModel = "<synthetic>";

// The last `timestamp` of a line with a message, and the last model named, read from the end of
// the file so that only its tail is read when both turn up there.
void read_session_tail(const fs::path& file, std::optional<std::string>& last_timestamp,
                       std::optional<std::string>& model) {
    for_each_line_reverse(file, [&](std::string_view line) {
        sj::dom::element doc;
        if (!parse_line(line, doc)) return true;
        if (!last_timestamp) {
            EntryView view;
            if (read_entry_view(doc, view) && view.timestamp && view.has_message)
                last_timestamp = std::string(*view.timestamp);
        }
        if (!model) {
            std::string_view m;
            sj::dom::object obj;
            sj::dom::element msg;
            if (string_member(doc, "model", m) ||
                (!doc.get(obj) && last_member(obj, "message", msg) && string_member(msg, "model", m)))
                if (m != kSyntheticModel) model = std::string(m);
        }
        return !(last_timestamp && model);
    });
}

std::optional<varnel::json> read_todo(const fs::path& path) {
    auto text = [&]() -> std::optional<std::string> {
        try {
            return support::files::read_file_if_exists(path);
        } catch (const varnel::Error&) {
            return std::nullopt;
        }
    }();
    if (!text) return std::nullopt;
    try {
        return support::json::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

// Appends the sessions of one project folder, each named with that folder as its project; ids
// already in `seen` are passed over. On failure nothing of the folder is appended.
void read_folder_sessions(const fs::path& claude_dir, const fs::path& folder, const std::string& project_id,
                          const std::string& project_path, std::unordered_set<std::string>& seen,
                          std::vector<Session>& out) {
    std::vector<Session> sessions;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw varnel::Error("Failed to read project directory: " + os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw varnel::Error("Failed to read directory entry: " + os_error(ec));
        if (!is_session_file(*it)) continue;
        std::string id = it->path().stem().native();
        if (!support::files::is_valid_utf8(id) || seen.count(id)) continue;
        std::string err;
        auto created = created_secs(it->path(), &err);
        if (!created) throw varnel::Error("Failed to read file metadata: " + err);
        Session s;
        s.id = id;
        s.project_id = project_id;
        s.project_path = project_path;
        s.created_at = *created;
        auto first = get_first_user_message(it->path());
        s.first_message = std::move(first.text);
        s.message_timestamp = std::move(first.timestamp);
        read_session_tail(it->path(), s.last_message_timestamp, s.model);
        s.todo_data = read_todo(claude_dir / "todos" / (id + ".json"));
        sessions.push_back(std::move(s));
    }
    for (auto& s : sessions) {
        seen.insert(s.id);
        out.push_back(std::move(s));
    }
}

}  // namespace

std::vector<Session> get_project_sessions(const fs::path& claude_dir, const std::string& project_id) {
    LOG_INFO("Getting sessions for project: {}", project_id);
    auto folder = project_dir(claude_dir, project_id);
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw varnel::Error("Project directory not found: " + project_id);
    std::string project_path;
    try {
        project_path = get_project_path_from_sessions(folder);
    } catch (const varnel::Error& e) {
        LOG_WARN("Failed to get project path from sessions for {}: {}, falling back to decode", project_id, e.what());
        project_path = decode_project_path(project_id);
    }
    std::vector<Session> sessions;
    std::unordered_set<std::string> seen;
    read_folder_sessions(claude_dir, folder, project_id, project_path, seen, sessions);
    // The list shows the folders whose sessions name one path as one project: its sessions are
    // those of every such folder, each naming its own folder, which is where the session's
    // history, checkpoints and deletion are found. A session id met twice keeps the first.
    for (const auto& other :
         other_folders_of_project(claude_dir, normalize_path_for_comparison(project_path), project_id)) {
        LOG_DEBUG("Adding the sessions of another folder of the same project: {}", other.name);
        try {
            read_folder_sessions(claude_dir, other.path, other.name,
                                 project_path_or_decoded(other.path, other.name, false), seen, sessions);
        } catch (const varnel::Error& e) {
            LOG_WARN("Skipping the sessions of folder {}: {}", other.name, e.what());
        }
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Session& a, const Session& b) { return a.created_at > b.created_at; });
    return sessions;
}

bool delete_session_files(const fs::path& claude_dir, const std::string& project_id, const std::string& session_id) {
    LOG_INFO("Deleting session {} from project {}", session_id, project_id);
    auto session = session_file_path(claude_dir, project_id, session_id);
    auto todo = todo_file_path(claude_dir, session_id);
    auto records = git_records_path(claude_dir, project_id, session_id);
    std::error_code ec;
    bool existed = fs::exists(session, ec);
    if (existed) {
        if (::unlink(session.c_str()) != 0) throw varnel::Error("Failed to delete session file: " + os_error(errno));
        LOG_INFO("Deleted session file: {}", debug_path(session));
    } else {
        LOG_WARN("Session file not found: {}", debug_path(session));
    }
    if (fs::exists(todo, ec)) {
        if (::unlink(todo.c_str()) != 0) throw varnel::Error("Failed to delete TODO file: " + os_error(errno));
        LOG_INFO("Deleted TODO file: {}", debug_path(todo));
    }
    if (fs::exists(records, ec)) {
        if (::unlink(records.c_str()) != 0)
            LOG_WARN("Failed to delete git records file for {}: {}", session_id, os_error(errno));
        else
            LOG_INFO("Deleted git records file: {}", debug_path(records));
    }
    return existed;
}

std::string delete_session(const fs::path& claude_dir, const std::string& session_id, const std::string& project_id) {
    if (delete_session_files(claude_dir, project_id, session_id)) return "Successfully deleted session: " + session_id;
    return "Session " + session_id + " was already missing; associated metadata cleaned up";
}

std::string delete_sessions_batch(const fs::path& claude_dir, const std::vector<std::string>& session_ids,
                                  const std::string& project_id) {
    std::size_t deleted = 0, failed = 0;
    std::vector<std::string> notes;
    for (const auto& id : session_ids) {
        try {
            if (delete_session_files(claude_dir, project_id, id)) {
                ++deleted;
            } else {
                ++failed;
                notes.push_back("Session file not found for ID: " + id);
            }
        } catch (const varnel::Error& e) {
            ++failed;
            notes.push_back("Failed to delete session " + id + ": " + e.what());
        }
    }
    if (failed == 0) return "Successfully deleted " + std::to_string(deleted) + " sessions";
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
    throw varnel::Error("Batch delete completed with errors: " + std::to_string(deleted) + " deleted, " +
                        std::to_string(failed) + " failed. Errors: " + joined);
}

}  // namespace varnel::commands::claude
