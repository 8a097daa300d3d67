// Hostile and heavy callers of the real binary: bodies nested or sized to break it, forged
// origins, commands that block, and the calls that must still be answered meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/harness.hpp"
#include "common/shared_app.hpp"

namespace {

using varnel::json;
using varnel::testing::EventPage;
using varnel::testing::VarnelProcess;
namespace fs = std::filesystem;

std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// Sends a request as raw bytes (headers may repeat) and returns the answer's status and body.
std::pair<int, std::string> raw_request(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {-1, ""};
    }
    // The bridge may answer before it has read everything (a body over the limit); it goes on
    // reading and dropping the rest, so sending completes either way.
    for (std::size_t off = 0; off < request.size();) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (got.rfind("HTTP/1.1 ", 0) != 0) return {0, got.substr(0, 200)};
    auto body_at = got.find("\r\n\r\n");
    return {std::stoi(got.substr(9, 3)), body_at == std::string::npos ? "" : got.substr(body_at + 4)};
}

class BridgeHardening : public varnel::testing::SharedApp<BridgeHardening> {};

TEST_F(BridgeHardening, HostileBodiesAreRefusedAndTheNextCallIsServed) {
    const std::string own = "http://127.0.0.1:" + std::to_string(app_->port());
    const std::string token_header = "X-Varnel-Token: " + app_->token() + "\r\n";
    auto post = [&](const std::string& command, const std::string& body, const std::string& headers) {
        return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_->port()) +
               "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
               body;
    };
    const std::string json_type = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;  // expected answer, when given
    };
    const std::string deep_error = "\"invalid JSON body: recursion limit exceeded at line 1 column ";
    const std::vector<Case> cases = {
        {"100,000 nested arrays as settings",
         post("save_claude_settings", "{\"settings\":" + nested(100000, "[", "", "]") + "}", token_header + json_type),
         400, deep_error},
        {"20,000 nested objects as settings (would write a huge file)",
         post("save_claude_settings", "{\"settings\":" + nested(20000, "{\"a\":", "1", "}") + "}",
              token_header + json_type),
         400, deep_error},
        {"nested hook configuration",
         post("update_hooks_config", "{\"scope\":\"user\",\"hooks\":" + nested(100000, "[", "", "]") + "}",
              token_header + json_type),
         400, deep_error},
        {"nested row values",
         post("storage_insert_row", "{\"tableName\":\"t\",\"values\":" + nested(100000, "{\"a\":", "1", "}") + "}",
              token_header + json_type),
         400, deep_error},
        {"nested event payload through the shell",
         post("plugin:event%7Cemit", "{\"event\":\"x\",\"payload\":" + nested(100000, "[", "", "]") + "}",
              token_header + json_type),
         400, deep_error},
        {"a body over the limit",
         post("list_projects", std::string(32u * 1024u * 1024u + 1, ' '), token_header + json_type), 413,
         "\"request body larger than 33554432 bytes\""},
        {"a key given twice inside an argument",
         post("create_session_window", R"({"params":{"tab_id":"a","title":"t","tab_id":"b"}})",
              token_header + json_type),
         400, "\"invalid args `params` for command `create_session_window`: duplicate field `tab_id`\""},
        {"our origin, then a foreign one",
         post("get_provider_presets", "{}",
              token_header + json_type + "Origin: " + own + "\r\nOrigin: http://evil.example\r\n"),
         403, ""},
        {"a browser call without an origin",
         post("get_provider_presets", "{}",
              token_header + json_type + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"),
         403, ""},
        {"our host, then a foreign one",
         post("get_provider_presets", "{}", token_header + json_type + "Host: evil.example\r\n"), 403, ""},
        {"Node's own fetch: Sec-Fetch-Mode without an origin, with the token",
         post("get_provider_presets", "{}", token_header + json_type + "Sec-Fetch-Mode: cors\r\n"), 200, "["},
        {"Sec-Fetch-Mode without an origin or the token",
         post("get_provider_presets", "{}", json_type + "Sec-Fetch-Mode: cors\r\n"), 403, ""},
        {"a plain-text body without the token (a form another site posts)",
         post("list_projects", "{}", "Content-Type: text/plain\r\n"), 403, ""},
    };
    for (const auto& c : cases) {
        auto [status, body] = raw_request(app_->port(), c.request);
        EXPECT_EQ(status, c.status) << c.what << ": " << body.substr(0, 200);
        if (!c.body.empty()) {
            EXPECT_EQ(body.substr(0, c.body.size()), c.body) << c.what;
        }
        auto next = app_->call("get_provider_presets");
        EXPECT_EQ(next.status, 200) << "after " << c.what;
    }
    // Nothing reached the settings file.
    EXPECT_FALSE(fs::exists(app_->home() / ".claude" / "settings.json"));
}

