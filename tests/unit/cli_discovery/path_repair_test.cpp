// Start-up PATH repair: order of version-manager folders, login shell, npm prefix, known
// folders and the old PATH; the login-shell query.
#include <cstdlib>

#include "cli_discovery/cli_discovery.hpp"
#include "discovery_env.hpp"

using namespace varnel::cli_discovery;
namespace fs = std::filesystem;

namespace {

// Lays out version-manager folders, npm settings and stand-alone shell scripts under the fixture's
// home, root and temporary folders, then compares the repaired PATH entry by entry. Most tests
// call build_repaired_path directly, with the old PATH first and the login shell's PATH second;
// nullopt there means that no shell answer exists. The InitSetsPath test runs the whole chain
// through init_shell_environment and reads the result back from the process environment. The
// helpers turn names relative to the home or the root into absolute text, since entries are
// compared as plain strings.
class PathRepair : public varnel::testing::DiscoveryEnv {
protected:
    std::string nvm_bin(const std::string& version) {
        return (home_ / ".nvm/versions/node" / version / "bin").string();
    }
    void add_nvm(const std::string& version) { fs::create_directories(nvm_bin(version)); }
    std::string H(const std::string& rel) { return (home_ / rel).string(); }
    std::string R(const std::string& abs) { return root_.string() + abs; }
};

TEST_F(PathRepair, FullOrder) {
    for (auto v : {"v18.19.0", "v9.11.2", "v20.10.0"}) add_nvm(v);
    write(home_ / ".nvm/alias/default", "v18.19.0\n");  // already listed: stays in place
    // The third line supplies the prefix: its leading blanks, the single space before the equals
    // sign and the double quotes are dropped, and ~ becomes the home folder.
    write(home_ / ".npmrc", "; prefix=~/commented\nregistry=x\n  prefix = \"~/.npm-global\"\nprefix=~/second\n");
    fs::create_directories(home_ / ".npm-global/bin");
    fs::create_directories(home_ / ".bun/bin");
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "opt/homebrew/bin");

    // Both inputs carry repeats and empty entries. Empty ones vanish and a repeat keeps its first
    // place, so .local/bin stays where the shell named it instead of among the known folders.
    // Comparison is by text, which is why /o1 and /o1/ both survive.
    auto got =
        build_repaired_path("/usr/bin:/o1::/o1/:" + R("/usr/bin"), std::string("/s1:") + H(".local/bin") + "::/s1");
    // Node versions run from newest to oldest by number, so v9.11.2 comes last although text order
    // would put it first. The /usr/bin under the test root and the real one are different strings,
    // so both appear.
    std::vector<std::string> want = {
        nvm_bin("v20.10.0"),
        nvm_bin("v18.19.0"),
        nvm_bin("v9.11.2"),
        "/s1",
        H(".local/bin"),
        H(".npm-global/bin"),
        R("/opt/homebrew/bin"),
        R("/usr/bin"),
        H(".bun/bin"),
        "/usr/bin",
        "/o1",
        "/o1/",
    };
    EXPECT_EQ(got, want);
}

// The alias counts when it names a version folder literally. Values such as lts/iron or 20 are not
// resolved to a version and leave the numeric order alone.
TEST_F(PathRepair, DefaultAlias) {
    struct Case {
        std::string alias;
        // Holds the complete expected list, not just its start, because the result is compared
        // whole.
        std::vector<std::string> want_front;
    };
    // v16.0.0 is reachable only through a symbolic link, so it is not listed; the alias can still insert it.
    const Case cases[] = {
        {"lts/iron", {"v20.10.0", "v18.19.0"}},
        {"20", {"v20.10.0", "v18.19.0"}},
        {" v18.19.0 \n", {"v20.10.0", "v18.19.0"}},
        {"v16.0.0", {"v16.0.0", "v20.10.0", "v18.19.0"}},
    };
    add_nvm("v20.10.0");
    add_nvm("v18.19.0");
    fs::create_directories(tmp_ / "elsewhere/bin");
    fs::create_directory_symlink(tmp_ / "elsewhere", home_ / ".nvm/versions/node/v16.0.0");
    for (const auto& c : cases) {
        write(home_ / ".nvm/alias/default", c.alias);
        std::vector<std::string> want;
        for (const auto& v : c.want_front) want.push_back(nvm_bin(v));
        EXPECT_EQ(build_repaired_path("", std::nullopt), want) << c.alias;
    }
}

