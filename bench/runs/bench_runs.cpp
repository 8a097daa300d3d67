// Streaming figures of CLI runs: a replay producer prints N lines of a CLI's stream (recorded once
// from the fake CLI) as fast as it can; pages connected to the event socket count the run's
// `<engine>-output` frames. Printed: the lines per second that reach every page, and Varnel's
// resident memory after the first run and after the last.
//
//   bench_runs [lines] [pages] [claude runs]
//
// Beside the Claude figure, in the same program and through the same pages: a Codex run of the
// same number of lines (the same bridge and run engine, without Claude's per-line work), and the
// producer alone writing into a pipe that is only drained.
//
// Each page is a socket of its own read on a thread of its own, with a minimal frame reader that
// looks at each frame's first bytes only, so the pages are never the bottleneck: the figure is
// Varnel's.
//
// The producer is this program itself, started as `claude` or `codex` (links in a temporary
// folder put first on PATH): it answers `--version`, and otherwise replays the recorded lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/harness.hpp"

using clk = std::chrono::steady_clock;
using namespace varnel::testing;

static long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Varnel's CPU time (user + system) so far, in seconds.
static double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    std::string cur;
    for (char c : all.substr(close + 2)) {
        if (c == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Fields from the state on: utime is field 14 of the whole line, the 12th from here.
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The recorded stream: its first line (the session's start), the lines to repeat, and the end.
struct Recording {
    std::string first, last;
    std::vector<std::string> body;
};

static Recording load_recording(const std::string& file) {
    Recording r;
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    if (all.size() < 4) std::exit(3);
    r.first = all.front();
    r.last = all[all.size() - 2] + "\n" + all.back();
    r.body.assign(all.begin() + 1, all.end() - 2);
    return r;
}

// Write `lines` lines of the recording to `fd` in large writes.
static void replay(const Recording& r, long lines, int fd) {
    std::string out = r.first + "\n";
    auto flush = [&] {
        std::size_t at = 0;
        while (at < out.size()) {
            ssize_t n = ::write(fd, out.data() + at, out.size() - at);
            if (n <= 0) std::exit(4);
            at += static_cast<std::size_t>(n);
        }
        out.clear();
    };
    for (long i = 0; i + 3 < lines; ++i) {
        out += r.body[static_cast<std::size_t>(i) % r.body.size()];
        out += '\n';
        if (out.size() >= (1 << 16)) flush();
    }
    out += r.last + "\n";
    flush();
}

// A page on the event socket: the upgrade written and read by hand, then frames read raw (a
// server's frames are not masked). Counts the frames of `<engine>-output` and stops at the plain
// `<engine>-complete`.
class RawPage {
public:
    RawPage(const VarnelProcess& app, const std::string& label) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(app.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(5);
        const std::string host = "127.0.0.1:" + std::to_string(app.port());
        const std::string req = "GET /ipc/events?label=" + label + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "X-Varnel-Token: " +
                                app.token() + "\r\n\r\n";
        if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(5);
        std::string head;
        char b[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) std::exit(5);
            head.append(b, static_cast<std::size_t>(n));
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) {
            std::fprintf(stderr, "upgrade refused: %s\n", head.c_str());
            std::exit(5);
        }
        buf_ = head.substr(head.find("\r\n\r\n") + 4);
    }
    ~RawPage() { ::close(fd_); }

    // Reads until the run's plain completion; false when the socket closed first.
    bool run(const std::string& engine) {
        const std::string output = "{\"event\":\"" + engine + "-output\",";
        const std::string complete = "{\"event\":\"" + engine + "-complete\",";
        std::vector<char> in(1 << 20);
        std::size_t have = buf_.size(), at = 0;
        std::memcpy(in.data(), buf_.data(), have);
        while (true) {
            // Every whole frame gathered so far.
            while (have - at >= 2) {
                const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
                std::size_t len = p[1] & 0x7f, head = 2;
                if (len == 126) {
                    if (have - at < 4) break;
                    len = (std::size_t(p[2]) << 8) | p[3];
                    head = 4;
                } else if (len == 127) {
                    if (have - at < 10) break;
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                    head = 10;
                }
                if (have - at < head + len) {
                    if (head + len > in.size()) in.resize(head + len + (1 << 20));
                    break;
                }
                const std::string_view payload(in.data() + at + head, len);
                at += head + len;
                if ((p[0] & 0x0f) != 1) continue;
                if (payload.substr(0, output.size()) == output) {
                    if (outputs++ == 0) first = clk::now();
                    last = clk::now();
                } else if (payload.substr(0, complete.size()) == complete) {
                    done = clk::now();
                    return true;
                }
            }
            if (at > 0) {
                std::memmove(in.data(), in.data() + at, have - at);
                have -= at;
                at = 0;
            }
            ssize_t n = ::read(fd_, in.data() + have, in.size() - have);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
    }

    long outputs = 0;
    clk::time_point first{}, last{}, done{};

private:
    int fd_ = -1;
    std::string buf_;
};

struct RunFigures {
    long least_frames = 0;  // output frames at the page that got the fewest
    double stream_lps = 0;  // lines over the first output frame (any page) to the last (every page)
    double cpu = 0;         // Varnel's CPU seconds over the run
    bool dropped = false;
};

static RunFigures one_run(VarnelProcess& app, const std::string& engine, const fs::path& project, int pages,
                          long lines) {
    std::vector<std::unique_ptr<RawPage>> ps;
    for (int i = 0; i < pages; ++i) ps.push_back(std::make_unique<RawPage>(app, "page-" + std::to_string(i)));
    std::vector<std::thread> readers;
    std::vector<char> ok(static_cast<std::size_t>(pages), 0);
    for (int i = 0; i < pages; ++i)
        readers.emplace_back(
            [&, i] { ok[static_cast<std::size_t>(i)] = ps[static_cast<std::size_t>(i)]->run(engine); });
    const double cpu0 = cpu_seconds(app.pid());
    if (engine == "claude")
        app.invoke("execute_claude_code", {{"projectPath", project.string()}, {"prompt", "flood"}, {"model", "opus"}});
    else
        app.invoke("execute_codex", {{"options", {{"projectPath", project.string()}, {"prompt", "flood"}}}});
    for (auto& t : readers) t.join();
    // The run leaves the record of live runs (and its kept output) just after its end is sent.
    for (int i = 0; i < 500 && !app.invoke("list_running_sessions").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RunFigures f;
    f.cpu = cpu_seconds(app.pid()) - cpu0;
    clk::time_point first = clk::time_point::max(), last{};
    f.least_frames = lines;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!ok[i]) f.dropped = true;
        f.least_frames = std::min(f.least_frames, ps[i]->outputs);
        first = std::min(first, ps[i]->first);
        last = std::max(last, ps[i]->last);
    }
    f.stream_lps = static_cast<double>(lines) / std::max(std::chrono::duration<double>(last - first).count(), 1e-9);
    return f;
}

int main(int argc, char** argv) {
    const std::string self = fs::path(argv[0]).filename().string();
    if (const char* rec = std::getenv(self == "codex" ? "BENCH_REPLAY_CODEX" : "BENCH_REPLAY_CLAUDE");
        rec && (self == "claude" || self == "codex")) {  // started as the CLI
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--version") {
                std::puts(self == "codex" ? "codex-cli 0.177.3" : "2.0.0 (Claude Code)");
                return 0;
            }
        if (self == "codex") {  // the prompt comes on standard input
            char b[4096];
            while (::read(0, b, sizeof b) > 0) {
            }
        }
        replay(load_recording(rec), std::atol(std::getenv("BENCH_REPLAY_LINES")), 1);
        return 0;
    }
    const long lines = argc > 1 ? std::atol(argv[1]) : 100000;
    const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int claude_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    // Record the fakes' streams once, and make this program the `claude` and `codex` of the runs.
    char tmpl[] = "/tmp/varnel-bench-runs-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string claude_rec = (dir / "claude.jsonl").string(), codex_rec = (dir / "codex.jsonl").string();
    const std::string record = "cd " + dir.string() + " && echo go | HOME=" + dir.string() +
                               " FAKE_CLAUDE_MODE=flood FAKE_CLAUDE_LINES=1000 " + (fakes_dir() / "claude").string() +
                               " -p --output-format stream-json --verbose --model opus > " + claude_rec +
                               " && echo go | HOME=" + dir.string() + " FAKE_CODEX_MODE=flood FAKE_CODEX_LINES=1000 " +
                               (fakes_dir() / "codex").string() + " exec --json - > " + codex_rec;
    if (std::system(record.c_str()) != 0) return 3;
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "claude");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "codex");
    auto mean_size = [](const std::string& file) {
        const Recording r = load_recording(file);
        std::size_t n = 0;
        for (const auto& l : r.body) n += l.size() + 1;
        return static_cast<double>(n) / static_cast<double>(r.body.size());
    };

    // The producer alone, into a pipe drained by a thread that only counts bytes.
    double producer_lps = 0;
    {
        int p[2];
        if (::pipe(p) != 0) return 1;
        std::thread drain([fd = p[0]] {
            char b[1 << 16];
            while (::read(fd, b, sizeof b) > 0) {
            }
        });
        const Recording r = load_recording(claude_rec);
        const auto s = clk::now();
        replay(r, lines, p[1]);
        ::close(p[1]);
        drain.join();
        ::close(p[0]);
        producer_lps = static_cast<double>(lines) / std::chrono::duration<double>(clk::now() - s).count();
    }

    VarnelProcess app({{"BENCH_REPLAY_CLAUDE", claude_rec},
                       {"BENCH_REPLAY_CODEX", codex_rec},
                       {"BENCH_REPLAY_LINES", std::to_string(lines)},
                       {"PATH", dir.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}},
                      /*fakes_on_path=*/false);
    const auto project = app.home() / "proj";
    fs::create_directories(project);
    const long idle_kib = status_kib(app.pid(), "VmRSS:");

    std::printf("lines per run %ld, pages %d; mean line: claude %.0f bytes, codex %.0f bytes\n", lines, pages,
                mean_size(claude_rec), mean_size(codex_rec));
    bool all = true;
    std::vector<double> claude_lps, codex_lps;
    long after_first_kib = 0;
    for (int run = 0; run < claude_runs; ++run) {
        const RunFigures c = one_run(app, "claude", project, pages, lines);
        if (run == 0) after_first_kib = status_kib(app.pid(), "VmRSS:");
        claude_lps.push_back(c.stream_lps);
        all = all && !c.dropped && c.least_frames == lines;
        std::printf("claude run %d: %8.0f lines/s   (Varnel CPU %.2f s, fewest frames at a page %ld%s)\n", run + 1,
                    c.stream_lps, c.cpu, c.least_frames, c.dropped ? ", a page was disconnected" : "");
        // The reference after every other Claude run, through the same pages.
        if (run % 2 == 0) {
            const RunFigures x = one_run(app, "codex", project, pages, lines);
            codex_lps.push_back(x.stream_lps);
            std::printf("codex  ref  : %8.0f lines/s   (Varnel CPU %.2f s, fewest frames at a page %ld%s)\n",
                        x.stream_lps, x.cpu, x.least_frames, x.dropped ? ", a page was disconnected" : "");
        }
    }
    const long last_kib = status_kib(app.pid(), "VmRSS:");
    const long peak_kib = status_kib(app.pid(), "VmHWM:");
    std::sort(claude_lps.begin(), claude_lps.end());
    std::sort(codex_lps.begin(), codex_lps.end());
    std::printf("claude lines/s, median of %zu runs: %.0f   (goal: >= 300000 with 1 page, >= 200000 with 5)\n",
                claude_lps.size(), claude_lps[claude_lps.size() / 2]);
    std::printf("  reference: codex through the same bridge and pages, median: %.0f lines/s\n",
                codex_lps[codex_lps.size() / 2]);
    std::printf("  reference: the replay producer alone into a drained pipe: %.0f lines/s\n", producer_lps);
    std::printf(
        "Varnel resident memory: idle %.1f MiB, after the first run %.1f MiB, after all %d runs %.1f MiB, "
        "peak %.1f MiB\n",
        idle_kib / 1024.0, after_first_kib / 1024.0, claude_runs + (claude_runs + 1) / 2, last_kib / 1024.0,
        peak_kib / 1024.0);
    app.stop();
    fs::remove_all(dir);
    return all ? 0 : 1;
}
