// Execution settings: the argument builder, strict reading with fallback to the default, saving,
// and the eight execution and permission commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/permission_config/execution_config.hpp"
#include "commands/permission_config/permission_commands.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

using namespace varnel::commands::permission_config;
using varnel::json;
using varnel::ojson;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Checks how execution settings become CLI arguments, how they are stored, and how the commands
// expose them. Cases built with this helper start from the default configuration and state only
// what differs. The argument test touches no files; the others run in a fixture that points HOME
// at a temporary folder, so the tests and the tested code share one execution_config.json.
// Commands are called by name through their handlers, and direct loads then confirm what they
// stored.
ClaudeExecutionConfig with(std::function<void(ClaudeExecutionConfig&)> change) {
    auto c = default_execution_config();
    change(c);
    return c;
}

TEST(ExecutionArgs, Builder) {
    struct Case {
        const char* name;
        ClaudeExecutionConfig config;
        Args want;
    };
    // What the default configuration puts before the permission arguments. Cases that change the
    // format, verbosity or limits spell out their whole list instead.
    const Args head = {"--model", "sonnet", "--output-format", "stream-json", "--verbose"};
    auto plus = [&](Args tail) {
        Args a = head;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const Case cases[] = {
        {"default", default_execution_config(), plus({"--dangerously-skip-permissions"})},
        {"skip hides lists and mode", with([](auto& c) {
             // The default has the skip flag on, so neither this list, nor the plan mode, nor the
             // default allowed tools may show up in the arguments.
             c.permissions.disallowed_tools = {"Bash"};
             c.permissions.permission_mode = PermissionMode::Plan;
         }),
         plus({"--dangerously-skip-permissions"})},
        {"no skip, empty lists", with([](auto& c) {
             // The values are, in order: allowed tools, disallowed tools, mode, auto-approve
             // edits, dangerous skip. An empty list leaves its option out altogether rather than
             // passing an empty value.
             c.permissions = {{}, {}, PermissionMode::Interactive, false, false};
         }),
         plus({"--permission-mode", "default"})},
        {"allowed and accept edits", with([](auto& c) {
             // The fourth value, auto-approve edits, is on here and adds no argument of its own;
             // acceptEdits comes from the mode.
             c.permissions = {{"Read", "Bash"}, {}, PermissionMode::AcceptEdits, true, false};
         }),
         plus({"--allowedTools", "Read,Bash", "--permission-mode", "acceptEdits"})},
        {"both lists, read-only as default", with([](auto& c) {
             // Names are joined with commas exactly as given: the repeated "Read" and the space
             // before "Bash" both stay. ReadOnly is passed as "default", the same value
             // Interactive gives.
             c.permissions = {{"Read", "Read"}, {" Bash", "WebFetch"}, PermissionMode::ReadOnly, false, false};
         }),
         plus({"--allowedTools", "Read,Read", "--disallowedTools", " Bash,WebFetch", "--permission-mode", "default"})},
        {"plan replaces permissions", with([](auto& c) {
             c.permissions = {{}, {}, PermissionMode::Plan, false, false};
         }),
         plus({"--permission-mode", "plan"})},
        {"limits, zero included, not verbose, json",
         with([](auto& c) {
             c.output_format = OutputFormat::Json;
             c.verbose = false;
             // Zero is a set limit and yields "--timeout 0"; only an unset limit leaves the option
             // out.
             c.timeout_seconds = 0;
             // The largest value 32 bits can hold, which must be printed unsigned. One more is
             // refused on reading, as the "limit over u32" case shows.
             c.max_tokens = 4294967295u;
             c.max_thinking_tokens = 7;
         }),
         {"--model", "sonnet", "--output-format", "json", "--timeout", "0", "--max-tokens", "4294967295",
          "--max-thinking-tokens", "7", "--dangerously-skip-permissions"}},
        {"text format",
         with([](auto& c) { c.output_format = OutputFormat::Text; }),
         {"--model", "sonnet", "--output-format", "text", "--verbose", "--dangerously-skip-permissions"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_execution_args("sonnet", c.config), c.want) << c.name;
}

// Gives each test an empty home. The environment belongs to the whole process, so both variables
// must be put back afterwards or later tests would run against a deleted folder.
class ExecutionConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Recorded before anything can fail, because TearDown also runs after a failed assertion
        // in SetUp and restores from this list.
        for (const char* n : {"HOME", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::string tmpl = (fs::temp_directory_path() / "varnel-exec-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl
        // holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset before is unset again, not left as an empty string. The casts
        // give both branches the same type, void.
        for (auto& [n, v] : saved_) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(home_, ec);
    }
    fs::path file() const { return home_ / ".claude/execution_config.json"; }
    // Creates .claude first, as a new home is empty. The unnamed stream closes at the end of its
    // statement, so the text is in the file before a test loads it.
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // No file gives nullopt and an empty file gives an empty string, so the result can be compared
    // directly with the optional text of a case.
    std::optional<std::string> read() {
        std::ifstream in(file(), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs the handler registered under this name, so argument checks are covered and failures
    // arrive as exceptions. The name must be a registered command, since the look-up result is
    // dereferenced directly.
    ojson call(const std::string& name, json args = json::object()) {
        varnel::shell::Call c(name, app_, "main", std::move(args), false);
        return (*varnel::shell::find_handler(name))(c);
    }

    fs::path home_;
    varnel::shell::App app_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A permissions member without outer braces, to be spliced in as the last member of a case. Its
// tools, mode and skip flag differ from the default, so a loaded file cannot be mistaken for the
// fallback.
const std::string kPerms =
    R"("permissions": {"allowed_tools": ["Read"], "disallowed_tools": [], "permission_mode": "Plan", "auto_approve_edits": false, "enable_dangerous_skip": false})";

// One bad member discards the whole file: the valid members beside it are not kept.
TEST_F(ExecutionConfigFiles, StrictReadingFallsBackWhole) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool loads;  // false: the default configuration
    };
    // The limits and the rewind flag may be absent, and max_tokens may be null; verbose and the
    // skip flag inside permissions may not be left out. Variants need their stored spelling, so
    // "Text" loads, while "text" and the CLI's "stream-json" do not.
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"complete without rewind flag", R"({"output_format": "Text", "verbose": false, )" + kPerms + "}", true},
        {"unknown members ignored",
         R"({"x": [1], "output_format": "Text", "verbose": false, "max_tokens": null, )" + kPerms + "}", true},
        {"missing verbose", R"({"output_format": "Text", )" + kPerms + "}", false},
        {"missing permissions member",
         R"({"output_format": "Text", "verbose": false, "permissions": {"allowed_tools": [], "disallowed_tools": [], "permission_mode": "Plan", "auto_approve_edits": false}})",
         false},
        {"CLI value instead of variant", R"({"output_format": "stream-json", "verbose": false, )" + kPerms + "}",
         false},
        {"variant in wrong case", R"({"output_format": "text", "verbose": false, )" + kPerms + "}", false},
        {"negative limit", R"({"output_format": "Text", "verbose": false, "timeout_seconds": -1, )" + kPerms + "}",
         false},
        {"limit over u32", R"({"output_format": "Text", "verbose": false, "max_tokens": 4294967296, )" + kPerms + "}",
         false},
        {"fractional limit", R"({"output_format": "Text", "verbose": false, "max_tokens": 1.5, )" + kPerms + "}",
         false},
        {"duplicate member", R"({"output_format": "Text", "verbose": false, "verbose": true, )" + kPerms + "}", false},
        {"not JSON", "{", false},
        {"invalid UTF-8", "\xff", false},
    };
    // Every text that loads describes these same settings, so one expected value serves them all.
    // Members the texts leave out keep their defaults.
    ClaudeExecutionConfig loaded = default_execution_config();
    loaded.output_format = OutputFormat::Text;
    loaded.verbose = false;
    loaded.permissions = {{"Read"}, {}, PermissionMode::Plan, false, false};
    for (const auto& c : cases) {
        // Clears the previous case's text. Removing a file that is not there is no error, which
        // the first case relies on.
        fs::remove(file());
        if (c.text) write(*c.text);
        EXPECT_EQ(load_claude_execution_config(), c.loads ? loaded : default_execution_config()) << c.name;
        EXPECT_EQ(read(), c.text) << c.name;  // loading never writes
    }
}

TEST_F(ExecutionConfigFiles, SaveWritesDeclaredOrderAndLoadsBack) {
    auto config = with([](auto& c) {
        c.max_tokens = 10;
        c.disable_rewind_git_operations = true;
    });
    save_claude_execution_config(config);
    // Enums are stored by variant name (StreamJson), not by CLI value, unset limits are written as
    // null, and the text ends without a line break.
    EXPECT_EQ(read(),
              "{\n  \"output_format\": \"StreamJson\",\n  \"timeout_seconds\": null,\n  \"max_tokens\": 10,\n"
              "  \"max_thinking_tokens\": null,\n  \"verbose\": true,\n  \"permissions\": {\n"
              "    \"allowed_tools\": [\n      \"Read\",\n      \"Write\",\n      \"Edit\",\n      \"Bash\"\n    ],\n"
              "    \"disallowed_tools\": [],\n    \"permission_mode\": \"Interactive\",\n"
              "    \"auto_approve_edits\": false,\n    \"enable_dangerous_skip\": true\n  },\n"
              "  \"disable_rewind_git_operations\": true,\n  \"checkpoint_first_commit_max_mb\": null,\n"
              "  \"checkpoint_first_commit_max_files\": null\n}");
    // The nulls written above must read back as unset limits for the two configurations to be
    // equal.
    EXPECT_EQ(load_claude_execution_config(), config);
}

TEST_F(ExecutionConfigFiles, Commands) {
    const json perms = {{"allowed_tools", {"Bash"}},
                        {"disallowed_tools", json::array()},
                        {"permission_mode", "AcceptEdits"},
                        {"auto_approve_edits", true},
                        {"enable_dangerous_skip", false}};
    // No file: reads give the default.
    EXPECT_EQ(json(call("get_claude_permission_config")),
              json(varnel::support::json::write(default_execution_config().permissions)));

    // Updating the permissions of an unusable file stores the default with the given permissions.
    write("{broken");
    // The command returns JSON null on success, even though the file it had to start from could
    // not be parsed.
    EXPECT_EQ(call("update_claude_permission_config", {{"permissionConfig", perms}}), nullptr);
    auto expected = default_execution_config();
    // Only the permissions are replaced, so every other setting must equal the default.
    expected.permissions = read_permission_config(perms);
    EXPECT_EQ(load_claude_execution_config(), expected);
    EXPECT_EQ(json(call("get_claude_execution_config"))["permissions"], perms);

    // A config argument without the rewind flag stores false.
    json config = json(varnel::support::json::write(default_execution_config()));
    // Stores true first, so that the false found after the next update shows the old flag was
    // replaced and not carried over from the file.
    config["disable_rewind_git_operations"] = true;
    EXPECT_EQ(call("update_claude_execution_config", {{"config", config}}), nullptr);
    EXPECT_TRUE(load_claude_execution_config().disable_rewind_git_operations);
    config.erase("disable_rewind_git_operations");
    call("update_claude_execution_config", {{"config", config}});
    EXPECT_FALSE(load_claude_execution_config().disable_rewind_git_operations);

    // A command argument is held to the same required members as the file, but here a missing one
    // is reported instead of falling back to the default.
    config.erase("verbose");
    std::string error;
    try {
        call("update_claude_execution_config", {{"config", config}});
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "invalid args `config` for command `update_claude_execution_config`: missing field `verbose`");

    // Without the file, loading gives the default anyway, so only the existence check after the
    // call shows that reset really writes one.
    fs::remove(file());
    EXPECT_EQ(call("reset_claude_execution_config"), nullptr);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(load_claude_execution_config(), default_execution_config());
}

TEST_F(ExecutionConfigFiles, PresetsAndTools) {
    auto presets = call("get_permission_presets");
    EXPECT_EQ(presets.dump().substr(0, 60), R"({"development":{"config":{"allowed_tools":["Bash","Read","Wr)");
    std::vector<std::string> ids, members;
    // Names are gathered in iteration order, so the comparisons below check the sorted order as
    // well as the set of names.
    for (auto it = presets.begin(); it != presets.end(); ++it) ids.push_back(it.key());
    for (auto it = presets["safe"].begin(); it != presets["safe"].end(); ++it) members.push_back(it.key());
    EXPECT_EQ(ids, (std::vector<std::string>{"development", "interactive", "legacy", "safe"}));
    EXPECT_EQ(members, (std::vector<std::string>{"config", "description", "name"}));
    EXPECT_EQ(presets["safe"]["config"]["permission_mode"], "ReadOnly");
    EXPECT_EQ(presets["legacy"]["config"]["enable_dangerous_skip"], true);
    EXPECT_EQ(presets["development"]["name"], "开发模式");
    // Every preset reads back as a permission record.
    for (const auto& id : ids) EXPECT_NO_THROW(read_permission_config(json(presets[id]["config"])));

    auto tools = json(call("get_available_tools"));
    // The tool groups and the presets must list the same tools in the same order, so a change to
    // one has to be made in the other.
    EXPECT_EQ(tools["development_tools"], presets["development"]["config"]["allowed_tools"]);
    EXPECT_EQ(tools["safe_tools"], presets["safe"]["config"]["allowed_tools"]);
    EXPECT_EQ(tools["all_tools"].size(), 7u);
}

// Only errors make a configuration invalid; the third case has two warnings and stays valid.
TEST_F(ExecutionConfigFiles, Validate) {
    struct Case {
        const char* name;
        ClaudePermissionConfig config;
        json want;
    };
    const std::string skip = "已启用危险权限跳过模式，这会绕过所有安全检查";
    const std::string readonly = "只读模式下允许写入工具可能导致冲突";
    // In the first case "Read" is allowed twice but named once, and the conflict follows the
    // allowed list's order (Read, Bash) although the other list starts with Bash. Letter case
    // counts: "Write" does not clash with "write", and lower-case names do not raise the read-only
    // warning. When both warnings apply, the skip warning comes first.
    const Case cases[] = {
        {"conflict named once per tool",
         {{"Read", "Bash", "Read"}, {"Bash", "Read"}, PermissionMode::Interactive, false, false},
         {{"valid", false}, {"errors", {"工具冲突: Read, Bash 同时在允许和禁止列表中"}}, {"warnings", json::array()}}},
        {"conflict and skip",
         {{"Bash"}, {"Bash"}, PermissionMode::Interactive, false, true},
         {{"valid", false}, {"errors", {"工具冲突: Bash 同时在允许和禁止列表中"}}, {"warnings", {skip}}}},
        {"warnings keep it valid",
         {{"Write", "Edit"}, {"write"}, PermissionMode::ReadOnly, false, true},
         {{"valid", true}, {"errors", json::array()}, {"warnings", {skip, readonly}}}},
        {"names compared exactly",
         {{"write", "edit"}, {}, PermissionMode::ReadOnly, false, false},
         {{"valid", true}, {"errors", json::array()}, {"warnings", json::array()}}},
    };
    for (const auto& c : cases) {
        auto got = call("validate_permission_config", {{"config", json(varnel::support::json::write(c.config))}});
        // Comparing as json ignores member order, so the next check looks at the raw text to make
        // sure errors is written first.
        EXPECT_EQ(json(got), c.want) << c.name;
        EXPECT_EQ(got.dump().substr(0, 10), R"({"errors":)") << c.name;
    }
}

}  // namespace
