// The MCP commands of the pages: adding (from a form, from JSON, or importing the servers of
// Claude's own configuration), listing, reading, testing and removing servers through
// `claude mcp`, resetting the project choices, starting `claude mcp serve`, and the project's
// `.mcp.json` and the export of `~/.claude.json`'s servers.
//
// Every command here runs as a task of the worker pool, never on the dispatch thread.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/mcp/mcp.hpp"
#include "process/registry.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::mcp {

static constexpr std::string_view kLogTarget = "varnel::commands::mcp::commands";

namespace fs = std::filesystem;
namespace sj = support::json;
using shell::Call;

// ---- adding -------------------------------------------------------------------------------------

std::optional<std::string> refuse_unusable_argument(std::string_view what, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return std::string(what) + " must not contain a NUL character";
    if (value.empty() || value.front() != '-') return std::nullopt;
    return std::string(what) + " must not start with \"-\": " + std::string(value);
}

std::variant<std::vector<std::string>, std::string> build_add_arguments(const AddRequest& req) {
    if (auto why = refuse_unusable_argument("Server name", req.name)) return *why;
    if (auto why = refuse_unusable_argument("Scope", req.scope)) return *why;
    for (const auto& [key, value] : req.env) {
        if (auto why = refuse_unusable_argument("Environment variable name", key)) return *why;
        if (value.find('\0') != std::string::npos)
            return "Environment variable " + key + " must not contain a NUL character";
    }
    for (const auto& [key, value] : req.headers) {
        if (auto why = refuse_unusable_argument("Header name", key)) return *why;
        if (value.find('\0') != std::string::npos) return "Header " + key + " must not contain a NUL character";
    }
    // Behind "--" a command and its arguments may start with "-"; only a NUL would cut them short.
    if (req.command && req.command->find('\0') != std::string::npos) return "Command must not contain a NUL character";
    for (const auto& a : req.args)
        if (a.find('\0') != std::string::npos) return "Arguments must not contain a NUL character";
    const bool remote = req.transport == "sse" || req.transport == "http";
    std::vector<std::string> args{"add", "-s", req.scope};
    if (remote) {
        args.push_back("--transport");
        args.push_back(req.transport);
    }
    args.push_back(req.name);
    // `-e` and `-H` take every following argument up to the next option: they follow the name,
    // and a "--" ends them before a command (a URL comes before them instead).
    auto push_env = [&] {
        for (const auto& [key, value] : req.env) {
            args.push_back("-e");
            args.push_back(key + "=" + value);
        }
    };
    if (req.transport == "stdio") {
        if (!req.command) return std::string("Command is required for stdio transport");
        push_env();
        if (!req.args.empty() || req.command->find('-') != std::string::npos || !req.env.empty()) args.push_back("--");
        args.push_back(*req.command);
        args.insert(args.end(), req.args.begin(), req.args.end());
    } else if (remote) {
        if (!req.url)
            return std::string(req.transport == "sse" ? "URL is required for SSE transport"
                                                      : "URL is required for HTTP transport");
        if (auto why = refuse_unusable_argument("URL", *req.url)) return *why;
        args.push_back(*req.url);
        push_env();
        for (const auto& [key, value] : req.headers) {
            args.push_back("-H");
            args.push_back(key + ": " + value);
        }
    }
    // Any other transport: nothing follows the name, and the CLI's answer decides.
    return args;
}

