// Starting children: a text with a NUL (which a C string would end at) is refused, not cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/json.hpp"
#include "support/process.hpp"

namespace {

namespace proc = varnel::support::process;

TEST(Spawn, TextsWithANulAreRefused) {
    // The length of 3 keeps the NUL and the b; built from the bare literal, the string would stop
    // at "a".
    const std::string nul("a\0b", 3);
    proc::SpawnOptions in_argv;
    in_argv.argv = {"echo", nul};
    proc::SpawnOptions in_program;
    in_program.argv = {"ec" + nul};
    proc::SpawnOptions in_env_value;
    in_env_value.argv = {"echo"};
    in_env_value.env = proc::current_env();
    (*in_env_value.env)["X"] = nul;
    // Copied before X is erased, so the environment is otherwise the same and the NUL is left in a
    // variable's name alone.
    proc::SpawnOptions in_env_name = in_env_value;
    in_env_name.env->erase("X");
    (*in_env_name.env)[nul] = "1";
    proc::SpawnOptions in_cwd;
    in_cwd.argv = {"echo"};
    in_cwd.cwd = "/tmp" + nul;
    for (const auto* opts : {&in_argv, &in_program, &in_env_value, &in_env_name, &in_cwd}) {
        try {
            proc::run_capture(*opts, std::nullopt);
            ADD_FAILURE() << "started with a NUL in " << opts->argv[0];
        } catch (const varnel::Error& e) {
            // 22 is EINVAL on Linux, and each of the five places gives the same text.
            EXPECT_STREQ(e.what(), "Invalid argument (os error 22)");
        }
    }
    proc::SpawnOptions fine;
    fine.argv = {"echo", "a b"};
    EXPECT_EQ(proc::run_capture(fine, std::nullopt).out, "a b\n");
}

TEST(Spawn, AChildInheritsOnlyItsStandardStreams) {
    // A descriptor without close-on-exec, as the network library's sockets are.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so a plain fork and exec would pass 77 on; the
    // fixed number lets the shell script name it.
    ASSERT_EQ(::dup2(fd, 77), 77);
    proc::SpawnOptions opts;
    opts.argv = {"sh", "-c", "if test -e /proc/self/fd/77; then echo open; else echo closed; fi"};
    EXPECT_EQ(proc::run_capture(opts, std::nullopt).out, "closed\n");
    ::close(77);
    ::close(fd);
}

}  // namespace
