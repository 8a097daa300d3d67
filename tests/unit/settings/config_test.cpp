// The user settings file: reading, the top-level merge, thinking mode, and the writing form.
#include <gtest/gtest.h>

#include "commands/claude/config.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::commands::claude {
namespace {

// The tests put a settings file into a temporary home, call one of the settings functions and then
// compare the file itself, not just the returned text. Saving and the thinking switch both read
// the old file, change it and write it back, but they differ on a broken one: saving replaces it,
// while the switch fails and leaves it as it was. Masking works on a value in memory and needs no
// home.
class SettingsConfigTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path settings_file() const { return claude_dir() / "settings.json"; }
    // Dereferences the optional from `read`, so the file must exist before this is called.
    json file_value() const { return json::parse(*read(settings_file())); }
};

TEST_F(SettingsConfigTest, GetReturnsEmptyObjectWithoutCreatingAndAnyTopLevelValue) {
    EXPECT_EQ(get_claude_settings(), json::object());
    // Reading must have no side effect: a missing file yields `{}` and is still missing
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    write(settings_file(), "[1, 2]");
    EXPECT_EQ(get_claude_settings(), json::parse("[1,2]"));

    write(settings_file(), "{not json");
    try {
        get_claude_settings();
        // `FAIL` records the failure and returns, so it is reached only when no exception was
        // thrown.
        FAIL() << "expected a parse failure";
    } catch (const varnel::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse settings JSON: ")) << e.what();
    }
}

TEST_F(SettingsConfigTest, SaveMergesTopLevelKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        std::string received;
        std::string expected;
    };
    // The merge is one level deep. In the first case the received `env` replaces the old one
    // whole, so `B` is lost, while `model` survives because it was not received. Merging needs an
    // object on both sides; with null or an array on either side, the received value becomes the
    // whole file.
    const Case cases[] = {
        {"env replaced whole, other keys kept", R"({"model":"m","env":{"B":"2"}})", R"({"env":{"A":"1"}})",
         R"({"env":{"A":"1"},"model":"m"})"},
        {"no file", std::nullopt, R"({"x":1})", R"({"x":1})"},
        {"null replaces the file", R"({"a":1})", "null", "null"},
        {"array replaces the file", R"({"a":1})", "[1]", "[1]"},
        {"broken file is replaced silently", "{broken", R"({"a":true})", R"({"a":true})"},
        {"object over an array file", "[1,2]", R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one home, so the previous case's file has to go first; otherwise a `nullopt`
        // case would merge into leftovers.
        std::filesystem::remove(settings_file());
        if (c.before) write(settings_file(), *c.before);
        EXPECT_EQ(save_claude_settings(json::parse(c.received)), "Settings saved successfully");
        EXPECT_EQ(file_value(), json::parse(c.expected));
    }
}

TEST_F(SettingsConfigTest, ThinkingModeCases) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool enabled;
        std::optional<std::uint32_t> tokens;
        std::string expected;
    };
    // Enabling stores the budget in `env` as a string, 31999 when none is given; an explicit 0 is
    // kept as "0" and not taken for absent. Disabling removes that one entry and the top-level
    // `alwaysThinkingEnabled`, but leaves `env` in place even when empty, which is why `[]` ends
    // as `{"env":{}}`.
    const Case cases[] = {
        {"default budget on a missing file", std::nullopt, true, std::nullopt,
         R"({"env":{"MAX_THINKING_TOKENS":"31999"}})"},
        {"zero is written as text", std::nullopt, true, 0u, R"({"env":{"MAX_THINKING_TOKENS":"0"}})"},
        {"disable removes the budget and the old flag",
         R"({"alwaysThinkingEnabled":true,"env":{"MAX_THINKING_TOKENS":"5","OTHER":"x"}})", false, std::nullopt,
         R"({"env":{"OTHER":"x"}})"},
        {"a non-object file starts from an empty object", "[]", false, std::nullopt, R"({"env":{}})"},
        {"enable keeps other keys", R"({"model":"m","env":{"A":"1"}})", true, 1024u,
         R"({"env":{"A":"1","MAX_THINKING_TOKENS":"1024"},"model":"m"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(settings_file());
        if (c.before) write(settings_file(), *c.before);
        EXPECT_EQ(update_thinking_mode(c.enabled, c.tokens),
                  std::string("Thinking mode ") + (c.enabled ? "enabled" : "disabled") + " successfully");
        EXPECT_EQ(file_value(), json::parse(c.expected));
    }
}

