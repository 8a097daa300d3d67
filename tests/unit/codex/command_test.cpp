// The Codex child command: arguments for new, resume and resume-last runs, the API key and base
// URL variables, and the reading of the options argument.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/codex/session/runner.hpp"
#include "support/json.hpp"

namespace {

using namespace varnel::commands::codex;
using varnel::json;
using Strings = std::vector<std::string>;

// Builds the options through the same JSON reader that OptionsReading tests, so fields a case
// leaves out get the reader's defaults. Keys in extra are merged over the two required fields and
// replace them on a clash.
CodexExecutionOptions options(const json& extra = json::object()) {
    json o = {{"projectPath", "/proj"}, {"prompt", "hi"}};
    o.update(extra);
    return varnel::support::json::read<CodexExecutionOptions>(o);
}

// Skips argv[0], the program path, so the tables list only arguments. Passing the default base URL
// matters: any other http address would add a "-c" override to the list and break the expected
// rows.
Strings args_of(const CodexExecutionOptions& o, const std::optional<std::string>& target) {
    auto cmd = build_codex_command(o, target, "/bin/codex", {}, kDefaultRelayBaseUrl);
    return Strings(cmd.command.argv.begin() + 1, cmd.command.argv.end());
}

TEST(CodexCommand, ArgumentTable) {
    const json all = {{"mode", "danger-full-access"},
                      {"model", "gpt-5"},
                      {"skipGitRepoCheck", true},
                      {"outputSchema", "s.json"},
                      {"outputFile", "out.txt"}};
    struct Case {
        json extra;
        std::optional<std::string> target;
        Strings expected;
    };
    // Argument order is part of the expectation. A default run names no sandbox; "full-auto" turns
    // into "workspace-write", while "danger-full-access" passes under its own name. Each row ends
    // in "-", and the prompt "hi" is absent from the arguments because the command carries it in a
    // separate field.
    const std::vector<Case> cases = {
        {json::object(), std::nullopt, {"exec", "--json", "-"}},
        {{{"json", false}}, std::nullopt, {"exec", "-"}},
        {{{"mode", "full-auto"}, {"model", "m"}, {"outputFile", "f"}},
         std::nullopt,
         {"exec", "--json", "--sandbox", "workspace-write", "--model", "m", "-o", "f", "-"}},
        {all,
         std::nullopt,
         {"exec", "--json", "--sandbox", "danger-full-access", "--model", "gpt-5", "--output-schema", "s.json", "-o",
          "out.txt", "--skip-git-repo-check", "-"}},
        // Resuming passes nothing of the options but --json, and the git-check permission that
        // today's CLI asks for again on resume.
        {{{"mode", "danger-full-access"}, {"model", "gpt-5"}},
         "01a2-thread",
         {"exec", "--json", "resume", "01a2-thread", "-"}},
        {all, "01a2-thread", {"exec", "--json", "--skip-git-repo-check", "resume", "01a2-thread", "-"}},
        {all, "--last", {"exec", "--json", "--skip-git-repo-check", "resume", "--last", "-"}},
        {{{"json", false}}, "--last", {"exec", "resume", "--last", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump() + " " + c.target.value_or("new"));
        EXPECT_EQ(args_of(options(c.extra), c.target), c.expected);
    }
    // Values that would be read as options are refused.
    for (const auto& [extra, target, message] : std::vector<std::tuple<json, std::optional<std::string>, std::string>>{
             {{{"model", "--dangerously-bypass-approvals-and-sandbox"}},
              std::nullopt,
              "Invalid model: \"--dangerously-bypass-approvals-and-sandbox\" must not start with '-'"},
             {{{"outputFile", "-x"}}, std::nullopt, "Invalid output file: \"-x\" must not start with '-'"},
             {json::object(), "-c", "Invalid session id: \"-c\" must not start with '-'"},
         }) {
        // Returning normally is the failure here. The refusal of "-c" as a session id goes with
        // the rows above that accept "--last" in the same parameter: a leading dash is refused
        // except for that one value.
        try {
            args_of(options(extra), target);
            ADD_FAILURE() << message;
        } catch (const varnel::Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(CodexCommand, KeyAndBaseUrlTable) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        // nullopt and "" differ: an empty string is still a given key and ends up in both
        // variables as an empty value.
        std::optional<std::string> api_key;
        Env shared;
        std::optional<std::string> key;  // CODEX_API_KEY and OPENAI_API_KEY set by the run
        std::string base_url;
        // The default lets rows that do not concern the user's own configuration leave this out.
        CodexUserConfig user = {};
    };
    // Differs from the default base URL on purpose of the check below: rows that fall back to it
    // must still show a "-c" override.
    const std::string relay = "https://relay.example/v1";
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, {}, std::nullopt, relay},
        {"given key goes to the relay", "sk-given", {{"OPENAI_BASE_URL", "http://own/v1"}}, "sk-given", relay},
        {"empty key counts as given", "", {}, "", relay},
        {"shared OpenAI key and address",
         std::nullopt,
         {{"OPENAI_API_KEY", "sk-shared"}, {"OPENAI_BASE_URL", "http://own/v1"}},
         "sk-shared",
         "http://own/v1"},
        {"shared OpenAI key before Claude's",
         std::nullopt,
         {{"OPENAI_API_KEY", "sk-o"}, {"ANTHROPIC_API_KEY", "sk-a"}},
         "sk-o",
         relay},
        {"Claude's key with the shared environment's own address",
         std::nullopt,
         {{"ANTHROPIC_API_KEY", "sk-a"}, {"OPENAI_BASE_URL", "http://own/v1"}},
         "sk-a",
         "http://own/v1"},
        {"Claude's key never goes to the default address",
         std::nullopt,
         {{"ANTHROPIC_API_KEY", "sk-a"}},
         std::nullopt,
         relay},
        {"nor to a provider of the user's own",
         std::nullopt,
         {{"ANTHROPIC_API_KEY", "sk-a"}, {"OPENAI_BASE_URL", "http://own/v1"}},
         std::nullopt,
         "http://own/v1",
         CodexUserConfig{"local", std::nullopt, std::nullopt, std::nullopt}},
        {"an address that cannot be passed on takes no shared key along",
         std::nullopt,
         {{"OPENAI_API_KEY", "sk-o"}, {"OPENAI_BASE_URL", "ftp://own/v1"}},
         std::nullopt,
         "ftp://own/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.api_key = c.api_key;
        auto cmd = build_codex_command(o, std::nullopt, "codex", c.shared, relay, c.user);
        const auto& env = *cmd.command.env;
        for (const auto& [k, v] : c.shared)
            if (c.key || !k.ends_with("API_KEY") || k.starts_with("ANTHROPIC")) {
                EXPECT_EQ(env.at(k), k == "OPENAI_BASE_URL" ? c.base_url : v) << k;
            }
        if (c.key) {
            EXPECT_EQ(env.at("CODEX_API_KEY"), *c.key);
            EXPECT_EQ(env.at("OPENAI_API_KEY"), *c.key);
        } else if (c.shared.count("OPENAI_API_KEY")) {
            // A withheld shared key has to be absent, not empty. This is the ftp row, and the
            // counts must be zero even if the process running the tests has these variables set.
            EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
            EXPECT_EQ(env.count("CODEX_API_KEY"), 0u);
        } else {
            // With no key chosen and none withheld, the child inherits CODEX_API_KEY from the test
            // process, so the expected count depends on the machine the test runs on.
            EXPECT_EQ(env.count("CODEX_API_KEY"), ::getenv("CODEX_API_KEY") ? 1u : 0u);
        }
        EXPECT_EQ(env.at("OPENAI_BASE_URL"), c.base_url);
        // Today's CLI takes the address only from its configuration: it reaches it as an override.
        const auto& argv = cmd.command.argv;
        const auto at = std::find(argv.begin(), argv.end(), "-c");
        if (c.base_url.starts_with("http")) {
            // Must be an ASSERT: the next line reads the element after the match, which would be
            // out of bounds if "-c" were not found.
            ASSERT_NE(at, argv.end());
            // The address is wrapped in double quotes inside the argument, making it a TOML
            // string.
            EXPECT_EQ(*(at + 1), "openai_base_url=\"" + c.base_url + "\"");
        } else {
            EXPECT_EQ(at, argv.end());
        }
        EXPECT_EQ(cmd.command.cwd, "/proj");
        EXPECT_EQ(cmd.prompt, "hi");
    }
    // The official address needs no override.
    auto official = build_codex_command(options(), std::nullopt, "codex", {}, kDefaultRelayBaseUrl);
    EXPECT_EQ(std::count(official.command.argv.begin(), official.command.argv.end(), "-c"), 0);

    // The key of a provider whose table names an env_key: from auth.json into that variable,
    // unless the run has one already.
    const auto user =
        codex_user_config_from("model_provider = \"local\"\n[model_providers.local]\nenv_key = \"LOCAL_KEY\"\n",
                               R"({"OPENAI_API_KEY":"sk-switched"})");
    EXPECT_EQ(user.model_provider, "local");
    auto with_key = build_codex_command(options(), std::nullopt, "codex", {}, kDefaultRelayBaseUrl, user);
    EXPECT_EQ(with_key.command.env->at("LOCAL_KEY"), "sk-switched");
    with_key =
        build_codex_command(options(), std::nullopt, "codex", {{"LOCAL_KEY", "sk-own"}}, kDefaultRelayBaseUrl, user);
    EXPECT_EQ(with_key.command.env->at("LOCAL_KEY"), "sk-own");
    // Text that is not TOML raises nothing; the provider falls back to "openai".
    EXPECT_EQ(codex_user_config_from("not toml", "").model_provider, "openai");

    EXPECT_EQ(mask_key(""), "...");
    // Eight characters are still hidden completely. The twelve-character key below shows its first
    // four, so a short key never has half of itself printed.
    EXPECT_EQ(mask_key("12345678"), "...");
    EXPECT_EQ(mask_key("sk-123456789"), "sk-1...");
}

TEST(CodexCommand, OptionsReading) {
    using varnel::support::json::read;
    struct Case {
        json value;
        std::string failure;
    };
    // Messages are compared whole, so the wording, the quoting and the list of accepted modes are
    // all fixed. The last two rows show that a value that is not an object is refused as such,
    // before any field is looked for.
    const std::vector<Case> cases = {
        {{{"prompt", "x"}}, "missing field `projectPath`"},
        {{{"projectPath", "/p"}}, "missing field `prompt`"},
        {{{"projectPath", "/p"}, {"prompt", "x"}, {"mode", "auto"}},
         "unknown variant `auto`, expected one of `read-only`, `full-auto`, `danger-full-access`"},
        {{{"projectPath", "/p"}, {"prompt", "x"}, {"json", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {"text", "invalid type: string \"text\", expected struct CodexExecutionOptions"},
        {nullptr, "invalid type: null, expected struct CodexExecutionOptions"},
    };
    for (const auto& c : cases) {
        try {
            read<CodexExecutionOptions>(c.value);
            ADD_FAILURE() << c.failure;
        } catch (const varnel::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
    }
    // A null model counts as not given, and an unknown field is ignored instead of refused. The
    // fields left out show the defaults: JSON output on and read-only mode.
    const auto o = read<CodexExecutionOptions>(
        json{{"projectPath", "/p"}, {"prompt", "x"}, {"model", nullptr}, {"apiKey", "sk-123456789"}, {"unknown", 1}});
    EXPECT_FALSE(o.model);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.mode, CodexExecutionMode::ReadOnly);
    const auto debug = debug_form(o);
    EXPECT_NE(debug.find("api_key: Some(\"sk-1...\")"), std::string::npos) << debug;
    // The masked form being present does not prove the key is gone, so the digits are searched for
    // separately.
    EXPECT_EQ(debug.find("123456789"), std::string::npos);
}

}  // namespace
