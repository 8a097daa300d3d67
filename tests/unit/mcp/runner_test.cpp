// The `claude mcp` runner: output and failure texts, argument boundaries, the time limit, and the
// masking of secrets in what is logged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/mcp/mcp.hpp"
#include "common/harness.hpp"
#include "integration/runs/proc_util.hpp"

namespace {

using namespace varnel::commands::mcp;
using varnel::testing::error_of;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;
using varnel::testing::TempHome;
using varnel::testing::write_file;
using varnel::testing::runs::alive;
using varnel::testing::runs::eventually;

// A stand-in CLI: a shell script whose body sees `mcp` and the arguments as "$@".
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(McpRunner, OutputsAndFailures) {
    TempHome home;
    TempDir dir;
    // Every argument on a line of its own, in brackets: one argument stays one argument.
    const auto echo = script(dir, "echo", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
    EXPECT_EQ(run_claude_mcp(echo, {"add", "a b", "it's", "$(x)", "{\"k\": \"v\"}", ""}),
              "[mcp]\n[add]\n[a b]\n[it's]\n[$(x)]\n[{\"k\": \"v\"}]\n[]\n");
    EXPECT_EQ(run_claude_mcp(script(dir, "silent", "exit 0"), {"list"}), "");
    EXPECT_EQ(run_claude_mcp(script(dir, "bytes", R"(printf 'a\377b\n')"), {"list"}),
              "a\xEF\xBF\xBD"
              "b\n");
    EXPECT_EQ(error_of([&] { run_claude_mcp(script(dir, "quiet-fail", "exit 1"), {"get", "x"}); }), "Command failed: ");
    EXPECT_EQ(error_of([&] {
                  run_claude_mcp(script(dir, "fail", "echo out; echo 'No MCP server named x' >&2; exit 3"), {});
              }),
              "Command failed: No MCP server named x\n");
    EXPECT_EQ(error_of([&] { run_claude_mcp(script(dir, "signal", "kill -9 $$"), {}); }), "Command failed: ");
    EXPECT_EQ(error_of([&] { run_claude_mcp((dir / "absent").string(), {"list"}); }),
              "Failed to execute claude command");
}

TEST(McpRunner, EnvironmentFromClaudeSettings) {
    TempHome home;
    TempDir dir;
    ScopedEnv no_timeout("MCP_TIMEOUT", std::nullopt);
    const auto env = script(dir, "env", R"(printf '%s|%s|%s' "$MCP_TEST_VALUE" "${N-unset}" "$MCP_TIMEOUT")");
    // The CLI's health checks give up on a server after a third of the run's limit...
    write_file(home.claude_dir() / "settings.json", R"({"env":{"MCP_TEST_VALUE":"from-settings","N":1}})");
    EXPECT_EQ(run_claude_mcp(env, {}), "from-settings|unset|10000");
    // ...unless the user chose their own time.
    write_file(home.claude_dir() / "settings.json", R"({"env":{"MCP_TEST_VALUE":"v","MCP_TIMEOUT":"45000"}})");
    EXPECT_EQ(run_claude_mcp(env, {}), "v|unset|45000");
}

TEST(McpRunner, HungCliIsStoppedWithItsGroup) {
    TempHome home;
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    // The CLI leaves a grandchild in its group and never ends.
    const auto hang = script(dir, "hang", "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait");
    set_run_limit(std::chrono::milliseconds(300));
    const std::string message = error_of([&] { run_claude_mcp(hang, {"list"}); });
    set_run_limit(kDefaultRunLimit);
    EXPECT_EQ(message, "Command timed out: claude mcp list did not finish within 300 ms and was stopped");
    // The grandchild was killed with the group (if the script got as far as starting it).
    if (std::filesystem::exists(pid_file)) {
        const std::string text = varnel::testing::read_file(pid_file);
        if (!text.empty()) {
            EXPECT_TRUE(eventually([&] { return !alive(std::stoi(text)); }));
        }
    }
}

TEST(McpRunner, SecretsAreMaskedInTheLog) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"add", "-s", "local", "srv", "-e", "API_KEY=sk-secret", "-e", "PLAIN=v", "--", "node", "--token=abc", "x"},
         R"(["add", "-s", "local", "srv", "-e", "API_KEY=***", "-e", "PLAIN=***", "--", "node", "--token=***", "x"])"},
        {{"add", "-s", "user", "--transport", "http", "srv", "http://h/?key=s", "-H", "Authorization: Bearer abc"},
         R"(["add", "-s", "user", "--transport", "http", "srv", "http://h/?key=***", "-H", "Authorization: ***"])"},
        {{"add-json", "srv", R"({"command":"x","env":{"K":"secret"}})", "-s", "local"},
         R"(["add-json", "srv", "***", "-s", "local"])"},
        {{"get", "a\"b"}, R"(["get", "a\"b"])"},
        {{}, "[]"},
    };
    for (const auto& [args, shown] : cases) EXPECT_EQ(masked_arguments(args), shown);
    EXPECT_EQ(masked_output("a: node s.js --api-key=sk-1 TOKEN=x - \u2714 Connected\nb: http://h/mcp?k=v (HTTP)"),
              "a: node s.js --api-key=*** TOKEN=*** - \u2714 Connected\nb: http://h/mcp?k=*** (HTTP)");
}

}  // namespace
