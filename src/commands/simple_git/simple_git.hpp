// Git checkpoints of a project folder: the real `git` run as a child process in that folder,
// output captured, exit statuses checked. Each operation throws varnel::Error with its message
// text; callers wrap it in their own context.
#pragma once

#include <string>

namespace varnel::commands::simple_git {

// The identity written into a repository's own configuration when its first commit is made here.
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

// Commits every change of the working tree; false when there was nothing to commit.
bool git_commit_changes(const std::string& project_path, const std::string& message);

// Makes the folder a git repository whose HEAD resolves to a commit (init and a first commit of
// every existing file when needed).
void ensure_git_repo(const std::string& project_path);

}  // namespace varnel::commands::simple_git
