// Whether a project folder may receive checkpoint commits, and its set-up before the first one.
//
// A folder that is not a git repository becomes one only when the user said so for that folder
// (asked once by the page, the answer remembered in the application's data folder). Before the
// first commit of a folder, what it would add is measured; above the limits (the execution
// settings, default 100 MB or 20,000 files) the page asks again instead of committing. One set-up
// runs per folder at a time, and every checkpoint write in a folder holds the folder's lock, so
// prompts sent together never race for git's locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace varnel::commands::simple_git {

inline constexpr std::uint32_t kDefaultFirstCommitMaxMb = 100;
inline constexpr std::uint32_t kDefaultFirstCommitMaxFiles = 20000;

// The user's answer for a folder that is not a repository.
enum class Consent { Unknown, Declined, Allowed, AllowedLarge };
Consent folder_consent(const std::string& project_path);
void set_folder_consent(const std::string& project_path, Consent consent);

struct FirstCommitSize {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool over = false;  // above a limit (counting stopped there)
};
struct Limits {
    std::uint64_t max_bytes = std::uint64_t(kDefaultFirstCommitMaxMb) * 1024 * 1024;
    std::uint64_t max_files = kDefaultFirstCommitMaxFiles;
};
// From the execution settings (the defaults when unreadable).
Limits first_commit_limits();
// The files a first commit of the folder would take (what git does not ignore, the program's
// temporaries left out) and their size, counted until a limit is passed. Writes nothing in the folder.
FirstCommitSize measure_first_commit(const std::string& project_path, const Limits& limits);

enum class FolderState {
    Ready,     // a repository with a commit: checkpoints can be taken
    Ask,       // not a repository and the user was not asked yet
    Declined,  // not a repository and the user said no
    TooLarge,  // the first commit would pass a limit and the user has not allowed that
    Off,       // checkpoints are switched off in the execution settings
};
struct FolderCheck {
    FolderState state = FolderState::Ready;
    FirstCommitSize size;  // measured for TooLarge
};
const char* folder_state_name(FolderState state);

// What the folder needs before its first checkpoint, changing nothing. `git_off`: the switch of
// the execution settings.
FolderCheck check_folder(const std::string& project_path, bool git_off);

// The caller holds the folder's lock (lock_folder). A repository with a commit is Ready; otherwise the first commit
// (and the `git init` of a folder the user allowed) is made when allowed and within the limits. Any other answer means:
// no checkpoint for this prompt. Git failures are thrown (ensure_git_repo's texts).
FolderCheck prepare_checkpoints(const std::string& project_path);

// The lock of a folder's checkpoint writes (set-up, commits, record numbering).
std::unique_lock<std::mutex> lock_folder(const std::string& project_path);

}  // namespace varnel::commands::simple_git
