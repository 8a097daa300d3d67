// The settings, hooks and provider commands answered by the real binary through the bridge:
// argument reading, result shapes and the files they leave in the temporary HOME.
#include <gtest/gtest.h>

#include "common/harness.hpp"

namespace {

using varnel::json;
using varnel::testing::VarnelProcess;

// Takes one provider configuration through its whole life in a fresh application: refused when
// incomplete, added, listed, switched to, read back, cleared and deleted. The steps depend on
// their order, because each reads what earlier ones left in the temporary home. Thinking mode and
// hooks are changed between the switch and the clearing, so the test also shows that these writers
// keep each other's settings. The log is searched last, once the token has passed through the
// commands.
TEST(ProviderBridgeTest, CommandsRoundTrip) {
    VarnelProcess app;
    const auto claude = app.home() / ".claude";
    std::filesystem::create_directories(claude);

    // A config without a required field never reaches the command.
    auto bad = app.call("add_provider_config", json{{"config", {{"id", "a"}, {"name", "A"}, {"base_url", "u"}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.value(),
              json("invalid args `config` for command `add_provider_config`: missing field `description`"));

    const json config = {{"id", "p1"},
                         {"name", "Proxy"},
                         {"description", "d"},
                         {"base_url", "https://p.example/v1/"},
                         {"auth_token", "t'k"},
                         {"model", "claude-x"},
                         {"enable_auto_api_key_helper", true}};
    EXPECT_EQ(app.invoke("add_provider_config", {{"config", config}}), json("成功添加代理商配置: Proxy"));
    auto presets = app.call("get_provider_presets");
    ASSERT_EQ(presets.status, 200) << presets.body;
    // Compared as text and not as parsed JSON, which fixes the key order and requires the unset
    // keys to appear as explicit nulls.
    EXPECT_EQ(presets.body,
              R"([{"id":"p1","name":"Proxy","description":"d","base_url":"https://p.example/v1/","auth_token":"t'k",)"
              R"("api_key":null,"api_key_helper":null,"model":"claude-x","enable_auto_api_key_helper":true}])");

    EXPECT_EQ(app.invoke("switch_provider_config", {{"config", config}}),
              json("✅ 已成功切换到 Proxy (d)\n\n配置已写入 ~/.claude/settings.json，即时生效！"));
    const json current = app.invoke("get_current_provider_config");
    EXPECT_EQ(current["anthropic_base_url"], "https://p.example");
    // The helper is a shell command, so the quote inside `t'k` has to be escaped: close the
    // string, add `\'`, open it again, giving `'t'\''k'`.
    EXPECT_EQ(current["anthropic_api_key_helper"], "echo 't'\\''k'");
    EXPECT_EQ(current["anthropic_api_key"], nullptr);

    // A null token count selects the default, which is read back below as the string `31999`.
    EXPECT_EQ(app.invoke("update_thinking_mode", {{"enabled", true}, {"tokens", nullptr}}),
              json("Thinking mode enabled successfully"));
    // Refused while the arguments are read, so the earlier value is still in the settings
    // afterwards.
    auto negative = app.call("update_thinking_mode", {{"enabled", true}, {"tokens", -1}});
    EXPECT_EQ(negative.value(), json("invalid args `tokens` for command `update_thinking_mode`: invalid value: "
                                     "integer `-1`, expected u32"));
    const json settings = app.invoke("get_claude_settings");
    EXPECT_EQ(settings["env"]["MAX_THINKING_TOKENS"], "31999");
    // The token written by the switch survives the thinking mode update, so that update merges
    // into the file instead of replacing it.
    EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], "t'k");

    // Scopes are case-sensitive: `User` is refused where `user` works below.
    EXPECT_EQ(app.call("get_hooks_config", {{"scope", "User"}}).value(), json("Invalid scope"));
    EXPECT_EQ(app.invoke("update_hooks_config", {{"scope", "user"}, {"hooks", {{"Stop", json::array()}}}}),
              json("Hooks configuration updated successfully"));
    EXPECT_EQ(app.invoke("get_hooks_config", {{"scope", "user"}}), json({{"Stop", json::array()}}));
    EXPECT_EQ(app.call("validate_hook_command", {{"command", "echo ok"}}).body,
              R"({"message":"Command syntax is valid","valid":true})");

    // A base that already ends in `/v1` gets only `/messages` appended, not a second `/v1`.
    EXPECT_EQ(app.invoke("test_provider_connection", {{"baseUrl", "https://p.example/v1"}}),
              json("连接测试完成：https://p.example/v1/messages"));
    EXPECT_EQ(app.invoke("clear_provider_config"),
              json("✅ 已清理所有ANTHROPIC环境变量和apiKeyHelper配置\n\n配置已从 ~/.claude/settings.json 中移除！"));
    EXPECT_EQ(app.invoke("delete_provider_config", {{"id", "p1"}}), json("成功删除代理商配置: Proxy"));

    EXPECT_EQ(app.stderr_text().find("t'k"), std::string::npos) << "the token must never be logged";
}

}  // namespace