// Every frame is answered, the ones the reader refuses with an error (under their id when it can
// be made out), and none of them runs.
TEST_F(BridgeHardening, AHostileFrameOnTheEventSocketIsAnsweredWithAnError) {
    EventPage page(*app_, "main");
    page.send(R"({"op":"call","id":1,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" +
              nested(100000, "[", "", "]") + "}}");
    page.send(R"({"op":"call","id":2,"cmd":"plugin:event|emit","args":{"event":"dup","event":"dup"}})");
    page.send(R"({"op":"call","id":4,"cmd":"plugin:event|emit","args":{"event":"lone","payload":"\ud800"}})");
    page.send(R"({"op":"call","id":5,"cmd":"plugin:event|emit","args":{"event":")" + std::string(600, 'n') +
              R"(","payload":1}})");
    page.send(R"({"op":"call","id":3,"cmd":"plugin:event|emit","args":{"event":"still-here","payload":1}})");
    auto frames = page.until("still-here");
    std::map<std::string, json> replies;
    for (const auto& f : frames) {
        EXPECT_NE(f.value("event", ""), "x");
        EXPECT_NE(f.value("event", ""), "dup");
        EXPECT_NE(f.value("event", ""), "lone");
        EXPECT_EQ(f.value("event", "").size() < 600, true);
        if (f.value("op", "") == "reply") replies[f["id"].dump()] = f;
    }
    for (const char* id : {"null", "2", "4", "5"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(replies.count(id));
        EXPECT_EQ(replies[id]["ok"], false);
    }
    EXPECT_NE(replies["2"]["error"].get<std::string>().find("invalid frame: "), std::string::npos);
    EXPECT_EQ(app_->call("get_provider_presets").status, 200);
}

// Every answer the bridge gives a browser forbids framing it.
TEST_F(BridgeHardening, NoPageMayFrameOurs) {
    for (const char* target : {"/", "/index.html", "/no-such-file", "/ipc/list_projects"}) {
        SCOPED_TRACE(target);
        auto r = app_->request("GET", target, {{"Host", "127.0.0.1:" + std::to_string(app_->port())}});
        EXPECT_EQ(r.headers["x-frame-options"], "DENY");
        EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
    }
}

TEST(BridgeListeners, APageThatReadsNoEventsIsDisconnectedInsteadOfQueuedForEver) {
    VarnelProcess app(std::map<std::string, std::string>{{"VARNEL_LOG", "varnel::shell=warn"}});
    // An event socket that is opened and then never read, with a small receive buffer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(app.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string upgrade =
        "GET /ipc/events?label=sleeper HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Varnel-Token: " +
        app.token() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    char head[512];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 12);
    ASSERT_EQ(std::string(head, 12), "HTTP/1.1 101");

    // 2,000 events of 100 KB: far more than a page that reads nothing may leave queued.
    const json payload = std::string(100 * 1024, 'p');
    bool closed = false;
    for (int i = 0; i < 2000 && !closed; ++i) {
        ASSERT_EQ(app.call("plugin:event|emit", {{"event", "bulk"}, {"payload", payload}}).status, 200);
        if (i % 100 == 99)
            closed = app.stderr_text().find("closing the event socket of page sleeper") != std::string::npos;
    }
    EXPECT_TRUE(closed) << app.stderr_text();
    EXPECT_EQ(app.call("get_provider_presets").status, 200);
    ::close(fd);
}

