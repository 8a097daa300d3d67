// Reading the texts of `claude mcp list` and `claude mcp get`.
//
// The list prints one server per line as "<name>: <command or URL> - <health>", a long command
// possibly continuing on further lines; the get prints labelled lines ("Scope:", "Type:", ...).
// Both readers skip lines they cannot use and keep defaults for what they do not find. Lines go
// to the log with the values of KEY=value words masked.
//
// Besides the plain "<name>: <command>" lines, today's CLI appends the health of each server to
// its list line ("demo: node x.js - ✔ Connected") and prints remote servers as
// "<url> (HTTP)"; the list reader splits those off into the status, transport and URL instead
// of taking them for part of the command. The get reader ignores the explanation in brackets on
// the "Scope:" line ("User config (available in all your projects)" is user scope).
#include <cctype>

#include "commands/mcp/mcp.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::mcp {

static constexpr std::string_view kLogTarget = "varnel::commands::mcp::parse";

namespace {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool has_separator(std::string_view s) {
    return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// Length of the UTF-8 sequence that starts with byte `b` (1 for stray bytes).
std::size_t utf8_len(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// Where a health report starts in a list line's text: the first " - " followed by one mark
// (a symbol such as ✔, ✘, ⏸ or "-"), a blank and a capital letter. npos when there is none.
std::size_t health_start(std::string_view text) {
    std::size_t pos = 0;
    while ((pos = text.find(" - ", pos)) != std::string_view::npos) {
        std::size_t mark = pos + 3;
        if (mark < text.size()) {
            const auto b = static_cast<unsigned char>(text[mark]);
            const std::size_t len = utf8_len(b);
            const bool symbol = len > 1 || (!std::isalnum(b) && b != ' ');
            const std::size_t after = mark + len;
            if (symbol && after + 1 < text.size() && text[after] == ' ' &&
                std::isupper(static_cast<unsigned char>(text[after + 1])))
                return pos;
        }
        pos += 1;
    }
    return std::string_view::npos;
}

// A health text without its mark ("✔ Connected" → running; anything else → its words as the error).
ServerStatus status_from_health(std::string_view health) {
    std::string text = support::text::trim(health);
    std::size_t len = text.empty() ? 0 : utf8_len(static_cast<unsigned char>(text[0]));
    if (!text.empty() && (len > 1 || !std::isalnum(static_cast<unsigned char>(text[0]))) && text.size() > len &&
        text[len] == ' ')
        text = support::text::trim(std::string_view(text).substr(len));
    ServerStatus st;
    if (text.rfind("Connected", 0) == 0)
        st.running = true;
    else if (!text.empty())
        st.error = text;
    return st;
}

// "<url> (HTTP)" → {"http", url}; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> remote_target(std::string_view text) {
    if (text.size() < 4 || text.back() != ')') return std::nullopt;
    auto open = text.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view kind = text.substr(open + 2, text.size() - open - 3);
    std::string_view url = text.substr(0, open);
    if (kind.empty() || url.find("://") == std::string_view::npos || url.find(' ') != std::string_view::npos)
        return std::nullopt;
    for (char c : kind)
        if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
    return std::make_pair(support::text::to_lower(kind), std::string(url));
}

std::string remove_all(std::string text, std::string_view what) {
    std::size_t pos;
    while ((pos = text.find(what)) != std::string::npos) text.erase(pos, what.size());
    return text;
}

// The scope a "Scope:" value names, tested in the order local, project, user, global.
std::optional<std::string> scope_in(const std::string& lower) {
    if (lower.find("local") != std::string::npos) return "local";
    if (lower.find("project") != std::string::npos) return "project";
    if (lower.find("user") != std::string::npos) return "user";
    if (lower.find("global") != std::string::npos) return "user";
    return std::nullopt;
}

// Bracketed explanations removed: "user config (available in all your projects)" → "user config ".
std::string without_brackets(const std::string& text) {
    std::string out;
    int depth = 0;
    for (char c : text) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0)
            out += c;
    }
    return out;
}

// Whether a `list` line opens the CLI's diagnostics block: its title, its help link, a section
// title in brackets ("[Conflicting scopes]") or a tree line ("├ …", "└ …", "│ …").
bool opens_diagnostics(std::string_view raw) {
    const std::string line = support::text::trim(raw);
    auto starts = [&](std::string_view p) { return line.rfind(p, 0) == 0; };
    return starts("MCP config diagnostics") || starts("For help configuring MCP servers") ||
           (line.size() > 2 && line.front() == '[' && line.back() == ']' && line.find(':') == std::string::npos) ||
           starts("\u251c") || starts("\u2514") || starts("\u2502");
}

}  // namespace

ListText split_list_diagnostics(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (opens_diagnostics(line))
            return {support::text::trim(text.substr(0, start)), support::text::trim(text.substr(start))};
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {std::string(text), std::string()};
}

