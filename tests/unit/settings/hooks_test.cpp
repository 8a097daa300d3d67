// Hooks in the user, project and local settings files, and the bash syntax check.
#include <gtest/gtest.h>

#include "commands/claude/hooks.hpp"
#include "unit/settings/temp_home.hpp"

namespace varnel::commands::claude {
namespace {

using varnel::testing::error_of;

// Each test points the hooks reader and writer at a settings file chosen by scope and checks the
// file and the returned value against each other. The user scope resolves inside the temporary
// home, while project and local resolve inside a `proj` folder beneath it. The writer replaces
// only the `hooks` member, and it is stricter than the reader about what the file may hold. The
// syntax check at the end uses no files.
class SettingsHooksTest : public varnel::settings_tests::HomeFixture {
protected:
    std::filesystem::path project() const { return home_ / "proj"; }
};

TEST_F(SettingsHooksTest, ScopesResolveToTheirFiles) {
    std::filesystem::create_directories(project());
    const std::string proj = project().string();
    struct Case {
        const char* scope;
        std::optional<std::string> project_path;
        std::filesystem::path file;
    };
    const Case cases[] = {
        {"user", std::nullopt, claude_dir() / "settings.json"},
        {"user", std::string("/ignored/path"), claude_dir() / "settings.json"},
        {"project", proj, project() / ".claude" / "settings.json"},
        {"local", proj, project() / ".claude" / "settings.local.json"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " " + c.file.string());
        // The counter gives every case a different value. Both user cases share one file, so the
        // second would pass on the first one's leftovers if the values were equal.
        const json hooks = {{"PreToolUse", json::array({json{{"n", ++n}}})}};
        EXPECT_EQ(update_hooks_config(c.scope, hooks, c.project_path), "Hooks configuration updated successfully");
        EXPECT_EQ(json::parse(*read(c.file)), json({{"hooks", hooks}}));
        EXPECT_EQ(get_hooks_config_body(c.scope, c.project_path), hooks);
    }
}

TEST_F(SettingsHooksTest, ScopeAndProjectPathErrors) {
    struct Case {
        const char* scope;
        std::optional<std::string> project_path;
        const char* message;
    };
    // Scope names match exactly, with no trimming or case folding. A valid scope other than user
    // then needs a project path. Reader and writer must give the same message.
    const Case cases[] = {
        {"User", std::nullopt, "Invalid scope"},
        {" user", std::nullopt, "Invalid scope"},
        {"project", std::nullopt, "Project path required for project scope"},
        {"local", std::nullopt, "Project path required for local scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        EXPECT_EQ(error_of([&] { get_hooks_config_body(c.scope, c.project_path); }), c.message);
        EXPECT_EQ(error_of([&] { update_hooks_config(c.scope, json::object(), c.project_path); }), c.message);
    }
}

TEST_F(SettingsHooksTest, ReadingDifferentFileShapes) {
    const auto file = project() / ".claude" / "settings.json";
    struct Case {
        std::optional<std::string> content;
        json expected;
    };
    // A missing file and a missing `hooks` member both read as `{}`, but an explicit null is
    // handed back as null. An array file also reads as `{}`, even when an element has a `hooks`
    // member, because only the top level is searched.
    const Case cases[] = {
        {std::nullopt, json::object()},
        {R"({"env":{}})", json::object()},
        {R"({"hooks":null})", json(nullptr)},
        {R"([{"hooks":1}])", json::object()},
        {R"({"hooks":{"b":1,"a":[true]}})", json::parse(R"({"a":[true],"b":1})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        // Clears the previous case's file, so the `nullopt` case really finds nothing.
        std::filesystem::remove_all(project());
        if (c.content) write(file, *c.content);
        EXPECT_EQ(get_hooks_config_body("project", project().string()), c.expected);
    }
    // A missing project folder is not created by reading.
    std::filesystem::remove_all(project());
    get_hooks_config_body("local", project().string());
    EXPECT_FALSE(std::filesystem::exists(project()));
}

TEST_F(SettingsHooksTest, UpdateKeepsOtherKeysAndRefusesBrokenFiles) {
    const auto file = project() / ".claude" / "settings.local.json";
    write(file, R"({"env":{"A":"1"},"hooks":{"old":true},"permissions":{"allow":[]}})");
    // The new value replaces `hooks` whole: `old` disappears instead of being merged with the
    // empty object, and the neighbouring members stay.
    update_hooks_config("local", json::object(), project().string());
    EXPECT_EQ(json::parse(*read(file)), json::parse(R"({"env":{"A":"1"},"hooks":{},"permissions":{"allow":[]}})"));

    // A file holding just `null` is treated like an empty object, so the update goes through.
    write(file, "null");
    update_hooks_config("local", json{{"x", 1}}, project().string());
    EXPECT_EQ(json::parse(*read(file)), json::parse(R"({"hooks":{"x":1}})"));

    // An array is valid JSON and the reader accepts it, but the writer refuses it as it does
    // broken text: there is no place for a `hooks` member, and overwriting would lose the user's
    // content.
    for (const std::string broken : {"{not json", "[1,2]"}) {
        SCOPED_TRACE(broken);
        write(file, broken);
        const std::string msg = error_of([&] { update_hooks_config("local", json::object(), project().string()); });
        EXPECT_TRUE(msg.starts_with("Failed to")) << msg;
        EXPECT_EQ(*read(file), broken);
    }
    // Written again so that this check doesn't depend on the loop, whose last file was the array
    // that reads without error.
    write(file, "{not json");
    EXPECT_TRUE(error_of([&] {
                    get_hooks_config_body("local", project().string());
                }).starts_with("Failed to parse settings: "));
}

TEST(SettingsValidateHookTest, BashSyntaxCheck) {
    struct Case {
        std::string command;
        bool valid;
    };
    // An empty command is valid. The two invalid ones are unfinished, an open quote and an `if`
    // without `fi`, which can be detected by parsing alone.
    const Case cases[] = {
        {"", true},
        {"echo \"$CLAUDE_FILE\" | jq . && exit 0", true},
        {"echo 'unclosed", false},
        {"if true; then echo", false},
        // Parsed only: a command that would have an effect is never run.
        {"touch /tmp/varnel-hook-must-not-exist-$$", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const json r = validate_hook_command(c.command);
        EXPECT_EQ(r["valid"], c.valid);
        const std::string msg = r["message"];
        if (c.valid) {
            EXPECT_EQ(msg, "Command syntax is valid");
        } else {
            EXPECT_TRUE(msg.starts_with("Syntax error: ")) << msg;
            // The prefix alone is not enough: some detail has to follow it.
            EXPECT_GT(msg.size(), std::string("Syntax error: ").size());
        }
        // Offset 1 is right after the opening brace, so `message` must be the first member.
        EXPECT_EQ(r.dump().find("\"message\""), 1u);  // sorted keys: message before valid
    }
}

}  // namespace
}  // namespace varnel::commands::claude
