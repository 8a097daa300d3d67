// The Gemini CLI's `.env` and `settings.json` as switching, clearing and the current view use them.
#include <gtest/gtest.h>

#include "commands/gemini/provider/env_file.hpp"
#include "commands/gemini/provider/provider.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::provider_tests {
namespace {

using varnel::testing::error_of;
using namespace varnel::commands::gemini;

// Checks the Gemini side in two layers: the text functions and the auth-mode rule run on plain
// values, then switching, clearing and the current view run on real files under the fixture's home
// folder. Expected `.env` texts start with this constant, because rendered files open with the
// header and its presence marks a file as one that may be replaced without a backup. The last two
// tests reuse files from one step as input to the next, so their order matters.
const std::string kHeader(kEnvHeader);

// Each value is quoted alone, rendered next to a second entry and parsed back. The neighbour
// `OTHER` shows that a difficult value neither swallows the following line nor adds a key.
TEST(GeminiEnvFile, ValuesRoundTripAsOneEntry) {
    struct Case {
        std::string value;
        std::string written;  // after "K="
    };
    // The quoting style follows from the content. Plain text and `=` stay bare; spaces, `#`, tabs,
    // backslashes and double quotes need single quotes; a value holding a single quote moves to
    // backticks. Double quotes with escapes are left for line breaks and for values that contain
    // both a single quote and a backtick.
    const Case cases[] = {
        {"plain-key_123", "plain-key_123"},
        {"", ""},
        {"a=b", "a=b"},
        {"two words", "'two words'"},
        {" padded ", "' padded '"},
        {"x#y", "'x#y'"},
        {R"(back\slash)", R"('back\slash')"},
        {R"(say "hi")", R"('say "hi"')"},
        {"it's", "`it's`"},
        {R"(it's "both")", R"(`it's "both"`)"},
        {"tab\there", "'tab\there'"},
        {"v\nINJECTED=1", R"("v\nINJECTED=1")"},
        {"v\r\nX=2", R"("v\r\nX=2")"},
        {"q\"\n\\", R"("q\"\n\\")"},
        {"'`\"", R"("'`\"")"},
        {"ends with quote\"", "'ends with quote\"'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(quote_env_value(c.value), c.written);
        const std::string text = render_env_file({{"K", c.value}, {"OTHER", "o"}});
        // A line break in a value is written as an escape, so one entry stays one physical line:
        // `v`, newline, `INJECTED=1` becomes `K="v\nINJECTED=1"`.
        EXPECT_EQ(text, kHeader + "K=" + c.written + "\nOTHER=o\n");
        const auto back = parse_env_file(text);
        // Comparing the whole map also catches an extra key, such as `INJECTED`, which a lookup of
        // `K` alone would miss.
        EXPECT_EQ(back, (std::map<std::string, std::string>{{"K", c.value}, {"OTHER", "o"}}));
    }
    EXPECT_EQ(render_env_file({}), kHeader);
    // Names cannot be quoted the way values are, so a bad one is refused. A leading digit, dash,
    // space, equals sign or line break each makes rendering throw, with the name repeated as
    // given.
    for (const std::string bad : {"", "1X", "A-B", "A B", "A=B", "A\nB"}) {
        EXPECT_EQ(error_of([&] { render_env_file({{bad, "v"}}); }), "Invalid environment variable name: " + bad);
    }
}

TEST(GeminiEnvFile, HandWrittenLines) {
    // Comment lines are skipped even when indented and holding `=`, and a line without `=` is
    // dropped. A `#` after a value belongs to it, a lone opening quote is removed, and the later
    // of two equal names wins. In double quotes `\t` stays as two characters, although the round
    // trip above shows `\n` being decoded.
    const auto env = parse_env_file(
        "# comment=1\r\n  # indented=2\nno equals\n  SPACED  =  v  \nHASH=a # b\nDQ=\"dq\"\nSQ='sq'\n"
        "HALF=\"open\nDUP=1\nDUP=2\nESC=\"a\\tb\"\n");
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"SPACED", "v"},
                                                       {"HASH", "a # b"},
                                                       {"DQ", "dq"},
                                                       {"SQ", "sq"},
                                                       {"HALF", "open"},
                                                       {"DUP", "2"},
                                                       {"ESC", "a\\tb"}}));
}