TEST_F(SettingsConfigTest, ThinkingModeFailuresLeaveTheFileAlone) {
    struct Case {
        std::string before;
        std::string message_prefix;
    };
    // Three stages can refuse: the type of `env`, the JSON parse and the UTF-8 check. The last
    // input holds the lone byte 0xE9, which opens a multi-byte UTF-8 sequence that the following
    // quote does not continue.
    const Case cases[] = {
        {R"({"env":"text"})", "env is not an object"},
        {"{oops", "Failed to parse settings: "},
        {"{\"env\":{\"A\":\"caf\xe9\"}}", "Failed to read settings: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        write(settings_file(), c.before);
        try {
            update_thinking_mode(true, std::nullopt);
            ADD_FAILURE() << "expected a failure";
        } catch (const varnel::Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_prefix)) << e.what();
        }
        // Compared as raw text, so even a harmless reformatting of the refused file would fail
        // here.
        EXPECT_EQ(*read(settings_file()), c.before);
    }
}

TEST_F(SettingsConfigTest, WritingFormSortsKeysAndKeepsUtf8) {
    // A key given twice keeps its last value.
    write(settings_file(), R"({"hooks":{},"env":{"Z":"ü","A":"0","A":"1"},"apiKeyHelper":"echo x"})");
    // Called for its rewrite alone: there is no budget to remove, so the differences in the file
    // come from the writing form, which is two-space indent, sorted keys, unescaped `ü` and no
    // final newline.
    update_thinking_mode(false, std::nullopt);
    EXPECT_EQ(*read(settings_file()),
              "{\n  \"apiKeyHelper\": \"echo x\",\n  \"env\": {\n    \"A\": \"1\",\n    \"Z\": \"ü\"\n  },\n"
              "  \"hooks\": {}\n}");
}

TEST_F(SettingsConfigTest, FileWithCredentialIsOwnerOnly) {
    write(settings_file(), "{}");
    // Starts from 0644 so that the 0600 below can only come from the save having tightened the
    // mode.
    std::filesystem::permissions(settings_file(), std::filesystem::perms(0644));
    save_claude_settings(json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"secret"}})"));
    EXPECT_EQ(mode_of(settings_file()), 0600u);

    // No credential: the file keeps its mode.
    std::filesystem::remove(settings_file());
    write(settings_file(), "{}");
    std::filesystem::permissions(settings_file(), std::filesystem::perms(0640));
    save_claude_settings(json::parse(R"({"env":{"PLAIN":"x"}})"));
    EXPECT_EQ(mode_of(settings_file()), 0640u);
}

TEST_F(SettingsConfigTest, SymlinkedSettingsFileStaysALink) {
    const auto target = home_ / "dotfiles" / "settings.json";
    write(target, R"({"a":1})");
    // `write` made only the target's folder, and creating a link fails when its own parent folder
    // is missing.
    std::filesystem::create_directories(claude_dir());
    std::filesystem::create_symlink(target, settings_file());
    save_claude_settings(json::parse(R"({"b":2})"));
    EXPECT_TRUE(std::filesystem::is_symlink(settings_file()));
    // Both keys in the target show that the old content was read through the link and the new
    // content written through it. Replacing the link with a regular file would leave the target at
    // `{"a":1}`.
    EXPECT_EQ(json::parse(*read(target)), json::parse(R"({"a":1,"b":2})"));
}

TEST(SettingsMaskTest, MasksCredentialsOnly) {
    const json masked = masked_settings(json::parse(
        R"({"apiKeyHelper":"echo 'abcdefghijkl'","env":{"ANTHROPIC_AUTH_TOKEN":"sk-123456789","SHORT_KEY":"abc","PLAIN":"visible"}})"));
    // Masking keeps the first eight characters and adds dots: `sk-123456789` becomes
    // `sk-12345...`. The three-character `SHORT_KEY` shows nothing at all, since a prefix would
    // give it away whole. For `apiKeyHelper` the eight characters count from the start of the
    // command, so `echo 'ab` remains.
    EXPECT_EQ(masked["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-12345...");
    EXPECT_EQ(masked["env"]["SHORT_KEY"], "...");
    EXPECT_EQ(masked["env"]["PLAIN"], "visible");
    EXPECT_EQ(masked["apiKeyHelper"], "echo 'ab...");
}

}  // namespace
}  // namespace varnel::commands::claude
