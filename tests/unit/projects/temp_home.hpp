// A temporary HOME (and XDG_DATA_HOME) for the project and session tests, with helpers to lay out
// small session-file trees under its .claude folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/harness.hpp"

namespace varnel::tests::projects {

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        root_ = dir_->path();
        home_env_.emplace("HOME", (root_ / "home").string());
        data_env_.emplace("XDG_DATA_HOME", (root_ / "data").string());
        std::filesystem::create_directories(root_ / "home");
        claude_ = root_ / "home" / ".claude";
    }
    void TearDown() override {
        data_env_.reset();
        home_env_.reset();
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        dir_.reset();
    }

    static void write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Set a file's modification time to whole seconds since the epoch.
    static void set_mtime(const std::filesystem::path& path, long secs) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                                   std::chrono::system_clock::time_point(std::chrono::seconds(secs))));
    }

    std::filesystem::path project(const std::string& id) const { return claude_ / "projects" / id; }

    // The shared temporary folder (common/harness.hpp); HOME and XDG_DATA_HOME are folders in it.
    std::optional<varnel::testing::TempDir> dir_;
    std::filesystem::path root_;
    std::filesystem::path claude_;
    std::optional<varnel::testing::ScopedEnv> home_env_, data_env_;
};

// Lines in the shape the CLI writes.
inline std::string user_line(const std::string& text, const std::string& ts, const std::string& cwd = "") {
    std::string line =
        R"({"type":"user","message":{"role":"user","content":)" + text + R"(},"timestamp":")" + ts + "\"";
    if (!cwd.empty()) line += R"(,"cwd":")" + cwd + "\"";
    return line + "}\n";
}

}  // namespace varnel::tests::projects
