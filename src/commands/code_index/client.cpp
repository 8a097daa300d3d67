/*
 * Runs the code-index server as a child process and exchanges JSON-RPC lines with it over stdin
 * and stdout. start() puts the server program in place, checks node and spawns the child;
 * initialize() must then succeed before search_context() is used. Both go through send_request(),
 * which writes one line and blocks until the matching answer, an error or the deadline. child_ and
 * reader_ live and die together: end_server() drops both, and a later request fails in
 * write_line(). No lock guards a client, so it serves one request at a time.
 */
#include "commands/code_index/client.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "commands/code_index/sidecar.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::code_index {

static constexpr std::string_view kLogTarget = "varnel::commands::code_index::client";

namespace {

namespace files = support::files;
namespace proc = support::process;

// MCP names its protocol revisions by date; this is the one offered in initialize().
constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kClientName = "tolvern";
constexpr std::string_view kClientVersion = "4.1.3";

// In milliseconds and shared by every client. Atomic because one thread may set it while another
// is sending; send_request() reads it once, so a change counts from the next request on.
std::atomic<long long> g_limit_ms{30000};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
};
VARNEL_RECORD(JsonRpcError, code, message)

struct JsonRpcResponse {
    std::string jsonrpc;
    // Requests are numbered from 1, so the default 0 matches none of them.
    std::uint64_t id = 0;
    std::optional<ojson> result;  // a JSON null counts as absent
    std::optional<JsonRpcError> error;
};
VARNEL_RECORD(JsonRpcResponse, jsonrpc, id, result, error)

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Text of nothing but whitespace has no first character to cut from and gives an empty string.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// A server that has gone away turns the write into EPIPE instead of a process-wide SIGPIPE.
void write_all_no_sigpipe(int fd, std::string_view data) {
    sigset_t block, old;
    // The mask changes for this thread only. That is enough, because the SIGPIPE of a failed write
    // goes to the writing thread, where it now stays pending.
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int error = 0;
    std::size_t done = 0;
    // A pipe may take only part of the data, so the rest is offered again from `done` on; an
    // interrupted write is simply repeated.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since the signal calls below may change errno.
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The pending SIGPIPE has to be taken away before the old mask returns, or it would be
    // delivered at that moment. The zero timeout keeps this from waiting.
    if (error == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error) throw varnel::Error(files::os_error(error));
}

// Writes the carried program when the file is missing or differs from it, so a changed or planted
// file is never run.
void ensure_sidecar(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is put to the
    // same check as a file.
    const bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    if (present && is_current_sidecar(path)) {
        LOG_DEBUG("Using existing sidecar at: {}", path.string());
        return;
    }
    if (present)
        LOG_INFO("Replacing sidecar at {}: it differs from the embedded program", path.string());
    else
        LOG_INFO("Extracting embedded sidecar to: {}", path.string());
    try {
        // On a first run the folder does not exist yet, and the write below needs it.
        files::create_dirs(path.parent_path());
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to create .zorvik directory: ") + e.what());
    }
    try {
        write_embedded_sidecar(path);
    } catch (const varnel::Error& e) {
        throw varnel::Error(std::string("Failed to extract sidecar: ") + e.what());
    }
    set_executable_mode(path);
    LOG_INFO("Sidecar extracted successfully ({} bytes)", server_program().size());
}

}  // namespace

void ZorvikClient::set_response_time_limit(std::chrono::milliseconds limit) {
    g_limit_ms = limit.count();
}
std::chrono::milliseconds ZorvikClient::response_time_limit() {
    return std::chrono::milliseconds(g_limit_ms.load());
}

ZorvikClient::ZorvikClient(proc::Child child) : child_(std::move(child)) {
    // Runs after child_ is set, because the reader takes over the stdout of the child stored
    // there.
    reader_ = std::make_unique<proc::LineReader>(child_->take_stdout());
}

ZorvikClient::~ZorvikClient() {
    shutdown();
}

// The order matters: the file is put in place first, then node is tried, and only then is the
// server spawned, so each failure gets its own message. The handshake is left to the caller.
std::unique_ptr<ZorvikClient> ZorvikClient::start() {
    LOG_INFO("Starting zorvik sidecar...");
    const fs::path path = sidecar_path();
    ensure_sidecar(path);
    LOG_INFO("Sidecar path: {}", path.string());
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw varnel::Error("Sidecar executable not found at: " + path.string() + ". Please ensure the file exists.");

    // Only whether node can be run at all counts; its status and output are not looked at.
    try {
        proc::SpawnOptions check;
        check.argv = {"node", "--version"};
        proc::run_capture(check, std::nullopt);
    } catch (const std::exception&) {
        throw varnel::Error(
            "Node.js not found. Please install Node.js to use zorvik.\nDownload from: https://nodejs.org/");
    }

    proc::SpawnOptions opts;
    opts.argv = {"node", path.string()};
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    // Nothing here reads the server's stderr; a pipe that nobody emptied could fill up and stall
    // the server.
    opts.pipe_stderr = false;
    proc::Child child;
    try {
        child = proc::spawn(opts);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to spawn sidecar: ") + e.what() + ". Path: " + path.string());
    }
    LOG_INFO("Zorvik sidecar started successfully");
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<ZorvikClient>(new ZorvikClient(std::move(child)));
}

