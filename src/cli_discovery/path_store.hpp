// Where the chosen Claude path is remembered between starts: a row of the application's settings
// table. Discovery sits below the storage code, so the storage module installs the store when the
// program loads (commands/storage/app_settings.cpp); with none installed nothing is remembered.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace varnel::cli_discovery {

struct RememberedClaudePath {
    // The program's version marker differed (or was absent): the remembered path was dropped.
    bool version_changed = false;
    std::optional<std::string> previous_version;  // the marker found, when version_changed
    std::optional<std::string> path;              // the remembered path when the marker matched
};

struct ClaudePathStore {
    // nullopt when there is no settings database to read.
    std::function<std::optional<RememberedClaudePath>()> read;
    // Drops the remembered path, ignoring failures.
    std::function<void()> forget;
    // Remembers a path; throws varnel::Error on failure.
    std::function<void(const std::string&)> remember;
};

void set_claude_path_store(ClaudePathStore store);

}  // namespace varnel::cli_discovery
