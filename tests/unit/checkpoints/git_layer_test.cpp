// The git layer and the diff statistics against real git in temporary repositories.
#include "commands/git_stats/git_stats.hpp"
#include "commands/simple_git/simple_git.hpp"
#include "fixture.hpp"

namespace varnel::tests::checkpoints {
namespace {

namespace sg = commands::simple_git;
namespace gs = commands::git_stats;

using GitLayer = CheckpointTest;

// The returned value tells whether the repository had to be created, not whether a commit was
// made: in the third case `.git` is already there, so the call answers false although it adds the
// first commit.
TEST_F(GitLayer, CheckAndInitGitCreatesRepositoryWithFirstCommitOfExistingFiles) {
    struct Case {
        const char* name;
        bool with_file;
        bool pre_init;  // `.git` already there, without a commit
        bool expected;
    };
    for (const auto& c : {Case{"files", true, false, true}, Case{"empty folder", false, false, true},
                          Case{"repository without commit", true, true, false}}) {
        SCOPED_TRACE(c.name);
        // Takes away the `.git` of the previous case, which would otherwise turn every later case
        // into one with a repository.
        fs::remove_all(project_);
        fs::create_directories(project_);
        if (c.with_file) write(project_ / "src" / "main.c", "int main(){}\n");
        if (c.pre_init) git(project(), {"init", "-q"});

        EXPECT_EQ(call("check_and_init_git", {{"projectPath", project()}}), ojson(c.expected));
        // For the empty folder this means a first commit that holds no files.
        EXPECT_EQ(commit_count(), 1);
        EXPECT_EQ(git(project(), {"log", "-1", "--format=%s"}), sg::kInitialCommitMessage);
        // The program's identity for this commit only: nothing written into the git configuration.
        EXPECT_EQ(git(project(), {"log", "-1", "--format=%an <%ae>"}), "Tolvern <checkpoints@tolvern.app>");
        EXPECT_EQ(git(project(), {"config", "--list", "--local"}).find("user."), std::string::npos);
        // Empty output means that nothing was left modified or untracked, so the existing files
        // did go into the commit.
        EXPECT_EQ(git(project(), {"status", "--porcelain"}), "");
        if (c.with_file) {
            EXPECT_EQ(git(project(), {"ls-files"}), "src/main.c");
        }

        // A second call finds the commit and changes nothing.
        EXPECT_EQ(call("check_and_init_git", {{"projectPath", project()}}), ojson(false));
        EXPECT_EQ(commit_count(), 1);
    }
}

TEST_F(GitLayer, FailuresNameTheStepThatFailed) {
    // The folder does not exist, so the process cannot be started in it. The system reports that
    // with the same error 2 as a missing program.
    EXPECT_EQ(failure("check_and_init_git", {{"projectPath", project() + "/missing"}}),
              "Failed to init git: No such file or directory (os error 2)");

    // git absent from PATH: without `.git` the init fails; with one, the failing rev-parse reads
    // as "no commit yet" and the first failure is the add.
    TempDir empty_path;
    // From here to the end of the test git cannot be found, so the fixture's git helpers must not
    // be used below. The guard is declared after `empty_path` and therefore ends before that
    // folder does.
    ScopedEnv path("PATH", empty_path.path().string());
    EXPECT_EQ(failure("check_and_init_git", {{"projectPath", project()}}),
              "Failed to init git: No such file or directory (os error 2)");
    // A bare folder is enough to make the handler skip the init step and move on to the next one.
    fs::create_directories(project_ / ".git");
    EXPECT_EQ(failure("check_and_init_git", {{"projectPath", project()}}),
              "Failed to add files: No such file or directory (os error 2)");
    // Called directly instead of through a handler, to check the error type as well as its text.
    try {
        sg::get_current_commit(project());
        ADD_FAILURE();
    } catch (const varnel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to get current commit: No such file or directory (os error 2)");
    }
}

TEST_F(GitLayer, CommitAndStashOnlyWhenThereIsWork) {
    sg::ensure_git_repo(project());
    // The repository now has its first commit and a clean tree, which is the state the "nothing"
    // calls below need.
    const auto first = sg::get_current_commit(project());
    EXPECT_EQ(first.size(), 40u);  // no trailing newline
    EXPECT_EQ(first, head());

    // With a clean tree the commit function answers false, and the stash function returns normally
    // without adding an entry.
    EXPECT_FALSE(sg::git_commit_changes(project(), "nothing"));
    sg::git_stash_changes(project(), "nothing");
    EXPECT_EQ(stash_count(), 0);
    EXPECT_EQ(commit_count(), 1);

    write(project_ / "new.txt", "untracked\n");
    sg::git_stash_changes(project(), "keep me");
    EXPECT_EQ(stash_count(), 1);
    // Untracked files go into the stash too, so the new file leaves the folder.
    EXPECT_FALSE(fs::exists(project_ / "new.txt"));
    EXPECT_NE(git(project(), {"stash", "list"}).find("keep me"), std::string::npos);

    // The stash still holds the first copy, so the file is written again to give the commit
    // something to do.
    write(project_ / "new.txt", "untracked\n");
    EXPECT_TRUE(sg::git_commit_changes(project(), "[Claude Code] After prompt #0"));
    // The first commit plus this one; the refused "nothing" commit left no trace.
    EXPECT_EQ(commit_count(), 2);
    EXPECT_EQ(git(project(), {"log", "-1", "--format=%s"}), "[Claude Code] After prompt #0");
    EXPECT_EQ(git(project(), {"status", "--porcelain"}), "");
}

TEST_F(GitLayer, StashFailureIsAnErrorNotAWarning) {
    sg::ensure_git_repo(project());
    write(project_ / "work.txt", "unsaved\n");
    // git creates this file itself while it updates the index and gives up when it already exists,
    // so the stash fails although there is work to save.
    write(project_ / ".git" / "index.lock", "");
    try {
        sg::git_stash_changes(project(), "m");
        ADD_FAILURE() << "stash succeeded";
    } catch (const varnel::Error& e) {
        // `rfind` with position 0 tests for a prefix only, because the rest of the message is not
        // fixed here.
        EXPECT_EQ(std::string(e.what()).rfind("Git stash failed: ", 0), 0u) << e.what();
    }
    // The failed stash must leave the unsaved work where it was.
    EXPECT_EQ(read(project_ / "work.txt"), "unsaved\n");
}

TEST_F(GitLayer, CommitValuesAreNeverReadAsOptions) {
    sg::ensure_git_repo(project());
    write(project_ / "a.txt", "x\n");
    const std::string out = (tmp_.path() / "written-by-git.txt").string();
    // Each value starts with a dash and is a real git option. Read as one, the first would make
    // git write its diff to the file `out`, and the last is the very switch of a hard reset. All
    // of them have to end as errors in both diff commands and in the reset.
    for (std::string value : {"--output=" + out, std::string("-p"), std::string("--no-index"), std::string("--hard")}) {
        SCOPED_TRACE(value);
        auto msg = failure("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", value}});
        EXPECT_EQ(msg.rfind("Git diff failed: ", 0), 0u) << msg;
        msg = failure("get_session_code_changes", {{"projectPath", project()}, {"sessionStartCommit", value}});
        EXPECT_EQ(msg.rfind("Git diff failed: ", 0), 0u) << msg;
        EXPECT_THROW(sg::git_reset_hard(project(), value), varnel::Error);
        // Checked after all three calls, so it covers any of them having taken the value as an
        // output option.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(read(project_ / "a.txt"), "x\n");
    }
    // The name does resolve to an object in this repository, so the error comes from its kind and
    // not from a failed lookup.
    EXPECT_THROW(sg::resolve_commit(project(), "HEAD^{tree}"), varnel::Error);  // a tree is not a commit
}

