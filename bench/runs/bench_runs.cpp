// Streaming figures of a Claude run: the fake claude prints N lines as fast as it can; this
// counts the `claude-output` frames that reach a WebSocket page, the lines per second delivered,
// and the peak resident memory of Varnel meanwhile.
//
//   bench_runs [lines]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 100000;
    VarnelProcess app({{"FAKE_CLAUDE_MODE", "flood"}, {"FAKE_CLAUDE_LINES", std::to_string(lines)}});
    const auto project = app.home() / "proj";
    fs::create_directories(project);
    const long idle_kib = status_kib(app.pid(), "VmRSS:");

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())));
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set("X-Varnel-Token", app.token()); }));
    ws.handshake("127.0.0.1:" + std::to_string(app.port()), "/ipc/events?label=main");

    const auto t0 = clk::now();
    app.invoke("execute_claude_code", {{"projectPath", project.string()}, {"prompt", "flood"}, {"model", "opus"}});
    const auto t_spawned = clk::now();

    long outputs = 0;
    clk::time_point first{}, last{};
    beast::flat_buffer buf;
    while (true) {
        buf.clear();
        ws.read(buf);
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

    std::printf("lines printed by the fake:          %ld\n", lines);
    std::printf("claude-output frames received:      %ld\n", outputs);
    std::printf("command round trip:                 %.1f ms\n", secs(t_spawned - t0) * 1000);
    std::printf("first to last output frame:         %.3f s\n", secs(last - first));
    std::printf("lines per second (stream):          %.0f\n", outputs / std::max(secs(last - first), 1e-9));
    std::printf("lines per second (command to end):  %.0f\n", outputs / std::max(secs(t_done - t0), 1e-9));
    std::printf("Varnel resident memory, idle:       %.1f MiB\n", idle_kib / 1024.0);
    std::printf("Varnel resident memory, peak:       %.1f MiB\n", peak_kib / 1024.0);
    beast::error_code ec;
    ws.next_layer().close(ec);
    app.stop();
    return outputs >= lines ? 0 : 1;
}
