// The instruction files the coding CLIs read: CLAUDE.md files inside a project, the global Claude
// system prompt (~/.claude/CLAUDE.md) and the Codex instructions (~/.codex/AGENTS.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::claude {

struct ClaudeMdFile {
    std::string relative_path;
    std::string absolute_path;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
};
VARNEL_RECORD(ClaudeMdFile, relative_path, absolute_path, size, modified)

// Every file named CLAUDE.md (ASCII letters in any case) below the project folder, hidden folders
// and build/dependency folders left out, ascending by relative path. Links to folders are not
// followed, so the search always ends. Throws varnel::Error with the step's message.
std::vector<ClaudeMdFile> find_claude_md_files(const std::string& project_path);
std::string read_claude_md_file(const std::string& file_path);
std::string save_claude_md_file(const std::string& file_path, const std::string& content);

std::string get_system_prompt();
std::string save_system_prompt(const std::string& content);

// <home>/.codex, which must exist; never created.
std::filesystem::path find_codex_dir();
std::string get_codex_system_prompt();
std::string save_codex_system_prompt(const std::string& content);

}  // namespace varnel::commands::claude
