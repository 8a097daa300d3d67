// The Codex mode file: reading it strictly, writing it whole, and the commands over it.
#include <gtest/gtest.h>

#include "commands/codex/config/mode_file.hpp"
#include "common/harness.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace {

using namespace varnel::commands::codex::mode_file;
using namespace varnel::testing;
using varnel::json;

TEST(CodexMode, FileReadingTable) {
    struct Case {
        std::string text;
        std::optional<std::string> mode;  // nullopt: refused
        std::optional<std::string> distro;
    };
    // A missing mode reads as "auto", a null distro equals a missing one, and unknown fields are
    // tolerated. Mode names are case-sensitive here, so "Native" is refused, and so is a repeated
    // key, even though both of its values are valid.
    const std::vector<Case> cases = {
        {"{}", "auto", std::nullopt},
        {R"({"wslDistro": "Ubuntu"})", "auto", "Ubuntu"},
        {R"({"mode": "native", "wslDistro": null, "other": 1})", "native", std::nullopt},
        {R"({"mode": "wsl"})", "wsl", std::nullopt},
        {R"({"mode": "Native"})", std::nullopt, std::nullopt},
        {R"({"mode": "auto", "mode": "wsl"})", std::nullopt, std::nullopt},
        {"[]", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            auto config = parse_codex_config(c.text);
            // Reached only when parsing succeeded, so a row that expects a refusal fails here, and
            // the mode is not dereferenced while empty.
            ASSERT_TRUE(c.mode);
            EXPECT_EQ(mode_json_name(config.mode), *c.mode);
            EXPECT_EQ(config.wsl_distro, c.distro);
        } catch (const std::exception& e) {
            // An exception is right only for rows without a mode; for the others its text is
            // printed.
            EXPECT_FALSE(c.mode) << e.what();
        }
    }
}

TEST(CodexMode, SetWritesTheWholeFileAndGetKeepsTheFirstReading) {
    // Declared before the first call, since the commands write under the home folder and must find
    // the temporary one.
    TempHome home;
    // One App serves all the calls, as in a single run of the program; the last check relies on
    // that.
    varnel::shell::App app;
    auto call = [&](const std::string& name, const json& args) {
        varnel::shell::Call c(name, app, "main", args, false);
        return (*varnel::shell::find_handler(name))(c);
    };
    const auto file = home.home() / ".codex" / "tolvern_config.json";
    EXPECT_EQ(error_of([&] {
                  call("set_codex_mode_config", {{"mode", "linux"}});
              }),
              "Invalid mode: linux. Use 'auto', 'native', or 'wsl'");
    // The refused mode leaves no file behind, so the check comes before anything is written.
    EXPECT_FALSE(fs::exists(file));
    // The command accepts "Native" and stores "native", unlike the file reader, which refuses the
    // capital.
    EXPECT_EQ(call("set_codex_mode_config", {{"mode", "Native"}, {"wslDistro", "Debian"}}),
              "Configuration saved. Would you like to restart the app for changes to take effect?");
    // Compared as exact text: two-space indent, and no newline at the end.
    EXPECT_EQ(read_file(file), "{\n  \"mode\": \"native\",\n  \"wslDistro\": \"Debian\"\n}");
    const json first = {{"mode", "native"},        {"wslDistro", "Debian"}, {"actualMode", "native"},
                        {"nativeAvailable", true}, {"wslAvailable", false}, {"availableDistros", json::array()}};
    EXPECT_EQ(json(call("get_codex_mode_config", json::object())), first);
    // A new choice shows only after a restart.
    call("set_codex_mode_config", {{"mode", "wsl"}});
    // Leaving out the distro writes null and drops the earlier "Debian"; the old value is not
    // merged in.
    EXPECT_EQ(read_file(file), "{\n  \"mode\": \"wsl\",\n  \"wslDistro\": null\n}");
    // The file now says "wsl" with no distro, yet the answer still holds "native" and "Debian"
    // from the first get.
    EXPECT_EQ(json(call("get_codex_mode_config", json::object())), first);
}

}  // namespace
