// The capped line readers: every line in order (both directions) whatever the file holds, a line
// over the cap passed over with the lines after it read, and hostile files read in one pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/harness.hpp"
#include "support/line_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace lines = varnel::support::lines;
using varnel::testing::TempDir;

// Writes `head`, then `run` NUL bytes (a hole, so large runs cost no disk), then `tail`.
void write_with_nul_run(const fs::path& path, const std::string& head, std::size_t run, const std::string& tail) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + run)), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + run)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

std::vector<std::string> forward(const fs::path& p, std::size_t cap) {
    std::vector<std::string> out;
    lines::for_each_line(
        p,
        [&](std::string_view l) {
            out.emplace_back(l.size() > 64 ? "<" + std::to_string(l.size()) + " bytes>" : std::string(l));
            return true;
        },
        cap);
    return out;
}

std::vector<std::string> backward(const fs::path& p, std::size_t cap) {
    std::vector<std::string> out;
    lines::for_each_line_reverse(
        p,
        [&](std::string_view l) {
            out.emplace_back(l.size() > 64 ? "<" + std::to_string(l.size()) + " bytes>" : std::string(l));
            return true;
        },
        cap);
    std::reverse(out.begin(), out.end());
    return out;
}

TEST(LineReader, LinesInOrderAndLongLinesPassedOver) {
    TempDir dir;
    const fs::path p = dir.path() / "f.jsonl";
    const std::string long_line(300000, 'x');
    struct Case {
        std::string text;
        std::size_t cap;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", 100, {}},
        {"a\nb", 100, {"a", "b"}},
        {"a\r\nb\r\n", 100, {"a", "b"}},
        {"a\n\n\nb\n", 100, {"a", "", "", "b"}},
        {"\n", 100, {""}},
        {"a\r", 100, {"a\r"}},
        // a line as long as the cap is read, one byte longer is passed over
        {"a\n" + long_line + "\nb\n", long_line.size(), {"a", "<300000 bytes>", "b"}},
        {"a\n" + long_line + "\nb\n", long_line.size() - 1, {"a", "b"}},
        {long_line + "\nb", 1000, {"b"}},
        {"a\n" + long_line, 1000, {"a"}},
        {"a\n" + long_line + "\r\n" + long_line + "\nc\n", 1000, {"a", "c"}},
    };
    for (const auto& c : cases) {
        varnel::testing::write_file(p, c.text);
        EXPECT_EQ(forward(p, c.cap), c.want) << c.text.substr(0, 20) << " cap " << c.cap;
        EXPECT_EQ(backward(p, c.cap), c.want) << c.text.substr(0, 20) << " cap " << c.cap;
    }
}

// A valid line followed by a long run of NUL bytes (what a crash can leave), with or without a
// line after it, and a 64 MiB line: each read to its end in one pass.
TEST(LineReader, HostileFilesAreReadToTheirEnd) {
    TempDir dir;
    const fs::path p = dir.path() / "f.jsonl";
    const std::size_t run = std::size_t{512} << 20;
    write_with_nul_run(p, "{\"a\":1}\n", run, "");
    EXPECT_EQ(forward(p, lines::kMaxLineBytes), (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_EQ(backward(p, lines::kMaxLineBytes), (std::vector<std::string>{"{\"a\":1}"}));
    write_with_nul_run(p, "{\"a\":1}\n", run, "\n{\"b\":2}\n");
    EXPECT_EQ(forward(p, lines::kMaxLineBytes), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    EXPECT_EQ(backward(p, lines::kMaxLineBytes), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));

    const std::string big = "{\"t\":\"" + std::string((std::size_t{64} << 20) - 8, 'y') + "\"}";
    ASSERT_EQ(big.size(), lines::kMaxLineBytes);
    varnel::testing::write_file(p, "{\"a\":1}\n" + big + "\n{\"b\":2}");
    const std::vector<std::string> want{"{\"a\":1}", "<67108864 bytes>", "{\"b\":2}"};
    EXPECT_EQ(forward(p, lines::kMaxLineBytes), want);
    EXPECT_EQ(backward(p, lines::kMaxLineBytes), want);
}

}  // namespace
