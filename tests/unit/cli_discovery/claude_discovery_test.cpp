// Claude discovery with its remembered path, and the Claude path and version commands.
#include "cli_discovery/cli_discovery.hpp"
#include "commands/storage/app_settings.hpp"
#include "discovery_env.hpp"

using namespace varnel::cli_discovery;
namespace fs = std::filesystem;
namespace storage = varnel::commands::storage;
using varnel::json;

namespace {

using ClaudeDiscovery = varnel::testing::DiscoveryEnv;

TEST_F(ClaudeDiscovery, StandardInstallationsOrderAndDedup) {
    // Both copies answer 1.0.0, so their order in the result can only come from the node folder:
    // v22.1.0 is expected before v20.10.0, the reverse of the order in which they are created.
    for (auto v : {"v20.10.0", "v22.1.0"})
        fake_tool(home_ / ".nvm/versions/node" / v / "bin/claude", "1.0.0 (Claude Code)");
    fake_tool(root_ / "usr/local/bin/claude", "2.0.0 (Claude Code)");
    // The failing tool has no entry in `want`: an executable whose version run fails is left out
    // of the list.
    broken_tool(home_ / ".volta/bin/claude");
    fake_tool(home_ / ".fnm/node-versions/v21.0.0/installation/bin/claude", "1.0.21 (Claude Code)");
    // This one file is expected twice, as the full path from `which` and as the bare name "claude"
    // from PATH. The two path strings differ, so neither displaces the other.
    fake_tool(bin_ / "claude", "3.0.0 (Claude Code)");

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& i : find_standard_installations()) got.emplace_back(i.path, i.source);
    const std::string bin = bin_.string() + "/claude";
    std::vector<std::pair<std::string, std::string>> want = {
        {bin, "which"},
        {(home_ / ".nvm/versions/node/v22.1.0/bin/claude").string(), "nvm (v22.1.0)"},
        {(home_ / ".nvm/versions/node/v20.10.0/bin/claude").string(), "nvm (v20.10.0)"},
        {root_.string() + "/usr/local/bin/claude", "usr-local-bin"},
        {"claude", "PATH"},
        {(home_ / ".fnm/node-versions/v21.0.0/installation/bin/claude").string(), "fnm-v21.0.0"},
    };
    EXPECT_EQ(got, want);
}

TEST_F(ClaudeDiscovery, WhichAliasAnswer) {
    fake_tool(home_ / ".claude/local/claude", "2.0.0 (Claude Code)");
    // A `which` that answers like a shell alias report.
    write_exe(bin_ / "which", "echo 'claude: aliased to " + (home_ / ".claude/local/claude").string() + "'\n");
    // The path is cut out of the alias sentence, and the version 2.0.0 comes from the file it
    // names, which lies outside PATH.
    auto list = find_standard_installations();
    // Must be an ASSERT: the next lines index `list[0]`, which is undefined on an empty vector.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].path, (home_ / ".claude/local/claude").string());
    EXPECT_EQ(list[0].source, "which");
    EXPECT_EQ(list[0].version, "2.0.0");
}

TEST_F(ClaudeDiscovery, RememberedPathLifecycle) {
    const std::string first = (home_ / ".local/bin/claude").string();
    fake_tool(first, "2.0.0 (Claude Code)");
    EXPECT_EQ(error_of([&] { find_claude_binary(app_); }), "");
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), first);
    // The first call stores the path but no marker, and the next step depends on that state.
    EXPECT_EQ(storage::read_app_setting("app_version"), std::nullopt);

    // The second call finds no version marker: it writes the marker and discovers again.
    fs::remove(first);
    const std::string second = (home_ / "bin/claude").string();
    fake_tool(second, "2.1.0 (Claude Code)");
    EXPECT_EQ(find_claude_binary(app_), second);
    EXPECT_EQ(storage::read_app_setting("app_version"), VARNEL_VERSION);

    // From now on the remembered path is used while it works, even when a newer one appears.
    fake_tool(home_ / ".local/bin/claude", "9.0.0 (Claude Code)");
    // `first` now answers 9.0.0 against 2.1.0 for `second`, so getting `second` back shows that
    // the remembered path is not ranked against the others.
    EXPECT_EQ(find_claude_binary(app_), second);

    // A remembered path that stopped working is forgotten and replaced.
    broken_tool(second);
    EXPECT_EQ(find_claude_binary(app_), first);
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), first);

    // A different marker clears the remembered path.
    storage::write_app_setting("app_version", "0.0.1");
    storage::write_app_setting("claude_binary_path", second);
    EXPECT_EQ(find_claude_binary(app_), first);
    // The stale "0.0.1" must also be replaced by the running version; otherwise each later call
    // would clear the remembered path again.
    EXPECT_EQ(storage::read_app_setting("app_version"), VARNEL_VERSION);

    fs::remove(first);
    fs::remove(second);
    // The setting still names `first`, now deleted, and no other copy is left, so the search ends
    // in an exception instead of returning a dead path.
    EXPECT_EQ(error_of([&] { find_claude_binary(app_); }), "No working Claude CLI installation found");
}