TEST_F(GitLayer, DiffStatistics) {
    // The first line gives 3 added and 1 removed. The dashes of a binary file add no lines but
    // count as a file. "noise" has no tabs and is skipped, as is the empty line. In the last entry
    // 12 counts and the "x" reads as 0. Together: 3 + 12 = 15 added, 1 removed, 3 files.
    EXPECT_EQ(gs::parse_numstat("3\t1\ta.txt\n-\t-\tlogo.png\nnoise\n12\tx\tb\n\n"), (gs::GitDiffStats{15, 1, 3}));

    write(project_ / "a.txt", "one\n");
    sg::ensure_git_repo(project());
    const auto start = head();
    // "one" is replaced and two lines follow, so git sees 1 line removed and 3 added.
    write(project_ / "a.txt", "ONE\ntwo\nthree\n");
    // The length is given because the bytes include NULs, at which a plain C string would end.
    // Those NULs also make git treat the file as binary: it raises the file count to 2 and leaves
    // the line counts alone.
    write(project_ / "logo.png", std::string("\x89PNG\0\0\x01\x02", 8));
    ASSERT_TRUE(sg::git_commit_changes(project(), "change"));
    // Must stay out of the result; counted in, it would make 5 lines and 3 files.
    write(project_ / "uncommitted.txt", "1\n2\n");

    const ojson expected = {{"linesAdded", 3}, {"linesRemoved", 1}, {"filesChanged", 2}};
    const ojson zero = {{"linesAdded", 0}, {"linesRemoved", 0}, {"filesChanged", 0}};
    EXPECT_EQ(call("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", start}}), expected);
    // An absent `toCommit`, "HEAD" and null have to give the same answer.
    EXPECT_EQ(call("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", start}, {"toCommit", "HEAD"}}),
              expected);
    EXPECT_EQ(call("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", start}, {"toCommit", nullptr}}),
              expected);
    EXPECT_EQ(call("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", start}, {"toCommit", start}}),
              zero);
    EXPECT_EQ(call("get_session_code_changes", {{"projectPath", project()}, {"sessionStartCommit", start}}), expected);

    // Looks like a commit id but names no object here, so git's own "fatal:" text follows the
    // prefix.
    auto msg = failure("get_git_diff_stats", {{"projectPath", project()}, {"fromCommit", "0123456789abcdef"}});
    EXPECT_EQ(msg.rfind("Git diff failed: fatal:", 0), 0u) << msg;
    // A folder beside the project and outside its repository; the failure keeps the same prefix.
    fs::create_directories(tmp_.path() / "plain");
    msg = failure("get_git_diff_stats", {{"projectPath", (tmp_.path() / "plain").string()}, {"fromCommit", start}});
    EXPECT_EQ(msg.rfind("Git diff failed: ", 0), 0u) << msg;
}

}  // namespace
}  // namespace varnel::tests::checkpoints
