// The run engine: spawning, prompt delivery, stream readers, exit waiter and group kills shared by
// every CLI run.
//
// The readers and the waiter are plain threads, not pool tasks: they live as long as the child
// does and must never starve the worker pool. The waiter joins both readers before it waits for
// the child, so a run's last output always reaches its engine before the run's end does.
#include "process/run_engine.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "support/files.hpp"
#include "support/log.hpp"
#include "support/pace.hpp"

namespace varnel::process {

static constexpr std::string_view kLogTarget = "varnel::process::run_engine";

namespace proc = support::process;

// Output past which the end of a run returns the allocator's free memory to the system.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

struct RunEngine::Core {
    mutable std::mutex mu;
    std::condition_variable cv;
    int live_threads = 0;
    std::vector<std::shared_ptr<RunHandle>> runs;  // started and not yet ended

    void remove(const std::shared_ptr<RunHandle>& h) {
        std::lock_guard lock(mu);
        std::erase(runs, h);
    }
};

namespace {

// Counts a run thread as live until it ends, so that dropping the engine can wait for it.
class ThreadToken {
public:
    explicit ThreadToken(std::shared_ptr<RunEngine::Core> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mu);
        ++core_->live_threads;
    }
    ~ThreadToken() {
        std::lock_guard lock(core_->mu);
        if (--core_->live_threads == 0) core_->cv.notify_all();
    }
    ThreadToken(const ThreadToken&) = delete;
    ThreadToken& operator=(const ThreadToken&) = delete;

private:
    std::shared_ptr<RunEngine::Core> core_;
};

// Writes all of `data` and closes `fd`; the error text, or empty. A child that has gone away turns
// the write into EPIPE for this thread instead of a process-wide SIGPIPE.
std::string write_and_close(int fd, std::string_view data) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    std::string error;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = support::files::os_error(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!error.empty()) {
        // Consume the SIGPIPE this thread caused so it never reaches the process.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

// Writes all of `data` to `in_fd` and closes it, as write_and_close does, while reading whatever
// the child writes meanwhile on its output streams into `out` and `err`: a child that writes a
// pipe's worth before it reads its input would otherwise never read it, and the start would wait
// for ever, before the run could be cancelled.
std::string write_draining(int in_fd, std::string_view data, int out_fd, int err_fd, std::string& out,
                           std::string& err) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    std::string error;
    const int flags = ::fcntl(in_fd, F_GETFL);
    if (flags < 0 || ::fcntl(in_fd, F_SETFL, flags | O_NONBLOCK) < 0) error = support::files::os_error(errno);
    bool out_open = true, err_open = true;
    std::size_t done = 0;
    while (error.empty() && done < data.size()) {
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (!out_open) fds[1].fd = -1;
        if (!err_open) fds[2].fd = -1;
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            error = support::files::os_error(errno);
            break;
        }
        auto drain = [](const pollfd& p, std::string& buf, bool& open) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
            char tmp[65536];
            ssize_t got = ::read(p.fd, tmp, sizeof tmp);
            if (got > 0)
                buf.append(tmp, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;  // the reader finds the end again
        };
        drain(fds[1], out, out_open);
        drain(fds[2], err, err_open);
        if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t n = ::write(in_fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = support::files::os_error(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(in_fd);
    if (!error.empty()) {
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

// Reads the stream to its end, handing every line to `hook`. While a page is behind with its
// events, the reader waits before each line (so the child blocks on its full pipe), unless the
// run has ended: what is left in the pipe of an ended child is bounded, and a cancel never waits.
// `pause` runs whenever the reader is about to wait with no whole line at hand, and at the end.
// Answers the number of bytes of the lines read.
std::size_t read_lines(int fd, const std::function<void(const std::string&)>& hook, const std::function<void()>& pause,
                       const char* stream, RunHandle& handle, std::string pending = {}) {
    proc::LineReader reader(fd, true, std::move(pending));
    const auto paused = [&] {
        if (!pause) return;
        try {
            pause();
        } catch (const std::exception& e) {
            LOG_DEBUG("{} pause hook failed: {}", stream, e.what());
        }
    };
    std::string line;
    std::size_t bytes = 0;
    while (reader.next(line)) {
        bytes += line.size() + 1;
        if (!hook) continue;
        if (support::pace::behind()) paused();
        support::pace::wait_for_room([&handle] { return handle.ended(); });
        try {
            hook(line);
        } catch (const std::exception& e) {
            // The stream is still read to its end, so the child never blocks on a full pipe.
            LOG_DEBUG("{} line hook failed: {}", stream, e.what());
        }
        if (!reader.line_at_hand()) paused();
    }
    paused();
    return bytes;
}

}  // namespace

// ---- RunHandle -------------------------------------------------------------------------------------

RunHandle::RunHandle(proc::Child child) : child_(std::move(child)), pid_(child_.pid()) {}

namespace {
std::atomic<long long> g_stop_grace_ms{1500};
}  // namespace

std::chrono::milliseconds stop_grace() {
    return std::chrono::milliseconds(g_stop_grace_ms.load());
}
void set_stop_grace(std::chrono::milliseconds grace) {
    g_stop_grace_ms = grace.count();
}

bool RunHandle::exited() {
    if (child_.reaped()) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid != 0;
}

void RunHandle::interrupt() {
    if (!exited()) child_.kill_group(SIGTERM);
}

int RunHandle::kill() {
    {
        std::lock_guard lock(mu_);
        killed_ = true;
    }
    support::pace::wake();  // a reader held for a page lets go of the killed run at once
    if (!exited()) {
        child_.kill_group(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + stop_grace();
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The group while the child (reaped or not) still holds its id, then whatever left it.
    child_.kill_group(SIGKILL);
    support::process::kill_owned(child_.owner_mark());
    const int status = child_.wait();
    // A tool started while the sweep ran.
    support::process::kill_owned(child_.owner_mark());
    return status;
}

bool RunHandle::killed() const {
    std::lock_guard lock(mu_);
    return killed_;
}

bool RunHandle::ended() {
    if (killed() || child_.reaped()) return true;
    // Whether the child has exited, without reaping it: the exit waiter reaps it after the readers.
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid != 0;
}

std::optional<int> RunHandle::status() {
    if (!child_.reaped()) return std::nullopt;
    return child_.try_wait();
}

bool RunExit::success() const {
    return !killed && status && proc::exited_ok(*status);
}

// ---- RunEngine -------------------------------------------------------------------------------------

RunEngine::RunEngine() : core_(std::make_shared<Core>()) {}

RunEngine::~RunEngine() {
    kill_all();
    // Their children are dead by now, so the readers see the end of their streams promptly; the
    // bound only guards against a stream held open by a process that left the group.
    if (!wait_idle(std::chrono::seconds(10))) LOG_WARN("Run threads still busy after the engine was dropped");
}

void RunEngine::kill_all() {
    std::vector<std::shared_ptr<RunHandle>> runs;
    {
        std::lock_guard lock(core_->mu);
        runs = core_->runs;
    }
    // Every run gets its interrupt first, so that they share one grace.
    for (auto& h : runs) h->interrupt();
    for (auto& h : runs) {
        try {
            h->kill();
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to kill run {}: {}", h->pid(), e.what());
        }
    }
}

std::size_t RunEngine::live_runs() const {
    std::lock_guard lock(core_->mu);
    return core_->runs.size();
}

bool RunEngine::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mu);
    return core_->cv.wait_for(lock, limit, [&] { return core_->live_threads == 0; });
}

std::shared_ptr<RunHandle> RunEngine::start(proc::SpawnOptions command, std::string prompt, RunHooks hooks,
                                            PromptDelivery delivery) {
    command.pipe_stdin = true;
    command.pipe_stdout = true;
    command.pipe_stderr = true;
    command.new_process_group = true;
    command.owned = true;

    proc::Child child;
    try {
        child = proc::spawn(command);
    } catch (const std::exception& e) {
        throw StartError(StartError::Stage::Spawn, e.what());
    }
    const int in_fd = child.take_stdin();
    const int out_fd = child.take_stdout();
    const int err_fd = child.take_stderr();
    auto handle = std::make_shared<RunHandle>(std::move(child));
    // Known to the engine from the start, so that dropping the engine reaches a child that never
    // reads its prompt while start() is still writing it.
    {
        std::lock_guard lock(core_->mu);
        core_->runs.push_back(handle);
    }
    auto abandon = [&](int in, StartError::Stage stage, std::string message) -> StartError {
        for (int fd : {in, out_fd, err_fd})
            if (fd >= 0) ::close(fd);
        try {
            handle->kill();
        } catch (const std::exception&) {
        }
        core_->remove(handle);
        return StartError(stage, std::move(message));
    };
    if (in_fd < 0 || out_fd < 0 || err_fd < 0)
        throw abandon(in_fd, StartError::Stage::Streams,
                      in_fd < 0    ? "Failed to get stdin"
                      : out_fd < 0 ? "Failed to get stdout"
                                   : "Failed to get stderr");

    std::string out_pending, err_pending;  // output read while the prompt was written
    if (delivery == PromptDelivery::BeforeStart) {
        LOG_DEBUG("Writing prompt to stdin ({} bytes)", prompt.size());
        std::string error = write_draining(in_fd, prompt, out_fd, err_fd, out_pending, err_pending);
        if (!error.empty()) throw abandon(-1, StartError::Stage::Prompt, error);
        LOG_DEBUG("Stdin closed successfully");
    }

    if (hooks.on_started) {
        try {
            hooks.on_started(handle);
        } catch (const std::exception& e) {
            throw abandon(delivery == PromptDelivery::Background ? in_fd : -1, StartError::Stage::Hook, e.what());
        }
    }

    auto core = core_;
    if (delivery == PromptDelivery::Background) {
        std::thread([handle, in_fd, prompt = std::move(prompt), token = std::make_shared<ThreadToken>(core)] {
            const std::string error = write_and_close(in_fd, prompt);
            if (!error.empty()) {
                // A child that cannot take its prompt is not left waiting for input that never comes.
                LOG_ERROR("Failed to write prompt to stdin: {}", error);
                try {
                    handle->kill();
                } catch (const std::exception&) {
                }
                return;
            }
            LOG_INFO("Successfully wrote prompt to stdin and closed");
        }).detach();
    }

    auto shared_hooks = std::make_shared<RunHooks>(std::move(hooks));
    auto read_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    std::thread out_reader([shared_hooks, handle, out_fd, read_bytes, pending = std::move(out_pending)]() mutable {
        *read_bytes +=
            read_lines(out_fd, shared_hooks->on_stdout, shared_hooks->on_pause, "stdout", *handle, std::move(pending));
    });
    std::thread err_reader([shared_hooks, handle, err_fd, read_bytes, pending = std::move(err_pending)]() mutable {
        *read_bytes +=
            read_lines(err_fd, shared_hooks->on_stderr, shared_hooks->on_pause, "stderr", *handle, std::move(pending));
    });
    std::thread([core, handle, shared_hooks, read_bytes, token = std::make_shared<ThreadToken>(core),
                 out = std::move(out_reader), err = std::move(err_reader)]() mutable {
        out.join();
        err.join();
        RunExit exit;
        try {
            exit.status = handle->child_.wait();
        } catch (const std::exception& e) {
            exit.error = e.what();
        }
        exit.killed = handle->killed();
        if (shared_hooks->on_exit) {
            try {
                shared_hooks->on_exit(handle, exit);
            } catch (const std::exception& e) {
                LOG_ERROR("Run exit hook failed: {}", e.what());
            }
        }
        core->remove(handle);
        // Drop what the hooks hold before the token lets a dropping engine go on.
        shared_hooks.reset();
        handle.reset();
        // A run with much output (its kept lines, its readers' and the pages' buffers) leaves free
        // blocks behind in the allocator: hand them back, so repeated runs keep memory flat.
        if (*read_bytes > kTrimAfterBytes) ::malloc_trim(0);
    }).detach();
    return handle;
}

}  // namespace varnel::process
