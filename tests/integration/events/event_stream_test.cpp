// Bursts of run output on the event socket: a page that reads slowly gets every line in order and
// stays connected (the run waits for it), control frames keep their place among merged event
// frames, a page that takes nothing is dropped so the run goes on, and a cancelled run's reader
// never waits for a page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/runs/run_events.hpp"
#include "common/harness.hpp"
#include "process/run_engine.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/pace.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using varnel::json;
using namespace varnel::testing;

// Bounds that only keep a broken build from hanging; no test depends on them otherwise.
constexpr auto kPatience = std::chrono::seconds(60);

template <class F>
bool eventually(F f) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An event socket whose reading the test drives: nothing is read unless the test asks. Its
// receive buffer is small, so the bridge's queue grows as soon as it stops reading.
class Page {
public:
    Page(int port, const std::string& token, const std::string& label = "main") {
        auto& sock = ws_.next_layer();
        sock.open(tcp::v4());
        // Not handed down to the runs' children, so closing it closes the connection.
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        sock.set_option(asio::socket_base::receive_buffer_size(4096));
        timeval limit{static_cast<time_t>(kPatience.count()), 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.set_option(websocket::stream_base::decorator(
            [token](websocket::request_type& req) { req.set("X-Varnel-Token", token); }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc/events?label=" + label);
        // A call answered on the socket: the bridge has registered the page by then.
        ws_.write(asio::buffer(std::string(R"({"op":"call","id":1,"cmd":"plugin:app|name"})")));
        EXPECT_EQ(next().value("op", ""), "reply");
    }

    // The next frame, parsed; throws when the socket fails or closes.
    json next() {
        buf_.clear();
        ws_.read(buf_);
        EXPECT_TRUE(ws_.got_text());
        return json::parse(beast::buffers_to_string(buf_.data()));
    }
    // Reads until the socket fails; how it failed.
    beast::error_code read_to_end() {
        beast::error_code ec;
        while (!ec) {
            buf_.clear();
            ws_.read(buf_, ec);
        }
        return ec;
    }
    void ping() { ws_.ping({}); }
    void ping(const std::string& payload, beast::error_code& ec) { ws_.ping(websocket::ping_data(payload), ec); }
    void close(beast::error_code& ec) { ws_.close(websocket::close_code::normal, ec); }

    int pongs = 0;

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::flat_buffer buf_;
};

// ---- through the real binary, with the fake claude ------------------------------------------------

class EventBursts : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<VarnelProcess>(
            std::map<std::string, std::string>{{"VARNEL_LOG", "varnel::shell::bridge=debug"}});
        project_ = app_->home() / "proj";
        fs::create_directories(project_);
    }
    void flood(int lines) {
        write_file(app_->home() / ".claude" / "settings.json",
                   json{{"env", {{"FAKE_CLAUDE_MODE", "flood"}, {"FAKE_CLAUDE_LINES", std::to_string(lines)}}}}.dump());
        app_->invoke("execute_claude_code", {{"projectPath", project_.string()}, {"prompt", "go"}, {"model", "opus"}});
    }
    bool logged(const std::string& text) const { return app_->stderr_text().find(text) != std::string::npos; }

    // Reads frames until claude-complete; checks that the plain output events carry the fake's
    // lines in order ("flood line 0", 1, ...) and every one came with its session's event first.
    // `each` is called after every frame with the number of frames read.
    json read_run(Page& page, int lines, const std::function<void(int)>& each = {}) {
        int frames = 0, next_line = 0, named = 0;
        std::string last_named;
        while (true) {
            const json f = page.next();
            ++frames;
            if (each) each(frames);
            const std::string event = f.value("event", "");
            if (event == "claude-complete") return f["payload"];
            if (event.rfind("claude-output:", 0) == 0) {
                ++named;
                last_named = f["payload"].get<std::string>();
            } else if (event == "claude-output") {
                const std::string line = f["payload"].get<std::string>();
                EXPECT_EQ(line, last_named);
                const std::string want = "\"flood line " + std::to_string(next_line) + "\"";
                if (line.find(want) != std::string::npos)
                    ++next_line;
                else
                    EXPECT_EQ(line.find("flood line"), std::string::npos) << "out of order at line " << next_line;
            }
        }
        EXPECT_EQ(next_line, lines);
        return nullptr;
    }

    std::unique_ptr<VarnelProcess> app_;
    fs::path project_;
};

TEST_F(EventBursts, APageThatReadsSlowlyGetsEveryLineOfABurstInOrderAndStaysConnected) {
    // 60,000 lines are some 80 MB of event frames: more than a page was ever allowed to leave queued.
    constexpr int kLines = 60000;
    Page page(app_->port(), app_->token());
    flood(kLines);
    // The page reads nothing until the run waits for it, then reads slowly.
    ASSERT_TRUE(eventually([&] { return logged("page main is behind with its events"); })) << app_->stderr_text();
    const json done = read_run(page, kLines, [](int frames) {
        if (frames % 4000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(done, true);
    EXPECT_TRUE(logged("page main has caught up with its events"));
    EXPECT_FALSE(logged("closing the event socket")) << app_->stderr_text();
}

TEST_F(EventBursts, PingsAndACloseDuringABurstKeepEveryFrameWhole) {
    constexpr int kLines = 20000;
    Page reader(app_->port(), app_->token());
    Page closer(app_->port(), app_->token(), "closer");
    flood(kLines);
    // One page pings while the frames pour in: its pongs arrive among them, every frame parses.
    int pings = 0;
    const json done = read_run(reader, kLines, [&](int frames) {
        if (frames % 5000 == 0 && pings < 4) {
            reader.ping();
            ++pings;
        }
        // The other page closes in the middle of the burst: a clean closing handshake.
        if (frames == 2000) {
            for (int i = 0; i < 500; ++i) closer.next();
            beast::error_code ec;
            closer.close(ec);
            EXPECT_FALSE(ec) << ec.message();
        }
    });
    EXPECT_EQ(done, true);
    EXPECT_EQ(pings, 4);
    EXPECT_EQ(reader.pongs, pings);
    EXPECT_FALSE(logged("closing the event socket")) << app_->stderr_text();
}

// ---- in the process: the bridge and the run engine, with short limits -------------------------------

class HeldRuns : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = std::make_unique<varnel::shell::Bridge>(app_, 0, [](varnel::shell::PageCall) { return false; });
        io_ = std::thread([this] {
            auto guard = asio::make_work_guard(app_.io());
            app_.io().run();
        });
    }
    void TearDown() override {
        engine_.kill_all();
        engine_.wait_idle(kPatience);
        app_.exit();
        io_.join();
        bridge_.reset();
    }

    // A run of `script` whose every output line is emitted to the pages; the future is set when
    // the run has ended.
    std::shared_ptr<varnel::process::RunHandle> start(const std::string& script, std::promise<void>& ended) {
        varnel::support::process::SpawnOptions cmd;
        cmd.argv = {"/bin/sh", "-c", script};
        varnel::process::RunHooks hooks;
        hooks.on_stdout = [this](const std::string& line) { app_.emit("run-line", varnel::ojson(line)); };
        hooks.on_exit = [&ended](const auto&, const auto&) { ended.set_value(); };
        return engine_.start(cmd, "", std::move(hooks), varnel::process::PromptDelivery::BeforeStart);
    }

    TempHome home_;
    varnel::shell::App app_;
    std::unique_ptr<varnel::shell::Bridge> bridge_;
    std::thread io_;
    varnel::process::RunEngine engine_;
};

TEST_F(HeldRuns, APageThatTakesNothingIsDisconnectedAndTheRunGoesOn) {
    bridge_->set_event_stall_limit(std::chrono::milliseconds(300));
    Page page(bridge_->port(), bridge_->token());
    std::promise<void> ended;
    // Some 40 MB of output; the page never reads.
    start("yes 'a line of run output, long enough to fill the queue of a page quickly...........' | head -n 500000",
          ended);
    ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
    // The page's socket was closed: after what its buffers held, reading fails (and not for
    // want of data).
    const beast::error_code ec = page.read_to_end();
    EXPECT_NE(ec, asio::error::would_block) << ec.message();
    EXPECT_NE(ec, asio::error::timed_out) << ec.message();
    EXPECT_FALSE(varnel::support::pace::behind());
}

// One page stops reading, another reads. The stopped page holds the run for a moment only (a
// quarter of the stall limit), the reading page gets every line, and the stopped one is dropped
// (reading the 300,000 lines takes the reader well over the limit).
TEST_F(HeldRuns, AStoppedPageHoldsNeitherTheRunNorTheOtherPage) {
    bridge_->set_event_stall_limit(std::chrono::milliseconds(1000));
    Page stopped(bridge_->port(), bridge_->token(), "stopped");
    Page reader(bridge_->port(), bridge_->token(), "reader");
    std::promise<void> ended;
    constexpr int kLines = 300000;
    start("yes 'a line of run output, long enough to fill the queue of a page quickly...........' | head -n " +
              std::to_string(kLines),
          ended);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(reader.next().value("event", ""), "run-line") << i;
    EXPECT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
    const beast::error_code ec = stopped.read_to_end();
    EXPECT_NE(ec, asio::error::would_block) << ec.message();
    EXPECT_NE(ec, asio::error::timed_out) << ec.message();
    EXPECT_FALSE(varnel::support::pace::behind());
}

// A run's lines sent in bursts (each reader's lines at hand in one piece shared by the pages): every
// reading page gets every line, in order, the session's frame and then the plain one with the
// same payload and line number; a page that stopped reading holds neither the run nor the others.
TEST_F(HeldRuns, EveryPageGetsEveryLineOfABurstInOrder) {
    // Long enough that a reading page on a loaded machine is never taken for a stopped one.
    bridge_->set_event_stall_limit(std::chrono::milliseconds(3000));
    auto stopped = std::make_unique<Page>(bridge_->port(), bridge_->token(), "stopped");
    std::vector<std::unique_ptr<Page>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::make_unique<Page>(bridge_->port(), bridge_->token(), "reader" + std::to_string(i)));
    constexpr int kLines = 200000;
    varnel::support::process::SpawnOptions cmd;
    cmd.argv = {"/bin/sh", "-c", "seq 1 " + std::to_string(kLines)};
    std::promise<void> ended;
    varnel::process::RunHooks hooks;
    auto number = std::make_shared<std::uint64_t>(0);
    hooks.on_stdout = [this, number](const std::string& line) {
        varnel::commands::runs::emit_run_line(app_, "test", "output", "s1", "line " + line, ++*number);
    };
    hooks.on_exit = [&ended](const auto&, const auto&) { ended.set_value(); };
    varnel::commands::runs::send_in_bursts(app_, hooks);
    engine_.start(cmd, "", std::move(hooks), varnel::process::PromptDelivery::BeforeStart);
    std::vector<std::thread> reading;
    for (auto& r : readers)
        reading.emplace_back([&page = *r] {
            try {
                for (int i = 1; i <= kLines; ++i) {
                    const json named = page.next(), plain = page.next();
                    ASSERT_EQ(named.value("event", ""), "test-output:s1") << i;
                    ASSERT_EQ(plain.value("event", ""), "test-output") << i;
                    ASSERT_EQ(named["payload"], "line " + std::to_string(i));
                    ASSERT_EQ(plain["payload"], named["payload"]);
                    ASSERT_EQ(named["line"], i);
                    ASSERT_EQ(plain["line"], i);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a reading page failed: " << e.what();
            }
        });
    for (auto& t : reading) t.join();
    EXPECT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
    // The stopped page was closed for stalling when the run outlasted the stall limit; otherwise the
    // stream still waits for it. Either way it held neither the run nor the reading pages, and once
    // it is gone nothing is behind.
    stopped.reset();
    EXPECT_TRUE(eventually([] { return !varnel::support::pace::behind(); }));
}

TEST_F(HeldRuns, APageThatClosesLetsTheRunGoOnAtOnce) {
    bridge_->set_event_stall_limit(std::chrono::hours(1));
    auto page = std::make_unique<Page>(bridge_->port(), bridge_->token());
    std::promise<void> ended;
    start("yes 'a line of run output, long enough to fill the queue of a page quickly...........' | head -n 500000",
          ended);
    ASSERT_TRUE(eventually([] { return varnel::support::pace::behind(); }));
    page.reset();
    EXPECT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(varnel::support::pace::behind());
}

TEST_F(HeldRuns, ACancelledRunsReaderStopsWaitingForThePage) {
    // However the run is killed: through the engine, or by a signal to its group from elsewhere.
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "killed by a signal" : "killed through the engine");
        bridge_->set_event_stall_limit(std::chrono::hours(1));
        Page page(bridge_->port(), bridge_->token());
        std::promise<void> ended;
        auto run = start("yes 'output that never ends......................................................'", ended);
        ASSERT_TRUE(eventually([] { return varnel::support::pace::behind(); }));
        if (by_signal)
            ::kill(-run->pid(), SIGKILL);
        else
            run->kill();
        EXPECT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
        // The page was not dropped: it is still behind, and still connected.
        EXPECT_TRUE(varnel::support::pace::behind());
        EXPECT_EQ(page.next().value("event", ""), "run-line");
    }
}

TEST_F(HeldRuns, APageThatSendsPingsButTakesNothingIsDisconnected) {
    bridge_->set_event_stall_limit(std::chrono::hours(1));
    Page page(bridge_->port(), bridge_->token());
    // Every ping is answered with a pong the page never reads; past the limit on what a page may
    // leave untaken (64 MiB: some 530,000 pongs) its socket is closed, so a write fails.
    const std::string payload(125, 'p');
    beast::error_code ec;
    for (int i = 0; i < 2'000'000 && !ec; ++i) page.ping(payload, ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(eventually([] { return !varnel::support::pace::behind(); }));
}

}  // namespace
