// Hand a file or folder to the desktop's opener, which starts the application the user chose
// for it (a folder opens in the file manager).
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace varnel::commands::file_operations {

static constexpr std::string_view kLogTarget = "varnel::commands::file_operations::open_with_default";

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// What the opener writes to its standard error is logged line by line, through the log's own
// escaping (a file name in its message must not start a line of its own), at most this many
// lines per opening; the rest is read and dropped.
constexpr int kMaxLoggedLines = 100;
constexpr std::size_t kMaxLine = 8 * 1024;

void log_opener_output(int fd) {
    std::string line;
    int logged = 0;
    auto flush = [&] {
        if (!line.empty() && logged++ < kMaxLoggedLines) LOG_WARN("{}: {}", kOpener, line);
        line.clear();
    };
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n')
                flush();
            else if (line.size() < kMaxLine)
                line += buf[i];
        }
    }
    flush();
    ::close(fd);
}

// Start the opener with the path as its one argument (no shell). A path that begins with "-"
// would be read as an option ("--help"): it is passed as the same path of the current folder,
// "./--help". The reply does not wait for the opener; a detached waiter reaps it when it ends,
// and another logs its standard error (which the application it starts may keep open).
void start_opener(const std::string& path) {
    support::process::SpawnOptions opts;
    opts.argv = {kOpener, path.starts_with('-') ? "./" + path : path};
    opts.pipe_stdout = false;
    opts.pipe_stderr = true;
    opts.new_process_group = false;
    auto child = std::make_shared<support::process::Child>(support::process::spawn(opts));
    LOG_DEBUG("started {} (pid {})", kOpener, child->pid());
    std::thread([fd = child->take_stderr()] { log_opener_output(fd); }).detach();
    std::thread([child] { child->wait(); }).detach();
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
