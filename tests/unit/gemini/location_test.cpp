// The Gemini location commands: the twins of the Codex ones over the shared steps (their own
// stores only), path resolution passing over vanished pins, and the installation check.
#include <gtest/gtest.h>

#include <fstream>

#include "../cli_location/location_env.hpp"
#include "commands/cli_location/cli_location.hpp"
#include "commands/storage/app_settings.hpp"
#include "support/files.hpp"

namespace {

using namespace varnel;
using varnel::testing::LocationEnv;
namespace fs = std::filesystem;

constexpr const char* kNotFound = "Gemini CLI not found. Install with: npm install -g @google/gemini-cli";

class GeminiLocation : public LocationEnv {};

TEST_F(GeminiLocation, PinUnpinAndResolve) {
    const auto a = tmp_ / "tools" / "gemini-a";
    const auto b = tmp_ / "tools" / "gemini-b";
    fake_tool(a, "0.72.0");
    fake_tool(b, "0.71.0");
    broken_tool(tmp_ / "tools" / "broken");
    EXPECT_EQ(call("validate_gemini_path_cmd", {{"path", a.string()}}), true);
    EXPECT_EQ(call("validate_gemini_path_cmd", {{"path", (tmp_ / "tools" / "broken").string()}}), false);
    EXPECT_EQ(error_of([&] {
                  call("set_custom_gemini_path", {{"customPath", (tmp_ / "tools" / "broken").string()}});
              }),
              "File is not a valid Gemini CLI executable");
    EXPECT_EQ(error_of([&] { call("get_gemini_path"); }), kNotFound);

    // Pinning touches only the gemini stores.
    cli_discovery::set_binary_override_path("codex", b.string());
    call("set_custom_gemini_path", {{"customPath", a.string()}});
    EXPECT_EQ(cli_discovery::get_binary_override_path("gemini"), a.string());
    EXPECT_EQ(commands::storage::read_app_setting("gemini_binary_path"), a.string());
    EXPECT_EQ(cli_discovery::get_binary_override_path("codex"), b.string());
    EXPECT_FALSE(commands::storage::read_app_setting("codex_binary_path"));
    EXPECT_EQ(call("get_gemini_path"), a.string());

    // A pin whose file has gone is passed over: app_settings, then detection.
    cli_discovery::set_binary_override_path("gemini", (tmp_ / "gone").string());
    EXPECT_EQ(call("get_gemini_path"), a.string());
    fs::remove(a);
    EXPECT_EQ(error_of([&] { call("get_gemini_path"); }), kNotFound);
    fs::copy_file(b, bin_ / "gemini");
    EXPECT_EQ(call("get_gemini_path"), (bin_ / "gemini").string());

    call("clear_custom_gemini_path");
    EXPECT_FALSE(cli_discovery::get_binary_override_path("gemini"));
    EXPECT_FALSE(commands::storage::read_app_setting("gemini_binary_path"));
    EXPECT_EQ(cli_discovery::get_binary_override_path("codex"), b.string());
}

TEST_F(GeminiLocation, APathIsStartedOnceForCheckPinAndInstallationCheckWhileUnchanged) {
    // Today's CLI needs seconds to start: "Use this path" checks the file, pins it and checks the
    // installation, which must not start it three times.
    const auto started = tmp_ / "started.log";
    const auto cli = bin_ / "gemini";
    write_exe(cli, "echo run >> '" + started.string() + "'\necho '0.72.0'\n");
    auto starts = [&] {
        std::ifstream in(started);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        return n;
    };
    EXPECT_EQ(call("validate_gemini_path_cmd", {{"path", cli.string()}}), true);
    call("set_custom_gemini_path", {{"customPath", cli.string()}});
    EXPECT_EQ(call("check_gemini_installed")["version"], "0.72.0");
    EXPECT_EQ(starts(), 1u);
    // A changed file is asked again.
    write_exe(cli, "echo run >> '" + started.string() + "'\necho '0.73.10'\n");
    EXPECT_EQ(call("check_gemini_installed")["version"], "0.73.10");
    EXPECT_EQ(starts(), 2u);
}

TEST_F(GeminiLocation, InstallationCheck) {
    EXPECT_EQ(call("check_gemini_installed"),
              (ojson{{"installed", false}, {"path", nullptr}, {"version", nullptr}, {"error", kNotFound}}));
    fake_tool(bin_ / "gemini", "0.72.0");
    EXPECT_EQ(
        call("check_gemini_installed"),
        (ojson{{"installed", true}, {"path", (bin_ / "gemini").string()}, {"version", "0.72.0"}, {"error", nullptr}}));
    // A version on stderr only gives the empty text.
    write_exe(bin_ / "gemini", "echo '0.72.0' >&2\n");
    EXPECT_EQ(call("check_gemini_installed")["version"], "");
}

}  // namespace
