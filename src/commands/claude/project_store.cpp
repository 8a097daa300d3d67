// Paths quoted for log records, file times, and the commands of the project and session lists;
// the lists themselves are in project_list.cpp, hidden_projects.cpp and project_sessions.cpp.
#include "commands/claude/project_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "commands/claude/config.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_dom.hpp"
#include "support/text.hpp"

namespace varnel::commands::claude {

namespace fs = std::filesystem;
using support::files::os_error;

// A path as it appears in messages and logs: quoted, with quotes, backslashes and control
// characters escaped so that a file name cannot forge a line.
std::string debug_path(const fs::path& p) {
    return support::text::debug_quoted(support::files::lossy_utf8(p.native()));
}

// ---- file times -----------------------------------------------------------------------------

namespace {
std::optional<struct statx> stat_times(const fs::path& path, std::string* error) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) {
        if (error) *error = os_error(errno);
        return std::nullopt;
    }
    return stx;
}
std::uint64_t clamp_secs(std::int64_t s) {
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
}  // namespace

std::optional<std::uint64_t> created_secs(const fs::path& path, std::string* error) {
    auto stx = stat_times(path, error);
    if (!stx) return std::nullopt;
    if (stx->stx_mask & STATX_BTIME) return clamp_secs(stx->stx_btime.tv_sec);
    return clamp_secs(stx->stx_mtime.tv_sec);
}

std::optional<std::uint64_t> modified_secs(const fs::path& path, std::string* error) {
    auto stx = stat_times(path, error);
    if (!stx) return std::nullopt;
    return clamp_secs(stx->stx_mtime.tv_sec);
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

using shell::Call;

ojson cmd_list_hidden_projects(Call&) {
    return support::json::write(list_hidden_projects(claude_dir_string_error()));
}

ojson cmd_delete_project(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return hide_project(claude_dir_string_error(), project_id);
}

ojson cmd_restore_project(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return restore_project(claude_dir_string_error(), project_id);
}

ojson cmd_delete_project_permanently(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return delete_project_permanently(claude_dir_string_error(), project_id);
}

ojson cmd_get_project_sessions(Call& call) {
    auto project_id = call.arg<std::string>("projectId");
    return support::json::write(get_project_sessions(claude_dir_string_error(), project_id));
}

ojson cmd_delete_session(Call& call) {
    auto session_id = call.arg<std::string>("sessionId");
    auto project_id = call.arg<std::string>("projectId");
    return delete_session(claude_dir_string_error(), session_id, project_id);
}

ojson cmd_delete_sessions_batch(Call& call) {
    auto session_ids = call.arg<std::vector<std::string>>("sessionIds");
    auto project_id = call.arg<std::string>("projectId");
    auto claude_dir = claude_dir_string_error();
    // A bad project id fails the whole batch before any file is touched.
    support::files::check_component(project_id, "project id");
    return delete_sessions_batch(claude_dir, session_ids, project_id);
}

const shell::Register kRegister{{
    {"list_hidden_projects", cmd_list_hidden_projects},
    {"delete_project", cmd_delete_project},
    {"restore_project", cmd_restore_project},
    {"delete_project_permanently", cmd_delete_project_permanently},
    {"get_project_sessions", cmd_get_project_sessions},
    {"delete_session", cmd_delete_session},
    {"delete_sessions_batch", cmd_delete_sessions_batch},
}};

}  // namespace

}  // namespace varnel::commands::claude
