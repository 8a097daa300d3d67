/*
 * Starts child processes with piped or null standard streams, reads their output as lines or as
 * whole captures, and signals and reaps them. spawn() resolves the program, opens the pipes and
 * starts the child through posix_spawn, or through spawn_owned() when it must die with its parent
 * thread and carry an owner mark. The Child it returns keeps exit state in a Reaper, whose lock
 * stops a signal from reaching a pid already reaped. run_capture() builds on this: it feeds stdin,
 * drains both outputs up to a deadline, then collects the status. Marks are found again by
 * scanning /proc, which reaches descendants that left the process group.
 */
#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "support/files.hpp"
#include "support/json.hpp"

extern char** environ;

namespace varnel::support::process {

using files::os_error;

// Lives on the heap because a mutex cannot be moved while a Child can: moving the Child passes on
// the pointer, and the lock stays where it is.
struct Child::Reaper {
    std::mutex mu;
    pid_t pid = -1;
    // Whether the child leads a group of its own; only then may its negated pid be used as a kill
    // target.
    bool own_group = false;
    // Set once the pid has been given back to the system; from then on it may belong to another
    // process and must not be signalled.
    bool reaped = false;
    // The waitpid status, meaningful once `reaped` is set; it stays 0 when the real status could
    // not be had.
    int status = 0;
};

// Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". Entries without '=' or
// with an empty name are left out, and of a repeated name the first one stays, since emplace does
// not overwrite.
Env current_env() {
    Env env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

// Resets the variable to -1, so closing twice does nothing; otherwise the second close could hit
// an unrelated descriptor that got the same number.
static void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Child::Child() = default;

// The source is left with no descriptors and no reaper: its destructor closes nothing, and its
// wait() returns 0 at once.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), reaper_(std::move(o.reaper_)), mark_(std::move(o.mark_)) {
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
}

// Closes the pipe ends held so far, but a child held before is neither killed nor reaped here. The
// self check keeps an assignment to itself from closing its own pipes.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = o.pid_;
        in_ = o.in_;
        out_ = o.out_;
        err_ = o.err_;
        reaper_ = std::move(o.reaper_);
        mark_ = std::move(o.mark_);
        o.pid_ = -1;
        o.in_ = o.out_ = o.err_ = -1;
    }
    return *this;
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Leaves -1 behind, so the destructor no longer closes the descriptor that the caller now owns.
int Child::take_stdin() {
    return std::exchange(in_, -1);
}
int Child::take_stdout() {
    return std::exchange(out_, -1);
}
int Child::take_stderr() {
    return std::exchange(err_, -1);
}
void Child::close_stdin() {
    close_fd(in_);
}

// A Child without a reaper (default made or moved from) has nothing left to reap and counts as
// reaped.
bool Child::reaped() const {
    if (!reaper_) return true;
    std::lock_guard g(reaper_->mu);
    return reaper_->reaped;
}

