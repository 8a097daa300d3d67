// File search, directory listing and the CLAUDE.md / system-prompt files.
#include <gtest/gtest.h>

#include "commands/claude/claude_md.hpp"
#include "commands/file_browsing/file_browsing.hpp"
#include "common/harness.hpp"
#include "temp_home.hpp"

namespace claude = varnel::commands::claude;
namespace file_browsing = varnel::commands::file_browsing;
namespace fs = std::filesystem;
using varnel::testing::error_of;
using varnel::tests::projects::TempHome;

namespace {

// Keeps the order of the entries, so one vector comparison checks which entries came back and how
// they were sorted.
std::vector<std::string> names(const std::vector<file_browsing::FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

using FileSearch = TempHome;

// The search matches the query anywhere in a name, ignoring case, and returns folders as well as
// files. Four of the seven files written here must stay out of the result: .readme.md is hidden,
// and the copies in node_modules, build and src/.git lie in folders the search does not enter.
TEST_F(FileSearch, OrderSkipsAndDepth) {
    const auto base = root_ / "proj";
    for (const char* f : {"README.md.bak", "old-readme.md", "README.md", ".readme.md", "node_modules/readme.md",
                          "build/readme.md", "src/.git/readme.md"})
        write(base / f, "x");
    fs::create_directories(base / "readme.md.d");
    // The exact name comes first, whatever its case. The rest follow alphabetically without regard
    // to case: old-readme.md stands before README.md.bak, which plain byte order would reverse,
    // and a name that starts with the query gains nothing over one that ends with it.
    EXPECT_EQ(names(file_browsing::search_files(base.string(), "readme.md")),
              (std::vector<std::string>{"README.md", "old-readme.md", "README.md.bak", "readme.md.d"}));
    // Skipped folders still match by their own name; hidden entries never match.
    EXPECT_EQ(names(file_browsing::search_files(base.string(), "BUILD")), (std::vector<std::string>{"build"}));
    EXPECT_TRUE(file_browsing::search_files(base.string(), ".git").empty());

    // Folders down to five levels below the base are read.
    write(base / "d1/d2/d3/d4/d5/deep-hit5.txt", "x");
    // With the base as level 0, d5 is level 5 and is still read, while d6 is level 6, so the file
    // inside it is not found.
    write(base / "d1/d2/d3/d4/d5/d6/deep-hit6.txt", "x");
    EXPECT_EQ(names(file_browsing::search_files(base.string(), "deep-hit")),
              (std::vector<std::string>{"deep-hit5.txt"}));

    // A link to a folder is descended into, and reported as not a folder.
    fs::create_directory_symlink(base / "d1", base / "linked");
    auto linked = file_browsing::search_files(base.string(), "linked");
    // Stops the test here on a wrong count, because the next lines index the first element.
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_FALSE(linked[0].is_directory);
    EXPECT_EQ(linked[0].path, (base / "linked").string());
    // The same d2 folder is reached as d1/d2 and as linked/d2, and both paths are reported.
    EXPECT_EQ(file_browsing::search_files(base.string(), "d2").size(), 2u);

    // Unicode lower-casing of names and query; blanks in the query are part of it.
    write(base / "ÄRGER.txt", "x");
    // Lower-casing only ASCII letters would leave the capital Ä as it is, and this query would
    // miss the file.
    EXPECT_EQ(names(file_browsing::search_files(base.string(), "ärger")), (std::vector<std::string>{"ÄRGER.txt"}));
    EXPECT_TRUE(file_browsing::search_files(base.string(), " ärger").empty());
}

TEST_F(FileSearch, ResultLimitAndArguments) {
    const auto base = root_ / "many";
    // Starting at 100 gives every number three digits, so alphabetical order equals numeric order:
    // hit100 to hit159, ten more than the fifty checked below.
    for (int i = 0; i < 60; ++i) write(base / ("hit" + std::to_string(100 + i) + ".txt"), "x");
    auto found = file_browsing::search_files(base.string(), "hit");
    ASSERT_EQ(found.size(), file_browsing::kMaxSearchResults);
    EXPECT_EQ(found[0].name, "hit100.txt");  // sorted over everything collected, then cut
    EXPECT_EQ(found[49].name, "hit149.txt");
    EXPECT_EQ(found[0].extension, "txt");
    EXPECT_EQ(found[0].size, 1u);

    // Both arguments are blank, and the error is about the base path, so that one is checked
    // first.
    EXPECT_EQ(error_of([&] { file_browsing::search_files("  ", " "); }), "Base path cannot be empty");
    // A blank query returns an empty result before the folder is looked up. The same missing
    // folder with a real query is an error, as the next check shows.
    EXPECT_TRUE(file_browsing::search_files((root_ / "absent").string(), " \t").empty());
    EXPECT_EQ(error_of([&] { file_browsing::search_files((root_ / "absent").string(), "x"); }),
              "Path does not exist: " + (root_ / "absent").string());
}

// Folders come before files, and each group is sorted without regard to case, so Zeta follows src
// and b.TXT precedes Makefile. Hidden entries such as .git and .env are left out, with .claude as
// the exception. The link src-link counts as a file and sorts among the files, although it points
// to a folder.
TEST_F(FileSearch, DirectoryListing) {
    const auto dir = root_ / "list";
    for (const char* d : {".claude", ".git", "src", "a.b", "Zeta"}) fs::create_directories(dir / d);
    for (const char* f : {"notes.txt", "archive.tar.gz", "Makefile", "trailing.", ".env", "b.TXT"})
        write(dir / f, "abc");
    fs::create_directory_symlink(dir / "src", dir / "src-link");
    auto entries = file_browsing::list_directory_contents(dir.string());
    EXPECT_EQ(names(entries), (std::vector<std::string>{".claude", "a.b", "src", "Zeta", "archive.tar.gz", "b.TXT",
                                                        "Makefile", "notes.txt", "src-link", "trailing."}));
    // Returns a copy of the entry. The name must be one that was listed, since the iterator is
    // dereferenced without comparing it to the end.
    auto by_name = [&](const std::string& n) {
        return *std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.name == n; });
    };
    // The extension is what follows the last dot, so archive.tar.gz gives gz and not tar.gz.
    EXPECT_EQ(by_name("archive.tar.gz").extension, "gz");
    EXPECT_EQ(by_name("Makefile").extension, std::nullopt);
    // A name that ends in a dot has an extension with no characters, which is distinct from
    // Makefile, where there is no dot and the optional holds nothing.
    EXPECT_EQ(by_name("trailing.").extension, "");
    // Folders get no extension even when their name contains a dot.
    EXPECT_EQ(by_name("a.b").extension, std::nullopt);
    EXPECT_TRUE(by_name("a.b").is_directory);
    EXPECT_FALSE(by_name("src-link").is_directory);
    EXPECT_EQ(by_name("src-link").extension, std::nullopt);
    EXPECT_EQ(by_name("notes.txt").path, (dir / "notes.txt").string());

