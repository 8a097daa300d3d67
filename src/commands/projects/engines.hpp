// The Projects list over the sessions of every engine: Claude's project folders, the working
// folders of Codex rollouts and the project folders of Gemini chats, one entry per path (by the
// comparison key Claude's listing merges folders with), each naming the engines with sessions there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/claude/project_store.hpp"

namespace varnel::commands::projects {

struct EngineFolder {
    std::string path;
    std::uint64_t updated_at = 0;  // seconds since the epoch of its newest session file
};

// The working folder of each Codex rollout below `sessions_dir` (from the session_meta first line),
// one entry per path with its newest rollout's time. Never fails.
std::vector<EngineFolder> codex_project_folders(const std::filesystem::path& sessions_dir);

// The project folders Gemini keeps chats for (named in <gemini_dir>/projects.json or in a
// `.project_root` file of a folder under <gemini_dir>/tmp) that have at least one chat file. Never
// fails.
std::vector<EngineFolder> gemini_project_folders(const std::filesystem::path& gemini_dir);

// Claude's projects (as list_projects gives them) with the Codex and Gemini folders merged in: a
// path already listed gains the engine, any other becomes a project of its own with the id Claude
// would name its folder by. A path whose Claude project is hidden stays hidden. Newest first.
std::vector<claude::Project> list_projects_of_every_engine(const std::filesystem::path& claude_dir,
                                                           const std::filesystem::path& codex_sessions_dir,
                                                           const std::filesystem::path& gemini_dir);

}  // namespace varnel::commands::projects