TEST(GeminiAuthModeTable, FirstRuleDecides) {
    struct Case {
        const char* name;
        std::optional<bool> official;
        std::optional<std::string> category;
        std::map<std::string, std::string> env;
        GeminiAuthMode mode;
    };
    // Rules are tried in order: the official flag, then the exact category `official`, then a
    // non-empty `GEMINI_API_KEY` or `GOOGLE_GEMINI_BASE_URL`. Anything else means OAuth, so an
    // entry present but empty counts the same as an absent one.
    const Case cases[] = {
        {"official flag beats a key", true, std::nullopt, {{"GEMINI_API_KEY", "k"}}, GeminiAuthMode::OAuth},
        {"category official", std::nullopt, "official", {{"GEMINI_API_KEY", "k"}}, GeminiAuthMode::OAuth},
        {"category compared case-sensitively",
         std::nullopt,
         "Official",
         {{"GEMINI_API_KEY", "k"}},
         GeminiAuthMode::ApiKey},
        {"base url alone", false, std::nullopt, {{"GOOGLE_GEMINI_BASE_URL", "http://h"}}, GeminiAuthMode::ApiKey},
        {"empty deciding keys",
         std::nullopt,
         std::nullopt,
         {{"GEMINI_API_KEY", ""}, {"GOOGLE_GEMINI_BASE_URL", ""}},
         GeminiAuthMode::OAuth},
        {"GOOGLE_API_KEY does not decide",
         std::nullopt,
         std::nullopt,
         {{"GOOGLE_API_KEY", "g"}},
         GeminiAuthMode::OAuth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeminiProviderConfig p;
        p.id = p.name = "p";
        p.isOfficial = c.official;
        p.category = c.category;
        p.env = c.env;
        EXPECT_EQ(choose_auth_mode(p), c.mode);
    }
}

class GeminiSwitchTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path env_file() const { return home_ / ".gemini/.env"; }
    std::filesystem::path settings_file() const { return home_ / ".gemini/settings.json"; }
    // Leaves `isOfficial` and `category` unset, so the auth mode in these tests depends on `env`
    // alone.
    static GeminiProviderConfig provider(std::map<std::string, std::string> env) {
        GeminiProviderConfig p;
        p.id = "p";
        p.name = "P";
        p.env = std::move(env);
        return p;
    }
};

