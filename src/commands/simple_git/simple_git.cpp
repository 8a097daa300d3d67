// The git layer of the checkpoints: every call is `git <args>` in the project folder with the
// inherited environment, run to completion without a time limit, stdout and stderr captured.
#include "commands/simple_git/simple_git.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace varnel::commands::simple_git {

static constexpr std::string_view kLogTarget = "varnel::commands::simple_git::simple_git";

namespace {

namespace proc = support::process;

// git could not be started; what() is the system error text.
struct SpawnFailure {
    // The struct does not derive from std::exception, so a handler for that type does not catch
    // it. Each caller here catches it by name and adds the text of its own step.
    std::string error;
};

// Throws only when git could not be run. A git that ran and failed comes back as a normal result,
// so callers must test `success()` themselves.
proc::CaptureResult run_git(const std::string& folder, std::vector<std::string> args) {
    // An empty folder would mean "wherever the application runs"; treat it as a folder that
    // does not exist instead.
    if (folder.empty()) throw SpawnFailure{support::files::os_error(ENOENT)};
    proc::SpawnOptions opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back("git");
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.cwd = folder;
    try {
        return proc::run_capture(opts, std::nullopt);
    } catch (const std::exception& e) {
        throw SpawnFailure{e.what()};
    }
}

std::string stderr_text(const proc::CaptureResult& r) {
    return support::files::lossy_utf8(r.err);
}

// Removes the line break git puts after its output: `abc\n` has b = 0 and e = 2, giving `abc`.
// Text of whitespace alone gives an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

[[noreturn]] void fail(std::string message) {
    throw varnel::Error(std::move(message));
}

// `args` with the checkpoint identity in front when the folder's git has none.
std::vector<std::string> with_identity(const std::string& folder, std::vector<std::string> args) {
    // The `-c` options belong to git itself and must stand before the subcommand; after `commit`,
    // `-c` has another meaning.
    auto all = identity_args(folder);
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return all;
}

}  // namespace

// Leaves out, at any depth, names that begin with a dot and end in `.tmp-` and twelve hexadecimal
// digits, such as `.notes.tmp-0123456789ab`. It only excludes, so callers pass `.` beside it to
// select the rest. Measuring, status and add must share it, or they would disagree about what a
// commit takes.
const char* const kTemporaryFiles =
    ":(glob,exclude)**/"
    ".*.tmp-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]";

std::vector<std::string> identity_args(const std::string& project_path) {
    std::vector<std::string> args;
    // Each key is looked up on its own: with a name configured but no email, only `user.email` is
    // supplied and the user's name is kept.
    for (auto [key, value] : {std::pair{"user.name", kUserName}, std::pair{"user.email", kUserEmail}}) {
        bool configured = false;
        // A lookup that cannot start counts as not configured; the commit that follows reports the
        // failure to run git.
        try {
            auto r = run_git(project_path, {"config", "--get", key});
            configured = r.success() && !trim(r.out).empty();
        } catch (const SpawnFailure&) {
        }
        if (!configured) {
            args.push_back("-c");
            args.push_back(std::string(key) + "=" + value);
        }
    }
    return args;
}

bool is_git_repo(const std::string& project_path) {
    // Joining an empty path would test for `.git` in the application's working directory.
    if (project_path.empty()) return false;
    std::error_code ec;
    // Tests for existence, not for a directory, because in linked worktrees and submodules `.git`
    // is a file. Parent folders are not searched, so a subfolder of a repository gives false.
    return std::filesystem::exists(std::filesystem::path(project_path) / ".git", ec);
}

std::string get_current_commit(const std::string& project_path) {
    proc::CaptureResult r;
    try {
        // In a repository without commits HEAD does not resolve and git fails. ensure_git_repo
        // relies on the resulting exception to detect that case.
        r = run_git(project_path, {"rev-parse", "HEAD"});
    } catch (const SpawnFailure& f) {
        fail("Failed to get current commit: " + f.error);
    }
    if (!r.success()) fail("Git rev-parse failed: " + stderr_text(r));
    if (!support::files::is_valid_utf8(r.out)) fail("Invalid UTF-8 in commit hash: invalid utf-8 sequence");
    return trim(r.out);
}

std::string resolve_commit(const std::string& project_path, const std::string& commit) {
    proc::CaptureResult r;
    try {
        // `^{commit}` follows a tag to its commit and refuses other objects such as a tree.
        // `--end-of-options` keeps a value that starts with a dash from being read as an option.
        r = run_git(project_path, {"rev-parse", "--verify", "--quiet", "--end-of-options", commit + "^{commit}"});
    } catch (const SpawnFailure& f) {
        fail("Failed to reset: " + f.error);
    }
    if (!r.success()) {
        auto err = trim(stderr_text(r));
        // `--quiet` usually leaves the error output empty for a name that does not resolve, so the
        // message is then made from the given name.
        fail("Git reset failed: " + (err.empty() ? "not a commit: " + commit : err));
    }
    return trim(support::files::lossy_utf8(r.out));
}

