// Bridge under load: many clients calling a cheap command at once while pages listen on the
// event socket, first alone and then while usage scans run; latency percentiles and resident
// memory before and after.
//
//   bench_load <path to varnel> [home with .claude/projects] [clients] [calls per client]
//
// The cheap command is list_running_claude_sessions (an asynchronous command that reads only
// memory). The scans are get_usage_stats over the home's session files (bench/bridge/load.sh
// generates them); without a home they scan an empty folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;

// Starts one server, takes its port and token from its first printed line and keeps them in two
// globals that clients and listeners read. run_clients gives each thread a Client with its own
// connection and merges the latencies into one Figures, which report sorts and prints. main does
// this twice while ten Listeners are attached, the second time with ten more threads looping on
// the scan command. The globals are set before the first thread starts and not changed afterwards,
// so they need no lock.
extern char** environ;

namespace {

unsigned short g_port = 0;
std::string g_token;

// Gives -1 when the process or the line is missing, which the MiB printouts would show as -0.0.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One keep-alive connection making calls one after another; latencies in microseconds.
class Client {
public:
    // Connects at once, so g_port must already be set; a refused connection throws.
    Client() : sock_(ioc_) {
        sock_.connect({asio::ip::make_address("127.0.0.1"), g_port});
        sock_.set_option(tcp::no_delay(true));
    }
    // Seconds taken, or a negative value when the call failed.
    double call(const std::string& command) {
        http::request<http::string_body> req{http::verb::post, "/ipc/" + command, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(g_port));
        req.set("X-Varnel-Token", g_token);
        req.set(http::field::content_type, "application/json");
        req.keep_alive(true);
        req.body() = "{}";
        req.prepare_payload();
        auto s = clk::now();
        http::write(sock_, req);
        http::response<http::string_body> res;
        http::read(sock_, buf_, res);
        double t = std::chrono::duration<double>(clk::now() - s).count();
        // Any status but 200 counts as a failure, while a broken connection throws from write or
        // read. A real time cannot be mistaken for -1, as the steady clock does not run backwards.
        return res.result_int() == 200 ? t : -1;
    }

private:
    // Declared before the socket built on it, so that it is destroyed after the socket.
    asio::io_context ioc_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
};

// us holds successful calls only; seconds is the wall time of the whole group of clients, not a
// sum over them.
struct Figures {
    std::vector<double> us;
    long failures = 0;
    double seconds = 0;
};

// Each thread writes to its own slot of per, which is sized up front and never grows, so only the
// failure count has to be atomic. Connecting happens inside the wall time but outside the
// latencies.
Figures run_clients(int clients, int calls) {
    std::vector<std::vector<double>> per(clients);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    auto t0 = clk::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            Client client;
            per[c].reserve(calls);
            for (int i = 0; i < calls; ++i) {
                double t = client.call("list_running_claude_sessions");
                // A failed call leaves no latency: 100 clients with 1000 calls each and 3 failures
                // give 99997 values. A time of 0.00025 s is stored as 250.
                if (t < 0)
                    ++failures;
                else
                    per[c].push_back(t * 1e6);
            }
        });
    // per may be read only after these joins, and they also keep the locals captured by reference
    // alive for as long as the threads run.
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(clk::now() - t0).count();
    for (auto& v : per) f.us.insert(f.us.end(), v.begin(), v.end());
    f.failures = failures;
    return f;
}

void report(const char* what, Figures f) {
    std::sort(f.us.begin(), f.us.end());
    // For 100000 values p99 is 99999 * 0.99 = 98999.01, so index 98999. When every call failed it
    // gives 0 instead of indexing an empty vector.
    auto pct = [&](double p) { return f.us.empty() ? 0.0 : f.us[static_cast<std::size_t>(p * (f.us.size() - 1))]; };
    std::printf("%-40s p50 %8.0f us   p99 %8.0f us   %8.0f calls/s   (%zu calls, %ld failed)\n", what, pct(0.5),
                pct(0.99), f.us.size() / f.seconds, f.us.size(), f.failures);
}

