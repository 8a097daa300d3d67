// The blocking Claude command: the NVM folder in front of PATH, and the string members of the
// `env` object of ~/.claude/settings.json.
#include <gtest/gtest.h>

#include "cli_discovery/cli_discovery.hpp"
#include "common/harness.hpp"

namespace {

using varnel::cli_discovery::create_command_with_env;
using varnel::testing::ScopedEnv;
using varnel::testing::TempHome;

TEST(CommandWithEnv, PathAndSettings) {
    TempHome home;
    varnel::testing::write_file(home.claude_dir() / "settings.json",
                                R"({"env":{"MCP_COMMAND_TEST_TOKEN":"tok","N":1}})");
    const std::string bin = "/h/.nvm/versions/node/v20.1.0/bin";
    struct Case {
        std::string app_path;
        std::string program;
        std::string child_path;
    };
    const Case cases[] = {
        {"/usr/bin:/bin", bin + "/claude", bin + ":/usr/bin:/bin"},
        {"/x:" + bin + ":/bin", bin + "/claude", "/x:" + bin + ":/bin"},
        {"/usr/bin:/bin", "/usr/local/bin/claude", "/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.app_path);
        auto cmd = create_command_with_env(c.program);
        EXPECT_EQ(cmd.argv, std::vector<std::string>{c.program});
        ASSERT_TRUE(cmd.env);
        EXPECT_EQ(cmd.env->at("PATH"), c.child_path) << c.program;
        EXPECT_EQ(cmd.env->at("MCP_COMMAND_TEST_TOKEN"), "tok");
        EXPECT_EQ(cmd.env->count("N"), 0u);
        EXPECT_EQ(cmd.env->count("ANTHROPIC_MODEL"), 0u);
        EXPECT_TRUE(cmd.cwd.empty());
    }
    // A malformed settings file adds nothing and is not an error.
    varnel::testing::write_file(home.claude_dir() / "settings.json", "{");
    EXPECT_EQ(create_command_with_env("/usr/bin/claude").env->count("MCP_COMMAND_TEST_TOKEN"), 0u);
}

}  // namespace