namespace {

AddServerResult add_server_from_json(shell::App& app, const std::string& name, const std::string& json_config,
                                     const std::string& scope, const std::string& cwd) {
    LOG_INFO("Adding MCP server from JSON: {} with scope: {}", name, scope);
    // A configuration "--help" would make the CLI print its help and exit with 0.
    for (const auto& [what, value] :
         {std::pair{"Server name", &name}, std::pair{"JSON configuration", &json_config}, std::pair{"Scope", &scope}})
        if (auto why = refuse_unusable_argument(what, *value)) {
            LOG_ERROR("Failed to add MCP server from JSON: {}", *why);
            return {false, *why, std::nullopt};
        }
    try {
        std::string out = execute_claude_mcp_command(app, {"add-json", name, json_config, "-s", scope}, cwd);
        LOG_INFO("Successfully added MCP server from JSON: {}", name);
        return {true, support::text::trim(out), name};
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to add MCP server from JSON: {}", e.what());
        return {false, e.what(), std::nullopt};
    }
}

// The folder `claude mcp` runs in for a command: the project the page picked (`projectPath`, an
// absolute path of an existing folder), else the user's home folder. Local and project scope
// belong to one project, so a command for them without a project is refused rather than run in
// whatever folder this program was started in.
std::string mcp_folder(Call& call, std::optional<std::string_view> scope = std::nullopt) {
    auto project = call.opt<std::string>("projectPath");
    if (project && !project->empty()) {
        if (auto why = refuse_unusable_argument("Project folder", *project)) throw Error(*why);
        std::error_code ec;
        const fs::path p(*project);
        if (!p.is_absolute() || !fs::is_directory(p, ec)) throw Error("Project folder not found: " + *project);
        return *project;
    }
    if (scope && (*scope == "local" || *scope == "project"))
        throw Error("Choose a project for " + std::string(*scope) + " scope: its servers belong to one project folder");
    try {
        return support::files::home_dir().string();
    } catch (const std::exception&) {
        throw Error("Could not find home directory");
    }
}

// mcp_folder for an add, whose failures are answers rather than command errors.
std::variant<std::string, AddServerResult> add_folder(Call& call, const std::string& scope) {
    try {
        return mcp_folder(call, scope);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to add MCP server: {}", e.what());
        return AddServerResult{false, e.what(), std::nullopt};
    }
}

ojson mcp_add(Call& call) {
    AddRequest req;
    req.name = call.arg<std::string>("name");
    req.transport = call.arg<std::string>("transport");
    req.command = call.opt<std::string>("command");
    req.args = call.arg<std::vector<std::string>>("args");
    req.env = call.arg<std::map<std::string, std::string>>("env");
    req.url = call.opt<std::string>("url");
    req.headers =
        call.opt<std::map<std::string, std::string>>("headers").value_or(std::map<std::string, std::string>{});
    req.scope = call.arg<std::string>("scope");

    LOG_INFO("Adding MCP server: {} with transport: {}", req.name, req.transport);
    auto built = build_add_arguments(req);
    if (auto* message = std::get_if<std::string>(&built))
        return sj::write(AddServerResult{false, *message, std::nullopt});
    auto folder = add_folder(call, req.scope);
    if (auto* refused = std::get_if<AddServerResult>(&folder)) return sj::write(*refused);
    try {
        std::string out = execute_claude_mcp_command(call.app(), std::get<std::vector<std::string>>(built),
                                                     std::get<std::string>(folder));
        LOG_INFO("Successfully added MCP server: {}", req.name);
        return sj::write(AddServerResult{true, support::text::trim(out), req.name});
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to add MCP server: {}", e.what());
        return sj::write(AddServerResult{false, e.what(), std::nullopt});
    }
}

ojson mcp_add_json(Call& call) {
    auto name = call.arg<std::string>("name");
    auto json_config = call.arg<std::string>("jsonConfig");
    auto scope = call.arg<std::string>("scope");
    auto folder = add_folder(call, scope);
    if (auto* refused = std::get_if<AddServerResult>(&folder)) return sj::write(*refused);
    return sj::write(add_server_from_json(call.app(), name, json_config, scope, std::get<std::string>(folder)));
}

ojson mcp_add_from_claude_desktop(Call& call) {
    auto scope = call.arg<std::string>("scope");
    LOG_INFO("Importing MCP servers from Claude Desktop with scope: {}", scope);
    const std::string folder = mcp_folder(call, scope);
    fs::path home;
    try {
        home = support::files::home_dir();
    } catch (const std::exception&) {
        throw Error("Could not find home directory");
    }
    std::optional<fs::path> source;
    for (const fs::path& candidate : {home / ".claude" / "settings.json", home / ".claude.json"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            source = candidate;
            break;
        }
    }
    if (!source)
        throw Error(
            "Claude Code configuration not found. Please make sure Claude Code is installed and configured.\n"
            "Expected: ~/.claude/settings.json or ~/.claude.json");
    std::string text;
    try {
        text = support::files::read_file(*source);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to read Claude Desktop config: ") + e.what());
    }
    json root;
    try {
        root = sj::parse(text);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to parse Claude Desktop config: ") + e.what());
    }
    auto servers = root.is_object() ? root.find("mcpServers") : root.end();
    if (!root.is_object() || servers == root.end() || !servers->is_object())
        throw Error("No MCP servers found in Claude Desktop config");

    ImportResult result;
    // `json` keeps the members in ascending byte order of their names.
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        const std::string& name = it.key();
        const json& entry = it.value();
        LOG_INFO("Importing server: {}", name);
        auto command = entry.is_object() ? entry.find("command") : entry.end();
        if (!entry.is_object() || command == entry.end() || !command->is_string()) {
            ++result.failed_count;
            result.servers.push_back({name, false, "Missing command field"});
            continue;
        }
        json config = json::object();
        config["type"] = "stdio";
        config["command"] = *command;
        auto args = entry.find("args");
        config["args"] = args != entry.end() && args->is_array() ? *args : json::array();
        auto env = entry.find("env");
        config["env"] = env != entry.end() && env->is_object() ? *env : json::object();
        std::string config_text;
        try {
            config_text = sj::compact(config);
        } catch (const std::exception& e) {
            throw Error("Failed to serialize config for " + name + ": " + e.what());
        }
        AddServerResult added = add_server_from_json(call.app(), name, config_text, scope, folder);
        if (added.success) {
            ++result.imported_count;
            result.servers.push_back({name, true, std::nullopt});
            LOG_INFO("Successfully imported server: {}", name);
        } else {
            ++result.failed_count;
            result.servers.push_back({name, false, added.message});
            LOG_ERROR("Failed to import server {}: {}", name, added.message);
        }
    }
    LOG_INFO("Import complete: {} imported, {} failed", result.imported_count, result.failed_count);
    return sj::write(result);
}

