// Child processes: spawn in a new process group with piped standard streams, line streaming
// that survives invalid UTF-8 and CR, capture with a time limit, group kill and reaping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::support::process {

using Env = std::map<std::string, std::string>;

// The current process environment as a map.
Env current_env();

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program (a path, or a name looked up in PATH of `env`)
    std::optional<Env> env;         // full environment of the child; nullopt: inherit
    std::string cwd;                // empty: inherit
    bool pipe_stdin = false;        // otherwise /dev/null
    bool pipe_stdout = true;        // otherwise /dev/null
    bool pipe_stderr = true;        // otherwise /dev/null
    bool new_process_group = true;
    // The child belongs to this program: it gets SIGTERM when the thread that spawned it ends
    // (the program killed included, even by SIGKILL), and carries this instance's owner mark
    // (kOwnerVariable) in its environment, which its descendants inherit, so that they can be
    // found again once they left its process group (kill_owned), also by a later start
    // (reap_orphans). The spawning thread must outlive the child: a pool thread, or one that
    // waits for it.
    bool owned = false;
};

// The environment variable of the owner mark: "<pid>.<start time>/<serial>" of the instance and
// the child.
inline constexpr const char* kOwnerVariable = "VARNEL_RUN";

// A spawned child. Owns its pipe ends; the destructor closes them but neither kills nor reaps
// (call kill_group()/wait() as the owner decides).
class Child {
public:
    Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The owner mark of an owned child, else empty.
    const std::string& owner_mark() const { return mark_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    // Give up ownership of a pipe end (the caller closes it).
    int take_stdin();
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // Write all bytes to stdin; throws varnel::Error with os_error text.
    void write_stdin(std::string_view data);

    // Block until the child exits; returns its status as from waitpid. Reaps once; later calls
    // return the same status.
    int wait();
    // Non-blocking: the status if it has exited.
    std::optional<int> try_wait();
    // Signal the child's process group (or the pid when it has none); ignored after reaping.
    void kill_group(int sig = 9);
    bool reaped() const;

private:
    friend Child spawn(const SpawnOptions&);
    struct Reaper;  // pid state shared safely between a waiting thread and a signalling thread
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::unique_ptr<Reaper> reaper_;
    std::string mark_;
};

// The processes (other than this one) whose environment holds the owner mark `mark`: an owned
// child and every descendant that kept its environment, wherever it went (another process
// group or session, re-parented to init).
std::vector<pid_t> find_owned(const std::string& mark);
// SIGKILL to every process find_owned lists; how many were signalled.
std::size_t kill_owned(const std::string& mark);
// SIGKILL to every process holding an owner mark of an instance that no longer runs (one ended
// by SIGKILL, whose children outlived it); how many were signalled.
std::size_t reap_orphans();

// Spawn; throws varnel::Error with the os_error text (e.g. "No such file or directory (os error 2)").
Child spawn(const SpawnOptions& opts);

// Exit status helpers for a waitpid status.
bool exited_ok(int status);
std::optional<int> exit_code(int status);  // nullopt when killed by a signal

// Reads lines from a file descriptor: splits on '\n', drops a trailing "\r" of each line,
// replaces invalid UTF-8 with U+FFFD. Returns false at end of stream (a final unterminated
// line is returned first).
class LineReader {
public:
    explicit LineReader(int fd, bool own = true);
    // Starts with `pending`: bytes already read from the stream, taken before anything else.
    LineReader(int fd, bool own, std::string pending);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    bool next(std::string& line);
    // Like next(), but gives up at the deadline; a line cut off by the deadline stays buffered
    // for the next call.
    enum class Read { Line, End, Timeout };
    Read next_until(std::string& line, std::chrono::steady_clock::time_point deadline);
    // Whether the next call has a whole line at hand without reading (or the stream has ended).
    bool line_at_hand() const;

private:
    bool take_line(std::string& line);
    int fd_;
    bool own_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

struct CaptureResult {
    int status = 0;          // waitpid status
    bool timed_out = false;  // the child was killed after the time limit
    std::string out;         // raw stdout bytes
    std::string err;         // raw stderr bytes
    bool out_cut = false;    // stdout went on past `max_output`: only its start is kept
    bool err_cut = false;    // the same for stderr
    bool success() const { return !timed_out && exited_ok(status); }
};

// Run to completion with piped output (and optional stdin bytes), killing the process group
// after `limit` (nullopt: no limit). Each stream keeps at most `max_output` bytes; the rest is
// read and dropped, so a child that writes without end cannot fill the memory. Throws
// varnel::Error when it cannot be spawned.
CaptureResult run_capture(const SpawnOptions& opts, std::optional<std::chrono::milliseconds> limit,
                          std::string_view stdin_data = {},
                          std::size_t max_output = std::numeric_limits<std::size_t>::max());

// Find an executable by name in a PATH text; nullopt when absent.
std::optional<std::string> which(std::string_view name, std::string_view path_env);

// A value that follows an option on a command line must never be read as an option itself:
// throws varnel::Error "Invalid <what>: "<value>" must not start with '-'" when it would be.
void check_option_value(std::string_view what, std::string_view value);

}  // namespace varnel::support::process