// Completion order of calls made from several threads.
class Order {
public:
    void done(const std::string& what) {
        std::lock_guard g(mu_);
        order_.push_back(what);
        cv_.notify_all();
    }
    bool has(const std::string& what) {
        std::lock_guard g(mu_);
        return std::find(order_.begin(), order_.end(), what) != order_.end();
    }
    std::vector<std::string> get() {
        std::lock_guard g(mu_);
        return order_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> order_;
};

// Opens the writing end of a FIFO once a reader waits on it (-1 while none does).
int writer_once_read(const fs::path& fifo) {
    return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

template <class F>
bool eventually(F f, int tries = 1000) {
    for (int i = 0; i < tries; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(BridgeStalls, ASlowSynchronousCommandStallsNeitherTheNetworkNorOtherCalls) {
    VarnelProcess app;
    // The provider list as a FIFO (nothing else reads it): reading it blocks until the test writes.
    fs::path settings = app.home() / ".claude" / "providers.json";
    fs::create_directories(settings.parent_path());
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);

    Order order;
    std::thread slow([&] {
        app.call("get_provider_config", {{"id", "none"}});  // answered (with "not found") once read
        order.done("slow synchronous");
    });
    int gate = -1;
    ASSERT_TRUE(eventually([&] { return (gate = writer_once_read(settings)) >= 0; }));
    // The slow command now waits on the gate. A synchronous command after it waits its turn;
    // an asynchronous one and a shell operation answer at once.
    // Opening the gate answers every read of the file the command makes.
    std::atomic<bool> opened{false};
    std::atomic<bool> later_before_slow{false};
    auto open_gate = [&] {
        if (opened.exchange(true)) return;
        later_before_slow = order.has("later synchronous");
        EXPECT_EQ(::write(gate, "[]", 2), 2);
        ::close(gate);
        eventually([&] {
            if (order.has("slow synchronous")) return true;
            int w = writer_once_read(settings);
            if (w >= 0) {
                EXPECT_EQ(::write(w, "[]", 2), 2);
                ::close(w);
            }
            return false;
        });
    };
    // Should the cheap calls be stalled behind the slow one, the gate opens anyway after a long
    // while, and the order below shows the stall.
    std::thread valve([&] {
        eventually([&] { return order.has("shell operation"); }, 1500);
        open_gate();
    });
    std::thread later_sync([&] {
        EXPECT_EQ(app.call("get_all_monitored_sessions").status, 200);
        order.done("later synchronous");
    });
    EXPECT_EQ(app.call("list_projects").status, 200);
    order.done("asynchronous");
    EXPECT_EQ(app.call("plugin:app|version").status, 200);
    order.done("shell operation");
    valve.join();
    slow.join();
    later_sync.join();
    const auto got = order.get();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
              (std::vector<std::string>{"asynchronous", "shell operation"}));
    EXPECT_FALSE(later_before_slow) << "a synchronous command overtook the one before it";
}

TEST(BridgeStalls, AFloodOfOneBlockingCommandLeavesThreadsForTheRest) {
    VarnelProcess app;
    fs::path fifo = app.home() / "CLAUDE.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr int kFlood = 70;  // more than the worker pool has threads
    std::atomic<int> answered{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.emplace_back([&] {
            EXPECT_EQ(app.call("read_claude_md_file", {{"filePath", fifo.string()}}).status, 200);
            ++answered;
        });
    // Some readers wait on the FIFO; the cheap call is answered while they do. (Should it be
    // stalled behind them, they are let through after a long while and the count shows it.)
    int probe = -1;
    ASSERT_TRUE(eventually([&] { return (probe = writer_once_read(fifo)) >= 0; }));
    std::atomic<int> answered_before{-1};
    std::thread cheap([&] {
        EXPECT_EQ(app.call("list_projects").status, 200);
        answered_before = answered.load();
    });
    eventually([&] { return answered_before.load() >= 0; }, 1500);
    // Let every reader through: each writer that opens and closes ends the reads then waiting.
    ::close(probe);
    ASSERT_TRUE(eventually([&] {
        int w = writer_once_read(fifo);
        if (w >= 0) ::close(w);
        return answered.load() == kFlood;
    }));
    cheap.join();
    for (auto& t : flood) t.join();
    EXPECT_EQ(answered_before, 0) << "the cheap call waited for blocked readers to finish";
}

// What the desktop's opener writes to its standard error reaches the log escaped, each of its
// lines under a record head of its own: a file name in its message cannot pass for a record.
TEST(Opener, ItsStandardErrorIsLoggedEscaped) {
    varnel::testing::TempDir bin;
    varnel::testing::write_file(bin.path() / "xdg-open",
                                "#!/bin/sh\nprintf \"xdg-open: file '%s' does not exist\\n\" \"$1\" >&2\nexit 2\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    VarnelProcess app(std::map<std::string, std::string>{{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                                                         {"VARNEL_LOG", "varnel::commands=warn"},
                                                         {"VARNEL_LOG_STYLE", "never"}});
    const std::string forged = "2026-01-01T00:00:00Z ERROR forged record";
    EXPECT_EQ(app.call("open_file_with_default_app", {{"filePath", "/tmp/a\n" + forged + "\x1b[31m"}}).status, 200);
    ASSERT_TRUE(eventually([&] { return app.stderr_text().find("forged record") != std::string::npos; }));
    const std::string log = app.stderr_text();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // Each line the opener writes is a record of its own, under the record's own head.
    EXPECT_NE(log.find(" varnel::commands::file_operations::open_with_default] xdg-open: xdg-open: file '/tmp/a\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" varnel::commands::file_operations::open_with_default] xdg-open: " + forged +
                       "\\x1b[31m' does not exist\n"),
              std::string::npos)
        << log;
}

}  // namespace
