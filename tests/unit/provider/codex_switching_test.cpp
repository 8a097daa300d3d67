// Switching a Codex provider into `.codex/config.toml` and `.codex/auth.json`, the current view,
// clearing, and putting one key into auth.json.
#include <gtest/gtest.h>

#include <functional>

#include "commands/codex/config/provider.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::provider_tests {
namespace {

using varnel::testing::error_of;
using namespace varnel::commands::codex;

// A config.toml as a user keeps it: comments, settings of their own, and two providers.
constexpr const char* kUserToml = R"(# my settings
model = "o3"
model_provider = "old"
check_for_update_on_startup = false

[model_providers.old]
base_url = "https://old.example/v1"

[model_providers.older]
base_url = "https://older.example/v1"

[features]
plugins = false
)";

// The provider text used for a switch: two selection keys at the top and the one table they point
// to. Its address is also what MergeTable searches for to decide whether the current view should
// show this provider.
constexpr const char* kThirdPartyToml = R"(model = "gpt-5"
model_provider = "proxy"

[model_providers.proxy]
name = "Proxy"
base_url = "https://proxy.example/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
)";

// Paths and helpers for tests that work on the .codex folder under the fixture's home. The folder
// is not created here, so a test can start without it.
class CodexSwitchTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path dir() const { return home_ / ".codex"; }
    std::filesystem::path auth_file() const { return dir() / "auth.json"; }
    std::filesystem::path config_file() const { return dir() / "config.toml"; }
    // Names of the kept copies, recognised by ".bak-" in the file name. They are sorted because a
    // directory is listed in no fixed order and the tests compare whole lists. A folder that does
    // not exist counts as having no copies.
    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(dir())) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir()))
            if (e.path().filename().string().find(".bak-") != std::string::npos) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The auth value may be any JSON, not just an object, since the tests also pass a string and
    // null. The name "P" is what the success message of a switch ends with.
    static CodexProviderConfig provider(json auth, std::string config) {
        CodexProviderConfig c;
        c.id = "p";
        c.name = "P";
        c.auth = std::move(auth);
        c.config = std::move(config);
        return c;
    }
};

