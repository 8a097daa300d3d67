// Shared test helpers: a temporary HOME, the real binary started headless, HTTP calls to the
// bridge and a WebSocket page that records events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Sets an environment variable for the lifetime of the object (unset when value is nullopt).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// HOME and XDG_DATA_HOME pointed at a fresh temporary folder for the test's lifetime.
class TempHome {
public:
    TempHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path claude_dir() const { return dir_.path() / ".claude"; }

private:
    TempDir dir_;
    ScopedEnv home_, data_;
};

// The message of the varnel::Error that fn throws, or "<no error>" when it returns.
std::string error_of(const std::function<void()>& fn);

// Path of a file in the source tree ("tests/fakes/claude").
fs::path source_path(const std::string& rel);
// The folder holding the fake claude, codex and gemini.
fs::path fakes_dir();

// Write a file, creating its folders.
void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

struct HttpResult {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    json value() const;                          // body parsed as JSON
};

// The real `varnel` binary started headless with HOME/XDG_DATA_HOME in a temporary folder and
// the fakes first on PATH. Extra environment variables can be given.
class VarnelProcess {
public:
    explicit VarnelProcess(std::map<std::string, std::string> extra_env = {}, bool fakes_on_path = true);
    ~VarnelProcess();
    VarnelProcess(const VarnelProcess&) = delete;
    VarnelProcess& operator=(const VarnelProcess&) = delete;

    const fs::path& home() const { return home_.path(); }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& start_line() const { return start_line_; }
    int pid() const { return pid_; }

    // POST /ipc/<command> with the token header; returns status and body.
    HttpResult call(const std::string& command, const json& args = json::object(),
                    const std::string& window_label = "main");
    // Result value of a successful call; throws std::runtime_error with the message otherwise.
    json invoke(const std::string& command, const json& args = json::object());
    // Any request; headers are sent as given (no token added).
    HttpResult request(const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

    // Stop the process (SIGTERM, then SIGKILL after a grace period); returns its wait status.
    int stop();
    // Standard error collected so far.
    std::string stderr_text() const;

private:
    TempDir home_;
    int pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::string start_line_;
    fs::path err_path_;
    bool stopped_ = false;
    int status_ = 0;
};

// A page connected to /ipc/events under a label; records every frame it receives.
class EventPage {
public:
    EventPage(VarnelProcess& app, const std::string& label = "main");
    ~EventPage();

    // The next frame (parsed), or nullopt after the timeout.
    std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Frames until one with event == name arrives (returned last), or throws after the timeout.
    std::vector<json> until(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Send a text frame (e.g. a shell operation call).
    void send(const std::string& text);
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
