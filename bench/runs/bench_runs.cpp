// Streaming figures of a Claude run: a replay producer prints N lines of the CLI's stream (recorded
// once from the fake claude) as fast as it can; this counts the `claude-output` frames that reach a
// WebSocket page, the lines per second delivered, and the peak resident memory of Varnel meanwhile.
// Beside it, in the same run: the producer alone writing into a pipe that is only drained.
//
//   bench_runs [lines]
//
// The producer is this program itself, started as `claude` (a link in a temporary folder put first
// on PATH): it answers `--version`, and otherwise replays the recorded lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/harness.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;
using namespace varnel::testing;

static long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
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
    if (all.size() < 3) std::exit(3);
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

int main(int argc, char** argv) {
    if (const char* rec = std::getenv("BENCH_REPLAY_FILE")) {  // started as the CLI
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--version") {
                std::puts("2.0.0 (Claude Code)");
                return 0;
            }
        replay(load_recording(rec), std::atol(std::getenv("BENCH_REPLAY_LINES")), 1);
        return 0;
    }
    const long lines = argc > 1 ? std::atol(argv[1]) : 100000;

    // Record the fake's stream once, and make this program the `claude` of the run.
    char tmpl[] = "/tmp/varnel-bench-runs-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string recording = (dir / "stream.jsonl").string();
    const std::string record = "cd " + dir.string() + " && echo go | FAKE_CLAUDE_MODE=flood FAKE_CLAUDE_LINES=1000 " +
                               (fakes_dir() / "claude").string() +
                               " -p --output-format stream-json --verbose --model opus > " + recording;
    if (std::system(record.c_str()) != 0) return 3;
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "claude");

    // The reference: the producer alone, into a pipe drained by a thread that only counts bytes.
    double producer_lps = 0;
    {
        int p[2];
        if (::pipe(p) != 0) return 1;
        std::thread drain([fd = p[0]] {
            char b[1 << 16];
            while (::read(fd, b, sizeof b) > 0) {
            }
        });
        const Recording r = load_recording(recording);
        const auto s = clk::now();
        replay(r, lines, p[1]);
        ::close(p[1]);
        drain.join();
        ::close(p[0]);
        producer_lps = lines / std::chrono::duration<double>(clk::now() - s).count();
    }

    VarnelProcess app({{"BENCH_REPLAY_FILE", recording},
                       {"BENCH_REPLAY_LINES", std::to_string(lines)},
                       {"PATH", dir.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}},
                      /*fakes_on_path=*/false);
    const auto project = app.home() / "proj";
    fs::create_directories(project);
    const long idle_kib = status_kib(app.pid(), "VmRSS:");

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())));
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set("X-Varnel-Token", app.token()); }));
    ws.handshake("127.0.0.1:" + std::to_string(app.port()), "/ipc/events?label=main");

    const auto t0 = clk::now();
    app.invoke("execute_claude_code", {{"projectPath", project.string()}, {"prompt", "flood"}, {"model", "opus"}});
    const auto t_spawned = clk::now();

    long outputs = 0;
    clk::time_point first{}, last{};
    beast::flat_buffer buf;
    bool dropped = false;  // the bridge closed the page's socket before the run's end
    while (true) {
        buf.clear();
        beast::error_code read_error;
        ws.read(buf, read_error);
        if (read_error) {
            dropped = true;
            break;
        }
        const std::string frame = beast::buffers_to_string(buf.data());
        if (frame.rfind(R"({"event":"claude-output",)", 0) == 0) {
            if (outputs++ == 0) first = clk::now();
            last = clk::now();
        } else if (frame.rfind(R"({"event":"claude-complete",)", 0) == 0) {
            break;
        }
    }
    const auto t_done = clk::now();
    const long peak_kib = status_kib(app.pid(), "VmHWM:");
    auto secs = [](clk::duration d) { return std::chrono::duration<double>(d).count(); };

    std::printf("lines printed by the replay:        %ld\n", lines);
    std::printf("claude-output frames received:      %ld%s\n", outputs,
                dropped ? "   (the page was disconnected before the run's end)" : "");
    std::printf("command round trip:                 %.1f ms\n", secs(t_spawned - t0) * 1000);
    std::printf("first to last output frame:         %.3f s\n", secs(last - first));
    std::printf("lines per second (stream):          %.0f\n", outputs / std::max(secs(last - first), 1e-9));
    std::printf("lines per second (command to end):  %.0f   (goal >= 100000)\n",
                outputs / std::max(secs(t_done - t0), 1e-9));
    std::printf("  reference: the replay producer alone into a drained pipe: %.0f lines/s\n", producer_lps);
    std::printf("Varnel resident memory, idle:       %.1f MiB\n", idle_kib / 1024.0);
    std::printf("Varnel resident memory, peak:       %.1f MiB\n", peak_kib / 1024.0);
    beast::error_code ec;
    ws.next_layer().close(ec);
    app.stop();
    fs::remove_all(dir);
    return outputs >= lines - 2 ? 0 : 1;
}