// Runs one switch per case from a fresh folder and checks both files, the copies left beside them
// and the view read back. The cases differ in what was there before: nothing, usable files, or
// text that cannot be merged into.
TEST_F(CodexSwitchTest, MergeTable) {
    struct Case {
        const char* name;
        std::optional<std::string> auth_before, toml_before;
        json auth;
        std::string toml;
        std::string auth_after;         // compact JSON, or the exact text when it starts with '!'
        std::string toml_after;         // exact text
        std::vector<std::string> kept;  // backups left: names without the time suffix
    };
    // Line by line: the user's comment, keys, order and other providers stay.
    const std::string merged_third_party =
        "# my settings\n"
        "check_for_update_on_startup = false\n"
        "model = \"gpt-5\"\n"
        "model_provider = \"proxy\"\n\n"
        "[model_providers.old]\n"
        "base_url = \"https://old.example/v1\"\n\n"
        "[model_providers.older]\n"
        "base_url = \"https://older.example/v1\"\n\n"
        "[features]\n"
        "plugins = false\n\n"
        "[model_providers.proxy]\n"
        "name = \"Proxy\"\n"
        "base_url = \"https://proxy.example/v1\"\n"
        "env_key = \"OPENAI_API_KEY\"\n"
        "wire_api = \"responses\"\n";
    // A merge treats the values of the provider's auth differently from a first write. With no
    // file, an empty key and a null are written as given. Over an existing object, an empty
    // OPENAI_KEY leaves "keep" in place, and a null OPENAI_API_KEY leads to the old key and
    // API_KEY being removed while auth_mode stays. In the TOML, the old model and model_provider
    // lines go, the new ones follow the remaining top-level keys, and the new table is added at
    // the end.
    const Case cases[] = {
        {"no files: written as given",
         std::nullopt,
         std::nullopt,
         json{{"OPENAI_API_KEY", ""}, {"X", nullptr}},
         kThirdPartyToml,
         R"({"OPENAI_API_KEY":"","X":null})",
         kThirdPartyToml,
         {}},
        {"third party into the user's files: their keys stay, provider keys replaced",
         R"({"OPENAI_KEY":"keep","OPENAI_API_KEY":"old","tokens":{"a":1}})",
         kUserToml,
         json{{"OPENAI_API_KEY", "sk-new"}, {"OPENAI_KEY", ""}},
         kThirdPartyToml,
         R"({"OPENAI_API_KEY":"sk-new","OPENAI_KEY":"keep","tokens":{"a":1}})",
         merged_third_party,
         {}},
        {"official: key fields removed, other entries stay; blank config removes the provider keys",
         R"({"OPENAI_API_KEY":"old","API_KEY":"x","auth_mode":"apikey"})",
         kUserToml,
         json{{"OPENAI_API_KEY", nullptr}},
         "  \n",
         R"({"auth_mode":"apikey"})",
         std::string(kUserToml).replace(std::string(kUserToml).find("model = "),
                                        std::string("model = \"o3\"\nmodel_provider = \"old\"\n").size(), ""),
         {}},
        {"provider auth not an object: existing object kept",
         R"({"b":"2","a":"1"})",
         std::nullopt,
         json("text"),
         "",
         R"({"a":"1","b":"2"})",
         "",
         {}},
        {"unparsable files are kept beside and replaced",
         "not json",
         "model = = broken",
         json{{"OPENAI_API_KEY", "k"}},
         kThirdPartyToml,
         R"({"OPENAI_API_KEY":"k"})",
         kThirdPartyToml,
         {"auth.json", "config.toml"}},
        {"an array in auth.json is replaced too; a blank unparsable config becomes the text",
         "[1]",
         "[[[",
         json(nullptr),
         "",
         "null",
         "",
         {"auth.json", "config.toml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, files and copies from the previous case would be merged into the next one
        // and counted in its list of backups.
        std::filesystem::remove_all(dir());
        if (c.auth_before) write(auth_file(), *c.auth_before);
        if (c.toml_before) write(config_file(), *c.toml_before);
        EXPECT_EQ(switch_codex_provider(provider(c.auth, c.toml)), "Successfully switched to Codex provider: P");
        // Parsing and dumping again takes the file's layout out of the comparison. The expected
        // strings list members in sorted order: an existing {"b":"2","a":"1"} is expected as
        // {"a":"1","b":"2"}.
        EXPECT_EQ(json::parse(*read(auth_file())).dump(), c.auth_after);
        EXPECT_EQ(mode_of(auth_file()), 0600u);
        // The TOML is compared byte for byte, because comments, blank lines and key order are part
        // of what a switch has to preserve.
        EXPECT_EQ(*read(config_file()), c.toml_after);
        std::vector<std::string> kept;
        // Cuts off the changing suffix, so a copy of auth.json compares as plain "auth.json". The
        // sorted list puts it before config.toml.
        for (const auto& b : backups()) kept.push_back(b.substr(0, b.find(".bak-")));
        EXPECT_EQ(kept, c.kept);
        for (const auto& b : backups()) {
            // A copy can only come from a file that was there before, so the optional is set for
            // the cases that expect copies. The copy must hold the exact old text, even when that
            // text could not be parsed.
            const std::string original = b.starts_with("auth") ? *c.auth_before : *c.toml_before;
            EXPECT_EQ(*read(dir() / b), original);
        }
        // What was written is what the current view reads back.
        const auto current = get_current_codex_config();
        // The other cases have a blank config, so there is no proxy address or model to read back.
        if (c.toml.find("proxy.example") != std::string::npos) {
            EXPECT_EQ(current.baseUrl, "https://proxy.example/v1");
            EXPECT_EQ(current.model, "gpt-5");
        }
    }
}

// The TOML has to be checked before either file is touched. If auth.json were written first, a bad
// config would leave the new key next to the old configuration.
TEST_F(CodexSwitchTest, InvalidTomlChangesNothing) {
    write(auth_file(), R"({"OPENAI_API_KEY":"old"})");
    const std::string msg = error_of([this] { switch_codex_provider(provider(json::object(), "model = ")); });
    EXPECT_TRUE(msg.starts_with("Invalid TOML configuration: ")) << msg;
    EXPECT_EQ(*read(auth_file()), R"({"OPENAI_API_KEY":"old"})");
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(CodexSwitchTest, CurrentConfigTable) {
    struct Case {
        const char* name;
        std::optional<std::string> auth, toml;
        std::optional<std::string> key, base_url, model;
    };
    // Key fields have a fixed precedence decided by presence, not by value: a null OPENAI_API_KEY
    // hides the "k" in OPENAI_KEY, so no key is reported. In the last case the array offers no key
    // field, and the model is "inner", the first line with a blank before the equals sign,
    // although it sits inside a table and "top" comes later.
    const Case cases[] = {
        {"neither file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"first present key field decides, even when null", R"({"OPENAI_API_KEY":null,"OPENAI_KEY":"k"})", "",
         std::nullopt, std::nullopt, std::nullopt},
        {"later key field when earlier absent", R"({"API_KEY":"k3"})", "", "k3", std::nullopt, std::nullopt},
        {"first model line inside a table wins; no blank before = is not seen", "[]",
         "model=\"a\"\n[profiles.x]\n  model = \"inner\"\nmodel = \"top\"\nopenai_base_url = \"http://h/v1\"\n",
         std::nullopt, "http://h/v1", "inner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        if (c.auth) write(auth_file(), *c.auth);
        if (c.toml) write(config_file(), *c.toml);
        const auto cur = get_current_codex_config();
        // Only a missing file has to read as an empty object; the array in the last case is not
        // held to that.
        if (!c.auth) {
            EXPECT_EQ(cur.auth, json::object());
        }
        EXPECT_EQ(cur.config, c.toml.value_or(""));
        EXPECT_EQ(cur.apiKey, c.key);
        EXPECT_EQ(cur.baseUrl, c.base_url);
        EXPECT_EQ(cur.model, c.model);
    }
    // Reading is stricter than switching: a broken auth.json is an error here, while a switch
    // keeps it beside and replaces it.
    write(auth_file(), "{");
    EXPECT_TRUE(error_of([] { get_current_codex_config(); }).starts_with("Failed to parse auth.json: "));
}

// Follows one user file through two switches and a clear, comparing the whole text after each step
// to show that unrelated settings survive unchanged.
TEST_F(CodexSwitchTest, EditsTouchOnlyWhatASwitchOwns) {
    // The user's file: comments, their own provider selected, MCP servers, profiles.
    const std::string mine =
        "# Codex settings\n"
        "model = \"o3\"  # the one I like\n"
        "model_provider = \"mine\"\n"
        "approval_policy = \"never\"\n\n"
        "# my own relay\n"
        "[model_providers.mine]\n"
        "base_url = \"https://mine.example/v1\"\n\n"
        "[mcp_servers.docs]\n"
        "command = \"docs-server\"\n"
        "args = [\n  \"--port\", # the port\n  \"9\",\n]\n\n"
        "[profiles.fast]\n"
        "model = \"gpt-5-mini\"\n";
    // The part of the file from the relay comment onward, which must come through the steps
    // untouched, including the comment inside the multi-line array.
    const std::string tail =
        "# my own relay\n"
        "[model_providers.mine]\n"
        "base_url = \"https://mine.example/v1\"\n\n"
        "[mcp_servers.docs]\n"
        "command = \"docs-server\"\n"
        "args = [\n  \"--port\", # the port\n  \"9\",\n]\n\n"
        "[profiles.fast]\n"
        "model = \"gpt-5-mini\"\n";
    // This provider sets no model, so after switching to it no top-level model line may remain
    // from the provider before.
    const std::string relay =
        "model_provider = \"relay\"\n\n[model_providers.relay]\nbase_url = \"https://relay.example/v1\"\nenv_key = "
        "\"RELAY_KEY\"\n";
    write(config_file(), mine);
    write(auth_file(), R"({"tokens":{"id":"t"}})");
    // The user picked the provider "mine" by hand and no switch has been made yet, so a clear has
    // nothing of its own to remove. The search is limited to position 0, which makes it a test for
    // a prefix.
    EXPECT_EQ(clear_codex_provider_config().rfind("Nothing to clear", 0), 0u);
    EXPECT_EQ(*read(config_file()), mine);

    struct Step {
        const char* name;
        std::function<std::string()> act;
        std::string config;  // the whole file after the step
        std::string auth;    // compact
    };
    // The steps build on each other and must run in this order. The first drops the user's own
    // selection, including the comment on the model line. The second removes the proxy table, its
    // model and OPENAI_API_KEY before adding the relay. The clear then removes the relay's parts
    // but does not bring back "o3" or "mine".
    const std::vector<Step> steps = {
        {"a switch replaces the selection and adds its provider",
         [&] {
             return switch_codex_provider(provider({{"OPENAI_API_KEY", "sk-p"}}, kThirdPartyToml));
         },
         "# Codex settings\napproval_policy = \"never\"\nmodel = \"gpt-5\"\nmodel_provider = \"proxy\"\n\n" + tail +
             "\n[model_providers.proxy]\nname = \"Proxy\"\nbase_url = \"https://proxy.example/v1\"\nenv_key = "
             "\"OPENAI_API_KEY\"\nwire_api = \"responses\"\n",
         R"({"OPENAI_API_KEY":"sk-p","tokens":{"id":"t"}})"},
        {"the next switch also takes away what the previous one wrote",
         [&] {
             return switch_codex_provider(provider({{"RELAY_KEY", "sk-r"}}, relay));
         },
         "# Codex settings\napproval_policy = \"never\"\nmodel_provider = \"relay\"\n\n" + tail +
             "\n[model_providers.relay]\nbase_url = \"https://relay.example/v1\"\nenv_key = \"RELAY_KEY\"\n",
         R"({"RELAY_KEY":"sk-r","tokens":{"id":"t"}})"},
        {"clearing removes only what the last switch wrote", [] { return clear_codex_provider_config(); },
         "# Codex settings\napproval_policy = \"never\"\n\n" + tail, R"({"tokens":{"id":"t"}})"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(*read(config_file()), step.config);
        EXPECT_EQ(json::parse(*read(auth_file())).dump(), step.auth);
    }
    // The current view reads the selected provider's address, not the first one in the file.
    switch_codex_provider(provider(json::object(), relay));
    // After the clear, the table for "mine" is still first in the file, so taking the first
    // base_url found would give the wrong address.
    EXPECT_EQ(get_current_codex_config().baseUrl, "https://relay.example/v1");
    // Copies of both files were kept before the clear.
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(CodexSwitchTest, SyncSetsTheKey) {
    // Sync: keeps other entries, replaces a non-object (kept beside), creates the folder.
    EXPECT_EQ(sync_api_key_to_codex_auth(""), "API key synced to Codex auth.json");
    // An empty key is stored as an empty string, not left out. The exact text also fixes the
    // two-space indent and the absence of a final newline.
    EXPECT_EQ(*read(auth_file()), "{\n  \"OPENAI_API_KEY\": \"\"\n}");
    EXPECT_EQ(mode_of(auth_file()), 0600u);
    write(auth_file(), R"({"z":1,"OPENAI_API_KEY":"a"})");
    sync_api_key_to_codex_auth("b");
    EXPECT_EQ(json::parse(*read(auth_file())).dump(), R"({"OPENAI_API_KEY":"b","z":1})");
    // An array has no place for a named key, so the file is started anew as an object and the old
    // text is kept in a copy.
    write(auth_file(), "[1,2]");
    sync_api_key_to_codex_auth("c");
    EXPECT_EQ(json::parse(*read(auth_file())).dump(), R"({"OPENAI_API_KEY":"c"})");
    // Stops the test here if there is no copy, since the next line takes the first one. The count
    // of one also shows that the earlier syncs, which met no file or a proper object, kept no
    // copy.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(*read(dir() / backups()[0]), "[1,2]");
}

}  // namespace
}  // namespace varnel::provider_tests
