// Git checkpoints of a project folder: the real `git` run as a child process in that folder,
// output captured, exit statuses checked. Each operation throws varnel::Error with its message
// text; callers wrap it in their own context.
#pragma once

#include <string>
#include <vector>

namespace varnel::commands::simple_git {

// The identity of checkpoint commits in a folder where git has none configured. It is given to those
// commits alone (`git -c`), never written into any git configuration, so the user's own commits
// keep their identity.
inline constexpr const char* kUserName = "Tolvern";
inline constexpr const char* kUserEmail = "checkpoints@tolvern.app";
inline constexpr const char* kInitialCommitMessage = "[Tolvern] Initial commit - preserving existing code";

// True when an entry named `.git` (folder or file) exists in the folder. No git call.
bool is_git_repo(const std::string& project_path);

// The full object name of HEAD, trimmed. Throws "Failed to get current commit: <error>",
// "Git rev-parse failed: <stderr>" or "Invalid UTF-8 in commit hash: <error>".
std::string get_current_commit(const std::string& project_path);

// The full object name of a commit given by a value from outside (a records file, a page). The
// value reaches git only after `--end-of-options`, so it can never act as an option. Throws
// "Failed to reset: <error>" when git cannot start and "Git reset failed: <stderr>" when the value
// names no commit.
std::string resolve_commit(const std::string& project_path, const std::string& commit);

// `git reset --hard` to a commit (resolved first, see resolve_commit).
void git_reset_hard(const std::string& project_path, const std::string& commit);

// Saves uncommitted work, untracked files included, with `git stash save -u <message>`. A clean
// tree stashes nothing. Unlike a plain warning, a failing status or stash is an error here, so a
// following reset never runs over work that was not saved: "Failed to check status: <error>",
// "Git status failed: <stderr>", "Failed to stash: <error>", "Git stash failed: <stderr>".
void git_stash_changes(const std::string& project_path, const std::string& message);

// Commits every change of the working tree except this program's own temporary files (see
// kTemporaryFiles); false when there was nothing to commit.
bool git_commit_changes(const std::string& project_path, const std::string& message);

// Makes the folder a git repository whose HEAD resolves to a commit (init and a first commit of
// every existing file when needed). Asks nothing: callers decide whether the folder may become a
// repository (see checkpoint_setup.hpp).
void ensure_git_repo(const std::string& project_path);

// The pathspec that keeps the atomic writer's temporaries (".<name>.tmp-<12 hex>") out of every
// checkpoint commit, wherever they lie in the folder: a temporary left by a killed write may hold a
// secret (a token of an MCP configuration, say).
extern const char* const kTemporaryFiles;

// `-c user.name=… -c user.email=…` for each of the two that git has no value for in the folder.
std::vector<std::string> identity_args(const std::string& project_path);

}  // namespace varnel::commands::simple_git