// A page listening on the event socket under a label, reading every frame.
class Listener {
public:
    explicit Listener(const std::string& label) : ws_(ioc_) {
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), g_port});
        // The token travels in the upgrade request, so the decorator must be in place before the
        // handshake.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set("X-Varnel-Token", g_token); }));
        ws_.handshake("127.0.0.1:" + std::to_string(g_port), "/ipc/events?label=" + label);
        // Started only after the handshake, so the stream is not used by two threads at once. The
        // thread captures this, so the object must stay at its address.
        reader_ = std::thread([this] {
            beast::flat_buffer buf;
            beast::error_code ec;
            while (!ec) {
                ws_.read(buf, ec);
                // Frames are dropped as they come; otherwise the buffer would grow with each
                // message.
                buf.consume(buf.size());
            }
        });
    }
    // The shutdown makes the blocked read return an error, which ends the reader's loop. Joining
    // first could wait forever, and destroying the thread unjoined would terminate the program.
    ~Listener() {
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        reader_.join();
    }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_load <varnel> [home] [clients] [calls per client]\n");
        return 2;
    }
    // An empty argument counts as no home, so the later arguments can be given without one.
    std::string home = argc > 2 && *argv[2] ? argv[2] : "";
    const int clients = argc > 3 ? std::atoi(argv[3]) : 100;
    const int calls = argc > 4 ? std::atoi(argv[4]) : 1000;
    char tmpl[] = "/tmp/varnel-load-XXXXXX";
    std::string work = mkdtemp(tmpl);
    // Only work is deleted at the end, so a home passed by the caller stays; the data folder lies
    // in work either way.
    if (home.empty()) home = work;

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0) continue;
        envs.push_back(kv);
    }
    envs.push_back("HOME=" + home);
    envs.push_back("XDG_DATA_HOME=" + work + "/data");
    envs.push_back("VARNEL_HEADLESS=1");
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* args[] = {argv[1], nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, envp.data()) != 0) return 1;
    // Leaves the child's side as the only writer, so the read loop ends if the child exits early.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    auto rest = line.substr(line.find("127.0.0.1:") + 10);
    // Must be set before the first Client or Listener is built, since both connect in their
    // constructors.
    g_port = static_cast<unsigned short>(std::stoi(rest.substr(0, rest.find('/'))));
    g_token = rest.substr(rest.find("token=") + 6);
    usleep(1500 * 1000);  // let the start-up tasks settle

    std::printf("%d clients x %d calls of list_running_claude_sessions, 10 listeners\n", clients, calls);
    std::printf("resident memory at start                %7.1f MiB\n", rss_kib(pid) / 1024.0);
    {
        std::vector<std::unique_ptr<Listener>> listeners;
        for (int i = 0; i < 10; ++i)
            listeners.push_back(std::make_unique<Listener>(i == 0 ? "main" : "bench-" + std::to_string(i)));
        // These results are thrown away, which keeps first-call costs out of the measured runs.
        Client warm;
        for (int i = 0; i < 100; ++i) warm.call("list_running_claude_sessions");

        report("alone", run_clients(clients, calls));
        std::printf("resident memory after                   %7.1f MiB\n", rss_kib(pid) / 1024.0);

        // Ten usage scans running the whole time.
        std::atomic<bool> stop{false};
        std::atomic<long> scans{0};
        std::vector<std::thread> scanners;
        for (int i = 0; i < 10; ++i)
            scanners.emplace_back([&] {
                Client client;
                // The flag is looked at between calls only, so a scan under way when it is set
                // still finishes and is counted.
                while (!stop) {
                    if (client.call("get_usage_stats") >= 0) ++scans;
                }
            });
        // Gives the scanners time to connect and get their first scans going before the measuring
        // begins.
        usleep(200 * 1000);
        report("while ten usage scans run", run_clients(clients, calls));
        stop = true;
        // The scanners use stop and scans by reference, so they must end before this block does.
        for (auto& t : scanners) t.join();
        std::printf("usage scans completed meanwhile         %7ld\n", scans.load());
        std::printf("resident memory after                   %7.1f MiB\n", rss_kib(pid) / 1024.0);
    }

    // The listeners and the warm-up client were closed at the end of the block above, before the
    // server is told to stop.
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    std::string rm = "rm -rf " + work;
    return std::system(rm.c_str()) == 0 ? 0 : 0;
}