TEST_F(ClaudeDiscovery, CustomPathCommands) {
    link_fake_claude(home_ / "bin/claude");
    fs::create_directories(home_ / "a-folder");
    broken_tool(home_ / "broken");
    struct Case {
        std::string input;
        std::string error;
    };
    const Case rejected[] = {
        {"   ", "Path is empty"},
        {"~/a-folder", "Path is not a file"},
        {"~/missing", "File does not exist"},
        {"~/broken", "File is not a valid Claude CLI executable"},
    };
    for (const auto& c : rejected)
        EXPECT_EQ(error_of([&] { call("set_custom_claude_path", {{"customPath", c.input}}); }), c.error) << c.input;
    // Checked after all four rejections: validation comes before storing, so a refused path
    // reaches neither the file nor the database.
    EXPECT_FALSE(fs::exists(home_ / ".claude/binaries.json"));
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), std::nullopt);

    const std::string chosen = (home_ / "bin/claude").string();
    EXPECT_EQ(call("set_custom_claude_path", {{"customPath", "~/bin/claude"}}), nullptr);
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), chosen);
    // The input was "~/bin/claude", but both stores hold the expanded absolute path.
    EXPECT_EQ(get_binary_override_path("claude"), chosen);
    EXPECT_EQ(call("get_claude_path"), chosen);

    // A binaries.json that is not an object: the database still takes the path.
    write(home_ / ".claude/binaries.json", "[]");
    // An array cannot take an override, yet the command still succeeds; the file problem is not
    // passed on to the caller.
    EXPECT_EQ(call("set_custom_claude_path", {{"customPath", chosen}}), nullptr);
    EXPECT_EQ(read(home_ / ".claude/binaries.json"), "[]");

    write(home_ / ".claude/binaries.json", "{\"claude\": {\"override_path\": \"/x\", \"search_paths\": []}}");
    EXPECT_EQ(call("clear_custom_claude_path"), nullptr);
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), std::nullopt);
    // Clearing removes only `override_path`; the user's `search_paths` stay in the section.
    EXPECT_EQ(read(home_ / ".claude/binaries.json"), "{\n  \"claude\": {\n    \"search_paths\": []\n  }\n}");
}

TEST_F(ClaudeDiscovery, ClearWithoutDatabaseOrTable) {
    write(home_ / ".claude/binaries.json", "{\"claude\": {\"override_path\": \"/x\"}}");
    EXPECT_EQ(call("clear_custom_claude_path"), nullptr);  // no agents.db at all
    // The override must go even though there is no database to clear the setting from.
    EXPECT_EQ(get_binary_override_path("claude"), std::nullopt);

    // The first clear removed the override, so it is written again to give the second state
    // something to clear.
    write(home_ / ".claude/binaries.json", "{\"claude\": {\"override_path\": \"/x\"}}");
    fs::create_directories(tmp_ / "data/tolvern.app");
    write(tmp_ / "data/tolvern.app/agents.db", "");        // a fresh install's database has no settings table
    EXPECT_EQ(call("clear_custom_claude_path"), nullptr);  // nothing stored is nothing to clear
    EXPECT_EQ(get_binary_override_path("claude"), std::nullopt);
}

TEST_F(ClaudeDiscovery, VersionCheck) {
    struct Case {
        const char* name;
        std::string script;  // empty: no Claude anywhere; "fake:<mode>:<version>" uses the repository's fake
        // `is_installed` needs more than a version: the bare "1.2.3" yields a version but false,
        // while "2.0.14 (Claude Code)" yields true.
        json want;
    };
    const Case cases[] = {
        {"recognised",
         "fake::2.0.14 (Claude Code)",
         {{"is_installed", true}, {"version", "2.0.14"}, {"output", "2.0.14 (Claude Code)"}}},
        {"version without the name",
         "fake::1.2.3",
         {{"is_installed", false}, {"version", "1.2.3"}, {"output", "1.2.3"}}},
        {"failing version run",
         "fake:version-fail:",
         {{"is_installed", false}, {"version", nullptr}, {"output", "fake version failure"}}},
        // Standard output keeps its own line end before the joining line feed.
        {"standard error joined",
         "echo '2.0.14 (Claude Code)'\necho 'a warning' >&2\n",
         {{"is_installed", true}, {"version", "2.0.14"}, {"output", "2.0.14 (Claude Code)\n\na warning"}}},
        {"nothing installed",
         "",
         {{"is_installed", false}, {"version", nullptr}, {"output", "No working Claude CLI installation found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cycling the fixture by hand gives each case new folders and unsets CLAUDE_PATH and the
        // FAKE_CLAUDE variables of the case before. `tmp_` changes here, so `exe` has to be built
        // afterwards.
        TearDown();
        SetUp();
        const fs::path exe = tmp_ / "claude-under-test/claude";
        if (c.script.starts_with("fake:")) {
            auto rest = c.script.substr(5);
            // For "fake::1.2.3" the rest is ":1.2.3" and the colon is at 0, so no mode is set. For
            // "fake:version-fail:" nothing follows the colon, so no version is set.
            auto colon = rest.find(':');
            link_fake_claude(exe);
            if (colon > 0) ::setenv("FAKE_CLAUDE_MODE", rest.substr(0, colon).c_str(), 1);
            if (colon + 1 < rest.size()) ::setenv("FAKE_CLAUDE_VERSION", rest.substr(colon + 1).c_str(), 1);
        } else if (!c.script.empty()) {
            write_exe(exe, c.script);
        }
        if (!c.script.empty()) ::setenv("CLAUDE_PATH", exe.c_str(), 1);
        EXPECT_EQ(json(call("check_claude_version")), c.want);
    }
}

}  // namespace
