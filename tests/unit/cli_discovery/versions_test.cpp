// Version ordering and extraction, and the finder's candidate order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include "cli_discovery/cli_discovery.hpp"

using namespace varnel::cli_discovery;

TEST(DiscoveryVersions, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"10.0.0", "9.0.0", std::strong_ordering::greater},  // numeric, not text order
        {"v20.11.0", "v20.9.1", std::strong_ordering::greater},
        {"vv1.2", "1.2.0", std::strong_ordering::equal},  // every leading v dropped, missing part is 0
        {"2.0", "2.0.0", std::strong_ordering::equal},
        {"1.x.3", "1.3", std::strong_ordering::equal},  // a non-number part is dropped, not 0
        {"1.0.9", "1.0.10", std::strong_ordering::less},
        {"4294967296.1", "1", std::strong_ordering::equal},  // out of u32 range: dropped
        {"lts/iron", "0", std::strong_ordering::equal},
        {"", "0.0.1", std::strong_ordering::less},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DiscoveryVersions, ExtractVersion) {
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"2.0.14 (Claude Code)\n", "2.0.14"}, {"codex-cli 0.46.0-alpha.3+build.7 extra", "0.46.0-alpha.3+build.7"},
        {"version 1.2 only", std::nullopt},   {"", std::nullopt},
        {"first 1.2.3 then 4.5.6", "1.2.3"},  {std::string("bad \xff bytes 3.4.5"), "3.4.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_version(c.output), c.want) << c.output;
}

TEST(DiscoveryVersions, CandidateOrder) {
    auto cand = [](const char* path, std::uint8_t kind, std::optional<std::string> v) {
        return BinaryCandidate{path, "t", std::move(v), 1, kind};
    };
    std::vector<BinaryCandidate> list = {
        cand("k5-new", 5, "9.9.9"),         cand("k3-unversioned", 3, std::nullopt),
        cand("k3-1.0.9", 3, "1.0.9"),       cand("k3-2.0", 3, "2.0"),
        cand("k3-2.0.0", 3, "2.0.0"),       cand("k3-1.0.10", 3, "1.0.10"),
        cand("k0-broken", 0, std::nullopt), cand("k4-1.0.0", 4, "1.0.0"),
    };
    std::stable_sort(list.begin(), list.end(), candidate_before);
    std::vector<std::string> order;
    for (const auto& c : list) order.push_back(c.path);
    EXPECT_EQ(order, (std::vector<std::string>{"k0-broken", "k3-2.0", "k3-2.0.0", "k3-1.0.10", "k3-1.0.9",
                                               "k3-unversioned", "k4-1.0.0", "k5-new"}));
}

// A probe's answer is remembered for the executable as it is on disk: when the file changes, the
// next probe asks the new one, so the answer is always what running it now gives.
TEST(DiscoveryVersions, ProbesFollowTheExecutableWhenItChanges) {
    char tmpl[] = "/tmp/varnel-probe-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string exe = (dir / "claude").string();
    auto write = [&](const std::string& body) {
        std::filesystem::remove(exe);
        std::ofstream(exe) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    };
    struct Step {
        std::string body;
        bool works;
        std::optional<std::string> version;
    };
    const Step steps[] = {
        {"echo '1.2.3 (Claude Code)'", true, "1.2.3"},
        {"echo '1.2.3 (Claude Code)'", true, "1.2.3"},  // unchanged: answered from memory
        {"exit 1", false, std::nullopt},
        {"echo '2.0.1 (Claude Code)'", true, "2.0.1"},
        {"echo '2.0.9 (Claude Code)'", true, "2.0.9"},  // the same size, another file
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (i != 1) write(steps[i].body);
        EXPECT_EQ(test_claude_binary(exe), steps[i].works) << i;
        EXPECT_EQ(get_claude_version(exe), steps[i].version) << i;
    }
    std::filesystem::remove_all(dir);
}
