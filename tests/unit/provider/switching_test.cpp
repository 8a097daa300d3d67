// Switching a provider into `.claude/settings.json`, clearing it, and the current view.
#include <gtest/gtest.h>

#include "commands/provider/provider.hpp"
#include "support/process.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::commands::provider {
namespace {

using varnel::testing::error_of;

// A settings file as a user has it: unrelated keys, a thinking budget, and a provider left from
// an earlier switch, including a helper command.
constexpr const char* kFixture = R"json({
  "permissions": {"allow": ["Bash(ls)"]},
  "apiKeyHelper": "echo 'old'",
  "env": {
    "MAX_THINKING_TOKENS": "31999",
    "ANTHROPIC_BASE_URL": "https://old.example",
    "ANTHROPIC_AUTH_TOKEN": "old-token",
    "ANTHROPIC_MODEL": "claude-old",
    "ANTHROPIC_SMALL_FAST_MODEL": "claude-old",
    "API_TIMEOUT_MS": "600000",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"
  }
})json";

// The tests share one pattern: write a settings file, run a command, then compare the file. Parsed
// comparison is used where only the content matters, and exact text where the file must stay
// untouched or the default is written.
class ProviderSwitchTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path settings_file() const { return claude_dir() / "settings.json"; }
    json settings() const { return json::parse(*read(settings_file())); }

    // Sets no credentials. That is enough for the official address, but a third-party address is
    // refused until a token or key is added.
    static ProviderConfig provider(std::string base_url) {
        ProviderConfig c;
        c.id = "p";
        c.name = "P";
        c.description = "desc";
        c.base_url = std::move(base_url);
        return c;
    }
};

TEST_F(ProviderSwitchTest, SwitchWritesTheProviderEntries) {
    const std::string official(kOfficialApiBaseUrl);
    // Takes the record by value, edits the copy and returns it, so each table row can state only
    // what differs from the base provider.
    auto with = [](ProviderConfig c, auto&& edit) {
        edit(c);
        return c;
    };
    struct Case {
        const char* name;
        ProviderConfig config;
        std::string expected_env;  // besides MAX_THINKING_TOKENS, which every switch keeps
        std::optional<std::string> helper;
    };
    // The table separates three decisions: whether credentials are required, which base URL
    // remains after trimming, and whether the timeout and traffic entries are added. The last one
    // looks at the trimmed URL, so the official address with `/v1/messages` ends up without them.
    const Case cases[] = {
        {"official, no credentials", provider(official), R"({"ANTHROPIC_BASE_URL":")" + official + R"("})",
         std::nullopt},
        {"official endpoint path: validated as third party, no tuning after extraction",
         with(provider(official + "/v1/messages"), [](auto& c) { c.api_key = "k"; }),
         R"({"ANTHROPIC_API_KEY":"k","ANTHROPIC_BASE_URL":")" + official + R"("})", std::nullopt},
        {"third party, empty token counts as given, helper wanted but no token",
         with(provider("https://p.example"),
              [](auto& c) {
                  // An empty token satisfies the credentials check but is not written to `env`,
                  // and without a usable token no helper is written either.
                  c.auth_token = "";
                  c.enable_auto_api_key_helper = true;
              }),
         R"({"ANTHROPIC_BASE_URL":"https://p.example","API_TIMEOUT_MS":"600000","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"})",
         std::nullopt},
        {"third party with model, endpoint suffix and trailing slash cut",
         with(provider(" https://p.example/v1/chat/completions/ "),
              [](auto& c) {
                  c.auth_token = "t";
                  c.model = "Claude-Like";  // case-sensitive check: only a warning
                  // A helper text on the record has no effect; the helper in the settings file is
                  // generated from the token, and only when the enable flag is set.
                  c.api_key_helper = "ignored";
              }),
         R"({"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"https://p.example","ANTHROPIC_MODEL":"Claude-Like",
             "ANTHROPIC_SMALL_FAST_MODEL":"Claude-Like","API_TIMEOUT_MS":"600000","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"})",
         std::nullopt},
        {"token with a quote becomes one shell word",
         with(provider("https://p.example"),
              [](auto& c) {
                  // Inside single quotes the shell expands nothing, so only the quote needs care:
                  // it closes the word, adds an escaped quote and reopens, giving `'a'\''b"c
                  // $HOME'`.
                  c.auth_token = "a'b\"c $HOME";
                  c.enable_auto_api_key_helper = true;
              }),
         R"({"ANTHROPIC_AUTH_TOKEN":"a'b\"c $HOME","ANTHROPIC_BASE_URL":"https://p.example","API_TIMEOUT_MS":"600000","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"})",
         std::string(R"(echo 'a'\''b"c $HOME')")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a file with an older provider shows that stale entries go:
        // `ANTHROPIC_MODEL` must vanish when the new provider names no model.
        write(settings_file(), kFixture);
        EXPECT_EQ(switch_provider_config(c.config),
                  "✅ 已成功切换到 P (desc)\n\n配置已写入 ~/.claude/settings.json，即时生效！");
        json expected_env = json::parse(c.expected_env);
        expected_env["MAX_THINKING_TOKENS"] = "31999";
        const json s = settings();
        // The whole object is compared, so a leftover entry fails the test as surely as a missing
        // one.
        EXPECT_EQ(s["env"], expected_env);
        EXPECT_EQ(s["permissions"], json::parse(R"json({"allow":["Bash(ls)"]})json"));
        // The fixture already has a helper, `echo 'old'`. A switch that wants none must remove it,
        // or the old token would still be handed out.
        if (c.helper)
            EXPECT_EQ(s.value("apiKeyHelper", ""), *c.helper);
        else
            EXPECT_FALSE(s.contains("apiKeyHelper"));
    }
}

