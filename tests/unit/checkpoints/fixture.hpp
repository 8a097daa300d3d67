// A temporary HOME and project folder for the checkpoint tests, with the machine's git
// configuration kept out, real `git` helpers and a way to call command handlers directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/simple_git/checkpoint_setup.hpp"
#include "common/harness.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace varnel::tests::checkpoints {

namespace fs = std::filesystem;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

// Names the folder under `projects` that holds the session file and, one level deeper, the records
// file.
inline constexpr const char* kProjectId = "-tmp-proj";
// The session line helpers and the rows in the tests spell this id out inside their JSON, so a new
// value here has to be carried into them as well.
inline constexpr const char* kSessionId = "sess-1";

// Members are built before the constructor body runs, and the body then points HOME and the git
// variables into `tmp_`. Destruction goes the other way: `app_` first, then the environment
// guards, and the temporary folder last, so no guard outlives the paths it was given.
class CheckpointTest : public ::testing::Test {
protected:
    CheckpointTest() {
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(project_);
        // An empty file that GIT_CONFIG_GLOBAL names below, so git reads it in place of the user's
        // own configuration and finds no `user.name` there.
        varnel::testing::write_file(tmp_.path() / "gitconfig", "");
        env_.push_back(std::make_unique<ScopedEnv>("HOME", (tmp_.path() / "home").string()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (tmp_.path() / "data").string()));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").string()));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        // GIT_DIR and its kin would steer every git call to another repository or index, and the
        // author and committer variables would override the identity that the tests check.
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
            env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        // The user allowed checkpoints in the project folder (the question itself is tested apart).
        commands::simple_git::set_folder_consent(project(), commands::simple_git::Consent::Allowed);
    }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path claude() const { return home() / ".claude"; }
    fs::path session_file() const { return claude() / "projects" / kProjectId / (std::string(kSessionId) + ".jsonl"); }
    // Kept in a `sessions` subfolder, so a test can list or delete that folder without touching
    // the session file.
    fs::path records_file() const {
        return claude() / "projects" / kProjectId / "sessions" / (std::string(kSessionId) + ".git-records.json");
    }
    std::string project() const { return project_.string(); }

    static void write(const fs::path& p, const std::string& s) { varnel::testing::write_file(p, s); }
    static std::string read(const fs::path& p) { return varnel::testing::read_file(p); }

    // Runs git in the folder and returns its trimmed stdout; fails the test when git fails.
    static std::string git(const std::string& folder, std::vector<std::string> args) {
        // `args` needs at least one entry, because the failure message below reads the first one.
        support::process::SpawnOptions o;
        o.argv = {"git"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = folder;
        auto r = support::process::run_capture(o, std::nullopt);
        // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
        return r.out;
    }
    std::string head() const { return git(project(), {"rev-parse", "HEAD"}); }
    // Needs a commit to count: without one git prints no number and `std::stoi` throws.
    int commit_count() const { return std::stoi(git(project(), {"rev-list", "--count", "HEAD"})); }
    int stash_count() const {
        // git prints one line per stash and the last line end is already trimmed, so two stashes
        // arrive as "a\nb": one line feed plus one is 2. Empty output is handled apart, or it
        // would count as 1.
        auto out = git(project(), {"stash", "list"});
        return out.empty() ? 0 : static_cast<int>(std::count(out.begin(), out.end(), '\n')) + 1;
    }

    // Runs the handler on the calling thread of the test and lets its exceptions through, which is
    // what `failure` builds on.
    ojson call(const std::string& name, json args) {
        const auto* handler = shell::find_handler(name);
        EXPECT_NE(handler, nullptr) << name;
        shell::Call c(name, app_, "main", std::move(args), false);
        return (*handler)(c);
    }
    // The failure text of a call that is expected to fail.
    std::string failure(const std::string& name, json args) {
        try {
            call(name, std::move(args));
        } catch (const std::exception& e) {
            return e.what();
        }
        // The empty text returned after this also fails the caller's comparison with an expected
        // message.
        ADD_FAILURE() << name << " succeeded";
        return {};
    }

    void set_git_disabled(bool disabled) {
        // Writes the whole settings object, because the reader refuses a file that holds the
        // rewind flag alone.
        write(claude() / "execution_config.json",
              std::string(R"({"output_format":"StreamJson","verbose":true,"permissions":{"allowed_tools":[],)"
                          R"("disallowed_tools":[],"permission_mode":"Interactive","auto_approve_edits":false,)"
                          R"("enable_dangerous_skip":true},"disable_rewind_git_operations":)") +
                  (disabled ? "true" : "false") + "}");
    }

    TempDir tmp_;
    // Its initialiser reads `tmp_`, so it must stay declared after it.
    fs::path project_ = tmp_.path() / "proj";
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    shell::App app_;
};

// Session lines in the shapes the Claude CLI writes.
inline std::string dequeue_line() {
    return R"({"type":"queue-operation","operation":"dequeue","timestamp":"2026-12-17T18:56:54.141Z","sessionId":"sess-1"})";
}
// `json(text).dump()` adds the quotes and escapes, so a text with a line feed still takes up a
// single session line. `ts` is pasted in as it is.
inline std::string user_line(const std::string& text, const std::string& ts = "2026-12-17T18:56:54.290Z") {
    return R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user","content":)" +
           json(text).dump() + R"(},"uuid":"u","timestamp":")" + ts + R"(","sessionId":"sess-1"})";
}
// The content is an array of blocks here, whereas `user_line` writes a plain string.
inline std::string assistant_line(const std::string& text) {
    return R"({"parentUuid":"u","isSidechain":false,"message":{"type":"message","role":"assistant","content":[{"type":"text","text":)" +
           json(text).dump() + R"(}]},"type":"assistant","timestamp":"2026-12-17T18:56:55.000Z","sessionId":"sess-1"})";
}

}  // namespace varnel::tests::checkpoints
