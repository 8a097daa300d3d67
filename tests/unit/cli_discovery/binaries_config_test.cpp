// binaries.json set/get/clear, the path normaliser, and the shared environment loader.
#include <unistd.h>

#include "cli_discovery/cli_discovery.hpp"
#include "discovery_env.hpp"

using namespace varnel::cli_discovery;
namespace fs = std::filesystem;

namespace {

// Checks the calls that change and read `.claude/binaries.json`, the path normaliser, and the
// loader that takes variables from `.claude/settings.json`. Each test is one table run in a loop
// inside a single fixture, so files left by one case would reach the next; the loops that use a
// file therefore delete it first and write it only if the case has content. File results are
// compared as whole text, which fixes the two-space indent and key order as well as the values.
class BinariesConfig : public varnel::testing::DiscoveryEnv {
protected:
    fs::path file() const { return home_ / ".claude/binaries.json"; }
};

TEST_F(BinariesConfig, SetAndClear) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        enum { Set, Clear } op;
        std::string section;
        // Empty means the call must return normally, because `error_of` turns a return without an
        // exception into "".
        std::string error;
        // nullopt means the file must not exist afterwards, which is what `read` gives for a path
        // it cannot open.
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"set on a missing file", std::nullopt, Case::Set, "codex", "",
         "{\n  \"codex\": {\n    \"override_path\": \"/opt/homebrew/bin/codex\"\n  }\n}"},
        {"set keeps other keys, sorted",
         "{\"theme\": 1, \"codex\": {\"search_paths\": [\"/a\"], \"override_path\": \"/old\"}}", Case::Set, "codex", "",
         "{\n  \"codex\": {\n    \"override_path\": \"/opt/homebrew/bin/codex\",\n    \"search_paths\": [\n      "
         "\"/a\"\n    ]\n  },\n  \"theme\": 1\n}"},
        {"set on an array fails", "[]", Case::Set, "codex", "Invalid binaries.json format (not an object)", "[]"},
        {"set on a null section stores nothing", "{\"gemini\": null}", Case::Set, "gemini", "",
         "{\n  \"gemini\": null\n}"},
        {"set on text that is not JSON starts afresh", "not json", Case::Set, "codex", "",
         "{\n  \"codex\": {\n    \"override_path\": \"/opt/homebrew/bin/codex\"\n  }\n}"},
        {"clear on a missing file writes nothing", std::nullopt, Case::Clear, "codex", "", std::nullopt},
        {"clear keeps the section and its search paths",
         "{\"codex\": {\"override_path\": \"/x\", \"search_paths\": []}}", Case::Clear, "codex", "",
         "{\n  \"codex\": {\n    \"search_paths\": []\n  }\n}"},
        {"clear rewrites an array unchanged", "[]", Case::Clear, "codex", "", "[]"},
        {"clear turns text that is not JSON into {}", "oops", Case::Clear, "codex", "", "{}"},
        // Bytes that are not UTF-8 cannot be read as text: the file is refused, never replaced.
        {"set refuses a file that is not UTF-8", "{\"x\": \"\xff\"}", Case::Set, "codex",
         "Failed to read binaries.json: stream did not contain valid UTF-8", "{\"x\": \"\xff\"}"},
        {"clear refuses a file that is not UTF-8", "{\"x\": \"\xff\"}", Case::Clear, "codex",
         "Failed to read binaries.json: stream did not contain valid UTF-8", "{\"x\": \"\xff\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.before) write(file(), *c.before);
        std::string err = error_of([&] {
            if (c.op == Case::Set)
                set_binary_override_path(c.section, "/opt/homebrew/bin/codex");
            else
                clear_binary_override_path(c.section);
        });
        EXPECT_EQ(err, c.error);
        // The file is compared after a failed call too, so a refused edit must leave the old bytes
        // exactly as they were.
        EXPECT_EQ(read(file()), c.after);
    }
}

// Content without a usable string gives nullopt and no exception, down to the unparsable "{". An
// empty `override_path` still counts as a value and comes back as "", not as nullopt.
TEST_F(BinariesConfig, GetOverride) {
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"{\"codex\": {\"override_path\": \"/c\"}}", "/c"},
        {"{\"codex\": {\"override_path\": \"\"}}", ""},
        {"{\"codex\": {\"override_path\": 5}}", std::nullopt},
        {"{\"codex\": null}", std::nullopt},
        {"[]", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(file());
        if (c.content) write(file(), *c.content);
        EXPECT_EQ(get_binary_override_path("codex"), c.want) << c.content.value_or("(none)");
    }
}

TEST_F(BinariesConfig, NormalizePath) {
    const fs::path cwd = tmp_ / "cwd";
    fs::create_directories(cwd);
    const fs::path old = fs::current_path();
    // Relative inputs are resolved against the process's current folder, so the test moves to a
    // known one. " /abs" begins with a space and thus counts as relative: the result is the
    // folder, a slash, then " /abs" with its space kept.
    fs::current_path(cwd);
    struct Case {
        std::string input;
        std::string want;  // or the error
    };
    // Only "~" alone or before a slash means the home folder; "~user/x" is an ordinary relative
    // name. Absolute input keeps its ".." and double slash.
    const Case cases[] = {
        {"  \t", "Path is empty"},
        {"~", home_.string()},
        {"~/bin/codex", home_.string() + "/bin/codex"},
        {"bin/codex", cwd.string() + "/bin/codex"},
        {"/usr/../bin//codex", "/usr/../bin//codex"},
        {" /abs", cwd.string() + "/ /abs"},
        {"~user/x", cwd.string() + "/~user/x"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = normalize_cli_path(c.input);
        } catch (const std::exception& e) {
            // The error text lands in the same string as a result, so one `want` column serves
            // both outcomes.
            got = e.what();
        }
        EXPECT_EQ(got, c.want) << c.input;
    }
    // The current folder belongs to the whole process and lies inside `tmp_`, which TearDown
    // deletes, so it must be put back before the test ends.
    fs::current_path(old);
}

TEST_F(BinariesConfig, SharedEnv) {
    struct Case {
        std::optional<std::string> settings;
        std::map<std::string, std::string> want;
    };
    // Only string members of an `env` object are taken: N (a number) and O (an object) are
    // dropped, while the empty string E stays. Any other shape of file gives an empty map.
    const Case cases[] = {
        {std::nullopt, {}},
        {"{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"0123456789abcdef\", \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9\", "
         "\"N\": 3, \"E\": \"\", \"O\": {}}}",
         {{"ANTHROPIC_AUTH_TOKEN", "0123456789abcdef"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"E", ""}}},
        {"{\"env\": \"A=B\"}", {}},
        {"{\"env\": [1]}", {}},
        {"{\"other\": 1}", {}},
        {"{broken", {}},
    };
    for (const auto& c : cases) {
        fs::remove(home_ / ".claude/settings.json");
        if (c.settings) write(home_ / ".claude/settings.json", *c.settings);
        EXPECT_EQ(load_shared_env(), c.want) << c.settings.value_or("(none)");
    }
}

}  // namespace