TEST_F(ProviderSwitchTest, HelperCommandPrintsTheTokenExactly) {
    // Covers a lone quote, quotes only, a backslash between quotes, and text the shell would
    // otherwise expand.
    for (const std::string token : {"plain", "it's", "''", "a'\\'b", "$(touch x) `id` \"q\""}) {
        SCOPED_TRACE(token);
        support::process::SpawnOptions opts;
        opts.argv = {"bash", "-c", api_key_helper_command(token)};
        // Runs in the temporary home, so a file made by `touch x` would appear where the last
        // check looks for it.
        opts.cwd = home_.string();
        auto r = support::process::run_capture(opts, std::nullopt);
        EXPECT_TRUE(r.success());
        // `echo` adds the newline; everything before it must equal the token.
        EXPECT_EQ(r.out, token + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "x"));
}

TEST_F(ProviderSwitchTest, FailedSwitchLeavesTheFileUnchanged) {
    struct Case {
        std::string before;
        ProviderConfig config;
        std::string message;
    };
    // Supplies a token so that these cases get past the credentials check and fail on the shape of
    // the settings file.
    auto tokened = [](std::string url) {
        auto c = provider(std::move(url));
        c.auth_token = "t";
        return c;
    };
    const Case cases[] = {
        {kFixture, provider("https://p.example"), "第三方API需要设置认证令牌或API密钥"},
        {R"({"env":"x"})", tokened("https://p.example"), "env字段格式错误"},
        {"[1]", tokened("https://p.example"), "settings.json格式错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write(settings_file(), c.before);
        EXPECT_EQ(error_of([&] { switch_provider_config(c.config); }), c.message);
        // Compares the raw text, so even reformatting the file on a failed switch would be
        // noticed.
        EXPECT_EQ(*read(settings_file()), c.before);
    }
    // Kept outside the table because the parser's own detail follows the prefix. The official
    // address needs no credentials, so the parse is what fails.
    write(settings_file(), "{broken");
    EXPECT_TRUE(error_of([] {
                    switch_provider_config(provider(std::string(kOfficialApiBaseUrl)));
                }).starts_with("解析设置文件失败: "));
}

TEST_F(ProviderSwitchTest, TokenFileIsOwnerOnly) {
    write(settings_file(), "{}");
    // Starts from wider permissions, so the switch has to tighten an existing file and not only
    // create new ones with the right mode.
    std::filesystem::permissions(settings_file(), std::filesystem::perms(0644));
    auto c = provider("https://p.example");
    c.auth_token = "secret";
    switch_provider_config(c);
    EXPECT_EQ(mode_of(settings_file()), 0600u);
}

TEST_F(ProviderSwitchTest, ClearRemovesCredentialsAndKeepsTuning) {
    write(settings_file(), kFixture);
    EXPECT_EQ(clear_provider_config(),
              "✅ 已清理所有ANTHROPIC环境变量和apiKeyHelper配置\n\n配置已从 ~/.claude/settings.json 中移除！");
    // The timeout and traffic entries stay although a switch writes them too; the `ANTHROPIC_`
    // entries and the helper go.
    EXPECT_EQ(settings(), json::parse(R"json({"env":{"API_TIMEOUT_MS":"600000",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","MAX_THINKING_TOKENS":"31999"},
        "permissions":{"allow":["Bash(ls)"]}})json"));

    // A missing file (and folder) is created with the default value.
    std::filesystem::remove_all(claude_dir());
    clear_provider_config();
    EXPECT_EQ(*read(settings_file()), "{\n  \"env\": {}\n}");

    // Top level not an object: written back unchanged.
    write(settings_file(), "[1,2]");
    // There is nothing to remove in an array, so clearing succeeds here, whereas switching reports
    // a format error for the same shape.
    clear_provider_config();
    EXPECT_EQ(settings(), json::parse("[1,2]"));
}