// ---- listing, reading, testing, removing ----------------------------------------------------------

// The `name` argument of a command that names one configured server.
std::string server_name_arg(Call& call) {
    auto name = call.arg<std::string>("name");
    if (auto why = refuse_unusable_argument("Server name", name)) throw Error(*why);
    return name;
}

// The servers as a list; with `withDiagnostics` true, the object {servers, diagnostics} instead,
// `diagnostics` being the CLI's configuration warnings after the list (null when it printed none).
ojson mcp_list(Call& call) {
    LOG_INFO("Listing MCP servers");
    const bool with_diagnostics = call.opt<bool>("withDiagnostics").value_or(false);
    const std::string folder = mcp_folder(call);
    std::string out;
    try {
        out = execute_claude_mcp_command(call.app(), {"list"}, folder);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to list MCP servers: {}", e.what());
        throw;
    }
    LOG_INFO("Raw output from 'claude mcp list': {}", sj::quote(masked_output(out)));
    const std::string trimmed = support::text::trim(out);
    LOG_INFO("Trimmed output: {}", masked_output(trimmed));
    const ListText parts = split_list_diagnostics(trimmed);
    ojson servers = ojson::array();
    if (trimmed.empty() || parts.servers.find("No MCP servers configured") != std::string::npos)
        LOG_INFO("No servers found - empty or 'No MCP servers' message");
    else
        servers = sj::write(parse_mcp_list_output(parts.servers));
    if (!with_diagnostics) return servers;
    ojson o = ojson::object();
    o["servers"] = std::move(servers);
    o["diagnostics"] = parts.diagnostics.empty() ? ojson() : ojson(parts.diagnostics);
    return o;
}

ojson mcp_get(Call& call) {
    auto name = server_name_arg(call);
    LOG_INFO("Getting MCP server details for: {}", name);
    std::string out;
    try {
        out = execute_claude_mcp_command(call.app(), {"get", name}, mcp_folder(call));
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to get MCP server: {}", e.what());
        throw;
    }
    return sj::write(parse_mcp_get_output(out, name));
}

// `scope` (optional) names the entry to remove when the name is defined in several scopes; the CLI
// refuses a remove without it then.
ojson mcp_remove(Call& call) {
    auto name = server_name_arg(call);
    auto scope = call.opt<std::string>("scope");
    if (scope && scope->empty()) scope.reset();
    if (scope)
        if (auto why = refuse_unusable_argument("Scope", *scope)) throw Error(*why);
    LOG_INFO("Removing MCP server: {}", name);
    std::vector<std::string> args{"remove", name};
    if (scope) {
        args.push_back("-s");
        args.push_back(*scope);
    }
    try {
        std::string out = execute_claude_mcp_command(call.app(), args, mcp_folder(call, scope));
        LOG_INFO("Successfully removed MCP server: {}", name);
        return support::text::trim(out);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to remove MCP server: {}", e.what());
        throw;
    }
}

