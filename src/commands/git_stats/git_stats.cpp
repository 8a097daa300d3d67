// Diff statistics between checkpoints, counted from `git diff --numstat`.
#include "commands/git_stats/git_stats.hpp"

#include <cerrno>
#include <limits>
#include <vector>

#include "shell/invoke.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace varnel::commands::git_stats {

namespace {

// An unsigned decimal number; anything else (including "-" for binary files) counts as 0.
std::uint64_t count_or_zero(std::string_view s) {
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, since unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 still fits and gives the 64-bit maximum, while a
        // 6 makes the whole number count as 0.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

GitDiffStats parse_numstat(std::string_view output) {
    GitDiffStats stats;
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A last line without a newline is still parsed; moving pos to the end then stops the
        // loop.
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        // In a line of only two parts the carriage return would stick to the removed count, and
        // "4\r" would count as 0.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) continue;  // fewer than two parts
        auto tab2 = line.find('\t', tab1 + 1);
        auto added = line.substr(0, tab1);
        // For "12\t3\ta.cpp" the tabs are at 2 and 4, so this takes one character, "3"; without a
        // second tab it takes the rest of the line.
        auto removed = line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
        stats.filesChanged += 1;
        stats.linesAdded += count_or_zero(added);
        stats.linesRemoved += count_or_zero(removed);
    }
    return stats;
}

GitDiffStats compute_git_diff_stats(const std::string& project_path, const std::string& from_commit,
                                    const std::optional<std::string>& to_commit) {
    // Only an absent value becomes HEAD; an empty string is passed to git as it is.
    const std::string to = to_commit.value_or("HEAD");
    support::process::SpawnOptions opts;
    opts.argv = {"git", "diff", "--numstat", "--end-of-options", from_commit, to};
    opts.cwd = project_path;
    support::process::CaptureResult r;
    try {
        // An empty folder text would run git wherever the application happens to run.
        if (project_path.empty()) throw varnel::Error(support::files::os_error(ENOENT));
        r = support::process::run_capture(opts, std::nullopt);
    } catch (const std::exception& e) {
        // The empty-folder error thrown above lands here too, so it gets the same prefix as a
        // failed launch.
        throw varnel::Error(std::string("Failed to execute git diff: ") + e.what());
    }
    // Git ran but reported failure, so its own stderr text becomes the message.
    if (!r.success()) throw varnel::Error("Git diff failed: " + support::files::lossy_utf8(r.err));
    return parse_numstat(support::files::lossy_utf8(r.out));
}

namespace {

ojson get_git_diff_stats(shell::Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    auto from_commit = call.arg<std::string>("fromCommit");
    auto to_commit = call.opt<std::string>("toCommit");
    return support::json::write(compute_git_diff_stats(project_path, from_commit, to_commit));
}

// The end point is HEAD, so edits not yet committed are left out of the counts.
ojson get_session_code_changes(shell::Call& call) {
    auto project_path = call.arg<std::string>("projectPath");
    auto start_commit = call.arg<std::string>("sessionStartCommit");
    return support::json::write(compute_git_diff_stats(project_path, start_commit, std::nullopt));
}

const shell::Register kRegister{{
    {"get_git_diff_stats", get_git_diff_stats},
    {"get_session_code_changes", get_session_code_changes},
}};

}  // namespace

}  // namespace varnel::commands::git_stats
