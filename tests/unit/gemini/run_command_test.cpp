// The command line and the environment of a Gemini run, across approval modes, authentication
// methods and the places a key or a base address can come from.
#include <gtest/gtest.h>

#include "commands/gemini/session.hpp"

namespace {

using namespace varnel::commands::gemini;
using Strings = std::vector<std::string>;

// Checks the exact argument list, order included, first with an empty configuration, then with
// configured defaults, then for values that must be refused.
TEST(GeminiRunArgs, Table) {
    struct Case {
        GeminiExecutionOptions options;
        Strings expected;
    };
    // Builds the options from two fixed values and lets each row change what it is about. Neither
    // "/p" nor "hi" occurs in an expected list, so the project path and the prompt do not travel
    // as arguments.
    auto opts = [](auto fn) {
        GeminiExecutionOptions o{"/p", "hi"};
        fn(o);
        return o;
    };
    // The approval mode has three forms: yolo becomes the flag --yolo, default adds nothing, and
    // other modes follow --approval-mode. With nothing set, auto_edit and gemini-2.5-pro apply. An
    // empty directory list adds no option, just like an unset one.
    const Case cases[] = {
        {opts([](auto&) {}),
         {"--output-format", "stream-json", "--model", "gemini-2.5-pro", "--approval-mode", "auto_edit"}},
        {opts([](auto& o) { o.approvalMode = "yolo"; }),
         {"--output-format", "stream-json", "--model", "gemini-2.5-pro", "--yolo"}},
        {opts([](auto& o) { o.approvalMode = "default"; }),
         {"--output-format", "stream-json", "--model", "gemini-2.5-pro"}},
        {opts([](auto& o) {
             // A session id that does not have the form of the CLI's own chat ids cannot name a
             // chat there, so the run resumes "latest". The next row passes an id of the right
             // form through unchanged.
             o.sessionId = "anything";
             o.model = "m";
             o.approvalMode = "plan";
             // The directories are joined with commas into a single argument. The space in "/a b"
             // needs no quoting, since the arguments stay separate strings.
             o.includeDirectories = Strings{"/a b", "/c"};
             o.debug = true;
         }),
         {"--output-format", "stream-json", "--resume", "latest", "--model", "m", "--approval-mode", "plan",
          "--include-directories", "/a b,/c", "--debug"}},
        // The CLI's own chat id names the chat to continue.
        {opts([](auto& o) { o.sessionId = "d4d14163-f4d4-429d-a5f2-0477535ac583"; }),
         {"--output-format", "stream-json", "--resume", "d4d14163-f4d4-429d-a5f2-0477535ac583", "--model",
          "gemini-2.5-pro", "--approval-mode", "auto_edit"}},
        {opts([](auto& o) { o.includeDirectories = Strings{}; }),
         {"--output-format", "stream-json", "--model", "gemini-2.5-pro", "--approval-mode", "auto_edit"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_gemini_args(c.options, GeminiConfig{}), c.expected);

    // The configuration fills in what the options leave open, and a configured yolo turns into the
    // same --yolo flag as one from the options.
    GeminiConfig config;
    config.defaultModel = "gemini-2.5-flash";
    config.approvalMode = "yolo";
    EXPECT_EQ(build_gemini_args(opts([](auto&) {}), config),
              (Strings{"--output-format", "stream-json", "--model", "gemini-2.5-flash", "--yolo"}));

    // Values that the CLI would read as options are refused ("--model --yolo" is a yolo run).
    GeminiConfig hostile;
    // The bad value comes from the configuration this time: the check has to cover the model
    // finally used, whichever side supplied it.
    hostile.defaultModel = "--yolo";
    const std::pair<std::pair<GeminiExecutionOptions, GeminiConfig>, std::string> refused[] = {
        {{opts([](auto& o) { o.model = "--yolo"; }), GeminiConfig{}},
         "Invalid model: \"--yolo\" must not start with '-'"},
        {{opts([](auto&) {}), hostile}, "Invalid model: \"--yolo\" must not start with '-'"},
        {{opts([](auto& o) { o.approvalMode = "-y"; }), GeminiConfig{}},
         "Invalid approval mode: \"-y\" must not start with '-'"},
        {{opts([](auto& o) {
              // One bad directory refuses the run, even with a good one beside it.
              o.includeDirectories = Strings{"--yolo", "/a"};
          }),
          GeminiConfig{}},
         "Invalid include directory: \"--yolo\" must not start with '-'"},
    };
    for (const auto& [input, message] : refused) {
        try {
            build_gemini_args(input.first, input.second);
            // Reached when the call did not throw. The failure is recorded and the loop goes on
            // with the remaining rows.
            ADD_FAILURE() << message;
        } catch (const varnel::Error& e) {
            // Wrapped in std::string so that the texts are compared. Exceptions of another type
            // are not caught here and fail the test.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Checks which source wins for each variable, and that a key or address does not also turn up
// under names where it is not wanted.
TEST(GeminiRunEnv, Table) {
    using Env = std::map<std::string, std::string>;
    // Handed to build_gemini_env as the stored default address, which applies when no source
    // configures one.
    const std::string relay = "https://relay.example";
    struct Case {
        const char* name;
        GeminiAuthMethod auth;
        std::optional<std::string> api_key, project;
        // In order: the env of the Gemini settings, the shared env, the program's own environment,
        // and the entries of the provider. The rows below fill these by position, so a new or
        // moved field shifts them all.
        Env gemini_env, shared_env, inherited, provider_env;
        Env expected;  // values checked; "" means the variable is not set
    };
    // Starts with all seven names expected to be unset. A row states just its differences, and the
    // names it does not mention are still checked for absence.
    const Env none{{"GEMINI_API_KEY", ""},           {"GOOGLE_API_KEY", ""},        {"GEMINI_BASE_URL", ""},
                   {"GOOGLE_GEMINI_BASE_URL", ""},   {"GOOGLE_GENAI_API_BASE", ""}, {"GOOGLE_CLOUD_PROJECT", ""},
                   {"GOOGLE_GENAI_USE_VERTEXAI", ""}};
    // Lays a row's changes over a copy of none, so none itself stays as it is for the next row.
    auto with = [&](Env changes) {
        Env e = none;
        for (auto& [k, v] : changes) e[k] = v;
        return e;
    };
    const Env relay_base{{"GOOGLE_GEMINI_BASE_URL", relay}};
    // Joins two maps; on a shared name the value of b wins.
    auto plus = [](Env a, const Env& b) {
        for (auto& [k, v] : b) a[k] = v;
        return a;
    };
    const Case cases[] = {
        {"oauth, nothing configured: no key, no base address",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {},
         {},
         {},
         none},
        {"api key: one key name, the stored default address",
         GeminiAuthMethod::api_key,
         "k1",
         {},
         {},
         {},
         {},
         {},
         with(plus({{"GEMINI_API_KEY", "k1"}}, relay_base))},
        {"oauth with a shared key: the key still reaches the child",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {{"GEMINI_API_KEY", "s1"}},
         {},
         {},
         with({{"GEMINI_API_KEY", "s1"}})},
        {"vertex without key or project",
         GeminiAuthMethod::vertex_ai,
         {},
         {},
         {},
         {},
         {},
         {},
         with(plus({{"GOOGLE_GENAI_USE_VERTEXAI", "true"}}, relay_base))},
        {"vertex with key and project: the key under its one name",
         GeminiAuthMethod::vertex_ai,
         "v",
         "proj",
         {},
         {},
         {},
         {},
         with(plus({{"GOOGLE_GENAI_USE_VERTEXAI", "true"}, {"GOOGLE_CLOUD_PROJECT", "proj"}, {"GOOGLE_API_KEY", "v"}},
                   relay_base))},
        {"settings base address wins over the shared one",
         GeminiAuthMethod::api_key,
         "k",
         {},
         {{"GEMINI_BASE_URL", "http://a"}},
         {{"GEMINI_BASE_URL", "http://b"}},
         {},
         {},
         with({{"GEMINI_API_KEY", "k"}, {"GEMINI_BASE_URL", "http://a"}, {"GOOGLE_GEMINI_BASE_URL", "http://a"}})},
        {"a configured GOOGLE_GENAI_API_BASE is kept",
         GeminiAuthMethod::api_key,
         "k",
         {},
         {{"GOOGLE_GENAI_API_BASE", "http://c"}},
         {},
         {},
         {},
         with(
             {{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "http://c"}, {"GOOGLE_GENAI_API_BASE", "http://c"}})},
        {"oauth with a configured address uses it",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {{"GOOGLE_GEMINI_BASE_URL", "http://d"}},
         {},
         {},
         with({{"GOOGLE_GEMINI_BASE_URL", "http://d"}})},
        {"the program's own environment counts as configured",
         GeminiAuthMethod::api_key,
         "k",
         {},
         {},
         {},
         {{"GOOGLE_GEMINI_BASE_URL", "http://e"}},
         {},
         with({{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "http://e"}})},
        {"the method's value replaces the same name in env",
         GeminiAuthMethod::api_key,
         "method",
         {},
         {{"GEMINI_API_KEY", "from-env"}},
         {},
         {},
         {},
         with(plus({{"GEMINI_API_KEY", "method"}}, relay_base))},
        {"the provider's key and address reach the child",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {},
         {},
         {{"GEMINI_API_KEY", "p"}, {"GOOGLE_GEMINI_BASE_URL", "http://p"}},
         with({{"GEMINI_API_KEY", "p"}, {"GOOGLE_GEMINI_BASE_URL", "http://p"}})},
        {"a provider key without address gets the stored default",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {},
         {},
         {{"GEMINI_API_KEY", "p"}},
         with(plus({{"GEMINI_API_KEY", "p"}}, relay_base))},
        {"the default never overrides the provider's address",
         GeminiAuthMethod::api_key,
         "k",
         {},
         {},
         {},
         {},
         {{"GOOGLE_GEMINI_BASE_URL", "http://p"}},
         with({{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "http://p"}})},
        {"the provider's entries do not replace the program's own",
         GeminiAuthMethod::google_oauth,
         {},
         {},
         {},
         {},
         {{"GEMINI_API_KEY", "mine"}},
         {{"GEMINI_API_KEY", "p"}},
         with(plus({{"GEMINI_API_KEY", "mine"}}, relay_base))},
        {"a key given only as GOOGLE_API_KEY moves to GEMINI_API_KEY",
         GeminiAuthMethod::api_key,
         {},
         {},
         {},
         {{"GOOGLE_API_KEY", "g"}},
         {},
         {},
         with(plus({{"GEMINI_API_KEY", "g"}}, relay_base))},
        {"the user's own GOOGLE_API_KEY is left alone",
         GeminiAuthMethod::api_key,
         "k",
         {},
         {},
         {},
         {{"GOOGLE_API_KEY", "u"}},
         {},
         with(plus({{"GEMINI_API_KEY", "k"}, {"GOOGLE_API_KEY", "u"}}, relay_base))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GeminiConfig config;
        config.authMethod = c.auth;
        config.apiKey = c.api_key;
        config.googleCloudProject = c.project;
        config.env = c.gemini_env;
        // The inherited environment goes before the shared one. Both are maps of the same type
        // here, so swapping them would still compile and change which source wins.
        auto env = build_gemini_env(c.inherited, c.shared_env, config, relay, false, c.provider_env);
        // Goes through the expected names, so other variables that the function sets do not fail a
        // row.
        for (const auto& [name, value] : c.expected) {
            auto it = env.find(name);
            // A name missing from the result is read as empty text, to match the "" that stands
            // for unset in the table.
            EXPECT_EQ(it == env.end() ? std::string() : it->second, value) << name;
        }
    }
    // The fifth argument alone turns workspace trust on, with no key, address or environment
    // given. The provider entries are left to their default.
    auto trusted = build_gemini_env({}, {}, GeminiConfig{}, relay, true);
    EXPECT_EQ(trusted["GEMINI_CLI_TRUST_WORKSPACE"], "true");
}

}  // namespace
