// Bridge figures: time from start to the "Varnel UI:" line (p50/p90 of alternating starts, beside
// a process that only prints such a line), idle resident memory, threads and shared libraries
// mapped, and the round trip of get_provider_presets over one keep-alive connection next to a
// request that never reaches the dispatcher (an embedded asset).
//
//   bench_bridge <path to varnel> [calls] [starts]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;

// Runs the server as a child process in a throwaway home folder and measures it from outside: by
// the clock around its first printed line, through /proc, and by HTTP over loopback. Timed starts
// of the server and of echo come first, with each child reaped before the next one starts. One
// more server then stays up for the memory figures and the request loops. Its first line supplies
// the port and the token that the requests carry, so that line must be parsed before connecting.
// Requests go one at a time on a single thread.
extern char** environ;

// The kernel gives this figure in kB; stol skips the padding before the number and stops at the
// unit. The result is -1 when the process is gone or has no such line, as with a zombie.
static long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

static int count_threads(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// A library is usually mapped as several segments with a line each, so the paths go into a set and
// count once. Looking for .so anywhere after the slash also catches versioned names such as
// libc.so.6.
static int count_shared_libraries(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    std::set<std::string> libs;
    while (std::getline(in, line)) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libs.insert(line.substr(slash));
    }
    return static_cast<int>(libs.size());
}

// Start `argv` with `envp`, read its first line; the time until that line, the line and the pid.
struct Started {
    double ms;
    std::string line;
    pid_t pid;
};
// The figure covers process creation, loading and the program's own start-up. The caller owns the
// returned pid and must reap it. If the output ends without a newline, line holds whatever
// arrived.
static Started start_until_line(char* const* argv, char* const* envp) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = clk::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, read cannot report end of file, and a child that exits
    // without a full line would hang the loop below.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    close(out[0]);
    return {ms, line, pid};
}

// Takes the nearest rank without interpolating. With 21 starts, p50 is 20 * 0.5 + 0.5 = 10.5, cut
// to index 10, and p90 is 18.5, cut to 18. v must not be empty, because size() - 1 would wrap.
static double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1) + 0.5)];
}

static void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    // Unlike the function it hides, this cuts the rank down: for 10000 calls p99 is 9999 * 0.99 =
    // 9899.01, so index 9899. It relies on the sort above.
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    std::printf("%-34s p50 %7.1f us   p99 %7.1f us   (%zu calls)\n", what, pct(0.5), pct(0.99), us.size());
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_bridge <varnel> [calls]\n");
        return 2;
    }
    int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
    int starts = argc > 3 ? std::atoi(argv[3]) : 21;
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char home_tmpl[] = "/tmp/varnel-bench-XXXXXX";
    std::string home = mkdtemp(home_tmpl);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Inherited values are dropped so that the child finds just one entry for each name, the
        // one added below.
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0) continue;
        envs.push_back(kv);
    }
    envs.push_back("HOME=" + home);
    envs.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    envs.push_back("VARNEL_HEADLESS=1");
    std::vector<char*> envp;
    // These pointers lead into the strings of envs, which must not grow or change from here on.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Alternate the program with a process that only prints such a line, so both see the same load.
    std::string ref_line = "Varnel UI: http://127.0.0.1:1/?token=0";
    char* ref_args[] = {const_cast<char*>("/bin/echo"), ref_line.data(), nullptr};
    char* args[] = {argv[1], nullptr};
    std::vector<double> ms_prog, ms_ref;
    for (int i = 0; i < starts; ++i) {
        Started p = start_until_line(args, envp.data());
        ms_prog.push_back(p.ms);
        // The time is already taken, so shutdown stays out of it; waiting for the exit keeps this
        // server from overlapping the next start.
        kill(p.pid, SIGTERM);
        int st;
        waitpid(p.pid, &st, 0);
        Started r = start_until_line(ref_args, envp.data());
        ms_ref.push_back(r.ms);
        waitpid(r.pid, &st, 0);
    }
    std::printf("start to 'Varnel UI:' line, headless  p50 %6.1f ms  p90 %6.1f ms   (%d starts; goal p90 <= 50 ms)\n",
                pct(ms_prog, 0.5), pct(ms_prog, 0.9), starts);
    std::printf("  reference: /bin/echo of the line    p50 %6.1f ms  p90 %6.1f ms\n", pct(ms_ref, 0.5),
                pct(ms_ref, 0.9));

    Started started = start_until_line(args, envp.data());
    pid_t pid = started.pid;
    std::string line = started.line;
    // Skips the 10 characters of host and colon. From 4321/?token=abc the port is then 4321, up to
    // the slash, and the token abc, everything after the equals sign.
    auto rest = line.substr(line.find("127.0.0.1:") + 10);
    unsigned short port = static_cast<unsigned short>(std::stoi(rest.substr(0, rest.find('/'))));
    std::string token = rest.substr(rest.find("token=") + 6);

    usleep(1500 * 1000);  // let the start-up tasks settle
    std::printf("idle resident memory             %7.1f MiB   (%d threads, %d shared libraries; goal <= 20 MiB)\n",
                rss_kib(pid) / 1024.0, count_threads(pid), count_shared_libraries(pid));

    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // Without this, Nagle's algorithm could hold back a small segment until an earlier one is
    // acknowledged, and the delay would show up as latency.
    sock.set_option(tcp::no_delay(true));
    // Shared by all calls on the connection, since a read may leave bytes in it that belong to the
    // next response.
    beast::flat_buffer buf;
    auto run = [&](http::verb verb, const std::string& target, const std::string& body) {
        std::vector<double> us;
        us.reserve(calls);
        for (int i = 0; i < calls; ++i) {
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
            req.set("X-Varnel-Token", token);
            req.set(http::field::content_type, "application/json");
            req.keep_alive(true);
            req.body() = body;
            req.prepare_payload();
            // Building the request is left out of the time; reading and parsing the whole response
            // is included.
            auto s = clk::now();
            http::write(sock, req);
            http::response<http::string_body> res;
            http::read(sock, buf, res);
            us.push_back(std::chrono::duration<double, std::micro>(clk::now() - s).count());
            if (res.result_int() >= 400 && verb == http::verb::post) {
                std::fprintf(stderr, "unexpected answer %u: %s\n", res.result_int(), res.body().c_str());
                return us;
            }
        }
        return us;
    };
    run(http::verb::post, "/ipc/get_provider_presets", "{}");  // warm up
    report("get_provider_presets (invoke)", run(http::verb::post, "/ipc/get_provider_presets", "{}"));
    report("raw request (GET /index.html)", run(http::verb::get, "/index.html", ""));
    std::printf("resident memory after the calls  %7.1f MiB\n", rss_kib(pid) / 1024.0);

    // The server is stopped and reaped before its home folder is removed, so it cannot write there
    // during the removal.
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    std::string rm = "rm -rf " + home;
    return std::system(rm.c_str()) == 0 ? 0 : 0;
}
