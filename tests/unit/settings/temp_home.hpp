// A test fixture with HOME and XDG_DATA_HOME in a temporary folder, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/harness.hpp"

namespace varnel::settings_tests {

// Gives each test a fresh temporary home, created before the test body and removed after it, so
// settings written by one test can't reach the next. The helpers work on raw bytes and take full
// paths.
class HomeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        temp_ = std::make_unique<varnel::testing::TempHome>();
        home_ = temp_->home();
    }
    void TearDown() override { temp_.reset(); }

    std::filesystem::path claude_dir() const { return home_ / ".claude"; }

    // Creates missing parent folders and replaces any earlier content.
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that can't be opened gives `nullopt`, which differs from the empty string of an empty
    // file.
    static std::optional<std::string> read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Returns only the permission bits, or 0 when the file can't be examined.
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    std::filesystem::path home_;

private:
    std::unique_ptr<varnel::testing::TempHome> temp_;
};

}  // namespace varnel::settings_tests
