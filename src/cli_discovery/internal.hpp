// Helpers shared by the files of this module (not part of its public interface).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_discovery/cli_discovery.hpp"
#include "support/process.hpp"

namespace varnel::cli_discovery::detail {

// The home folder as the HOME variable gives it (an empty value kept), or the test override.
std::optional<std::string> env_home();
// HOME, else the user database's home folder, or the test override.
std::optional<std::string> user_home();
// <home>/.claude, created when missing. Throws varnel::Error.
std::filesystem::path claude_dir();

// The whole file as text. Throws varnel::Error: the system's description of a read failure, or
// "stream did not contain valid UTF-8" for bytes that are not UTF-8, so that callers never
// mistake such a file for one they may overwrite.
std::string read_text(const std::filesystem::path& path);

// Exists, following symbolic links, whatever its kind.
bool exists(const std::string& path);
// A regular file, following symbolic links.
bool is_file(const std::string& path);

// Unicode white space trimmed at both ends.
std::string trim(std::string_view s);
// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// One child run with a time limit. `started` is false when it could not be spawned or was cut
// short by the limit; `error` then says why.
struct RunResult {
    bool started = false;
    std::string error;
    bool ok = false;  // exited with status 0
    int status = 0;   // the waitpid status when it ran
    std::string out;
    std::string err;
};
RunResult run(std::vector<std::string> argv, std::optional<std::string> path_env, std::chrono::milliseconds limit,
              bool new_process_group = true);

// `<path> --version` within `limit`, answered from memory while the executable it runs is
// unchanged on disk (see probe.cpp). A bare name runs through PATH.
RunResult probe_version(const std::string& path, std::chrono::milliseconds limit = kProbeLimit);
// The same for several paths at once, each on its own thread; the answers in the given order.
std::vector<RunResult> probe_versions(const std::vector<std::string>& paths);

// The paths find_cli_binary would probe for these arguments, in its order, without probing them.
std::vector<std::string> finder_candidate_paths(std::string_view binary_name, std::string_view env_var,
                                                std::string_view section);

}  // namespace varnel::cli_discovery::detail
