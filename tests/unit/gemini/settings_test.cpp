// Gemini settings: defaults, the file's reading rules and its writing form, the model list and
// the GEMINI.md system prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../window/command_fixture.hpp"
#include "commands/gemini/config.hpp"
#include "common/harness.hpp"

namespace {

using varnel::json;
namespace fs = std::filesystem;

// Runs the Gemini commands by name in a temporary home folder and checks both their replies and
// what they leave on disk. Settings take two routes: a test writes text to the config file and
// reads it through the get command, or saves through the update command and inspects the resulting
// text and permission bits. The system prompt is saved and read back in the same way, but lives in
// its own file under `.gemini`. GoogleTest builds a new fixture object for each test, so a test
// has to write whatever file it needs first.
class GeminiSettings : public varnel::testing::CommandFixture {
protected:
    varnel::testing::TempHome home;
    fs::path config_file() const { return home.home() / ".varnel" / "gemini.json"; }
};

TEST_F(GeminiSettings, DefaultsWithoutAFileAndNothingCreated) {
    EXPECT_EQ(
        run("get_gemini_config", json::object()),
        varnel::ojson::parse(
            R"({"authMethod":"google_oauth","defaultModel":"gemini-2.5-pro","approvalMode":"auto_edit","apiKey":null,"googleCloudProject":null,"env":{}})"));
    // Checked after the read, since asking for settings must not create the folder as a side
    // effect.
    EXPECT_FALSE(fs::exists(home.home() / ".varnel"));
}

TEST_F(GeminiSettings, FileReadingRules) {
    struct Case {
        const char* text;
        const char* expected;  // the config, or the failure's start
    };
    // An absent key takes its default and an unknown one such as `extra` is dropped, but a bad
    // value, a repeated key or a wrong type fails the whole read. An empty file fails too, unlike
    // a missing one.
    const Case cases[] = {
        {R"({"authMethod":"vertex_ai","extra":1})",
         R"({"authMethod":"vertex_ai","defaultModel":"gemini-2.5-pro","approvalMode":"auto_edit","apiKey":null,"googleCloudProject":null,"env":{}})"},
        {R"({"apiKey":"k","env":{"A":"1"}})",
         R"({"authMethod":"google_oauth","defaultModel":"gemini-2.5-pro","approvalMode":"auto_edit","apiKey":"k","googleCloudProject":null,"env":{"A":"1"}})"},
        {R"({"authMethod":"oauth"})",
         "Failed to parse Gemini config: unknown variant `oauth`, expected one of `google_oauth`, `api_key`, "
         "`vertex_ai`"},
        {"", "Failed to parse Gemini config: EOF while parsing a value at line 1 column 0"},
        {R"({"apiKey":"a","apiKey":"b"})", "Failed to parse Gemini config: duplicate field `apiKey`"},
        {R"({"env":{"A":1}})", "Failed to parse Gemini config: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        varnel::testing::write_file(config_file(), c.text);
        // A config starts with `{` and a failure text does not, so the first character picks the
        // check. Failures are compared as a prefix, which lets details follow the expected text.
        if (c.expected[0] == '{')
            EXPECT_EQ(run("get_gemini_config", json::object()), varnel::ojson::parse(c.expected));
        else
            EXPECT_EQ(failure("get_gemini_config", json::object()).rfind(c.expected, 0), 0u)
                << failure("get_gemini_config", json::object());
    }
}

TEST_F(GeminiSettings, UpdateWritesTheWholeRecordPrettyOwnerOnly) {
    // The unknown key `old` must be gone afterwards: an update replaces the file and does not
    // merge into it.
    varnel::testing::write_file(config_file(), R"({"old":true})");
    run("update_gemini_config", {{"config", json::object()}});
    EXPECT_EQ(varnel::testing::read_file(config_file()),
              "{\n  \"authMethod\": \"google_oauth\",\n  \"defaultModel\": \"gemini-2.5-pro\",\n  \"approvalMode\": "
              "\"auto_edit\",\n  \"apiKey\": null,\n  \"googleCloudProject\": null,\n  \"env\": {}\n}");
    run("update_gemini_config",
        {{"config", {{"authMethod", "api_key"}, {"apiKey", "secret-key-123"}, {"env", {{"B", "2"}, {"A", "1"}}}}}});
    EXPECT_EQ(run("get_gemini_config", json::object())["apiKey"], "secret-key-123");
    EXPECT_NE(
        varnel::testing::read_file(config_file()).find("  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  }\n}"),
        std::string::npos);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone,
    // because the API key is stored as plain text.
    struct stat st {};
    ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(failure("update_gemini_config", {{"config", {{"authMethod", "x"}}}}),
              "invalid args `config` for command `update_gemini_config`: unknown variant `x`, expected one of "
              "`google_oauth`, `api_key`, `vertex_ai`");
    // A file where the folder should be.
    fs::remove_all(home.home() / ".varnel");
    // Kept last, as it leaves the home without a usable config folder.
    varnel::testing::write_file(home.home() / ".varnel", "x");
    EXPECT_EQ(
        failure("update_gemini_config", {{"config", json::object()}}).rfind("Failed to create config directory: ", 0),
        0u);
}

TEST_F(GeminiSettings, ModelsAndSystemPrompt) {
    auto models = run("get_gemini_models", json::object());
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(
        models[0],
        varnel::ojson::parse(
            R"j({"id":"gemini-3-pro-preview","name":"Gemini 3 Pro (Preview)","description":"Latest experimental Gemini 3 model","contextWindow":1000000,"isDefault":true})j"));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(models[i]["isDefault"], false);

    EXPECT_EQ(run("get_gemini_system_prompt", json::object()), "");
    EXPECT_EQ(run("save_gemini_system_prompt", {{"content", ""}}), "Gemini 系统提示词保存成功");
    EXPECT_EQ(varnel::testing::read_file(home.home() / ".gemini" / "GEMINI.md"), "");
    run("save_gemini_system_prompt", {{"content", "Be brief.\n"}});
    EXPECT_EQ(run("get_gemini_system_prompt", json::object()), "Be brief.\n");
}

}  // namespace
