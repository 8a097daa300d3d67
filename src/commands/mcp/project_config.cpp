// The project's `.mcp.json`: reading it into the members this program edits (command, args,
// env) while keeping every other member of the file, so that a save never drops what the CLI or
// the user put there (a server's `type`, `url`, `headers`, or top-level members).
#include "commands/mcp/mcp.hpp"

namespace varnel::commands::mcp {

namespace sj = support::json;

namespace {

constexpr const char* kConfigRecord = "struct MCPProjectConfig";
constexpr const char* kServerRecord = "struct MCPServerConfig";

MCPServerConfig read_server(const json& v) {
    if (!v.is_object()) sj::fail_type(sj::describe_unexpected(v), kServerRecord);
    MCPServerConfig out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (key == "command")
            out.command = sj::read<std::string>(*it);
        else if (key == "args")
            out.args = sj::read<std::vector<std::string>>(*it);
        else if (key == "env")
            out.env = sj::read<std::map<std::string, std::string>>(*it);
        else
            out.other[key] = *it;
    }
    // A remote server (one with a `url`) has no command; any other entry needs one.
    if (!out.command && !out.other.contains("url")) throw sj::ReadError("missing field `command`");
    return out;
}

// Members in the order command, args, env, then the others in ascending order of their names.
// A remote server without a command gets args and env only when they hold something.
ojson server_json(const MCPServerConfig& s) {
    ojson o = ojson::object();
    if (s.command) o["command"] = *s.command;
    if (s.command || !s.args.empty()) o["args"] = sj::write(s.args);
    if (s.command || !s.env.empty()) o["env"] = sj::write(s.env);
    for (auto it = s.other.begin(); it != s.other.end(); ++it) o[it.key()] = ojson(it.value());
    return o;
}

}  // namespace

MCPProjectConfig read_project_config(const json& value) {
    if (!value.is_object()) sj::fail_type(sj::describe_unexpected(value), kConfigRecord);
    MCPProjectConfig out;
    bool seen = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != "mcpServers") {
            out.other[it.key()] = *it;
            continue;
        }
        seen = true;
        if (!it->is_object()) sj::fail_type(sj::describe_unexpected(*it), "a map");
        for (auto s = it->begin(); s != it->end(); ++s) out.servers.emplace_back(s.key(), read_server(*s));
    }
    if (!seen) throw sj::ReadError("missing field `mcpServers`");
    return out;
}

ojson project_config_json(const MCPProjectConfig& config) {
    ojson servers = ojson::object();
    for (const auto& [name, s] : config.servers) servers[name] = server_json(s);
    ojson o = ojson::object();
    o["mcpServers"] = std::move(servers);
    for (auto it = config.other.begin(); it != config.other.end(); ++it) o[it.key()] = ojson(it.value());
    return o;
}

std::string serialize_project_config(const MCPProjectConfig& config) {
    return sj::pretty(project_config_json(config));
}

std::optional<std::string> without_project_choices(std::string_view settings_text) {
    ojson doc = sj::parse_ordered(settings_text);
    if (!doc.is_object()) throw Error("settings.local.json does not hold a JSON object");
    bool changed = false;
    for (std::string_view key : kProjectChoiceKeys) changed = doc.erase(std::string(key)) > 0 || changed;
    if (!changed) return std::nullopt;
    return sj::pretty(doc) + "\n";
}

}  // namespace varnel::commands::mcp
