// Translation: language detection, the settings file, and translations against a local
// chat-completions server (answers, failures, time limit, cache).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "commands/translator/translator.hpp"
#include "common/harness.hpp"
#include "common/http_server.hpp"
#include "unit/window/command_fixture.hpp"

namespace tr = varnel::commands::translator;
using varnel::json;
using varnel::testing::LocalHttpServer;

namespace {

json J(const varnel::ojson& v) {
    return json::parse(v.dump());
}

TEST(DetectLanguage, EnglishAndChineseByCountsAndRatios) {
    struct Case {
        const char* text;
        const char* lang;
    };
    const Case cases[] = {
        {"", "en"},
        {" \t\n ", "en"},
        {"Hello world", "en"},
        {"Hello world。", "en"},           // punctuation only: no ideograph
        {"你好", "zh"},                    // short text rule
        {"just one 字 in twenty", "zh"},   // 20 characters
        {"exactly one 字 in 21ch", "en"},  // 21 characters, 1/21 for both ratios
        {"a long English sentence with 五个汉字呢 inside it, and more words", "zh"},  // more than four
        {"see https://例子.com/路径/文件 for the details of it", "en"},               // ideographs only in a URL
        {"这是一个中文句子，用来测试检测。", "zh"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::detect_language(c.text), c.lang) << c.text;
}

class Translation : public varnel::testing::CommandFixture {
protected:
    varnel::testing::TempHome home;

    json config(const std::string& url, bool enabled = true, const std::string& key = "sk-test",
                std::uint64_t timeout = 5, std::uint64_t ttl = 3600) {
        return json{{"enabled", enabled},    {"api_base_url", url},        {"api_key", key},
                    {"model", "test-model"}, {"timeout_seconds", timeout}, {"cache_ttl_seconds", ttl}};
    }
    void use(const json& cfg) { run("init_translation_service_command", {{"config", cfg}}); }
    std::string translate(const std::string& text, std::optional<std::string> target = std::nullopt) {
        json args{{"text", text}};
        if (target) args["targetLang"] = *target;
        return run("translate", args).get<std::string>();
    }
    static LocalHttpServer::Reply answer(const std::string& content) {
        return {200, json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump()};
    }
};

TEST_F(Translation, SettingsFileDefaultsRoundTripAndRefusals) {
    const auto path = home.claude_dir() / "translation_config.json";
    // No file: the defaults, translation off; the folder is made, the file is not.
    json got = run("get_translation_config", json::object());
    EXPECT_EQ(got["enabled"], false);
    EXPECT_EQ(got["api_key"], "");
    EXPECT_EQ(got["model"], "tencent/Hunyuan-MT-7B");
    EXPECT_EQ(got["timeout_seconds"], 30);
    EXPECT_EQ(got["cache_ttl_seconds"], 3600);
    EXPECT_TRUE(std::string(got["api_base_url"]).starts_with("https://"));
    EXPECT_TRUE(std::filesystem::exists(home.claude_dir()));
    EXPECT_FALSE(std::filesystem::exists(path));

    // Saved in declared order, owner-only (it holds the key), and read back the same.
    const json cfg = config("https://example.invalid/v1", true, "sk-secret", 7, 9);
    EXPECT_EQ(run("update_translation_config", {{"config", cfg}}), "Translation configuration updated successfully");
    EXPECT_EQ(varnel::testing::read_file(path),
              "{\n  \"enabled\": true,\n  \"api_base_url\": \"https://example.invalid/v1\",\n  \"api_key\": "
              "\"sk-secret\",\n  \"model\": \"test-model\",\n  \"timeout_seconds\": 7,\n  \"cache_ttl_seconds\": 9\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(J(run("get_translation_config", json::object())), cfg);

    // A file that lacks a key does not load: the running settings are answered instead.
    varnel::testing::write_file(path, R"({"enabled": false})");
    EXPECT_THROW(tr::load_translation_config(), varnel::Error);
    EXPECT_EQ(varnel::testing::error_of([] {
                  tr::load_translation_config();
              }).rfind("Failed to parse translation config: missing field `api_base_url`", 0),
              0u);
    EXPECT_EQ(J(run("get_translation_config", json::object())), cfg);

    // A config argument without every key is refused before anything is written.
    EXPECT_NE(failure("update_translation_config", {{"config", {{"enabled", true}}}}).find("missing field"),
              std::string::npos);
}

TEST_F(Translation, RequestsAnswersAndFallbacks) {
    std::string mode = "ok";
    LocalHttpServer server([&](const LocalHttpServer::Request&) -> LocalHttpServer::Reply {
        if (mode == "ok") return answer("  你好世界  ");
        if (mode == "401") return {401, R"({"error":"bad key"})"};
        if (mode == "nochoices") return {200, R"({"id":"x"})"};
        if (mode == "notjson") return {200, "<html>"};
        if (mode == "slow") return {200, "{}", "application/json", std::chrono::milliseconds(4000)};
        return {500, ""};
    });

    // Off: nothing is sent.
    use(config(server.url() + "/v1", false));
    EXPECT_EQ(translate("Hello world"), "Hello world");
    EXPECT_TRUE(server.requests().empty());

    // On: one chat-completions request with the key, the model and the English-to-Chinese prompt.
    use(config(server.url() + "/v1"));
    EXPECT_EQ(translate("Hello world"), "你好世界");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
    json body = json::parse(reqs[0].body);
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["max_tokens"], 4000);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_NE(std::string(body["messages"][0]["content"]).find("English to Chinese"), std::string::npos);
    EXPECT_EQ(body["messages"][1]["content"], "Hello world");

    // The same text again comes from the cache; a trailing space is another key.
    EXPECT_EQ(translate("Hello world"), "你好世界");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(J(run("get_translation_cache_stats", json::object())),
              (json{{"total_entries", 1}, {"expired_entries", 0}, {"active_entries", 1}}));
    translate("Hello world ");
    EXPECT_EQ(server.requests().size(), 2u);

    // Target equal to the source, or whitespace only: unchanged, nothing sent.
    EXPECT_EQ(translate("Good morning", "en"), "Good morning");
    EXPECT_EQ(translate("   "), "   ");
    EXPECT_EQ(server.requests().size(), 2u);

    // Failures give the text back and cache nothing.
    for (const char* m : {"401", "nochoices", "notjson"}) {
        mode = m;
        EXPECT_EQ(translate(std::string("failing ") + m), std::string("failing ") + m) << m;
    }
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(run("get_translation_cache_stats", json::object())["total_entries"], 2);

    // An answer slower than the limit: the text unchanged.
    use(config(server.url() + "/v1", true, "sk-test", 1));
    mode = "slow";
    EXPECT_EQ(translate("too slow"), "too slow");

    // No key: nothing sent, nothing cached.
    use(config(server.url() + "/v1", true, ""));
    const auto before = server.requests().size();
    EXPECT_EQ(translate("Hello world"), "Hello world");
    EXPECT_EQ(server.requests().size(), before);

    // A batch keeps its order.
    use(config(server.url() + "/v1"));
    mode = "ok";
    EXPECT_EQ(J(run("translate_batch", {{"texts", {"one", "  ", "two"}}})), (json{"你好世界", "  ", "你好世界"}));
    EXPECT_EQ(J(run("translate_batch", {{"texts", json::array()}})), json::array());
}

TEST_F(Translation, CacheExpiryClearAndDetectCommand) {
    LocalHttpServer server([](const LocalHttpServer::Request&) { return answer("译文"); });
    use(config(server.url(), true, "sk", 5, 0));  // a base without /v1 gets the whole endpoint path
    translate("expire me");
    EXPECT_EQ(server.requests().back().target, "/v1/chat/completions");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(J(run("get_translation_cache_stats", json::object())),
              (json{{"total_entries", 1}, {"expired_entries", 1}, {"active_entries", 0}}));
    translate("expire me");  // the expired entry is dropped and asked again
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(run("clear_translation_cache", json::object()), "Translation cache cleared successfully");
    EXPECT_EQ(run("get_translation_cache_stats", json::object())["total_entries"], 0);
    EXPECT_EQ(run("detect_text_language", {{"text", "中文"}}), "zh");

    tr::CacheEntry e{"x", std::chrono::steady_clock::now(), 10};
    EXPECT_FALSE(tr::is_expired(e, e.created_at + std::chrono::seconds(10)));
    EXPECT_TRUE(tr::is_expired(e, e.created_at + std::chrono::seconds(10) + std::chrono::nanoseconds(1)));
}

}  // namespace
