/*
 * Gives tests temporary folders, scoped environment variables, a running program under test and a
 * client for its event socket. VarnelProcess starts the binary in a temporary home, reads the port
 * and token from its first output line, and uses them for the HTTP calls. EventPage connects to
 * that process, and a reader thread queues the incoming frames until the test takes them with next
 * or until. Cleanup hangs on the destructors, so an EventPage is closed and a process stopped when
 * it goes out of scope.
 */
#include "common/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace varnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto p = base / ("varnel-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns true only if it made the folder itself. A name that already
        // exists therefore leads to another try, and the destructor deletes only a folder this
        // object created.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Saves the old value as a copy, because setenv may invalidate the pointer from getenv. The
// environment belongs to the whole process, so scopes for the same name must end in reverse order.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was not set before is removed again rather than left empty.
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Both values are built from dir_, so it must be declared before home_ and data_: members are
// initialised in declaration order.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()), data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()) {}

// Returns a marker text when nothing is thrown, so a comparison with an expected message fails.
// Exceptions other than varnel::Error pass through to the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const varnel::Error& e) {
        return e.what();
    }
    return "<no error>";
}

fs::path source_path(const std::string& rel) {
    return fs::path(VARNEL_SOURCE_DIR) / rel;
}
fs::path fakes_dir() {
    return source_path("tests/fakes");
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

json HttpResult::value() const {
    return json::parse(body);
}

VarnelProcess::VarnelProcess(std::map<std::string, std::string> extra_env, bool fakes_on_path) {
    // The unit-test program is built without the program; a test that starts it is an integration test.
    if (std::string_view(VARNEL_BINARY).empty())
        throw std::runtime_error("no program to start here: tests that start varnel belong in tests/integration");
    // Later steps win: the inherited variables, then the fixed test values, then extra_env. A test
    // can therefore set VARNEL_PORT again or replace HOME, and a PATH in extra_env also drops the
    // folder of fakes put in front here.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.path().string();
    env["XDG_DATA_HOME"] = (home_.path() / ".local/share").string();
    env["VARNEL_HEADLESS"] = "1";
    env["SHELL"] = "/bin/sh";
    env.erase("VARNEL_PORT");
    if (fakes_on_path) env["PATH"] = fakes_dir().string() + ":" + env["PATH"];
    for (auto& [k, v] : extra_env) env[k] = v;

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy that adddup2 makes
    // as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    err_path_ = home_.path() / "varnel.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // Filled only after envs is complete: the pointers lead into its strings, and growing the
    // vector would move them.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = VARNEL_BINARY;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid;
    int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. Otherwise the read below would never
    // see the end of the pipe if the child exits early.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + bin);
    }
    pid_ = pid;
    // Read the start line.
    std::string line;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads one byte at a time, so nothing after the line break is taken from the pipe.
        ssize_t n = ::read(out[0], &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        line += c;
    }
    ::close(out[0]);
    start_line_ = line;
    const std::string prefix = "Varnel UI: http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        // The destructor doesn't run when a constructor throws, so the child has to be ended here.
        // Its error output is read before home_, which holds the file, is removed.
        stop();
        throw std::runtime_error("no start line; got '" + line + "'; stderr: " + stderr_text());
    }
    auto rest = line.substr(prefix.size());
    // With "8123/?token=abc" as the rest, the port is 8123 and the token "abc"; 6 is the length of
    // "token=".
    port_ = std::stoi(rest.substr(0, rest.find('/')));
    token_ = rest.substr(rest.find("token=") + 6);
}

VarnelProcess::~VarnelProcess() {
    stop();
}

// Asks with SIGTERM, polls 500 times at 10 ms, about five seconds, then uses SIGKILL and waits for
// the end. Returns the raw wait status, to be read with WIFEXITED and its kin. Later calls return
// the stored status.
int VarnelProcess::stop() {
    // The test for pid_ matters because kill with 0 or a negative number addresses whole process
    // groups.
    if (stopped_ || pid_ <= 0) return status_;
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    return status_;
}

std::string VarnelProcess::stderr_text() const {
    return read_file(err_path_);
}

// Opens a new connection for each request. An HTTP error status is returned in the result, while
// connection and protocol errors throw.
HttpResult VarnelProcess::request(const std::string& method, const std::string& target,
                                  const std::map<std::string, std::string>& headers, const std::string& body) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (auto& [k, v] : headers) {
        if (k == "Host")
            req.set(http::field::host, v);
        else
            req.set(k, v);
    }
    req.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raised to 512 MiB because the parser's default limit would reject large answers.
    parser.body_limit(512 * 1024 * 1024);
    http::read(sock, buf, parser);
    auto res = parser.release();
    HttpResult r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    for (auto& f : res) {
        std::string name(f.name_string());
        // Names are stored in lower case, so tests look up "content-type". If a name is repeated,
        // the last value stays.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = std::string(f.value());
    }
    return r;
}