// A pipe may accept only part of the data, so the loop goes on from where the last write stopped.
// If the reader is gone, the error EPIPE arrives here only while SIGPIPE is ignored or blocked in
// this process.
void Child::write_stdin(std::string_view data) {
    if (in_ < 0) throw varnel::Error(os_error(EBADF));
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw varnel::Error(os_error(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Waits in two steps: first for the exit without the lock, so kill_group() stays usable meanwhile,
// then the actual reaping under the lock.
int Child::wait() {
    if (!reaper_) return 0;
    {
        std::lock_guard g(reaper_->mu);
        if (reaper_->reaped) return reaper_->status;
    }
    // Wait for the exit without reaping, so a concurrent kill_group never hits a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard g(reaper_->mu);
    // Another thread may have reaped the child between the two steps, so the flag is asked again
    // under the lock. The waitpid below does not hold the lock for long, as the child has already
    // exited.
    if (!reaper_->reaped) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaper_->reaped = true;
        // If waitpid fails, for example because the child was reaped elsewhere, the status is
        // recorded as 0.
        reaper_->status = r == pid_ ? status : 0;
    }
    return reaper_->status;
}

// WNOHANG makes waitpid return 0 while the child still runs, which gives nullopt. A Child without
// a reaper reports 0, as wait() does.
std::optional<int> Child::try_wait() {
    if (!reaper_) return 0;
    std::lock_guard g(reaper_->mu);
    if (reaper_->reaped) return reaper_->status;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaper_->reaped = true;
        reaper_->status = status;
        return status;
    }
    // The system no longer knows this child, so no status will ever come. It is marked reaped with
    // the stored status, or a caller polling for the exit would loop forever.
    if (r < 0 && errno == ECHILD) {
        reaper_->reaped = true;
        return reaper_->status;
    }
    return std::nullopt;
}

// The check and the signal happen under the lock that reaping also takes, so the pid cannot be
// released and reused between the two.
void Child::kill_group(int sig) {
    if (!reaper_) return;
    std::lock_guard g(reaper_->mu);
    if (reaper_->reaped) return;
    // A negative pid addresses the whole group. The child itself is signalled as well, which
    // reaches it even if it has moved to another group.
    if (reaper_->own_group) ::kill(-pid_, sig);
    ::kill(pid_, sig);
}

bool exited_ok(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On Linux exit(3) arrives as status 768 and gives 3; a death by SIGKILL arrives as 9 and gives
// nullopt.
std::optional<int> exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

void check_option_value(std::string_view what, std::string_view value) {
    if (value.starts_with("-"))
        throw varnel::Error("Invalid " + std::string(what) + ": \"" + std::string(value) +
                            "\" must not start with '-'");
}

// A name with a slash is taken as a path and not searched for. Otherwise the directories are tried
// in order, an empty entry meaning the current directory: "/a::/b" tries /a, then ".", then /b.
std::optional<std::string> which(std::string_view name, std::string_view path_env) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
        return std::nullopt;
    }
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing colon still yields its empty last
    // entry: in "/bin:" the second round starts at 5, which equals the size.
    while (start <= path_env.size()) {
        auto colon = path_env.find(':', start);
        std::string_view dir =
            path_env.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
        struct stat st {};
        // Directories usually have the execute bit too, so access() alone would accept one; only a
        // regular file counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

namespace {

// The start time of a process (in clock ticks after boot), which tells it apart from a later
// process that got the same pid; nullopt when it is gone or has exited (a zombie).
std::optional<unsigned long long> start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = text.rfind(')');
    // The state letter stands two characters after the ')'. A missing process gives an empty text,
    // which ends here as well.
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return std::nullopt;
    std::size_t pos = close + 2;
    // Field 22 (starttime) is the 20th after the name.
    for (int field = 3; field < 22; ++field) {
        pos = text.find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    try {
        // stoull stops at the first character that is not a digit, so the fields that follow do no
        // harm.
        return std::stoull(text.substr(pos));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Pid and start time together name this run of the program, for example "123.4567"; the pid alone
// could be taken by a later process. Computed once, on first use.
const std::string& instance_mark() {
    static const std::string mark = [] {
        const pid_t self = ::getpid();
        return std::to_string(self) + "." + std::to_string(start_time_of(self).value_or(0));
    }();
    return mark;
}

// Appends a serial that starts at 1, as in "123.4567/1". The counter is atomic, so threads
// spawning at the same time get different marks.
std::string next_owner_mark() {
    static std::atomic<unsigned long long> serial{0};
    return instance_mark() + "/" + std::to_string(++serial);
}

// Signals in the order posix_spawn's attributes above set them: everything blocked in the
// parent meanwhile, a default action for the listed ones and for every caught one in the child.
// posix_spawn cannot set a parent-death signal, so an owned child is started with vfork, whose
// child runs only system calls until execve. Returns 0 or the errno of the failed step.
int spawn_owned(pid_t& pid, const char* program, const SpawnOptions& opts, int in_read, int out_write, int err_write,
                char* const argv[], char* const envp[]) {
    // With all signals blocked across vfork, no handler of the parent can run in the child, which
    // shares the parent's memory until execve.
    sigset_t all, old, none;
    sigfillset(&all);
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // Taken before vfork, so that the child can compare it with getppid() and notice a parent that
    // is already gone.
    const pid_t parent = ::getpid();
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    // The child writes this in the shared memory, and volatile makes the parent read it afresh
    // when it goes on after vfork.
    volatile int failure = 0;
    // The calling thread stands still until the child calls execve or _exit, so the argument and
    // environment pointers stay valid for as long as the child needs them.
    pid = ::vfork();
    if (pid == 0) {
        for (int s = 1; s < NSIG; ++s) {
            if (s == SIGKILL || s == SIGSTOP) continue;
            struct sigaction cur {};
            if (::sigaction(s, nullptr, &cur) != 0) continue;
            const bool listed =
                s == SIGPIPE || s == SIGINT || s == SIGTERM || s == SIGHUP || s == SIGCHLD || s == SIGQUIT;
            // A signal the parent ignores stays ignored unless it is one of the listed ones.
            // Caught signals must be reset before the mask is lifted, or a parent's handler could
            // run in the shared memory.
            if (listed || cur.sa_handler != SIG_IGN) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(s, &dfl, nullptr);
            }
        }
        // Holds the errno of the first step that failed; the later steps are skipped once it is
        // set.
        int step = 0;
        // Done before execve, so the group exists by the time spawn() returns and kill_group() can
        // address it at once.
        if (opts.new_process_group && ::setpgid(0, 0) != 0) step = errno;
        if (!step && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) step = errno;
        // The parent died before the signal was armed: end as the signal would have ended us.
        if (!step && ::getppid() != parent) step = ESRCH;
        auto stream = [&step](int from, int to, const char* null_path, int flags) {
            if (step) return;
            if (from >= 0) {
                // dup2 onto the same number would do nothing and leave close-on-exec set, so the
                // stream would vanish at execve; the flag is cleared by hand instead.
                if (from == to) {
                    const int f = ::fcntl(from, F_GETFD);
                    if (f < 0 || ::fcntl(from, F_SETFD, f & ~FD_CLOEXEC) < 0) step = errno;
                } else if (::dup2(from, to) < 0) {
                    step = errno;
                }
                return;
            }
            // If the parent ran with this stream closed, open() may return the wanted number
            // itself, which must then stay open.
            const int fd = ::open(null_path, flags);
            if (fd < 0)
                step = errno;
            else if (fd != to && (::dup2(fd, to) < 0 || ::close(fd) < 0))
                step = errno;
        };
        stream(opts.pipe_stdin ? in_read : -1, 0, "/dev/null", O_RDONLY);
        stream(opts.pipe_stdout ? out_write : -1, 1, "/dev/null", O_WRONLY);
        stream(opts.pipe_stderr ? err_write : -1, 2, "/dev/null", O_WRONLY);
        if (!step && cwd && ::chdir(cwd) != 0) step = errno;
        // Descriptors from 3 up are closed only now that the streams are in place, and signals are
        // let in only after their handlers were reset. execve returns only when it fails, so the
        // line after it records the error.
        if (!step) {
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program, argv, envp);
            step = errno;
        }
        failure = step;
        ::_exit(127);
    }
    const int spawn_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return spawn_errno;
    // The child has already ended through _exit, so it is reaped here; the caller gets only the
    // error and no pid to wait for.
    if (failure != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return failure;
    }
    return 0;
}

// The owner mark in the environment of `pid`, or empty (gone, or not ours to read).
std::string owner_mark_of(pid_t pid) {
    // The entries in this file are separated by NUL bytes, hence the delimiter below. The prefix
    // includes the '=', so a variable whose name merely begins the same way does not match.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return {};
    const std::string prefix = std::string(kOwnerVariable) + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    return {};
}

// Every process of /proc with an owner mark, but this one.
template <class F>
void each_marked(F&& f) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only names that are numbers throughout are processes; init and this process are passed
        // over.
        if (end == e->d_name || *end != '\0' || pid <= 1 || pid == self) continue;
        std::string mark = owner_mark_of(static_cast<pid_t>(pid));
        if (!mark.empty()) f(static_cast<pid_t>(pid), mark);
    }
    ::closedir(dir);
}

}  // namespace

