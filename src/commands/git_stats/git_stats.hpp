// Lines added, lines removed and files touched between two commits of a project folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace varnel::commands::git_stats {

struct GitDiffStats {
    std::uint64_t linesAdded = 0;
    std::uint64_t linesRemoved = 0;
    std::uint64_t filesChanged = 0;
    bool operator==(const GitDiffStats&) const = default;
};
VARNEL_RECORD(GitDiffStats, linesAdded, linesRemoved, filesChanged)

// Sums of `git diff --numstat` output: every line with at least two tab-separated parts is a
// file; counts that are not decimal numbers (binary files show "-") add nothing.
GitDiffStats parse_numstat(std::string_view output);

// `git diff --numstat <from> <to>` in the folder (to: HEAD when absent). The commit values are
// passed after `--end-of-options`, so they are only ever read as revisions. Throws
// "Failed to execute git diff: <error>" or "Git diff failed: <stderr>".
GitDiffStats compute_git_diff_stats(const std::string& project_path, const std::string& from_commit,
                                    const std::optional<std::string>& to_commit);

}  // namespace varnel::commands::git_stats