// A `get` that exits with 0 is a success unless its `Status:` line reports that the CLI could not
// connect (today's CLI answers 0 for a server that fails its health check).
ojson mcp_test_connection(Call& call) {
    auto name = server_name_arg(call);
    LOG_INFO("Testing connection to MCP server: {}", name);
    std::string out = execute_claude_mcp_command(call.app(), {"get", name}, mcp_folder(call));
    if (auto status = reported_status(out); status && !status->running)
        throw Error("Connection to " + name + " failed: " + status->error.value_or("unknown status"));
    return "Connection to " + name + " successful";
}

// The CLI forgets the choices it keeps for the folder; those the project's
// `.claude/settings.local.json` holds it leaves, and they would keep applying, so their keys are
// removed from that file too (nothing else of it changes).
ojson mcp_reset_project_choices(Call& call) {
    LOG_INFO("Resetting MCP project choices");
    const std::string folder = mcp_folder(call, std::string_view("project"));
    try {
        std::string out = execute_claude_mcp_command(call.app(), {"reset-project-choices"}, folder);
        const fs::path local = fs::path(folder) / ".claude" / "settings.local.json";
        std::error_code ec;
        if (fs::is_regular_file(local, ec)) {
            if (auto text = without_project_choices(support::files::read_file(local))) {
                support::files::atomic_write(local, *text);
                LOG_INFO("Removed the MCP server choices of {}", local.string());
            }
        }
        LOG_INFO("Successfully reset MCP project choices");
        return support::text::trim(out);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to reset project choices: {}", e.what());
        throw;
    }
}

// ---- claude mcp serve -------------------------------------------------------------------------------

// Waits until the started server answers an MCP `initialize` request on its stdout, so that a
// start is reported only for a server that runs. Returns the failure text, or nullopt once it
// answered. Stdin stays open: the server lives until the program kills it.
std::optional<std::string> wait_until_serving(support::process::Child& child, std::chrono::milliseconds limit) {
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"varnel","version":")" VARNEL_VERSION R"("}}})"
        "\n";
    try {
        child.write_stdin(request);
    } catch (const std::exception&) {
        // It already ended; its exit status says why.
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    std::string out, err;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return "Claude Code MCP server did not answer within " + std::to_string(limit.count() / 1000) +
                   " seconds and was stopped";
        pollfd fds[2];
        int n = 0;
        int which[2];
        if (out_open) {
            fds[n] = {child.stdout_fd(), POLLIN, 0};
            which[n++] = 0;
        }
        if (err_open) {
            fds[n] = {child.stderr_fd(), POLLIN, 0};
            which[n++] = 1;
        }
        int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        for (int k = 0; k < n; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (which[k] == 0 ? out_open : err_open) = false;
                continue;
            }
            (which[k] == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
        }
        std::size_t nl;
        while ((nl = out.find('\n')) != std::string::npos) {
            std::string line = out.substr(0, nl);
            out.erase(0, nl + 1);
            json reply = json::parse(line, nullptr, false);
            if (!reply.is_discarded() && reply.is_object() && reply.value("id", json()) == json(1) &&
                reply.contains("result"))
                return std::nullopt;
        }
        if (!out_open) break;  // stdout closed without an answer: the server ended
    }
    const int status = child.wait();
    std::string why = support::text::trim(support::files::lossy_utf8(err));
    if (why.empty()) {
        if (auto code = support::process::exit_code(status))
            why = "exit status: " + std::to_string(*code);
        else
            why = "ended by a signal";
    }
    return "Claude Code MCP server stopped before it was ready: " + why;
}

// The run id of the served instance. Nothing talks to it but the client that the user connects
// themselves, so one is enough: a new start replaces the previous one instead of adding another.
// The registry stops it when the program ends.
std::mutex g_serve_mu;
std::optional<std::int64_t> g_serve_run;

