// Subagents, skills and plugins in the user and project scopes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "commands/extensions/extensions.hpp"
#include "common/harness.hpp"
#include "unit/window/command_fixture.hpp"

namespace ext = varnel::commands::extensions;
namespace fs = std::filesystem;
using varnel::json;
using varnel::testing::read_file;
using varnel::testing::write_file;

namespace {

class Extensions : public varnel::testing::CommandFixture {
protected:
    varnel::testing::TempHome home;
    varnel::testing::TempDir project;
    varnel::testing::TempDir outside;

    fs::path user(const std::string& rel) const { return home.claude_dir() / rel; }
    fs::path proj(const std::string& rel) const { return project.path() / ".claude" / rel; }

    // name:scope pairs of a listing, in its order
    static std::vector<std::string> names(const varnel::ojson& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f["name"].get<std::string>() + ":" + f["scope"].get<std::string>());
        return out;
    }
};

TEST(ExtractDescription, FrontMatterThenFirstProseLine) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // a YAML double-quoted value is shown as YAML reads it; a single-quoted one as written
        {"---\nname: x\ndescription:   \"Reviews: \\\"code\\\"\"  \n---\nbody", "Reviews: \"code\""},
        {"---\ndescription: 'single'\n---\n", "'single'"},
        {"---\r\ndescription: crlf\r\n---\r\n", "crlf"},
        {"---\nname: x\n---\n\n# Title\n\nFirst prose.\nSecond.", "First prose."},
        {"---\nname: x\n---\n# Only\n\n## Headings\n", std::nullopt},
        {"# Title\n\nProse here", "Prose here"},
        {"   # indented heading\nprose", "# indented heading"},
        {"---\ndescription: a\nbody", "a"},  // front matter never closed
        {"---\ndescription: a\n", "---"},    // two lines are no front matter
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ext::extract_description(c.text), c.want) << c.text;
}

TEST_F(Extensions, ListingFollowsTheFileRulesInBothScopes) {
    write_file(user("agents/a.md"), "---\ndescription: Agent A\n---\n");
    write_file(user("agents/notes.txt"), "x");
    write_file(user("agents/A.MD"), "x");
    write_file(user("agents/team/b.md"), "B prose");
    write_file(user("agents/team/deep/c.md"), "too deep");
    write_file(proj("agents/p.md"), "project agent");
    // A link leading out of the folder is not followed.
    write_file(outside / "secret.md", "secret");
    fs::create_symlink(outside / "secret.md", user("agents/leak.md"));

    auto agents = run("list_subagents", {{"projectPath", project.path().string()}});
    auto got = names(agents);
    std::sort(got.begin(), got.end() - 1);  // the user group comes in the file system's order
    EXPECT_EQ(got, (std::vector<std::string>{"a:user", "b:user", "p:project"}));
    for (const auto& f : agents)
        if (f["name"] == "a") {
            EXPECT_EQ(f["description"], "Agent A");
        }
    EXPECT_EQ(names(run("list_subagents", json::object())).size(), 2u);

    write_file(user("skills/review/SKILL.md"), "Review skill");
    write_file(user("skills/lint.SKILL.md"), "Lint");
    write_file(user("skills/SKILL.md"), "top");
    write_file(user("skills/readme.md"), "no");
    auto skills = names(run("list_agent_skills", json::object()));
    std::sort(skills.begin(), skills.end());
    EXPECT_EQ(skills, (std::vector<std::string>{"lint:user", "review:user", "skills:user"}));
}

