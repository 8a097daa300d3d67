// The one routine that runs `claude mcp <subcommand>`: found through the Claude finder, started
// in a process group of its own with an empty stdin, cut short (group and all) after a time
// limit so that a hung CLI cannot hold a worker for ever, and logged with its secrets masked.
#include <atomic>

#include "cli_discovery/cli_discovery.hpp"
#include "commands/mcp/mcp.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/log.hpp"

namespace varnel::commands::mcp {

static constexpr std::string_view kLogTarget = "varnel::commands::mcp::runner";

namespace {

std::atomic<long long> g_limit_ms{kDefaultRunLimit.count()};

constexpr std::string_view kMask = "***";

// "KEY=value" → "KEY=***"; text without "=" unchanged.
std::string mask_after(std::string_view text, char sep, std::string_view mask) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at + 1)) + std::string(mask);
}

std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

void set_run_limit(std::chrono::milliseconds limit) {
    g_limit_ms = limit.count();
}
std::chrono::milliseconds run_limit() {
    return std::chrono::milliseconds(g_limit_ms.load());
}

std::string masked_arguments(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string prev = i > 0 ? args[i - 1] : std::string();
        std::string shown;
        if (prev == "-e" || prev == "--env") {
            shown = mask_after(a, '=', kMask);
        } else if (prev == "-H" || prev == "--header") {
            shown = mask_after(a, ':', std::string(" ") + std::string(kMask));
        } else if (i == 2 && args[0] == "add-json") {
            shown = std::string(kMask);
        } else {
            shown = mask_after(a, '=', kMask);
        }
        if (i > 0) out += ", ";
        out += support::json::quote(shown);
    }
    return out + "]";
}

std::string masked_output(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r')
            ++end;
        out += mask_after(text.substr(i, end - i), '=', kMask);
        i = end;
    }
    return out;
}

std::string run_claude_mcp(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    auto cmd = cli_discovery::create_command_with_env(program);
    cmd.cwd = cwd;
    cmd.argv.push_back("mcp");
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.new_process_group = true;
    const auto limit = run_limit();
    // `list` and `get` health-check every server, and a server that never answers keeps the CLI
    // waiting MCP_TIMEOUT (30 s unless set), as long as this whole run may take: one hanging
    // server would get the whole listing cut off. Unless the user set their own, the CLI gives
    // up on a server after a third of the limit and reports it as failed.
    if (cmd.env && cmd.env->count("MCP_TIMEOUT") == 0) (*cmd.env)["MCP_TIMEOUT"] = std::to_string(limit.count() / 3);

    support::process::CaptureResult run;
    try {
        run = support::process::run_capture(cmd, limit);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to execute claude command: {}", e.what());
        throw Error("Failed to execute claude command");
    }
    if (run.timed_out) {
        const std::string sub = args.empty() ? std::string() : " " + args.front();
        throw Error("Command timed out: claude mcp" + sub + " did not finish within " + seconds_text(limit) +
                    " and was stopped");
    }
    if (!support::process::exited_ok(run.status)) throw Error("Command failed: " + support::files::lossy_utf8(run.err));
    return support::files::lossy_utf8(run.out);
}

std::string execute_claude_mcp_command(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    LOG_INFO("Executing claude mcp command with args: {} in {}", masked_arguments(args), cwd);
    const std::string program = cli_discovery::find_claude_binary(app);
    return run_claude_mcp(program, args, cwd);
}

}  // namespace varnel::commands::mcp
