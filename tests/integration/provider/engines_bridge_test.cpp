// The Codex and Gemini provider commands answered by the real binary through the bridge.
#include <gtest/gtest.h>

#include "common/harness.hpp"
#include "unit/provider/local_http_server.hpp"

namespace {

using varnel::json;
using varnel::testing::VarnelProcess;

// Runs the Codex and then the Gemini provider commands through the same cycle in one application:
// refused arguments, add, switch, read back, clear, delete. Both engines use the same key, so a
// single search of the log at the end covers both. The connection tests come after the cycle and
// talk to a local server, since what matters there is how a given status is worded. The log level
// is raised at the start because the closing checks need the informational lines.
TEST(ProviderEnginesBridgeTest, CodexAndGeminiRoundTrip) {
    VarnelProcess app(std::map<std::string, std::string>{{"VARNEL_LOG", "info"}});
    const std::string key = "sk-bridge-secret-4242";

    auto bad = app.call("add_codex_provider_config", json{{"config", {{"id", "a"}, {"name", "A"}, {"config", ""}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.value(), json("invalid args `config` for command `add_codex_provider_config`: missing field `auth`"));
    // A value of the wrong type is reported with the type found and the struct expected, unlike
    // the missing field above, which is reported by name.
    bad = app.call("switch_gemini_provider", json{{"config", 3}});
    EXPECT_EQ(bad.value(), json("invalid args `config` for command `switch_gemini_provider`: invalid type: integer "
                                "`3`, expected struct GeminiProviderConfig"));

    const json codex = {{"id", "c1"},
                        {"name", "Codex Proxy"},
                        {"auth", {{"OPENAI_API_KEY", key}}},
                        {"config", "model = \"gpt-5\"\n[model_providers.p]\nbase_url = \"http://127.0.0.1:9/v1\"\n"}};
    EXPECT_EQ(app.invoke("add_codex_provider_config", {{"config", codex}}),
              json("Successfully added Codex provider: Codex Proxy"));
    // The raw strings keep `\n` and `\"` as JSON escapes, so the configuration text must come back
    // escaped inside one string, with null for each optional field left out.
    EXPECT_EQ(app.call("get_codex_provider_presets").body,
              R"([{"id":"c1","name":"Codex Proxy","description":null,"websiteUrl":null,"category":null,)"
              R"("auth":{"OPENAI_API_KEY":")" +
                  key +
                  R"("},"config":"model = \"gpt-5\"\n[model_providers.p]\n)"
                  R"(base_url = \"http://127.0.0.1:9/v1\"\n","isOfficial":null,"isPartner":null,"createdAt":null}])");
    EXPECT_EQ(app.invoke("switch_codex_provider", {{"config", codex}}),
              json("Successfully switched to Codex provider: Codex Proxy"));
    json cur = app.invoke("get_current_codex_config");
    // The key comes from the `auth` object, while the address and the model are read out of the
    // configuration text; the address is found inside the `[model_providers.p]` table.
    EXPECT_EQ(cur["apiKey"], key);
    EXPECT_EQ(cur["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(cur["model"], "gpt-5");
    // Puts a different key in place before the clearing, so the null `apiKey` below shows that a
    // synced key is removed too.
    EXPECT_EQ(app.invoke("sync_api_key_to_codex_auth", {{"apiKey", key + "-2"}}),
              json("API key synced to Codex auth.json"));
    EXPECT_EQ(app.invoke("clear_codex_provider_config"),
              json("Successfully cleared Codex configuration. Now using official OpenAI."));
    EXPECT_EQ(
        app.invoke("get_current_codex_config"),
        json(
            {{"auth", json::object()}, {"config", ""}, {"apiKey", nullptr}, {"baseUrl", nullptr}, {"model", nullptr}}));
    EXPECT_EQ(app.invoke("delete_codex_provider_config", {{"id", "c1"}}),
              json("Successfully deleted Codex provider: c1"));

    const json gemini = {{"id", "g1"}, {"name", "Gemini Proxy"}, {"env", {{"GEMINI_API_KEY", key}}}};
    EXPECT_EQ(app.invoke("add_gemini_provider_config", {{"config", gemini}}),
              json("成功添加 Gemini 供应商: Gemini Proxy"));
    EXPECT_EQ(app.invoke("switch_gemini_provider", {{"config", gemini}}),
              json("成功切换到 Gemini 供应商: Gemini Proxy"));
    cur = app.invoke("get_current_gemini_provider_config");
    EXPECT_EQ(cur["apiKey"], key);
    // The configuration names no authentication type; a `GEMINI_API_KEY` in its `env` is enough to
    // select this one.
    EXPECT_EQ(cur["selectedAuthType"], "gemini-api-key");
    EXPECT_EQ(app.invoke("clear_gemini_provider_config"), json("成功清理 Gemini 配置，已切换回官方 OAuth 模式"));
    EXPECT_EQ(app.invoke("delete_gemini_provider_config", {{"id", "g1"}}), json("成功删除 Gemini 供应商: g1"));

    varnel::provider_tests::LocalHttpServer server(401);
    // The same 401 is worded in two ways: with a key sent it means the key was refused, while the
    // Gemini call below has no key and counts it as proof that the endpoint is reachable.
    EXPECT_EQ(app.invoke("test_codex_provider_connection", {{"baseUrl", server.base() + "/v1"}, {"apiKey", key}}),
              json("Connection test reached the endpoint, but the key was refused (status: 401 Unauthorized)"));
    EXPECT_EQ(app.invoke("test_gemini_provider_connection", {{"baseUrl", server.base()}, {"apiKey", nullptr}}),
              json("连接测试成功: 端点可达 (状态: 401 Unauthorized)"));

    const std::string log = app.stderr_text();
    // These two matches show that logging was on, without which the missing key below would prove
    // nothing.
    EXPECT_NE(log.find("[Codex Provider] Successfully switched to: Codex Proxy"), std::string::npos) << log;
    EXPECT_NE(log.find("[Gemini Provider] Setting up for API Key mode"), std::string::npos) << log;
    // Searching for a fragment of the key also catches a shortened form, and covers the synced
    // variant ending in `-2`.
    EXPECT_EQ(log.find("bridge-secret"), std::string::npos) << "a key was logged";
}

}  // namespace
