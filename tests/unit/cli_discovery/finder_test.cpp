// The universal finder: which candidate wins from a fixture tree of fake executables.
#include <functional>

#include "cli_discovery/cli_discovery.hpp"
#include "discovery_env.hpp"

using namespace varnel::cli_discovery;
namespace fs = std::filesystem;

namespace {

// Checks which executable `find_cli_binary` settles on when several places offer one. Each table
// case builds its own tree and variables through a set-up function, runs the search for codex, and
// compares path, source and version of the winner. Together the cases fix the ranking: where a
// candidate was found counts before its version, and the version decides between candidates of the
// same source. The last test hands in ready-made candidates and shows that they rank below those
// the search finds itself.
class Finder : public varnel::testing::DiscoveryEnv {};

TEST_F(Finder, BestCandidate) {
    struct Want {
        std::string path;  // "<home>", "<root>" and "<tmp>" are replaced
        std::string source;
        std::optional<std::string> version;
    };
    struct Case {
        const char* name;
        // Takes the fixture as an argument and reads its folders only when called, because the
        // loop replaces them after this table has been built.
        std::function<void(Finder&)> setup;
        std::optional<Want> want;
    };
    // 1.0.10 here against 1.0.9 in `usr_local` tells numeric comparison from text comparison,
    // under which "1.0.9" would be the greater.
    auto local_bin = [](Finder& f) { f.fake_tool(f.home_ / ".local/bin/codex", "codex-cli 1.0.10"); };
    auto usr_local = [](Finder& f) { f.fake_tool(f.root_ / "usr/local/bin/codex", "codex-cli 1.0.9"); };
    const Case cases[] = {
        {"nothing anywhere", [](Finder&) {}, std::nullopt},
        {"newest common folder wins",
         [&](Finder& f) {
             local_bin(f);
             usr_local(f);
         },
         Want{"<home>/.local/bin/codex", "common-path", "1.0.10"}},
        {"PATH beats common folders",
         [&](Finder& f) {
             local_bin(f);
             // The older 0.1.0 still wins over 1.0.10, since PATH ranks above the common folders
             // whatever the versions.
             f.fake_tool(f.bin_ / "codex", "codex-cli 0.1.0");
         },
         Want{"<tmp>/bin/codex", "PATH", "0.1.0"}},
        {"env var kept even when its probe fails",
         [&](Finder& f) {
             f.fake_tool(f.bin_ / "codex", "codex-cli 9.0.0");
             // A full path in the variable is kept with no version, even against a working 9.0.0
             // on PATH. A bare name gets no such credit, as the later cases show.
             f.broken_tool(f.tmp_ / "mine/codex");
             ::setenv("CODEX_PATH", (f.tmp_ / "mine/codex").c_str(), 1);
         },
         Want{"<tmp>/mine/codex", "env:CODEX_PATH", std::nullopt}},
        {"blank env var ignored",
         [&](Finder& f) {
             local_bin(f);
             ::setenv("CODEX_PATH", "  ", 1);
         },
         Want{"<home>/.local/bin/codex", "common-path", "1.0.10"}},
        {"bare name in env var kept only when it answers",
         [&](Finder& f) {
             f.fake_tool(f.bin_ / "codex", "codex-cli 3.0.0");
             ::setenv("CODEX_PATH", "codex", 1);
         },
         Want{"codex", "env:CODEX_PATH", "3.0.0"}},
        {"bare name that fails is dropped",
         [&](Finder& f) {
             local_bin(f);
             // The name resolves through PATH but its version run fails, so the search falls
             // through to the common folder.
             f.broken_tool(f.bin_ / "codex-old");
             ::setenv("CODEX_PATH", "codex-old", 1);
         },
         Want{"<home>/.local/bin/codex", "common-path", "1.0.10"}},
        {"binaries.json loses to common folders",
         [&](Finder& f) {
             usr_local(f);
             // 5.0.0 loses to 1.0.9, again because the source is ranked before the version.
             f.fake_tool(f.tmp_ / "cfg/codex", "codex-cli 5.0.0");
             f.write(f.home_ / ".claude/binaries.json",
                     "{\"codex\": {\"override_path\": \"" + (f.tmp_ / "cfg/codex").string() + "\"}}");
         },
         Want{"<root>/usr/local/bin/codex", "common-path", "1.0.9"}},
        {"versioned search path before a folder",
         [&](Finder& f) {
             // The folder is listed first in `search_paths`, so the win of the second entry comes
             // from its having a version, not from list order.
             fs::create_directories(f.tmp_ / "a-folder");
             f.fake_tool(f.tmp_ / "cfg/codex", "codex-cli 5.0.0");
             f.write(f.home_ / ".claude/binaries.json", "{\"codex\": {\"search_paths\": [\"" +
                                                            (f.tmp_ / "a-folder").string() + "\", \"" +
                                                            (f.tmp_ / "cfg/codex").string() + "\"]}}");
         },
         Want{"<tmp>/cfg/codex", "user-config", "5.0.0"}},
        {"a folder is still a candidate",
         [&](Finder& f) {
             fs::create_directories(f.tmp_ / "a-folder");
             f.write(f.home_ / ".claude/binaries.json",
                     "{\"codex\": {\"search_paths\": [\"" + (f.tmp_ / "a-folder").string() + "\"]}}");
         },
         Want{"<tmp>/a-folder", "user-config", std::nullopt}},
        {"malformed binaries.json: search goes on without it",
         [&](Finder& f) {
             // This search path would work on its own; the number in `override_path` makes the
             // whole configuration count for nothing.
             f.fake_tool(f.tmp_ / "cfg/codex", "codex-cli 5.0.0");
             f.write(f.home_ / ".claude/binaries.json", "{\"codex\": {\"override_path\": 5, \"search_paths\": [\"" +
                                                            (f.tmp_ / "cfg/codex").string() + "\"]}}");
         },
         std::nullopt},
        {"~ is not expanded in binaries.json",
         [&](Finder& f) {
             // The tool does exist under the home folder, so finding nothing means the tilde was
             // taken literally.
             f.fake_tool(f.home_ / "tools/codex", "codex-cli 5.0.0");
             f.write(f.home_ / ".claude/binaries.json", "{\"codex\": {\"override_path\": \"~/tools/codex\"}}");
         },
         std::nullopt},
        {"WSL host folders",
         [&](Finder& f) {
             ::setenv("WSL_DISTRO_NAME", "Debian", 1);
             f.fake_tool(f.root_ / "mnt/d/Program Files/codex/codex", "codex 0.2.0");
         },
         Want{"<root>/mnt/d/Program Files/codex/codex", "wsl-host", "0.2.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cycle per case also unsets CODEX_PATH and WSL_DISTRO_NAME, which a set-up
        // function may have set and which would otherwise steer the following cases.
        TearDown();
        SetUp();
        c.setup(*this);
        auto result = find_cli_binary("codex", "CODEX_PATH", "codex");
        EXPECT_EQ(result.runtime.wsl, std::getenv("WSL_DISTRO_NAME") != nullptr);
        // An ASSERT, since `best` is dereferenced below.
        ASSERT_EQ(result.best.has_value(), c.want.has_value());
        if (!c.want) continue;
        std::string path = c.want->path;
        for (auto [tag, value] : {std::pair{"<home>", home_.string()}, std::pair{"<root>", root_.string()},
                                  std::pair{"<tmp>", tmp_.string()}})
            if (path.starts_with(tag)) path = value + path.substr(std::string(tag).size());
        EXPECT_EQ(result.best->path, path);
        EXPECT_EQ(result.best->source, c.want->source);
        EXPECT_EQ(result.best->version, c.want->version);
    }
}

TEST_F(Finder, ExtraCandidatesRankLast) {
    // Nothing creates /extra/claude on disk; the candidate is accepted as handed in, with its
    // stated version.
    std::vector<BinaryCandidate> extra = {{"/extra/claude", "nvm (v22.1.0)", "9.9.9", 1, 5}};
    EXPECT_EQ(find_cli_binary("claude", "CLAUDE_PATH", "claude", extra).best->path, "/extra/claude");
    fake_tool(home_ / "bin/claude", "1.0.0 (Claude Code)");
    // The found 1.0.0 beats the extra 9.9.9, so extras serve only when the search itself comes up
    // empty.
    auto best = find_cli_binary("claude", "CLAUDE_PATH", "claude", extra).best;
    EXPECT_EQ(best->path, (home_ / "bin/claude").string());
    EXPECT_EQ(best->kind, 3);
}

}  // namespace