std::vector<pid_t> find_owned(const std::string& mark) {
    std::vector<pid_t> out;
    // A child that is not owned has an empty mark, which must match nothing.
    if (mark.empty()) return out;
    each_marked([&](pid_t pid, const std::string& m) {
        if (m == mark) out.push_back(pid);
    });
    return out;
}

std::size_t kill_owned(const std::string& mark) {
    std::size_t n = 0;
    for (pid_t pid : find_owned(mark))
        if (::kill(pid, SIGKILL) == 0) ++n;
    return n;
}

// Takes a mark such as "123.4567/8" apart into owner pid 123 and start time 4567. The holder is
// killed unless a process 123 with exactly that start time is running; a later process that got
// the same pid does not protect it. Marks of this instance and marks that cannot be parsed are
// left alone.
std::size_t reap_orphans() {
    std::size_t n = 0;
    const std::string self = instance_mark();
    each_marked([&](pid_t pid, const std::string& mark) {
        const auto slash = mark.find('/');
        const std::string instance = mark.substr(0, slash);
        if (instance == self) return;
        const auto dot = instance.find('.');
        if (dot == std::string::npos) return;
        pid_t owner = 0;
        unsigned long long started = 0;
        try {
            owner = static_cast<pid_t>(std::stol(instance.substr(0, dot)));
            started = std::stoull(instance.substr(dot + 1));
        } catch (const std::exception&) {
            return;
        }
        // The instance still runs: its children are its own business.
        if (owner > 0 && start_time_of(owner) == started) return;
        if (::kill(pid, SIGKILL) == 0) ++n;
    });
    return n;
}