TEST_F(ProviderSwitchTest, CurrentConfigReadsTextsOnly) {
    // A default-constructed view serves as the expected result when nothing is configured.
    const ojson nulls = support::json::write(CurrentConfig{});
    EXPECT_EQ(support::json::write(get_current_provider_config()), nulls);
    // Reading the current view is not free of side effects: it creates the missing file with the
    // default content.
    EXPECT_EQ(*read(settings_file()), "{\n  \"env\": {}\n}");

    write(settings_file(), kFixture);
    const auto c = get_current_provider_config();
    EXPECT_EQ(c.anthropic_base_url, "https://old.example");
    EXPECT_EQ(c.anthropic_auth_token, "old-token");
    EXPECT_EQ(c.anthropic_api_key_helper, "echo 'old'");
    EXPECT_EQ(c.anthropic_small_fast_model, "claude-old");
    EXPECT_EQ(c.claude_code_disable_nonessential_traffic, "1");
    EXPECT_FALSE(c.anthropic_api_key);

    write(settings_file(), R"({"apiKeyHelper":5,"env":{"API_TIMEOUT_MS":600000,"ANTHROPIC_MODEL":"m"}})");
    const auto d = get_current_provider_config();
    // A number is not converted to text; the field is left unset, and the valid `ANTHROPIC_MODEL`
    // beside it is still read.
    EXPECT_FALSE(d.api_timeout_ms);
    EXPECT_FALSE(d.anthropic_api_key_helper);
    EXPECT_EQ(d.anthropic_model, "m");

    write(settings_file(), R"({"apiKeyHelper":"h","env":[]})");
    // The helper sits at the top level, so an `env` of the wrong type does not hide it.
    EXPECT_EQ(get_current_provider_config().anthropic_api_key_helper, "h");

    // Unset fields appear as explicit nulls in a fixed order, so a consumer finds the same keys
    // each time.
    EXPECT_EQ(support::json::compact(support::json::write(CurrentConfig{})),
              R"({"anthropic_base_url":null,"anthropic_auth_token":null,"anthropic_api_key":null,)"
              R"("anthropic_api_key_helper":null,"anthropic_model":null,"anthropic_small_fast_model":null,)"
              R"("api_timeout_ms":null,"claude_code_disable_nonessential_traffic":null})");
}

TEST(ProviderConnectionTest, ReportsTheMessagesEndpoint) {
    struct Case {
        std::string base;
        std::string expected;
    };
    // The base is trimmed as in switching and the messages path is then appended, so a base ending
    // in `/v1` does not get it twice. An empty base leaves just the path.
    const Case cases[] = {
        {"", "连接测试完成：/v1/messages"},
        {"https://p.example/v1/chat/completions", "连接测试完成：https://p.example/v1/messages"},
        {"https://p.example/v1", "连接测试完成：https://p.example/v1/messages"},
        {" https://p.example/v1/messages/ ", "连接测试完成：https://p.example/v1/messages"},
    };
    for (const auto& c : cases) EXPECT_EQ(test_provider_connection(c.base), c.expected) << c.base;
}

}  // namespace
}  // namespace varnel::commands::provider
