// A sealed environment for the discovery tests: a temporary HOME and data folder, a fixed-folder
// root inside the temporary tree, a PATH holding only `node` and `which`, a fake login shell, and
// none of the tools' path variables.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_discovery/cli_discovery.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace varnel::testing {

namespace fs = std::filesystem;

class DiscoveryEnv : public ::testing::Test {
public:  // the case tables' set-up functions use the fixture's folders
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "varnel-disc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        tmp_ = tmpl;
        home_ = tmp_ / "home";
        root_ = tmp_ / "root";
        bin_ = tmp_ / "bin";
        fs::create_directories(home_);
        fs::create_directories(root_);
        fs::create_directories(bin_);
        for (const char* tool : {"node", "which"}) {
            for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
                fs::path p = fs::path(dir) / tool;
                if (fs::exists(p)) {
                    fs::create_symlink(p, bin_ / tool);
                    break;
                }
            }
        }
        for (const char* name : {"HOME", "XDG_DATA_HOME", "PATH", "SHELL", "CLAUDE_PATH", "CODEX_PATH",
                                 "GEMINI_CLI_PATH", "WSL_INTEROP", "WSL_DISTRO_NAME", "container", "FAKE_CLAUDE_MODE",
                                 "FAKE_CLAUDE_VERSION", "ProgramFiles", "ProgramFiles(x86)", "APPDATA"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
        ::setenv("PATH", bin_.c_str(), 1);
        set_login_shell_path(bin_.string());
        cli_discovery::set_search_roots({root_.string(), std::nullopt});
    }

    void TearDown() override {
        cli_discovery::set_search_roots({});
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        saved_.clear();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // The fake login shell prints `path` for `-i -c 'echo $PATH'`.
    void set_login_shell_path(const std::string& path) {
        fs::path shell = tmp_ / "login-shell";
        write_exe(shell, "echo '" + path + "'\n");
        ::setenv("SHELL", shell.c_str(), 1);
    }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        fs::remove(path);  // never write through a symbolic link into the real system
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::optional<std::string> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A shell script executable with the given body.
    static void write_exe(const fs::path& path, const std::string& body) {
        write(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // An executable answering `--version` with `line` (exit 0).
    static void fake_tool(const fs::path& path, const std::string& line) { write_exe(path, "echo '" + line + "'\n"); }
    // An executable whose `--version` fails.
    static void broken_tool(const fs::path& path) { write_exe(path, "echo broken >&2\nexit 1\n"); }

    // The repository's fake claude, linked at `path`.
    static void link_fake_claude(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::create_symlink(fs::path(VARNEL_SOURCE_DIR) / "tests/fakes/claude", path);
    }

    // The message of any exception fn throws, or "" when it returns.
    static std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    ojson call(const std::string& name, json args = json::object()) {
        const auto* handler = shell::find_handler(name);
        if (!handler) throw Error("no handler " + name);
        shell::Call c(name, app_, "main", std::move(args), false);
        return (*handler)(c);
    }

    fs::path tmp_, home_, root_, bin_;
    shell::App app_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varnel::testing