std::vector<MCPServer> parse_mcp_list_output(std::string_view full_text) {
    const std::string servers_text = split_list_diagnostics(full_text).servers;
    const std::string_view text = servers_text;
    const auto lines = split_lines(text);
    LOG_INFO("Total lines in output: {}", lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) LOG_INFO("Line {}: {}", k, masked_output(lines[k]));

    std::vector<MCPServer> servers;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        LOG_INFO("Processing line {}: {}", i, masked_output(line));
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            LOG_INFO("No colon found in line {}", i);
            ++i;
            continue;
        }
        const std::string name = support::text::trim(std::string_view(line).substr(0, colon));
        LOG_INFO("Found colon at position {} in line: {}", colon, masked_output(line));
        LOG_INFO("Potential server name: {}", masked_output(name));
        if (has_separator(name)) {
            LOG_INFO("Skipping line - name contains path separators");
            ++i;
            continue;
        }
        LOG_INFO("Valid server name detected: {}", masked_output(name));
        std::vector<std::string> parts{support::text::trim(std::string_view(line).substr(colon + 1))};
        LOG_INFO("Initial command part: {}", masked_output(parts.front()));

        std::size_t j = i + 1;
        while (j < lines.size()) {
            const std::string& next = lines[j];
            LOG_INFO("Checking next line {} for continuation: {}", j, masked_output(next));
            const auto c2 = next.find(':');
            if (c2 != std::string::npos) {
                const std::string word = support::text::trim(std::string_view(next).substr(0, c2));
                LOG_INFO("Found colon in next line, potential name: {}", masked_output(word));
                if (!word.empty() && !has_separator(word)) {
                    LOG_INFO("Next line is a new server, breaking");
                    break;
                }
            }
            LOG_INFO("Line {} is a continuation", j);
            parts.push_back(support::text::trim(next));
            ++j;
        }
        std::string command;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0) command += ' ';
            command += parts[k];
        }
        // An empty continuation line (a blank line before the next server) adds nothing.
        command = support::text::trim(command);
        LOG_INFO("Full command for server '{}': {}", name, masked_output(command));

        MCPServer server;
        server.name = name;
        if (auto at = health_start(command); at != std::string::npos) {
            server.status = status_from_health(std::string_view(command).substr(at + 3));
            command = support::text::trim(std::string_view(command).substr(0, at));
        }
        if (auto remote = remote_target(command)) {
            server.transport = remote->first;
            server.url = remote->second;
        } else {
            server.command = command;
        }
        servers.push_back(std::move(server));
        LOG_INFO("Added server: {}", name);
        i = j;
    }
    LOG_INFO("Found {} MCP servers total", servers.size());
    for (std::size_t k = 0; k < servers.size(); ++k)
        LOG_INFO("Server {}: name='{}', command={}", k, servers[k].name,
                 servers[k].command ? "Some(\"" + masked_output(*servers[k].command) + "\")" : std::string("None"));
    return servers;
}

std::optional<ServerStatus> reported_status(std::string_view get_output) {
    std::optional<ServerStatus> status;
    std::optional<std::string> issue;
    for (const auto& raw : split_lines(get_output)) {
        const std::string line = support::text::trim(raw);
        if (line.rfind("Status:", 0) == 0)
            status = status_from_health(std::string_view(line).substr(7));
        else if (line.rfind("Issue:", 0) == 0)
            issue = support::text::trim(std::string_view(line).substr(6));
    }
    if (status && status->error && issue && !issue->empty()) *status->error += " \u2014 " + *issue;
    return status;
}

MCPServer parse_mcp_get_output(std::string_view text, const std::string& name) {
    MCPServer server;
    server.name = name;
    // The indented lines under "Environment:" ("KEY=value") and "Headers:" ("Name: value").
    enum class Block { none, env, headers } block = Block::none;
    for (const auto& raw : split_lines(text)) {
        const std::string line = support::text::trim(raw);
        auto value_of = [&](std::string_view label) { return support::text::trim(remove_all(line, label)); };
        const bool nested = raw.size() > 4 && raw.rfind("    ", 0) == 0;
        if (block != Block::none && nested && !line.empty()) {
            const auto at = line.find(block == Block::env ? '=' : ':');
            if (at != std::string::npos && at > 0) {
                auto& map = block == Block::env ? server.env : server.headers;
                map[support::text::trim(std::string_view(line).substr(0, at))] =
                    support::text::trim(std::string_view(line).substr(at + 1));
            }
            continue;
        }
        block = Block::none;
        if (line == "Environment:") {
            block = Block::env;
        } else if (line == "Headers:") {
            block = Block::headers;
        } else if (line.rfind("Scope:", 0) == 0) {
            const std::string lower = support::text::to_lower(value_of("Scope:"));
            if (auto s = scope_in(without_brackets(lower)))
                server.scope = *s;
            else if (auto s2 = scope_in(lower))
                server.scope = *s2;
        } else if (line.rfind("Type:", 0) == 0) {
            server.transport = value_of("Type:");
        } else if (line.rfind("Command:", 0) == 0) {
            server.command = value_of("Command:");
        } else if (line.rfind("Args:", 0) == 0) {
            const std::string v = value_of("Args:");
            if (!v.empty()) {
                server.args.clear();
                std::size_t p = 0;
                while (p < v.size()) {
                    while (p < v.size() && std::isspace(static_cast<unsigned char>(v[p]))) ++p;
                    std::size_t e = p;
                    while (e < v.size() && !std::isspace(static_cast<unsigned char>(v[e]))) ++e;
                    if (e > p) server.args.push_back(v.substr(p, e - p));
                    p = e;
                }
            }
        } else if (line.rfind("URL:", 0) == 0) {
            server.url = value_of("URL:");
        }
    }
    if (auto st = reported_status(text)) server.status = *st;
    return server;
}

}  // namespace varnel::commands::mcp