// A prefix adds its bin folder when that folder exists. Two spaces before the equals sign stop a
// line from counting, nested double and single quotes are both removed, and the value ends at a
// second equals sign, so abs=b gives abs/bin.
TEST_F(PathRepair, NpmrcPrefix) {
    fs::create_directories(home_ / "p/bin");
    fs::create_directories(home_ / "bin");
    fs::create_directories(tmp_ / "abs/bin");
    const std::string abs = (tmp_ / "abs").string();
    struct Case {
        std::string npmrc;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"prefix=~/p", H("p/bin")},
        {"prefix='~/p'", H("p/bin")},
        {"prefix = \"'~/p'\"", H("p/bin")},
        {"prefix=~", H("bin")},
        {"prefix=" + abs + "=b", abs + "/bin"},
        {"# prefix=~/p", std::nullopt},
        {"myprefix=~/p", std::nullopt},
        {"prefix  =~/p", std::nullopt},
        {"prefix=~/missing\nprefix=~/p", std::nullopt},  // only the first counting line is used
    };
    for (const auto& c : cases) {
        write(home_ / ".npmrc", c.npmrc);
        auto got = build_repaired_path("", std::nullopt);
        std::vector<std::string> want;
        if (c.want) want.push_back(*c.want);
        // ~/bin is not among the known folders, so only the prefix can add it.
        EXPECT_EQ(got, want) << c.npmrc;
    }
}

TEST_F(PathRepair, InitSetsPathOrWarnsWhenEmpty) {
    set_login_shell_path("/from/shell:/usr/bin");
    ::setenv("PATH", ("/usr/bin:" + bin_.string()).c_str(), 1);
    init_shell_environment();
    // The shell's entries lead and the repeated /usr/bin is written once, so the old PATH
    // contributes just bin_.
    EXPECT_STREQ(std::getenv("PATH"), ("/from/shell:/usr/bin:" + bin_.string()).c_str());

    // Nothing collected: no home, a failing shell, an empty PATH. PATH stays as it was.
    ::unsetenv("HOME");
    write_exe(tmp_ / "failing-shell", "exit 3\n");
    ::setenv("SHELL", (tmp_ / "failing-shell").c_str(), 1);
    ::setenv("PATH", "", 1);
    init_shell_environment();
    // An empty PATH differs from an unset one here: getenv would return null for the latter, and
    // EXPECT_STREQ treats null and "" as unequal.
    EXPECT_STREQ(std::getenv("PATH"), "");
}

TEST_F(PathRepair, LoginShellQuery) {
    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    const fs::path args = tmp_ / "args";
    // Surrounding blanks are trimmed but the empty entries in /a:/b:: stay, as splitting happens
    // later. A blank answer counts as none, and a non-zero exit discards even the /a already
    // printed.
    const Case cases[] = {
        {"printf '%s|' \"$@\" > " + args.string() + "\necho '  /a:/b:: '\n", "/a:/b::"},
        {"echo '   '\n", std::nullopt},
        {"echo /a\nexit 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        write_exe(tmp_ / "sh-under-test", c.body);
        ::setenv("SHELL", (tmp_ / "sh-under-test").c_str(), 1);
        EXPECT_EQ(get_shell_path(), c.want) << c.body;
    }
    // printf reuses its format for each argument, which gives one bar per argument. The later
    // scripts do not write this file, so it still holds the first call's arguments.
    EXPECT_EQ(read(args), "-i|-c|echo $PATH|");
    ::setenv("SHELL", (tmp_ / "no-such-shell").c_str(), 1);
    EXPECT_EQ(get_shell_path(), std::nullopt);
}

TEST_F(PathRepair, SubdirectoryNamesSkipLinksAndFiles) {
    fs::create_directories(tmp_ / "list/a");
    fs::create_directories(tmp_ / "list/b");
    write(tmp_ / "list/file", "");
    // The link leads to a real directory, so a listing that followed links would return a third
    // name.
    fs::create_directory_symlink(tmp_ / "list/a", tmp_ / "list/link");
    auto names = collect_subdirectory_names(tmp_ / "list");
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(collect_subdirectory_names(tmp_ / "missing").empty());
}

}  // namespace