Child spawn(const SpawnOptions& opts) {
    if (opts.argv.empty()) throw varnel::Error(os_error(EINVAL));
    // A C string ends at a NUL: such a text would reach the child cut short (a name "a\0b" as
    // "a"), so it is refused instead.
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool nul = has_nul(opts.cwd);
    for (const auto& a : opts.argv) nul = nul || has_nul(a);
    if (opts.env)
        for (const auto& [k, v] : *opts.env) nul = nul || has_nul(k) || has_nul(v);
    if (nul) throw varnel::Error(os_error(EINVAL));
    std::string path_env;
    // The program is looked up in the PATH the child will get, not in this process's own; an
    // environment given without PATH leaves the text empty.
    if (opts.env) {
        if (auto it = opts.env->find("PATH"); it != opts.env->end()) path_env = it->second;
    } else if (const char* p = std::getenv("PATH")) {
        path_env = p;
    }
    auto program = which(opts.argv[0], path_env);
    if (!program) {
        // Report what exec would report for this name.
        if (opts.argv[0].find('/') != std::string::npos && ::access(opts.argv[0].c_str(), F_OK) == 0)
            throw varnel::Error(os_error(EACCES));
        throw varnel::Error(os_error(ENOENT));
    }

    // Index 0 is the reading end and 1 the writing end. The -1 marks a pipe not opened, so
    // close_all can run after a failure at any point.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // O_CLOEXEC keeps these ends out of children that other threads start meanwhile; the copies
    // made by dup2 in the child do not carry the flag.
    if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        // Saved first, as the close calls may overwrite errno.
        int e = errno;
        close_all();
        throw varnel::Error(os_error(e));
    }

    // These actions and the attributes below serve posix_spawn only; spawn_owned does the
    // corresponding steps itself. They run in the order added, so the streams are set up before
    // the other descriptors are closed.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipe_stdin)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.pipe_stdout)
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (opts.pipe_stderr)
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The bridge's sockets (its listening port, the pages' connections) and every other
    // descriptor are no business of a child: one left open would keep the port taken, and a
    // page's connection alive, for as long as the child runs.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered after the child's own pid, which is what kill_group()
        // relies on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so without this a child could inherit, say, an
    // ignored SIGPIPE.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::string mark;
    std::vector<std::string> envs;
    std::vector<char*> envp;
    char** envpp = environ;
    // An owned child needs its own copy of the environment even when it inherits, because the mark
    // is added to it; otherwise the parent's is passed on directly.
    if (opts.env || opts.owned) {
        Env env = opts.env ? *opts.env : current_env();
        if (opts.owned) {
            mark = next_owner_mark();
            env[kOwnerVariable] = mark;
        }
        envs.reserve(env.size());
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        // The pointers are taken only after the last string was added, and `envs` must stay
        // unchanged until the child has started.
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        envpp = envp.data();
    }
    std::vector<char*> argv;
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = opts.owned ? spawn_owned(pid, program->c_str(), opts, in[0], out[1], err[1], argv.data(), envpp)
                        : ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envpp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        throw varnel::Error(os_error(rc));
    }
    // The child holds its own copies of these ends. If the parent kept the writing ends of the
    // outputs open, reading them would never reach end of stream.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);

    Child c;
    c.pid_ = pid;
    c.in_ = in[1];
    c.out_ = out[0];
    c.err_ = err[0];
    c.reaper_ = std::make_unique<Child::Reaper>();
    c.reaper_->pid = pid;
    c.reaper_->own_group = opts.new_process_group;
    c.mark_ = std::move(mark);
    return c;
}

