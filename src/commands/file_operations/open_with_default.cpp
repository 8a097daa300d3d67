// Hand a file or folder to the desktop's opener, which starts the application the user chose
// for it (a folder opens in the file manager).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

extern char** environ;

namespace varnel::commands::file_operations {

static constexpr std::string_view kLogTarget = "varnel::commands::file_operations::open_with_default";

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Start the opener with the path as its one argument (no shell), sharing our standard streams.
// A path that begins with "-" would be read as an option ("--help"): it is passed as the same
// path of the current folder, "./--help". The reply does not wait for the opener; a detached
// waiter reaps it when it ends.
void start_opener(const std::string& path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our sockets and pipes are no business of the opener.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    std::string prog = kOpener;
    std::string arg = path.starts_with('-') ? "./" + path : path;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw varnel::Error(support::files::os_error(rc));
    LOG_DEBUG("started {} (pid {})", prog, pid);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

ojson open_file_with_default_app(shell::Call& call) {
    auto path = call.arg<std::string>("filePath");
    try {
        start_opener(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to open file: ") + e.what());
    }
    return nullptr;
}

ojson open_directory_in_explorer(shell::Call& call) {
    auto path = call.arg<std::string>("directoryPath");
    try {
        start_opener(path);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to open directory: ") + e.what());
    }
    return nullptr;
}

}  // namespace

static const shell::Register kRegister{{
    {"open_file_with_default_app", open_file_with_default_app},
    {"open_directory_in_explorer", open_directory_in_explorer},
}};

}  // namespace varnel::commands::file_operations
