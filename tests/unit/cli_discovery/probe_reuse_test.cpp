// Discovery starts each executable once for its `--version`: under its path, under its bare name
// through PATH, in the standard-folder search, in the next discovery and ahead of the first run.
#include "cli_discovery/cli_discovery.hpp"
#include "commands/storage/app_settings.hpp"
#include "discovery_env.hpp"

using namespace varnel::cli_discovery;
namespace fs = std::filesystem;
namespace storage = varnel::commands::storage;

namespace {

class ProbeReuse : public varnel::testing::DiscoveryEnv {
public:
    // A claude that notes every start in runs.log.
    std::string logging_tool(const fs::path& path) {
        write_exe(path, "echo ran >> '" + (tmp_ / "runs.log").string() + "'\necho '2.0.1 (Claude Code)'\n");
        return path.string();
    }
    std::string runs() { return read(tmp_ / "runs.log").value_or(""); }
};

TEST_F(ProbeReuse, OneRunPerExecutable) {
    const std::string tool = logging_tool(bin_ / "claude");

    // The standard-folder search finds it through `which` twice and as the bare name.
    auto list = find_standard_installations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, tool);
    EXPECT_EQ(list[0].version, "2.0.1");
    EXPECT_EQ(list[1].path, "claude");
    EXPECT_EQ(list[1].version, "2.0.1");
    EXPECT_EQ(runs(), "ran\n");

    // A fresh data folder: the first call discovers, the second clears and discovers again, the
    // third uses the remembered path. None of them starts the unchanged executable again.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(find_claude_binary(app_), tool) << call;
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), tool);
    EXPECT_EQ(runs(), "ran\n");

    // A changed file is asked again.
    logging_tool(bin_ / "claude");
    EXPECT_EQ(find_claude_binary(app_), tool);
    EXPECT_EQ(runs(), "ran\nran\n");
}

TEST_F(ProbeReuse, AskedAheadOfTheFirstRunWithoutChoosing) {
    const std::string tool = logging_tool(home_ / ".local/bin/claude");
    prefetch_claude_probes();
    EXPECT_EQ(runs(), "ran\n");
    EXPECT_EQ(storage::read_app_setting("claude_binary_path"), std::nullopt);
    EXPECT_EQ(find_claude_binary(app_), tool);
    EXPECT_EQ(runs(), "ran\n");

    // A custom path set on the pages (binaries.json and the remembered path) is asked too.
    storage::write_app_setting("app_version", std::string(kAppVersionMarker));
    const std::string mine = logging_tool(tmp_ / "mine/claude");
    EXPECT_EQ(call("set_custom_claude_path", {{"customPath", mine}}), nullptr);
    EXPECT_EQ(runs(), "ran\nran\n");
    logging_tool(tmp_ / "mine/claude");  // changed since: asked again, once
    prefetch_claude_probes();
    EXPECT_EQ(runs(), "ran\nran\nran\n");
    EXPECT_EQ(find_claude_binary(app_), mine);
    EXPECT_EQ(runs(), "ran\nran\nran\n");
}

// The standard folders are searched only when the finder's own search found nothing; an
// installation only they know of is still chosen.
TEST_F(ProbeReuse, StandardFoldersWhenNothingElseIsFound) {
    const auto nvm = home_ / ".nvm/versions/node/v22.1.0/bin/claude";
    fake_tool(nvm, "2.0.0 (Claude Code)");
    EXPECT_EQ(find_claude_binary(app_), nvm.string());
    fake_tool(home_ / ".local/bin/claude", "1.0.0 (Claude Code)");
    storage::delete_app_setting("claude_binary_path");
    EXPECT_EQ(find_claude_binary(app_), (home_ / ".local/bin/claude").string());
}

}  // namespace
