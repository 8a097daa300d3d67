// Home folder lookups and the .claude folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/claude/paths.hpp"
#include "commands/claude/project_store.hpp"
#include "common/harness.hpp"
#include "support/files.hpp"

namespace {

namespace claude = varnel::commands::claude;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

TEST(ClaudeDir, CreatedOnceThenReused) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    auto dir = claude::get_claude_dir();
    EXPECT_EQ(dir, home.path() / ".claude");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(claude::get_claude_dir(), dir);
}

TEST(ClaudeDir, AFileInTheWayIsACreationError) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    varnel::testing::write_file(home.path() / ".claude", "not a folder");
    try {
        claude::get_claude_dir();
        FAIL() << "expected an error";
    } catch (const varnel::Error& e) {
        EXPECT_STREQ(e.what(), "Failed to create ~/.claude directory");
    }
}

TEST(HomeLookups, EmptyAndMissingHome) {
    {
        ScopedEnv env("HOME", std::string());
        EXPECT_EQ(claude::get_home_dir(), "");
        auto fallback = claude::user_home_folder();  // from the user database
        ASSERT_TRUE(fallback.has_value());
        EXPECT_FALSE(fallback->empty());
    }
    {
        ScopedEnv env("HOME", std::nullopt);
        EXPECT_THROW(claude::get_home_dir(), varnel::Error);
    }
}

TEST(PathComponents, IdsThatWouldLeaveTheirFolderAreRefused) {
    struct Case {
        std::string id;
        bool ok;
    };
    std::vector<Case> cases = {{"abc-123", true}, {"-tmp-proj", true}, {"", false},     {"..", false},
                               {"a/b", false},    {"a\\b", false},     {"x..y", false}, {std::string("a\0b", 3), false},
                               {".", false},      {"ok.jsonl", true}};
    for (const auto& c : cases) EXPECT_EQ(varnel::support::files::is_safe_component(c.id), c.ok) << c.id;
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyAndContentIsWhole) {
    TempDir dir;
    auto p = dir.path() / "providers.json";
    varnel::support::files::atomic_write(p, "one", true);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    varnel::support::files::atomic_write(p, "two", true);
    EXPECT_EQ(varnel::testing::read_file(p), "two");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary files are left behind";

    // A plain file: new ones follow the umask, replaced ones keep their mode.
    const mode_t mask = ::umask(022);
    auto plain = dir.path() / "settings.json";
    varnel::support::files::atomic_write(plain, "one", false);
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(plain.c_str(), 0640);
    varnel::support::files::atomic_write(plain, "two", false);
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::umask(mask);
}

TEST(AtomicWrite, ALinkedFileIsWrittenWhereTheLinkPoints) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "dotfiles");
    auto real = dir.path() / "dotfiles" / "settings.json";
    varnel::support::files::atomic_write(real, "one", false);
    auto link = dir.path() / "settings.json";
    std::filesystem::create_symlink("dotfiles/settings.json", link);
    varnel::support::files::atomic_write(link, "two", true);
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays";
    EXPECT_EQ(varnel::testing::read_file(real), "two");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret is still owner-only";
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path() / "dotfiles")) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary files are left behind";

    // A link to nowhere is replaced by the file, as a missing file would be.
    auto dangling = dir.path() / "gone.json";
    std::filesystem::create_symlink("missing/gone.json", dangling);
    varnel::support::files::atomic_write(dangling, "three", false);
    EXPECT_FALSE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(varnel::testing::read_file(dangling), "three");
}

}  // namespace

namespace {

// The system calls end a path at its first NUL; the file helpers refuse such a path instead of
// reading, writing or creating what its first part names.
TEST(FilePaths, APathWithANulIsRefused) {
    namespace files = varnel::support::files;
    TempDir dir;
    const auto real = dir.path() / "real.txt";
    varnel::testing::write_file(real, "kept");
    const std::filesystem::path cut = real.string() + std::string(1, '\0') + "/more";
    const std::string refused = "Invalid argument (os error 22)";
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const varnel::Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { files::read_file(cut); }), refused);
    EXPECT_EQ(message([&] { files::atomic_write(cut, "x"); }), refused);
    EXPECT_EQ(message([&] { files::create_new_file(dir.path().string() + std::string(1, '\0') + "n", "x"); }), refused);
    EXPECT_EQ(message([&] { files::create_dirs(dir.path().string() + std::string(1, '\0') + "d"); }), refused);
    EXPECT_EQ(varnel::testing::read_file(real), "kept");
}

}  // namespace

// Paths in messages and logs are quoted with every control character escaped, so that a file name
// holding a newline or a terminal escape cannot forge a log line or colour the terminal.
TEST(DebugPath, QuotesAndEscapesWhatCouldForgeALine) {
    const struct {
        std::string path, shown;
    } cases[] = {
        {"/tmp/a b", "\"/tmp/a b\""},
        {"/tmp/q\"\\", "\"/tmp/q\\\"\\\\\""},
        {"/tmp/x\ny\tz\r", "\"/tmp/x\\ny\\tz\\r\""},
        {"/tmp/\x1b[31mred", "\"/tmp/\\u{1b}[31mred\""},
        {"/tmp/\xff", "\"/tmp/\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::commands::claude::debug_path(c.path), c.shown) << c.path;
}