TEST_F(Extensions, CreateWritesTheTemplatesOnceAndChecksNames) {
    auto a = run("create_subagent", {{"name", "rev-1_é"},
                                     {"description", "Reviews"},
                                     {"content", "Do it"},
                                     {"scope", "User"}});  // any scope but "project" is the user's
    EXPECT_EQ(a["scope"], "User");
    EXPECT_EQ(read_file(user("agents/rev-1_é.md")), "---\nname: rev-1_é\ndescription: Reviews\n---\n\nDo it");
    EXPECT_EQ(
        failure("create_subagent", {{"name", "rev-1_é"}, {"description", "x"}, {"content", "y"}, {"scope", "user"}}),
        "Subagent 'rev-1_é' already exists");
    EXPECT_EQ(read_file(user("agents/rev-1_é.md")), "---\nname: rev-1_é\ndescription: Reviews\n---\n\nDo it");

    auto s = run("create_skill", {{"name", "lint"},
                                  {"description", "Lints"},
                                  {"content", "Steps"},
                                  {"scope", "project"},
                                  {"projectPath", project.path().string()}});
    EXPECT_EQ(s["path"], (proj("skills/lint/SKILL.md")).string());
    EXPECT_EQ(read_file(proj("skills/lint/SKILL.md")),
              "---\nname: lint\ndescription: Lints\n---\n\n# lint\n\n## Instructions\n\nSteps\n\n## Examples\n\n"
              "<!-- Add examples of using this skill here -->\n");

    for (const char* bad : {"a b", "a.b", "../x", "a/b"})
        EXPECT_EQ(failure("create_skill", {{"name", bad}, {"description", ""}, {"content", ""}, {"scope", "user"}}),
                  "Skill name can only contain letters, numbers, hyphens, and underscores")
            << bad;
    EXPECT_EQ(failure("create_subagent", {{"name", "x"}, {"description", ""}, {"content", ""}, {"scope", "project"}}),
              "Project path is required for project scope");

    // A link standing where the new file goes is never written through.
    fs::create_directories(user("agents"));
    fs::create_symlink(outside / "target.md", user("agents/linked.md"));
    EXPECT_EQ(
        failure("create_subagent", {{"name", "linked"}, {"description", "x"}, {"content", "x"}, {"scope", "user"}}),
        "Subagent 'linked' already exists");
    EXPECT_FALSE(fs::exists(outside / "target.md"));
}

// The CLI loads a subagent only when its front matter has a name and a description; a description
// YAML would read otherwise is quoted, and the list shows it as typed.
TEST_F(Extensions, SubagentFrontMatterTheCliLoads) {
    const std::pair<std::string, std::string> cases[] = {
        {"Reviews code", "description: Reviews code"},
        {"Reviews: the diff", "description: \"Reviews: the diff\""},
        {"- a list?", "description: \"- a list?\""},
        {"two\nlines", "description: two lines"},
        {"say \"hi\" # now", "description: \"say \\\"hi\\\" # now\""},
    };
    int n = 0;
    for (const auto& [description, line] : cases) {
        const std::string name = "agent" + std::to_string(n++);
        run("create_subagent", {{"name", name}, {"description", description}, {"content", "Body"}, {"scope", "user"}});
        EXPECT_EQ(read_file(user("agents/" + name + ".md")), "---\nname: " + name + "\n" + line + "\n---\n\nBody")
            << description;
    }
    for (const auto& f : run("list_subagents", json::object()))
        if (f["name"] == "agent1") {
            EXPECT_EQ(f["description"], "Reviews: the diff");
        }
    EXPECT_EQ(
        failure("create_subagent", {{"name", "quiet"}, {"description", "  "}, {"content", "x"}, {"scope", "user"}}),
        "Subagent description cannot be empty");
}

TEST_F(Extensions, ReadAcceptsOnlyFilesTheListsCouldHold) {
    write_file(user("agents/team/a.md"), "agent text");
    write_file(user("skills/s/SKILL.md"), "skill text");
    write_file(outside / "x.md", "outside");
    fs::create_directories(user("agents"));
    fs::create_symlink(outside / "x.md", user("agents/out.md"));

    EXPECT_EQ(run("read_subagent", {{"filePath", user("agents/team/a.md").string()}}), "agent text");
    EXPECT_EQ(run("read_skill", {{"filePath", user("skills/s/SKILL.md").string()}}), "skill text");
    for (const fs::path& p :
         {outside / "x.md", user("agents/team/../team/a.md"), user("agents/out.md"), user("agents/team/a.txt")})
        EXPECT_EQ(failure("read_subagent", {{"filePath", p.string()}}).rfind("Failed to read subagent file: ", 0), 0u)
            << p;
    EXPECT_EQ(failure("read_skill", {{"filePath", user("agents/team/a.md").string()}})
                  .rfind("Failed to read skill file: ", 0),
              0u);
    // The system sees a path only up to a NUL: this one would open outside/x.md.
    const std::string cut = (outside / "x.md").string() + std::string(1, '\0') + "/.claude/agents/a.md";
    EXPECT_EQ(failure("read_subagent", {{"filePath", cut}}),
              "Failed to read subagent file: Invalid argument (os error 22)");
}