HttpResult VarnelProcess::call(const std::string& command, const json& args, const std::string& window_label) {
    return request(
        "POST", "/ipc/" + command,
        {{"X-Varnel-Token", token_}, {"Content-Type", "application/json"}, {"X-Varnel-Window", window_label}},
        args.dump());
}

// For calls that must succeed: any status but 200 throws with the body in the message. Use call to
// examine a failure.
json VarnelProcess::invoke(const std::string& command, const json& args) {
    auto r = call(command, args);
    if (r.status != 200) throw std::runtime_error(command + " failed (" + std::to_string(r.status) + "): " + r.body);
    return r.value();
}

// State shared by the test thread and the reader. mu guards frames and closed, and cv is signalled
// when either changes.
struct EventPage::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<json> frames;
    bool closed = false;
};

EventPage::EventPage(VarnelProcess& app, const std::string& label) : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())));
    // The decorator adds the token to the upgrade request, so it must be set before the handshake.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set("X-Varnel-Token", app.token()); }));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(app.port()), "/ipc/events?label=" + label);
    // The thread keeps a bare pointer to Impl; close joins it before releasing Impl.
    impl_->reader = std::thread([impl = impl_.get()] {
        while (true) {
            beast::flat_buffer buf;
            beast::error_code ec;
            impl->ws.read(buf, ec);
            // Locked only after the read returns, so a waiting reader doesn't block the test's
            // access to the queue.
            std::lock_guard g(impl->mu);
            if (ec) {
                impl->closed = true;
                impl->cv.notify_all();
                return;
            }
            // Parses without exceptions and drops a frame that isn't JSON, since an exception
            // leaving the thread would end the test program.
            auto v = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            if (!v.is_discarded()) impl->frames.push_back(std::move(v));
            impl->cv.notify_all();
        }
    });
    // The server registers the page once the handshake is done, before it reads the page's first
    // frame: the answer to a call sent now comes after the registration. The answer is taken out;
    // events that arrive before it stay queued for the test.
    impl_->ws.write(asio::buffer(std::string(R"({"op":"call","id":"harness-ready","cmd":"harness_ready"})")));
    auto is_ack = [](const json& f) {
        // is_object comes first because value throws on other JSON types.
        return f.is_object() && f.value("op", "") == "reply" && f.value("id", "") == "harness-ready";
    };
    bool acked = false;
    {
        // The lock lives only in this block. close joins the reader, which needs mu to report the
        // end, so holding it there would deadlock.
        std::unique_lock g(impl_->mu);
        auto done = [&] { return impl_->closed || std::any_of(impl_->frames.begin(), impl_->frames.end(), is_ack); };
        impl_->cv.wait_for(g, std::chrono::seconds(30), done);
        auto it = std::find_if(impl_->frames.begin(), impl_->frames.end(), is_ack);
        if (it != impl_->frames.end()) {
            // Removes the reply alone: a queue of event A, reply, event B becomes A, B.
            impl_->frames.erase(it);
            acked = true;
        }
    }
    if (!acked) {
        // Needed before the throw: the destructor won't run, and destroying a joinable thread
        // terminates the program.
        close();
        throw std::runtime_error("the event socket of page " + label + " was not acknowledged");
    }
}

EventPage::~EventPage() {
    close();
}

// Can be called again, as impl_ is empty afterwards. send and next need an open page.
void EventPage::close() {
    if (!impl_) return;
    beast::error_code ec;
    // The shutdown ends the reader's read; the socket is closed once the reader is done with it.
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (impl_->reader.joinable()) impl_->reader.join();
    impl_->ws.next_layer().close(ec);
    impl_.reset();
}

void EventPage::send(const std::string& text) {
    impl_->ws.write(asio::buffer(text));
}

std::optional<json> EventPage::next(std::chrono::milliseconds timeout) {
    std::unique_lock g(impl_->mu);
    // Frames already queued are still handed out after the socket closed. nullopt means either a
    // timeout or a closed socket with nothing left.
    if (!impl_->cv.wait_for(g, timeout, [&] { return !impl_->frames.empty() || impl_->closed; })) return std::nullopt;
    if (impl_->frames.empty()) return std::nullopt;
    json v = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return v;
}

// Takes frames from the queue up to and including the first one with this event name and returns
// them all in order; later frames stay queued.
std::vector<json> EventPage::until(const std::string& event, std::chrono::milliseconds timeout) {
    std::vector<json> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The timeout covers the whole wait, not each frame: with 1000 ms and a first frame after
        // 300, the next wait gets about 700.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto f = next(left);
        if (!f) break;
        out.push_back(*f);
        if (f->value("event", "") == event) return out;
    }
    throw std::runtime_error("event " + event + " did not arrive; got " + std::to_string(out.size()) + " frames");
}

}  // namespace varnel::testing
