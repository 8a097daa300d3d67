#include "commands/claude/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace varnel::commands::claude {

static constexpr std::string_view kLogTarget = "varnel::commands::claude::paths";

std::string get_home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !support::files::is_valid_utf8(home)) throw varnel::Error("Failed to get HOME");
    return home;
}

std::optional<std::filesystem::path> user_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::filesystem::path get_claude_dir() {
    auto home = user_home_folder();
    if (!home) throw varnel::Error("Could not find home directory");
    auto dir = *home / ".claude";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        LOG_DEBUG("Failed to create {}: {}", dir.string(), support::files::os_error(ec));
        throw varnel::Error("Failed to create ~/.claude directory");
    }
    return dir;
}

}  // namespace varnel::commands::claude
