// The loopback bridge between the pages and the backend: serves the embedded pages, carries
// command calls (POST /ipc/<command>) and events (WebSocket /ipc/events), and refuses every
// caller that is not one of our pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/answer.hpp"
#include "shell/app.hpp"
#include "shell/window_host.hpp"
#include "support/json.hpp"

namespace varnel::shell {

// Largest request body, and largest event-socket frame, the bridge reads.
inline constexpr std::size_t kMaxBodyBytes = 32u * 1024u * 1024u;
// A page that is behind with its events and takes none of them for a quarter of this time no
// longer holds the run output; for all of it, it is disconnected. So a page that stopped reading
// holds the runs and the other pages for half a second at most.
inline constexpr std::chrono::milliseconds kDefaultEventStall{2000};

struct PageCall {
    std::string name;
    std::string body;  // the arguments as JSON text, or raw bytes
    bool bytes_payload = false;
    std::string window_label;
    std::function<void(bool ok, std::string body)> respond;
    // A successful answer in pieces, sent without joining them; when empty, the pieces are joined
    // and go through `respond`.
    std::function<void(AnswerText text)> respond_text = nullptr;
};

// Returns false when the command name is unknown (the bridge then answers "Command <name> not found").
using CommandSink = std::function<bool(PageCall call)>;

class Bridge {
public:
    // Binds 127.0.0.1:<port> (0: a free port) on the application's dispatch loop.
    Bridge(App& app, std::uint16_t port, CommandSink sink);
    ~Bridge();

    std::uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The address that opens the main page; the page takes the token from it once.
    std::string start_url() const;

    // A window host whose windows are the pages connected over the event socket.
    std::unique_ptr<WindowHost> make_headless_host();

    // Send a text frame to every page connected under a label; false when none is.
    bool send_to_label(const std::string& label, const std::string& frame);

    // The stall limit of pages connected from now on (kDefaultEventStall); tests shorten it.
    void set_event_stall_limit(std::chrono::milliseconds limit);
    // The time a new connection has to send its first request (10 s); tests shorten it.
    void set_request_time(std::chrono::milliseconds limit);

    // Stop accepting and close every connection.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::shell
