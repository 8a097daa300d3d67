// Subagents, skills and plugins in the user's and a project's `.claude` folder: listing, reading
// and creating their files, and the folders the pages open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::extensions {

// A subagent (`agents/<name>.md`) or a skill (`skills/<name>/SKILL.md`) file.
struct ExtensionFile {
    std::string name;
    std::string path;
    std::string scope;  // "user" or "project"
    std::optional<std::string> description;
    std::string content;
};
VARNEL_RECORD(ExtensionFile, name, path, scope, description, content)
using SubagentFile = ExtensionFile;
using AgentSkillFile = ExtensionFile;

struct PluginComponents {
    std::uint64_t commands = 0;
    std::uint64_t agents = 0;
    std::uint64_t skills = 0;
    std::uint64_t hooks = 0;
    std::uint64_t mcpServers = 0;
};
VARNEL_RECORD(PluginComponents, commands, agents, skills, hooks, mcpServers)

struct PluginInfo {
    std::string name;
    std::optional<std::string> description;
    std::string version;
    std::optional<std::string> author;
    std::optional<std::string> marketplace;
    std::string path;
    bool enabled = true;
    PluginComponents components;
};
VARNEL_RECORD(PluginInfo, name, description, version, author, marketplace, path, enabled, components)

// The short description of a markdown file: the front matter's `description:` line, else the first
// line that is neither blank nor a heading; nullopt when there is none.
std::optional<std::string> extract_description(std::string_view text);

// Every subagent (resp. skill) file in a folder and the folders directly inside it. Files whose
// real location lies outside the folder (links leading out) and unreadable files are passed over.
std::vector<SubagentFile> read_agents_dir(const std::filesystem::path& dir, const std::string& scope);
std::vector<AgentSkillFile> read_skills_dir(const std::filesystem::path& dir, const std::string& scope);

// The plugins found directly inside a plugins folder. Throws varnel::Error
// "Failed to read plugins directory: <cause>" when the folder cannot be listed.
std::vector<PluginInfo> read_plugins_dir(const std::filesystem::path& dir);

}  // namespace varnel::commands::extensions
