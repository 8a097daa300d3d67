// The registrations are the one list of commands: the pages' list (web/src/lib/commands.ts) names
// exactly the registered commands, and each command runs the way its registration says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/harness.hpp"
#include "shell/commands.hpp"

namespace varnel::testing {
namespace {

// The quoted names between `COMMANDS = [` and `] as const`.
std::vector<std::string> pages_command_names() {
    const std::string text = read_file(source_path("web/src/lib/commands.ts"));
    const auto begin = text.find("COMMANDS = [");
    const auto end = text.find("] as const", begin);
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    std::vector<std::string> names;
    for (auto at = text.find('\'', begin); at != std::string::npos && at < end; at = text.find('\'', at + 1)) {
        const auto close = text.find('\'', at + 1);
        names.push_back(text.substr(at + 1, close - at - 1));
        at = close;
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CommandList, PagesNameEveryRegisteredCommand) {
    const auto registered = shell::command_names();
    EXPECT_FALSE(registered.empty());
    EXPECT_EQ(pages_command_names(), registered);
}

TEST(CommandList, ModesFollowTheRegistration) {
    struct Case {
        const char* name;
        shell::Mode mode;
    };
    const Case cases[] = {
        {"get_usage_stats", shell::Mode::Sync},
        {"get_usage_by_date_range", shell::Mode::Sync},
        {"get_session_stats", shell::Mode::Sync},
        {"get_provider_presets", shell::Mode::Sync},
        {"get_current_provider_config", shell::Mode::Sync},
        {"test_provider_connection", shell::Mode::Sync},
        {"add_provider_config", shell::Mode::Sync},
        {"update_provider_config", shell::Mode::Sync},
        {"delete_provider_config", shell::Mode::Sync},
        {"get_provider_config", shell::Mode::Sync},
        {"get_session_context_stats", shell::Mode::Sync},
        {"get_all_monitored_sessions", shell::Mode::Sync},
        {"switch_provider_config", shell::Mode::Async},
        // A folder's first checkpoint may copy a large tree into git: it runs as a task.
        {"check_and_init_git", shell::Mode::Async},
        {"list_projects", shell::Mode::Async},
        {"load_session_history", shell::Mode::Async},
        {"get_codex_provider_presets", shell::Mode::Async},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto command = shell::find_command(c.name);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->mode, c.mode);
        EXPECT_EQ(command->name, c.name);
    }
    EXPECT_FALSE(shell::find_command("no_such_command").has_value());
    // Exactly those twelve run on the command thread.
    int sync = 0;
    for (const auto& name : shell::command_names()) sync += shell::find_command(name)->mode == shell::Mode::Sync;
    EXPECT_EQ(sync, 12);
}

}  // namespace
}  // namespace varnel::testing