ojson mcp_serve(Call& call) {
    LOG_INFO("Starting Claude Code as MCP server");
    std::lock_guard serve_lock(g_serve_mu);
    std::string program;
    try {
        program = cli_discovery::find_claude_binary(call.app());
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to find claude binary: {}", e.what());
        throw Error("No working Claude CLI installation found");
    }
    auto registry = call.state<process::ProcessRegistryState>("registry");
    auto cmd = cli_discovery::create_command_with_env(program);
    cmd.argv.push_back("mcp");
    cmd.argv.push_back("serve");
    cmd.pipe_stdin = cmd.pipe_stdout = cmd.pipe_stderr = true;
    cmd.new_process_group = true;
    support::process::Child child;
    try {
        child = support::process::spawn(cmd);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start MCP server: {}", e.what());
        throw Error(e.what());
    }
    if (auto failure = wait_until_serving(child, run_limit())) {
        child.kill_group(SIGKILL);
        child.wait();
        LOG_ERROR("Failed to start MCP server: {}", *failure);
        throw Error(*failure);
    }
    const bool replaced = g_serve_run && registry->registry->kill_process(*g_serve_run);
    g_serve_run =
        registry->registry->register_background_child("claude mcp serve", std::move(child), "claude mcp serve");
    LOG_INFO("Successfully started Claude Code MCP server");
    return replaced ? "Claude Code MCP server restarted (the previous one was stopped)"
                    : "Claude Code MCP server started";
}

ojson mcp_get_server_status(Call&) {
    LOG_INFO("Getting MCP server status");
    return ojson::object();
}

// ---- .mcp.json and the export ----------------------------------------------------------------------

ojson mcp_read_project_config(Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    LOG_INFO("Reading .mcp.json from project: {}", project_path);
    const fs::path file = fs::path(project_path) / ".mcp.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return project_config_json(MCPProjectConfig{});
    std::string text;
    try {
        // The file comes with the project: a link to a device or a pipe would be read without end.
        // (A folder fails as the read reports it.)
        const auto type = fs::status(file, ec).type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) throw Error("not a regular file");
        text = support::files::read_file(file);
    } catch (const std::exception& e) {
        const std::string message = std::string("Failed to read .mcp.json: ") + e.what();
        LOG_ERROR("{}", message);
        throw Error(message);
    }
    try {
        return project_config_json(read_project_config(sj::parse(text)));
    } catch (const std::exception& e) {
        const std::string message = std::string("Failed to parse .mcp.json: ") + e.what();
        LOG_ERROR("{}", message);
        throw Error(message);
    }
}

ojson mcp_save_project_config(Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    auto config = call.arg<MCPProjectConfig>("config");
    LOG_INFO("Saving .mcp.json to project: {}", project_path);
    const fs::path file = fs::path(project_path) / ".mcp.json";
    std::string text;
    try {
        text = serialize_project_config(config);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to serialize config: ") + e.what());
    }
    try {
        support::files::atomic_write(file, text);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to write .mcp.json: ") + e.what());
    }
    return "Project MCP configuration saved";
}

ojson mcp_export_config(Call&) {
    LOG_INFO("Exporting MCP server configuration from .claude.json");
    fs::path home;
    try {
        home = support::files::home_dir();
    } catch (const std::exception&) {
        throw Error("无法获取用户主目录");
    }
    const fs::path file = home / ".claude.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) throw Error("未找到 .claude.json 配置文件");
    std::string text;
    try {
        text = support::files::read_file(file);
    } catch (const std::exception& e) {
        throw Error(std::string("读取 .claude.json 文件失败: ") + e.what());
    }
    json root;
    try {
        root = sj::parse(text);
    } catch (const std::exception& e) {
        throw Error(std::string("解析 .claude.json 文件失败: ") + e.what());
    }
    auto servers = root.is_object() ? root.find("mcpServers") : root.end();
    if (!root.is_object() || servers == root.end()) throw Error("在 .claude.json 中未找到 mcpServers 配置");
    std::string exported;
    try {
        exported = sj::pretty(json{{"mcpServers", *servers}});
    } catch (const std::exception& e) {
        throw Error(std::string("序列化导出数据失败: ") + e.what());
    }
    LOG_INFO("Successfully exported MCP configuration");
    return exported;
}

const shell::Register kRegister{{
    {"mcp_add", mcp_add},
    {"mcp_list", mcp_list},
    {"mcp_get", mcp_get},
    {"mcp_remove", mcp_remove},
    {"mcp_add_json", mcp_add_json},
    {"mcp_add_from_claude_desktop", mcp_add_from_claude_desktop},
    {"mcp_serve", mcp_serve},
    {"mcp_test_connection", mcp_test_connection},
    {"mcp_reset_project_choices", mcp_reset_project_choices},
    {"mcp_get_server_status", mcp_get_server_status},
    {"mcp_export_config", mcp_export_config},
    {"mcp_read_project_config", mcp_read_project_config},
    {"mcp_save_project_config", mcp_save_project_config},
}};

}  // namespace

}  // namespace varnel::commands::mcp