TEST_F(GeminiSwitchTest, SwitchClearAndCurrent) {
    // Nothing there yet: the folder and both files are made.
    EXPECT_EQ(switch_gemini_provider(provider({{"GOOGLE_GEMINI_BASE_URL", "http://h"}, {"GEMINI_MODEL", "m x"}})),
              "成功切换到 Gemini 供应商: P");
    // Entries come out in the map's key order, not the order given, so `GEMINI_MODEL` precedes
    // `GOOGLE_GEMINI_BASE_URL`.
    EXPECT_EQ(*read(env_file()), kHeader + "GEMINI_MODEL='m x'\nGOOGLE_GEMINI_BASE_URL=http://h\n");
    EXPECT_EQ(mode_of(env_file()), 0600u);
    // The base URL alone is enough to select API-key mode. The text ends without a newline.
    EXPECT_EQ(*read(settings_file()),
              "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
    auto cur = get_current_gemini_provider_config();
    EXPECT_EQ(cur.baseUrl, "http://h");
    EXPECT_EQ(cur.model, "m x");
    // Neither key variable was written, so the key is absent, which differs from the empty string
    // checked further down.
    EXPECT_EQ(cur.apiKey, std::nullopt);
    EXPECT_EQ(cur.selectedAuthType, "gemini-api-key");

    // The user's settings stay (sorted) and no sign-in type is chosen for them; a .env of the user's is kept beside
    // before it is replaced.
    write(settings_file(), R"({"z":1,"security":{"auth":{"selectedType":"x","other":true}},"general":{}})");
    // Without the header this counts as the user's own file, which is what triggers the backup.
    write(env_file(), "MY_OWN=1\n");
    EXPECT_EQ(clear_gemini_provider_config(), "成功清理 Gemini 配置，已切换回官方 OAuth 模式");
    EXPECT_EQ(*read(env_file()), kHeader);
    // Only `selectedType` is removed; its sibling `other` and the enclosing objects survive.
    EXPECT_EQ(json::parse(*read(settings_file())).dump(), R"({"general":{},"security":{"auth":{"other":true}},"z":1})");
    // The backup's full name is not fixed here, so it is found by prefix. One is expected because
    // the first switch found no `.env` to copy.
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_ / ".gemini")) {
        if (e.path().filename().string().starts_with(".env.bak-")) {
            ++kept;
            EXPECT_EQ(*read(e.path()), "MY_OWN=1\n");
        }
    }
    EXPECT_EQ(kept, 1);

    // Our own .env is replaced without a copy; the key falls back to GOOGLE_API_KEY only when absent.
    switch_gemini_provider(provider({{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", "g"}}));  // OAuth: header only
    EXPECT_EQ(*read(env_file()), kHeader);
    write(env_file(), kHeader + "GEMINI_API_KEY=\nGOOGLE_API_KEY=g\n");
    EXPECT_EQ(get_current_gemini_provider_config().apiKey, "");
    write(env_file(), kHeader + "GOOGLE_API_KEY=g\n");
    EXPECT_EQ(get_current_gemini_provider_config().apiKey, "g");
}

TEST_F(GeminiSwitchTest, NeitherFileChangesWhenOneCannotBeWritten) {
    struct Case {
        const char* name;
        std::string settings;
        std::map<std::string, std::string> env;
        std::string error_start;
    };
    // The first three cases fail on the settings side and the last on the `.env` side, so neither
    // file may be written before both new contents are known to be valid.
    const Case cases[] = {
        {"settings not JSON", "{", {{"GEMINI_API_KEY", "k"}}, "Failed to parse settings.json: "},
        {"settings an array", "[1]", {{"GEMINI_API_KEY", "k"}}, "Failed to update settings.json"},
        {"security.auth a text",
         R"({"security":{"auth":"x"}})",
         {{"GEMINI_API_KEY", "k"}},
         "Failed to update settings.json"},
        {"entry name not a variable",
         "{}",
         {{"GEMINI_API_KEY", "k"}, {"BAD\nNAME", "v"}},
         "Invalid environment variable name: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are reset each round, so a case cannot pass on what an earlier one left.
        write(settings_file(), c.settings);
        write(env_file(), kHeader + "KEEP=1\n");
        EXPECT_TRUE(error_of([&] { switch_gemini_provider(provider(c.env)); }).starts_with(c.error_start));
        // Clearing takes no provider entries, so the bad name can only be reached by switching.
        if (std::string(c.name) != "entry name not a variable") {
            EXPECT_TRUE(error_of([] { clear_gemini_provider_config(); }).starts_with(c.error_start));
        }
        EXPECT_EQ(*read(settings_file()), c.settings);
        EXPECT_EQ(*read(env_file()), kHeader + "KEEP=1\n");
    }
    // The current view still shows settings of another kind whole.
    write(settings_file(), "[1]");
    const auto cur = get_current_gemini_provider_config();
    EXPECT_EQ(cur.settings, json::array({1}));
    EXPECT_EQ(cur.selectedAuthType, std::nullopt);
    // Settings of the wrong shape do not stop `.env` from being read.
    EXPECT_EQ(cur.env, (std::map<std::string, std::string>{{"KEEP", "1"}}));
}

}  // namespace
}  // namespace varnel::provider_tests