void git_reset_hard(const std::string& project_path, const std::string& commit) {
    LOG_INFO("Resetting repository to commit: {}", commit);
    // Only a verified object name (hexadecimal) reaches `reset`.
    const std::string target = resolve_commit(project_path, commit);
    proc::CaptureResult r;
    try {
        // Discards uncommitted changes to tracked files. Work that must survive has to be saved
        // with git_stash_changes first.
        r = run_git(project_path, {"reset", "--hard", target});
    } catch (const SpawnFailure& f) {
        fail("Failed to reset: " + f.error);
    }
    if (!r.success()) fail("Git reset failed: " + stderr_text(r));
    LOG_INFO("Successfully reset to commit: {}", commit);
}

void git_stash_changes(const std::string& project_path, const std::string& message) {
    proc::CaptureResult status;
    try {
        status = run_git(project_path, {"status", "--porcelain"});
    } catch (const SpawnFailure& f) {
        fail("Failed to check status: " + f.error);
    }
    // A status that failed says nothing about the tree: stop rather than let a reset follow.
    if (!status.success()) fail("Git status failed: " + stderr_text(status));
    // Returning normally means there is nothing to lose, so the caller may go on to a reset.
    if (status.out.empty()) {
        LOG_DEBUG("No uncommitted changes to stash");
        return;
    }
    LOG_INFO("Stashing uncommitted changes: {}", message);
    proc::CaptureResult r;
    try {
        // `-u` saves untracked files as well, which a plain stash would leave in the folder.
        r = run_git(project_path, {"stash", "save", "-u", message});
    } catch (const SpawnFailure& f) {
        fail("Failed to stash: " + f.error);
    }
    if (!r.success()) {
        // The work was not saved; a reset now would destroy it.
        LOG_WARN("Git stash warning: {}", stderr_text(r));
        fail("Git stash failed: " + stderr_text(r));
    }
}

// Returns false when there is nothing to commit and throws when a git step fails, so false never
// hides a failure.
bool git_commit_changes(const std::string& project_path, const std::string& message) {
    proc::CaptureResult status;
    try {
        // Uses the same paths as the `add` below. If only temporary files changed, the status is
        // empty and no commit is tried; without the exclusion `git commit` would find nothing
        // staged and fail.
        status = run_git(project_path, {"status", "--porcelain", "--", ".", kTemporaryFiles});
    } catch (const SpawnFailure& f) {
        fail("Failed to check git status: " + f.error);
    }
    if (!status.success()) fail("Git status failed: " + stderr_text(status));
    if (trim(support::files::lossy_utf8(status.out)).empty()) return false;

    proc::CaptureResult add;
    try {
        // `-A` stages deletions too, so the commit records files that were removed.
        add = run_git(project_path, {"add", "-A", "--", ".", kTemporaryFiles});
    } catch (const SpawnFailure& f) {
        fail("Failed to git add: " + f.error);
    }
    if (!add.success()) fail("Git add failed: " + stderr_text(add));

    proc::CaptureResult commit;
    try {
        commit = run_git(project_path, with_identity(project_path, {"commit", "-m", message}));
    } catch (const SpawnFailure& f) {
        fail("Failed to git commit: " + f.error);
    }
    if (!commit.success()) fail("Git commit failed: " + stderr_text(commit));
    LOG_INFO("Committed changes: {}", message);
    return true;
}

// Returns at once when a commit exists, so repeated calls change nothing. A repository without a
// commit skips the `init` and joins the new one at the staging step.
void ensure_git_repo(const std::string& project_path) {
    if (is_git_repo(project_path)) {
        try {
            get_current_commit(project_path);
            LOG_DEBUG("Git repository ready at: {}", project_path);
            return;
        } catch (const varnel::Error&) {
            LOG_INFO("Git repository exists but has no commits, creating initial commit");
        }
    } else {
        LOG_INFO("Initializing Git repository at: {}", project_path);
        proc::CaptureResult init;
        try {
            init = run_git(project_path, {"init"});
        } catch (const SpawnFailure& f) {
            fail("Failed to init git: " + f.error);
        }
        if (!init.success()) fail("Git init failed: " + stderr_text(init));
    }

    LOG_INFO("Adding all existing files to git staging area...");
    proc::CaptureResult add;
    try {
        add = run_git(project_path, {"add", "-A", "--", ".", kTemporaryFiles});
    } catch (const SpawnFailure& f) {
        fail("Failed to add files: " + f.error);
    }
    // A failed `add` is only logged, and the commit is made from what was staged.
    if (!add.success()) LOG_WARN("Git add warning: {}", stderr_text(add));

    proc::CaptureResult commit;
    try {
        // `--allow-empty` lets a folder without files get its first commit, so that HEAD resolves
        // and later checkpoints have a commit to refer to.
        commit = run_git(project_path,
                         with_identity(project_path, {"commit", "--allow-empty", "-m", kInitialCommitMessage}));
    } catch (const SpawnFailure& f) {
        fail("Failed to create initial commit: " + f.error);
    }
    if (!commit.success()) {
        auto err = stderr_text(commit);
        LOG_ERROR("Git commit failed: {}", err);
        fail("Failed to create initial commit: " + err);
    }
    LOG_INFO("Git repository initialized successfully with initial commit (all existing files preserved)");
}

}  // namespace varnel::commands::simple_git