LineReader::LineReader(int fd, bool own) : fd_(fd), own_(own) {}
LineReader::LineReader(int fd, bool own, std::string pending) : fd_(fd), own_(own), buf_(std::move(pending)) {}

LineReader::~LineReader() {
    if (own_ && fd_ >= 0) ::close(fd_);
}

// A buffered whole line, or at end of stream the final unterminated one.
bool LineReader::take_line(std::string& line) {
    // With "ab\r\ncd" buffered, the line is "ab" and pos_ moves to 4; "cd" has no newline and is
    // handed out only once the stream has ended.
    auto nl = buf_.find('\n', pos_);
    std::size_t end;
    if (nl != std::string::npos) {
        end = nl;
    } else if (eof_ && pos_ < buf_.size()) {
        end = buf_.size();
    } else {
        return false;
    }
    std::size_t stop = end;
    // The comparison with pos_ keeps an empty line from looking at a byte before its own start.
    if (stop > pos_ && buf_[stop - 1] == '\r') --stop;
    // Kept in the caller's string, whose room serves the next line too.
    const std::string_view text = std::string_view(buf_).substr(pos_, stop - pos_);
    if (files::is_valid_utf8(text))
        line.assign(text);
    else
        line = files::lossy_utf8(text);
    if (nl != std::string::npos) {
        pos_ = nl + 1;
    } else {
        buf_.clear();
        pos_ = 0;
    }
    return true;
}

// At end of stream the answer is true as well, since next() then returns without reading.
bool LineReader::line_at_hand() const {
    return eof_ || buf_.find('\n', pos_) != std::string::npos;
}

bool LineReader::next(std::string& line) {
    return next_until(line, std::chrono::steady_clock::time_point::max()) == Read::Line;
}