    EXPECT_EQ(error_of([&] { file_browsing::list_directory_contents(" "); }), "Directory path cannot be empty");
    EXPECT_EQ(error_of([&] { file_browsing::list_directory_contents((dir / "no").string()); }),
              "Path does not exist: " + (dir / "no").string());
    EXPECT_EQ(error_of([&] { file_browsing::list_directory_contents((dir / "notes.txt").string()); }),
              "Path is not a directory: " + (dir / "notes.txt").string());
}

using ClaudeMd = TempHome;

// The name must be CLAUDE.md as a whole but in any case, which rules out CLAUDE.md.bak and
// CLAUDE.txt. The copies under node_modules, .claude and target are not reported. The two
// spellings in sub are separate files only on a case-sensitive file system.
TEST_F(ClaudeMd, FindsProjectFiles) {
    const auto p = root_ / "proj";
    for (const char* f : {"CLAUDE.md", "docs/CLAUDE.md", "node_modules/pkg/CLAUDE.md", ".claude/CLAUDE.md",
                          "sub/claude.md", "sub/Claude.MD", "CLAUDE.md.bak", "CLAUDE.txt", "target/CLAUDE.md"})
        write(p / f, "12345");
    auto files = claude::find_claude_md_files(p.string());
    std::vector<std::string> rel;
    for (const auto& f : files) rel.push_back(f.relative_path);
    // Here the order is case-sensitive, unlike in the file search: Claude.MD precedes claude.md
    // because a capital C sorts before a small one. The checks below rely on docs/CLAUDE.md being
    // at index 1.
    EXPECT_EQ(rel, (std::vector<std::string>{"CLAUDE.md", "docs/CLAUDE.md", "sub/Claude.MD", "sub/claude.md"}));
    EXPECT_EQ(files[1].absolute_path, (p / "docs/CLAUDE.md").string());
    EXPECT_EQ(files[1].size, 5u);
    EXPECT_GT(files[1].modified, 0u);

    fs::create_directories(root_ / "empty");
    EXPECT_TRUE(claude::find_claude_md_files((root_ / "empty").string()).empty());
    EXPECT_EQ(error_of([&] { claude::find_claude_md_files((root_ / "none").string()); }),
              "Project path does not exist: " + (root_ / "none").string());
    // A regular file passes the existence check and fails only when it is opened as a folder,
    // hence the system's own error text.
    EXPECT_EQ(error_of([&] { claude::find_claude_md_files((p / "CLAUDE.txt").string()); }),
              "Failed to read directory " + (p / "CLAUDE.txt").string() + ": Not a directory (os error 20)");
    // A link back to an ancestor does not make the search endless.
    fs::create_directory_symlink(p, p / "docs" / "loop");
    // The count stays at four, so the files are not reported a second time through docs/loop.
    EXPECT_EQ(claude::find_claude_md_files(p.string()).size(), 4u);
}

