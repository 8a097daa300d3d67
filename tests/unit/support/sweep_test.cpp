// The start-up sweep of temporaries that killed writes left in the folders Varnel writes into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/harness.hpp"
#include "main/setup.hpp"

namespace {

namespace fs = std::filesystem;
using varnel::testing::write_file;

TEST(StartSweep, RemovesLeftOverTemporariesWhereverVarnelWritesAndNothingElse) {
    varnel::testing::TempHome home;
    varnel::testing::TempDir elsewhere;
    const fs::path project = elsewhere / "project";
    const fs::path dotfiles = elsewhere / "dotfiles";
    write_file(home.home() / ".claude.json", R"({"projects":{")" + project.string() + R"(":{}}})");
    write_file(dotfiles / "settings.json", "{}");
    fs::create_directories(home.claude_dir());
    fs::create_symlink(dotfiles / "settings.json", home.claude_dir() / "settings.json");

    const std::string hex = ".tmp-0123456789ab";
    struct Case {
        fs::path file;
        bool removed;
    };
    const Case cases[] = {
        {project / (".mcp.json" + hex), true},
        {project / ".claude" / (".settings.local.json" + hex), true},
        {home.claude_dir() / "projects" / "-p" / (".s.jsonl" + hex), true},
        {home.home() / ".codex" / "sessions" / "2026" / "01" / "02" / (".rollout.jsonl" + hex), true},
        {home.home() / ".gemini" / "tmp" / "abc" / "chats" / (".session.json" + hex), true},
        {dotfiles / (".settings.json" + hex), true},
        // Not the writer's pattern: the user's own files stay.
        {project / ("notes" + hex), false},
        {project / ".mcp.json.tmp-0123456789AB", false},
        {project / ".mcp.json.tmp-0123", false},
        {project / "sub" / (".x" + hex), false},  // below the project folder: not ours
        {elsewhere / (".x" + hex), false},        // a folder Varnel does not write into
    };
    for (const auto& c : cases) write_file(c.file, "left over");
    // A temporary a write still holds stays.
    const fs::path live = project / (".CLAUDE.md.tmp-00000000000a");
    write_file(live, "being written");
    int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    EXPECT_EQ(varnel::main::sweep_left_over_temporaries(), 6u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
    EXPECT_TRUE(fs::exists(live));
    ::close(fd);
    EXPECT_TRUE(fs::exists(dotfiles / "settings.json"));
}

}  // namespace