TEST_F(Extensions, PluginsWithManifestsAndComponentCounts) {
    const fs::path p = user("plugins/tools");
    write_file(p / ".claude-plugin/plugin.json",
               R"({"name":"tools","version":"1.2.0","description":"Handy","author":{"name":"Ann"}})");
    write_file(p / "commands/one.md", "");
    write_file(p / "commands/two.md", "");
    write_file(p / "commands/three.txt", "");
    write_file(p / "commands/sub/four.md", "");
    write_file(p / "commands/sub/deeper/five.md", "");  // beyond two levels
    fs::create_directories(p / "commands/folder.md");
    write_file(p / "skills/x/SKILL.md", "");
    write_file(p / "hooks/hooks.json", "{}");
    write_file(p / ".mcp.json", "{}");
    write_file(user("plugins/bare/.claude-plugin/plugin.json"), R"({"author":"plain text"})");
    write_file(user("plugins/broken/.claude-plugin/plugin.json"), "{not json");
    fs::create_directories(user("plugins/nomanifest"));
    write_file(user("plugins/file.txt"), "");

    auto list = run("list_plugins", {{"projectPath", project.path().string()}});
    ASSERT_EQ(list.size(), 2u);
    for (const auto& info : list) {
        if (info["name"] == "tools") {
            EXPECT_EQ(info["version"], "1.2.0");
            EXPECT_EQ(info["author"], "Ann");
            EXPECT_TRUE(info["marketplace"].is_null());
            EXPECT_EQ(info["enabled"], true);
            EXPECT_EQ(info["components"],
                      (varnel::ojson{{"commands", 4}, {"agents", 0}, {"skills", 1}, {"hooks", 1}, {"mcpServers", 1}}));
        } else {
            EXPECT_EQ(info["name"], "unknown");
            EXPECT_EQ(info["version"], "0.0.0");
            EXPECT_TRUE(info["author"].is_null());
        }
    }

    // The open commands make the folders and return their paths.
    EXPECT_EQ(run("open_skills_directory", {{"projectPath", project.path().string()}}), proj("skills").string());
    EXPECT_TRUE(fs::is_directory(proj("skills")));
    EXPECT_EQ(run("open_agents_directory", json::object()), user("agents").string());

    // A plugins "folder" that is a file cannot be listed.
    fs::remove_all(user("plugins"));
    write_file(user("plugins"), "");
    EXPECT_EQ(failure("list_plugins", json::object()).rfind("Failed to read plugins directory: ", 0), 0u);
}

// A project's plugin manifest that is a pipe (or a link to a device) is passed over unread: such a
// "file" may never end. Here a writer stands ready to hand a valid manifest to whoever opens it.
TEST_F(Extensions, PluginManifestThatIsNotAFileIsNotRead) {
    const fs::path manifest = proj("plugins/piped/.claude-plugin/plugin.json");
    fs::create_directories(manifest.parent_path());
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = ::open(manifest.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd < 0) return;
        const std::string text = R"({"name":"piped"})";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    });
    auto list = run("list_plugins", {{"projectPath", project.path().string()}});
    // Release the writer when the listing did not open the pipe; the read end stays open until
    // the writer is done with it.
    int fd = ::open(manifest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(list.size(), 0u) << list.dump();
}

}  // namespace