TEST_F(ClaudeMd, ReadAndSaveFiles) {
    // Neither new nor deeper has been created, so saving has to make the missing parent folders
    // itself.
    const auto file = root_ / "new" / "deeper" / "CLAUDE.md";
    EXPECT_EQ(claude::save_claude_md_file(file.string(), "# rules\n"), "File saved successfully");
    EXPECT_EQ(claude::read_claude_md_file(file.string()), "# rules\n");
    // A file that is a link stays a link; its target takes the content.
    write(root_ / "shared" / "AGENTS.md", "old");
    fs::create_symlink(root_ / "shared" / "AGENTS.md", root_ / "new" / "LINKED.md");
    claude::save_claude_md_file((root_ / "new" / "LINKED.md").string(), "through the link");
    // Replacing the path with a freshly written file would turn the link into a regular file and
    // leave AGENTS.md with its old content.
    EXPECT_TRUE(fs::is_symlink(root_ / "new" / "LINKED.md"));
    EXPECT_EQ(read(root_ / "shared" / "AGENTS.md"), "through the link");
    EXPECT_EQ(error_of([&] { claude::read_claude_md_file((root_ / "nope.md").string()); }),
              "File does not exist: " + (root_ / "nope.md").string());
    // The folder exists, so this passes the existence check and the error comes from the read
    // itself.
    EXPECT_EQ(error_of([&] { claude::read_claude_md_file((root_ / "new").string()); }),
              "Failed to read file: Is a directory (os error 21)");
}

TEST_F(ClaudeMd, SystemPrompts) {
    // Asked before anything is saved: a prompt that was never written is not an error.
    EXPECT_EQ(claude::get_system_prompt(), "");
    EXPECT_EQ(claude::save_system_prompt("be brief"), "System prompt saved successfully");
    EXPECT_EQ(read(claude_ / "CLAUDE.md"), "be brief");
    EXPECT_EQ(claude::get_system_prompt(), "be brief");

    const auto codex = root_ / "home" / ".codex";
    // Reading and saving must fail with the same text, which names the folder that was looked for.
    const std::string missing = "无法访问 Codex 目录: Codex directory not found at " + codex.string() +
                                ". Please ensure Codex CLI is installed.。请确保已安装 Codex CLI。";
    EXPECT_EQ(error_of([&] { claude::get_codex_system_prompt(); }), missing);
    EXPECT_EQ(error_of([&] { claude::save_codex_system_prompt("x"); }), missing);
    // The refused save must not create the folder, or the next call would take Codex to be
    // installed.
    EXPECT_FALSE(fs::exists(codex));

    fs::create_directories(codex);
    // Only the folder is required: reading succeeds although AGENTS.md has not been written.
    EXPECT_EQ(claude::get_codex_system_prompt(), "");
    EXPECT_EQ(claude::save_codex_system_prompt("agents"), "Codex 系统提示词保存成功");
    EXPECT_EQ(read(codex / "AGENTS.md"), "agents");
    EXPECT_EQ(claude::get_codex_system_prompt(), "agents");
}