void ZorvikClient::write_line(const std::string& text) {
    // After a timeout or shutdown() child_ is empty, so a further request ends here with an error.
    if (!child_ || child_->stdin_fd() < 0) throw varnel::Error("stdin not available");
    // The line feed ends the message, so the text itself must not contain a raw one.
    write_all_no_sigpipe(child_->stdin_fd(), text + "\n");
}

json ZorvikClient::send_request(const std::string& method, const json& params, const ProgressFn& progress) {
    const std::uint64_t id = ++counter_;
    ojson request = ojson::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    json sent_params = params;
    // The request's id doubles as its progress token. Params that are not an object have no place
    // for `_meta`, so no progress is asked for then.
    if (progress && sent_params.is_object()) sent_params["_meta"] = json{{"progressToken", id}};
    request["params"] = ojson(sent_params);  // members stay in ascending key order
    const std::string text = support::json::compact(request);
    LOG_DEBUG("Sending MCP request: {}", text);
    write_line(text);
    if (!reader_) throw varnel::Error("stdout not available");

    const auto limit = response_time_limit();
    // A fixed point in time, so skipped answers do not prolong the wait; only progress does. With
    // a limit of 30 s, a notification after 20 s moves the deadline to 50 s after the start.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::string line;
        auto got = reader_->next_until(line, deadline);
        if (got == proc::LineReader::Read::Timeout) {
            // A late answer would otherwise be taken for the answer to the next request.
            end_server();
            throw varnel::Error("Request timeout (30s)");
        }
        // The end of the output goes on as an empty text, which is not JSON, and so takes the same
        // way as a malformed line.
        if (got == proc::LineReader::Read::End) line.clear();
        LOG_DEBUG("Received MCP response: {}", trim(line));

        if (progress) {
            try {
                auto msg = support::json::parse(line);
                // A notification carries no id, which is what tells it from an answer.
                if (msg.is_object() && !msg.contains("id") && msg.value("method", "") == "notifications/progress") {
                    const auto& p = msg["params"];
                    // A count that is missing, negative or fractional is reported as 0.
                    auto number = [&](const char* key) -> std::uint64_t {
                        return p.is_object() && p.contains(key) && p[key].is_number_unsigned()
                                   ? p[key].get<std::uint64_t>()
                                   : 0;
                    };
                    // The callback runs on the calling thread, and the limit restarts after it
                    // returns, so its own time is not charged to the server.
                    progress(number("progress"), number("total"));
                    deadline = std::chrono::steady_clock::now() + limit;
                    continue;
                }
            } catch (const varnel::Error&) {
                // not JSON: reported below
            }
        }

        JsonRpcResponse response = support::json::read_text<JsonRpcResponse>(line);
        if (response.id != id) {
            LOG_DEBUG("Skipping an MCP response to request {} while waiting for {}", response.id, id);
            continue;
        }
        // An error is looked at before the result, so the server's own message wins over "No
        // result in response".
        if (response.error)
            throw varnel::Error("MCP error " + std::to_string(response.error->code) + ": " + response.error->message);
        if (!response.result) throw varnel::Error("No result in response");
        return json(*response.result);
    }
}

void ZorvikClient::initialize() {
    LOG_INFO("Initializing MCP session...");
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                   {"protocolVersion", kProtocolVersion}};
    // Blocks for the answer; an error leaves by exception, and the notification below is then not
    // sent.
    send_request("initialize", params);
    // A notification has no id and gets no answer. It therefore goes straight to write_line();
    // send_request() would wait for a reply until the limit.
    ojson note = ojson::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/initialized";
    note["params"] = nullptr;
    const std::string text = support::json::compact(note);
    LOG_DEBUG("Sending MCP notification: {}", text);
    write_line(text);
    LOG_INFO("MCP session initialized successfully");
}

std::string ZorvikClient::search_context(const std::string& project_root_path, const std::string& query,
                                         const ProgressFn& progress) {
    LOG_INFO("Calling search_context: project={}, query={}", project_root_path, query);
    // The server is given forward slashes: `C:\work\app` is sent as `C:/work/app`.
    std::string root = project_root_path;
    for (char& c : root)
        if (c == '\\') c = '/';
    json params = {{"arguments", {{"project_root_path", root}, {"query", query}}}, {"name", "search_context"}};
    json result = send_request("tools/call", params, progress);
    // The shape of the result is up to the server, so each level is checked before it is entered,
    // and any mismatch ends in the one error at the bottom.
    if (result.is_object()) {
        auto it = result.find("content");
        if (it != result.end() && it->is_array() && !it->empty()) {
            const auto& first = (*it)[0];
            if (first.is_object()) {
                auto t = first.find("text");
                if (t != first.end() && t->is_string()) return t->get<std::string>();
            }
        }
    }
    throw varnel::Error("Invalid search_context response format");
}

void ZorvikClient::end_server() {
    if (child_) {
        // The whole process group is killed, which also reaches processes the server started
        // within it. wait() then reaps the child so that no zombie stays behind.
        child_->kill_group(SIGKILL);
        child_->wait();
        child_.reset();
    }
    reader_.reset();
}

void ZorvikClient::shutdown() {
    if (shut_down_) return;
    // Makes a second call, such as the destructor's after an explicit shutdown(), do nothing.
    // After a timeout the child is already gone and end_server() finds nothing to kill.
    shut_down_ = true;
    LOG_INFO("Shutting down zorvik client...");
    end_server();
}

}  // namespace varnel::commands::code_index
