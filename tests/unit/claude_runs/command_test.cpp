// The Claude run command: model alias, environment from settings.json, PATH for NVM installs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/claude/cli_runner.hpp"
#include "common/harness.hpp"

namespace {

using namespace varnel::commands::claude;
using varnel::testing::ScopedEnv;
using varnel::testing::TempHome;

// The alias matches exactly and with its case: sonnet1m is replaced, while Sonnet1m and full model
// names pass through unchanged.
TEST(ClaudeRunCommand, ModelAlias) {
    const std::pair<const char*, const char*> cases[] = {
        {"sonnet1m", "sonnet[1m]"}, {"Sonnet1m", "Sonnet1m"}, {"opus", "opus"}, {"claude-opus-4-1", "claude-opus-4-1"}};
    for (const auto& [given, used] : cases) EXPECT_EQ(map_model_alias(given), used) << given;
}

// The temporary home has to exist with its settings file before the command is built, because the
// environment is put together at that moment.
TEST(ClaudeRunCommand, EnvironmentArgumentsAndFolder) {
    TempHome home;
    varnel::testing::write_file(home.claude_dir() / "settings.json",
                                R"({"env":{"ANTHROPIC_MODEL":"other","ANTHROPIC_AUTH_TOKEN":"sk-very-long-token",)"
                                R"("DEBUG":1,"EXTRA":"x"}})");
    auto cmd = create_system_command("/opt/claude", {"--model", "opus"}, "/srv/p", "opus");
    // An assertion, not an expectation, since the next line dereferences the optional.
    ASSERT_TRUE(cmd.env);
    const auto& env = *cmd.env;
    EXPECT_EQ(env.at("ANTHROPIC_MODEL"), "opus");  // the run's model wins over settings.json
    EXPECT_EQ(env.at("ANTHROPIC_AUTH_TOKEN"), "sk-very-long-token");
    EXPECT_EQ(env.at("EXTRA"), "x");
    EXPECT_EQ(env.count("DEBUG"), 0u);  // only string members are taken
    EXPECT_EQ(env.at("HOME"), home.home().string());
    // The program itself comes first, followed by the given arguments in their order.
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/opt/claude", "--model", "opus"}));
    EXPECT_EQ(cmd.cwd, "/srv/p");
    // A process group of its own lets one signal reach the tool together with the children it
    // started.
    EXPECT_TRUE(cmd.pipe_stdin && cmd.pipe_stdout && cmd.pipe_stderr && cmd.new_process_group);
}

// The folder is taken from the program's path. A claude under the NVM folder puts that folder
// before /usr/bin:/bin; if PATH already lists it, even in the middle, the order stays. A program
// in /usr/local/bin adds nothing, although that folder is not in PATH either.
TEST(ClaudeRunCommand, NvmFolderGoesInFrontOfPath) {
    TempHome home;
    const std::string bin = "/h/.nvm/versions/node/v20.1.0/bin";
    struct Case {
        std::string app_path;
        std::string program;
        std::string child_path;
    };
    const Case cases[] = {
        {"/usr/bin:/bin", bin + "/claude", bin + ":/usr/bin:/bin"},
        {"/x:" + bin + ":/bin", bin + "/claude", "/x:" + bin + ":/bin"},  // already there: untouched
        {"/usr/bin:/bin", "/usr/local/bin/claude", "/usr/bin:/bin"},      // not an NVM install
    };
    for (const auto& c : cases) {
        // PATH has to be set before the command is built, since the child's value starts from the
        // one of this process.
        ScopedEnv path("PATH", c.app_path);
        auto cmd = create_system_command(c.program, {}, "/p", "opus");
        EXPECT_EQ(cmd.env->at("PATH"), c.child_path) << c.program << " with " << c.app_path;
    }
}

}  // namespace
