// The client of the code-index server: writes the server program out to ~/.zorvik, runs it with
// `node`, and talks MCP (JSON-RPC 2.0, one JSON text per line) over its standard streams. Each
// user starts its own client and server process and shuts it down when done. Calls block the
// calling worker thread while they wait for the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::commands::code_index {

// Told how far the server's indexing has come: files read so far and files to read.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ZorvikClient {
public:
    // Makes sure the server file holds the carried program, checks that `node` runs and starts
    // the server. Throws varnel::Error with the failure text.
    static std::unique_ptr<ZorvikClient> start();

    ~ZorvikClient();
    ZorvikClient(const ZorvikClient&) = delete;
    ZorvikClient& operator=(const ZorvikClient&) = delete;

    // The handshake: "initialize", then the "notifications/initialized" notification.
    void initialize();
    // One request and its answer's `result`. An answer to another request is skipped. With a
    // progress callback the request asks for progress notifications; each one restarts the
    // time limit. When the time limit passes, the server is killed and the client can no longer
    // be used.
    json send_request(const std::string& method, const json& params, const ProgressFn& progress = {});
    // The tool call `search_context`; returns the text of its first content element.
    std::string search_context(const std::string& project_root_path, const std::string& query,
                               const ProgressFn& progress = {});
    // Kills and reaps the server. Never fails; also run by the destructor.
    void shutdown();

    // The time one answer may take (30 s); tests shorten it.
    static void set_response_time_limit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds response_time_limit();

private:
    ZorvikClient(support::process::Child child);
    void write_line(const std::string& text);
    void end_server();

    std::optional<support::process::Child> child_;
    std::unique_ptr<support::process::LineReader> reader_;
    std::uint64_t counter_ = 0;
    bool shut_down_ = false;
};

}  // namespace varnel::commands::code_index