LineReader::Read LineReader::next_until(std::string& line, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Buffered lines come first, so a line already at hand is returned even when the deadline
        // has passed.
        if (take_line(line)) return Read::Line;
        if (eof_) return Read::End;
        // Used bytes are dropped only when no whole line is left, so the rest is moved once per
        // read and not once per line.
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Read::Timeout;
            pollfd p{fd_, POLLIN, 0};
            // The remaining time was rounded down to whole milliseconds, so one is added to avoid
            // waking early: 5.7 ms becomes 5, then 6. The cap keeps the value within an int; a
            // longer wait just takes more rounds.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) continue;  // the deadline check above ends the wait
        }
        char tmp[65536];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error is treated as the end of the stream. The next round still hands out an
            // unterminated last line before End is reported.
            eof_ = true;
            continue;
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
}

CaptureResult run_capture(const SpawnOptions& opts_in, std::optional<std::chrono::milliseconds> limit,
                          std::string_view stdin_data, std::size_t max_output) {
    SpawnOptions opts = opts_in;
    // The caller waits for the child (this thread outlives it), and it dies with the program.
    opts.owned = true;
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    // Without data the child gets /dev/null and sees end of input at once.
    opts.pipe_stdin = !stdin_data.empty();
    Child child = spawn(opts);
    if (!stdin_data.empty()) {
        try {
            child.write_stdin(stdin_data);
        } catch (const varnel::Error&) {
            // the child may have exited without reading; its status tells the story
        }
        // Closing the pipe is what tells the child that its input is complete.
        child.close_stdin();
    }
    CaptureResult res;
    using clock = std::chrono::steady_clock;
    auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
    int fds[2] = {child.take_stdout(), child.take_stderr()};
    std::string* sinks[2] = {&res.out, &res.err};
    bool* cut[2] = {&res.out_cut, &res.err_cut};
    bool stopped = false;
    // Takes over from `deadline` once the group was killed, and bounds the wait for output still
    // in the pipes.
    auto drain_deadline = clock::time_point::max();
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        int n = 0;
        int idx[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                // Remembers which stream a poll slot stands for: with stdout already closed, slot
                // 0 is stderr and idx[0] is 1.
                idx[n++] = i;
            }
        int timeout = -1;
        auto now = clock::now();
        auto until = stopped ? drain_deadline : deadline;
        if (until != clock::time_point::max()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            timeout = ms < 0 ? 0 : static_cast<int>(ms);
        }
        int r = ::poll(p, static_cast<nfds_t>(n), timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            // The first timeout kills the group and allows 500 ms more to collect what is left;
            // the second one ends the loop.
            if (!stopped) {
                child.kill_group(SIGKILL);
                res.timed_out = true;
                stopped = true;
                drain_deadline = clock::now() + std::chrono::milliseconds(500);
                continue;
            }
            break;  // something outside the group still holds the pipe
        }
        for (int k = 0; k < n; ++k) {
            if (p[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                ssize_t got = ::read(fds[idx[k]], buf, sizeof buf);
                if (got > 0) {
                    std::string& sink = *sinks[idx[k]];
                    // The sink never grows past max_output, so this cannot wrap. With a limit of
                    // 10, 8 bytes kept and 5 read, room is 2: two bytes are added and the cut is
                    // noted. Reading goes on regardless, so the child does not block on a full
                    // pipe.
                    const std::size_t room = max_output - sink.size();
                    const auto n = static_cast<std::size_t>(got);
                    sink.append(buf, std::min(n, room));
                    if (n > room) *cut[idx[k]] = true;
                } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                    close_fd(fds[idx[k]]);
            }
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    // A child may close its outputs and run on, so the time limit has to cover the exit too; its
    // status is asked for about every 2 ms.
    if (!stopped && limit) {
        // Output closed; give the child until the deadline to exit.
        while (true) {
            if (auto st = child.try_wait()) {
                res.status = *st;
                return res;
            }
            if (clock::now() >= deadline) {
                child.kill_group(SIGKILL);
                res.timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    // Reached when there is no limit or after a kill; it blocks until the child is gone and reaps
    // it.
    res.status = child.wait();
    return res;
}

}  // namespace varnel::support::process
