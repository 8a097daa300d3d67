// The real binary ends on SIGTERM without waiting for a command that is still working.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "common/harness.hpp"

namespace {

using varnel::json;
using varnel::testing::TempDir;
using varnel::testing::VarnelProcess;
namespace fs = std::filesystem;

TEST(Exit, SigtermDuringALongCommandEndsTheProgramItself) {
    // A "CLI" whose --version answers only after a long while keeps the path check working
    // (its limit is ten seconds) well past the moment the program is told to stop.
    TempDir dir;
    const fs::path started = dir.path() / "started";
    const fs::path cli = dir.path() / "gemini";
    varnel::testing::write_file(cli, "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep 12\n");
    fs::permissions(cli, fs::perms::owner_all);

    VarnelProcess app;
    std::thread caller([&] {
        try {
            app.call("validate_gemini_path_cmd", json{{"path", cli.string()}});
        } catch (const std::exception&) {
            // The connection ends with the program.
        }
    });
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << "the check never ran the file";

    // The harness kills the program when SIGTERM has not ended it after a few seconds; ending
    // by itself (not by SIGKILL) is what shows it did not wait for the check.
    const int status = app.stop();
    caller.join();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
