// The Codex location commands over the shared CLI-location steps: checking, pinning, unpinning and
// resolving a path, and the availability check with its fallback list.
#include <gtest/gtest.h>

#include "../cli_location/location_env.hpp"
#include "commands/cli_location/cli_location.hpp"
#include "commands/codex/config/location.hpp"
#include "commands/storage/app_settings.hpp"
#include "support/files.hpp"

namespace {

using namespace varnel;
using varnel::testing::LocationEnv;
namespace fs = std::filesystem;

class CodexLocation : public LocationEnv {
protected:
    // Executables with the behaviours the table names.
    fs::path tool(const std::string& kind) {
        const fs::path p = tmp_ / "tools" / kind;
        if (kind == "works") fake_tool(p, "codex-cli 0.177.3");
        if (kind == "exits1") broken_tool(p);
        if (kind == "stderr-only") write_exe(p, "echo 'codex-cli 9.9.9' >&2\n");
        if (kind == "silent") write_exe(p, "exit 0\n");
        if (kind == "hangs") write_exe(p, "exec /bin/sleep 60\n");
        return p;
    }
};

TEST_F(CodexLocation, ValidateAndPinTable) {
    struct Case {
        std::string kind;
        bool valid;
        std::string pin_failure;  // "" when pinning succeeds
    };
    const std::vector<Case> cases = {
        {"works", true, ""},
        {"stderr-only", true, ""},
        {"exits1", false, "File is not a valid Codex CLI executable"},
        {"hangs", false, "Failed to test Codex CLI: timed out after 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto path = tool(c.kind).string();
        EXPECT_EQ(call("validate_codex_path_cmd", {{"path", path}}), c.valid);
        EXPECT_EQ(error_of([&] { call("set_custom_codex_path", {{"customPath", path}}); }), c.pin_failure);
        const auto stored = cli_discovery::get_binary_override_path("codex");
        if (c.pin_failure.empty()) {
            EXPECT_EQ(stored, path);
            EXPECT_EQ(commands::storage::read_app_setting("codex_binary_path"), path);
            EXPECT_EQ(call("get_codex_path"), path);
            call("clear_custom_codex_path");
        }
        EXPECT_FALSE(cli_discovery::get_binary_override_path("codex"));
        EXPECT_FALSE(commands::storage::read_app_setting("codex_binary_path"));
    }
    // Checks that fail the command itself, or only answer false.
    EXPECT_EQ(error_of([&] { call("validate_codex_path_cmd", {{"path", "  "}}); }), "Path is empty");
    EXPECT_EQ(call("validate_codex_path_cmd", {{"path", "~"}}), false);  // a folder
    EXPECT_EQ(call("validate_codex_path_cmd", {{"path", (tmp_ / "none").string()}}), false);
    EXPECT_EQ(error_of([&] {
                  call("set_custom_codex_path", {{"customPath", (tmp_ / "none").string()}});
              }),
              "File does not exist");
    EXPECT_EQ(error_of([&] { call("set_custom_codex_path", {{"customPath", tmp_.string()}}); }), "Path is not a file");
}

TEST_F(CodexLocation, ResolutionOrderAndVanishedPins) {
    const auto a = tool("works").string();
    const auto b = tmp_ / "tools" / "other";
    fake_tool(b, "codex-cli 1.0.0");
    // Nothing anywhere: the message.
    EXPECT_EQ(error_of([&] { call("get_codex_path"); }), commands::codex::kCodexNotFound);
    // Both stores set: binaries.json wins; once its file has gone, app_settings is used.
    cli_discovery::set_binary_override_path("codex", b.string());
    commands::storage::write_app_setting("codex_binary_path", a);
    EXPECT_EQ(call("get_codex_path"), b.string());
    fs::remove(b);
    EXPECT_EQ(call("get_codex_path"), a);
    fs::remove(a);
    EXPECT_EQ(error_of([&] { call("get_codex_path"); }), commands::codex::kCodexNotFound);
    // binaries.json that cannot be updated does not stop pinning; app_settings still gets the path.
    write(home_ / ".claude" / "binaries.json", "[]");
    const auto c = tool("works").string();
    EXPECT_EQ(error_of([&] { call("set_custom_codex_path", {{"customPath", c}}); }), "");
    EXPECT_EQ(read(home_ / ".claude" / "binaries.json"), "[]");
    EXPECT_EQ(call("get_codex_path"), c);
}

TEST_F(CodexLocation, AvailabilityVersionTextAndFallbacks) {
    struct Case {
        std::string kind;  // what `codex` on PATH is; "" for none
        ojson expected;
    };
    const std::string missing = commands::codex::kCodexNotFound;
    const std::vector<Case> cases = {
        {"works", {{"available", true}, {"version", "codex-cli 0.177.3"}, {"error", nullptr}}},
        {"stderr-only", {{"available", true}, {"version", "codex-cli 9.9.9"}, {"error", nullptr}}},
        // A program that exits 0 printing nothing (true(1)) is no Codex CLI.
        {"silent", {{"available", false}, {"version", nullptr}, {"error", missing}}},
        {"exits1", {{"available", false}, {"version", nullptr}, {"error", missing}}},
        {"", {{"available", false}, {"version", nullptr}, {"error", missing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove(bin_ / "codex");
        if (!c.kind.empty()) fs::copy_file(tool(c.kind), bin_ / "codex", fs::copy_options::overwrite_existing);
        EXPECT_EQ(call("check_codex_availability"), c.expected);
    }
    // A tool found only in a fallback place (an nvm version folder) is used.
    fs::remove(bin_ / "codex");
    fake_tool(home_ / ".nvm/versions/node/v22.0.0/bin/codex", "codex-cli 2.0.0");
    EXPECT_EQ(call("check_codex_availability"),
              (ojson{{"available", true}, {"version", "codex-cli 2.0.0"}, {"error", nullptr}}));
}

TEST_F(CodexLocation, FallbackListShape) {
    // Without a home folder: the bare name and the five fixed places.
    const auto bare = commands::codex::codex_fallback_candidates(std::nullopt);
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[0], "codex");
    EXPECT_EQ(bare[2], cli_discovery::fixed_path("/usr/local/bin/codex"));
    // With one: 14 home places, the npm prefix (here <home>/.npm-global, already listed) and
    // existing version-manager installs.
    fake_tool(home_ / ".fnm/node-versions/v20/installation/bin/codex", "x");
    fs::create_directories(home_ / ".npm-global");
    const std::string h = home_.string();
    const auto list = commands::codex::codex_fallback_candidates(h);
    ASSERT_EQ(list.size(), 1u + 14u + 1u + 5u);
    EXPECT_EQ(list[1], h + "/.npm-global/bin/codex");
    EXPECT_EQ(list[15], h + "/.fnm/node-versions/v20/installation/bin/codex");
}

}  // namespace
