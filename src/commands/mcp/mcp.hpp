// MCP server entries, managed through the Claude CLI's `claude mcp` subcommands: the runner of
// those subcommands, the records the commands answer with, the command lines of `add`, the
// readers of the `list` and `get` texts, and the project's `.mcp.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::shell {
class App;
}

namespace varnel::commands::mcp {

// ---- records ------------------------------------------------------------------------------------

struct ServerStatus {
    bool running = false;
    std::optional<std::string> error;
    std::optional<std::uint64_t> last_checked;
};
VARNEL_RECORD(ServerStatus, running, error, last_checked)

struct MCPServer {
    std::string name;
    std::string transport = "stdio";
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    // The request headers of a remote server as `get` prints them (secret values redacted by the CLI).
    std::map<std::string, std::string> headers;
    std::string scope = "local";
    bool is_active = false;
    ServerStatus status;
};
VARNEL_RECORD(MCPServer, name, transport, command, args, env, url, headers, scope, is_active, status)

struct AddServerResult {
    bool success = false;
    std::string message;
    std::optional<std::string> server_name;
};
VARNEL_RECORD(AddServerResult, success, message, server_name)

struct ImportServerResult {
    std::string name;
    bool success = false;
    std::optional<std::string> error;
};
VARNEL_RECORD(ImportServerResult, name, success, error)

struct ImportResult {
    std::uint32_t imported_count = 0;
    std::uint32_t failed_count = 0;
    std::vector<ImportServerResult> servers;
};
VARNEL_RECORD(ImportResult, imported_count, failed_count, servers)

// ---- the runner ---------------------------------------------------------------------------------

// Every `claude mcp` run is stopped (with its whole process group) after this long.
inline constexpr std::chrono::milliseconds kDefaultRunLimit{30000};
// Tests shorten the limit; the program never changes it.
void set_run_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds run_limit();

// Runs `<program> mcp <args...>` in the folder `cwd` (the command from create_command_with_env,
// stdin empty, its own process group) and answers its standard output (lossy UTF-8, untrimmed). Throws varnel::Error:
// "Failed to execute claude command" when it cannot start, "Command failed: <stderr>" on a
// non-zero exit or a signal, and a time-out message when the limit stopped it.
// The CLI reads local- and project-scope servers, trust and .mcp.json approvals for the folder it
// runs in, so every run names its folder: the user's project, or their home folder for user-scope
// work.
std::string run_claude_mcp(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd = {});
// Finds the Claude CLI, then run_claude_mcp. Throws "No working Claude CLI installation found".
std::string execute_claude_mcp_command(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The arguments in list notation for the log, with secrets masked: the value of every `-e`
// entry and `-H` header, the JSON configuration of `add-json`, and the value of any other
// argument of the form KEY=value.
std::string masked_arguments(const std::vector<std::string>& args);
// A CLI output for the log: the value of every KEY=value word masked.
std::string masked_output(std::string_view text);

// ---- adding -------------------------------------------------------------------------------------

struct AddRequest {
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;
    std::string scope;
};

// The arguments after `mcp` for an add from the form, or the failure text when a required part
// is missing ("Command is required for stdio transport", "URL is required for SSE transport",
// "URL is required for HTTP transport").
std::variant<std::vector<std::string>, std::string> build_add_arguments(const AddRequest& req);

// A value from the page that would not reach `claude mcp` as itself is refused before anything
// runs: one that starts with "-" would be read as an option ("<what> must not start with \"-\":
// <value>"; a name such as "--help" makes the CLI print its help and exit with 0, which reads as
// a success), and one with a NUL character would arrive cut short at it ("<what> must not contain
// a NUL character"; removing "a\0b" would remove "a"). nullopt when it is usable.
std::optional<std::string> refuse_unusable_argument(std::string_view what, std::string_view value);

// ---- reading `list` and `get` -------------------------------------------------------------------

// `list` may end with a block of configuration diagnostics ("MCP config diagnostics ⚠", a help
// link, "[Conflicting scopes]" and "├ …" lines) whose lines are not servers. Splits the text at the
// block's first line: the server lines before it, and the block (trimmed; empty when there is none).
struct ListText {
    std::string servers;
    std::string diagnostics;
};
ListText split_list_diagnostics(std::string_view text);
// Reads the server lines of a `list` text; a diagnostics block, when present, is left out.
std::vector<MCPServer> parse_mcp_list_output(std::string_view text);
MCPServer parse_mcp_get_output(std::string_view text, const std::string& name);
// The health a `get` text reports on its `Status:` line, or nullopt when it has none.
std::optional<ServerStatus> reported_status(std::string_view get_output);

// ---- the project's own choices -------------------------------------------------------------------

// The keys of a project's `.claude/settings.local.json` that hold the user's approvals and
// rejections of its `.mcp.json` servers.
inline constexpr std::string_view kProjectChoiceKeys[] = {"enabledMcpjsonServers", "disabledMcpjsonServers",
                                                          "enableAllProjectMcpServers"};
// Removes those keys from the settings text, keeping every other member and its order. nullopt when
// the text holds none of them (nothing to write); throws when the text is not a JSON object.
std::optional<std::string> without_project_choices(std::string_view settings_text);

// ---- the project's .mcp.json --------------------------------------------------------------------

// One server of `.mcp.json` as read: the members this program edits, and every other member of
// the entry (e.g. `type`, `url`, `headers`) kept as it was so that a save writes it back.
struct MCPServerConfig {
    std::optional<std::string> command;  // absent only for a remote server (one with a `url`)
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    json other = json::object();
};

struct MCPProjectConfig {
    std::vector<std::pair<std::string, MCPServerConfig>> servers;  // in the order read
    json other = json::object();                                   // top-level members besides mcpServers
};

// Reads a configuration value. Throws support::json::ReadError with the reader's detail
// ("missing field `command`", "invalid type: ..., expected struct MCPServerConfig").
MCPProjectConfig read_project_config(const json& value);
// The JSON form the pages get: every server with command (when it has one), args and env, then
// its other members.
ojson project_config_json(const MCPProjectConfig& config);
// The file text: two-space indentation, no final line break.
std::string serialize_project_config(const MCPProjectConfig& config);

}  // namespace varnel::commands::mcp

// A `config` argument of a command reads as MCPProjectConfig by the same rules as the file.
template <>
struct varnel::support::json::Read<varnel::commands::mcp::MCPProjectConfig> {
    static std::string expected() { return "struct MCPProjectConfig"; }
    template <class J>
    static varnel::commands::mcp::MCPProjectConfig from(const J& v) {
        return varnel::commands::mcp::read_project_config(varnel::json(v));
    }
};
