// The project's .mcp.json (read, save, unknown members kept) and the export of ~/.claude.json's
// servers, run as the pages call them.
#include <gtest/gtest.h>

#include "commands/mcp/mcp.hpp"
#include "common/harness.hpp"
#include "unit/window/command_fixture.hpp"

namespace {

using varnel::json;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::TempHome;
using varnel::testing::write_file;

class McpProjectConfig : public varnel::testing::CommandFixture {
protected:
    json read_config() { return json(run("mcp_read_project_config", {{"projectPath", dir.path().string()}})); }
    varnel::ojson save(const json& config) {
        return run("mcp_save_project_config", {{"projectPath", dir.path().string()}, {"config", config}});
    }
    TempDir dir;
    // Must stay below dir: members are initialised in declaration order and this path is built
    // from it.
    std::filesystem::path file = dir / ".mcp.json";
};

TEST_F(McpProjectConfig, MissingFileReadsEmpty) {
    // A project without the file counts as having no servers, while a file that exists without
    // mcpServers is a failure (see Failures).
    EXPECT_EQ(read_config(), json::parse(R"({"mcpServers":{}})"));
}

TEST_F(McpProjectConfig, RoundTripKeepsUnknownMembers) {
    // As the CLI writes it (project scope), plus a remote server and a top-level member of its own.
    write_file(file, R"({
  "mcpServers": {
    "projdemo": {"type": "stdio", "command": "node", "args": ["/srv/demo.js"], "env": {}},
    "bare": {"command": "my-server"},
    "remote": {"type": "http", "url": "http://127.0.0.1:9/mcp", "headers": {"X-Api-Key": "k"}}
  },
  "note": {"kept": true}
})");
    const json read = read_config();
    // Reading fills in empty args and env for a command server, but adds no type where none was
    // given.
    EXPECT_EQ(read["mcpServers"]["bare"], json::parse(R"({"command":"my-server","args":[],"env":{}})"));
    EXPECT_EQ(read["mcpServers"]["remote"]["url"], "http://127.0.0.1:9/mcp");
    EXPECT_EQ(read["mcpServers"]["projdemo"]["type"], "stdio");

    // Saves exactly what was read, so the filled-in args and env of "bare" end up in the file too.
    EXPECT_EQ(save(read), varnel::ojson("Project MCP configuration saved"));
    // Comparing the whole text pins the layout: servers sorted by name, then command, args and env
    // ahead of other members such as type. The remote server gains no command, args or env, and
    // the top-level note survives.
    EXPECT_EQ(read_file(file), R"({
  "mcpServers": {
    "bare": {
      "command": "my-server",
      "args": [],
      "env": {}
    },
    "projdemo": {
      "command": "node",
      "args": [
        "/srv/demo.js"
      ],
      "env": {},
      "type": "stdio"
    },
    "remote": {
      "headers": {
        "X-Api-Key": "k"
      },
      "type": "http",
      "url": "http://127.0.0.1:9/mcp"
    }
  },
  "note": {
    "kept": true
  }
})");
    EXPECT_EQ(read_config(), read);
}

TEST_F(McpProjectConfig, Failures) {
    // Each text is paired with its full message, so a wrong shape, a missing field and broken JSON
    // stay distinguishable to the user.
    const std::pair<std::string, std::string> files[] = {
        {R"({"servers":{}})", "Failed to parse .mcp.json: missing field `mcpServers`"},
        {R"({"mcpServers":{"a":{"args":[]}}})", "Failed to parse .mcp.json: missing field `command`"},
        {R"({"mcpServers":{"a":{"command":5}}})",
         "Failed to parse .mcp.json: invalid type: integer `5`, expected a string"},
        {R"({"mcpServers":{"a":[]}})",
         "Failed to parse .mcp.json: invalid type: sequence, expected struct MCPServerConfig"},
        {R"([])", "Failed to parse .mcp.json: invalid type: sequence, expected struct MCPProjectConfig"},
        {"{", "Failed to parse .mcp.json: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& [text, message] : files) {
        write_file(file, text);
        EXPECT_EQ(failure("mcp_read_project_config", {{"projectPath", dir.path().string()}}), message) << text;
    }
    // A .mcp.json that comes with the project as a link to a device is not read: one that never
    // ends (/dev/zero, a pipe) would hold the call and grow its memory without end.
    std::filesystem::remove(file);
    // /dev/null ends at once, so if the link were followed and read, this check would fail on its
    // message instead of hanging the test run.
    std::filesystem::create_symlink("/dev/null", file);
    EXPECT_EQ(failure("mcp_read_project_config", {{"projectPath", dir.path().string()}}),
              "Failed to read .mcp.json: not a regular file");
    // Removes the link itself, not its target, and frees the name for the directory below.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(failure("mcp_read_project_config", {{"projectPath", dir.path().string()}}),
              "Failed to read .mcp.json: Is a directory (os error 21)");
    std::filesystem::remove(file);
    // A config that breaks the rules never reaches the file.
    write_file(file, "{}");
    // The server entry "a" is empty, so the argument check refuses it. The message names the
    // argument rather than .mcp.json, because the failure comes before any file work.
    EXPECT_EQ(failure("mcp_save_project_config",
                      {{"projectPath", dir.path().string()}, {"config", {{"mcpServers", {{"a", json::object()}}}}}}),
              "invalid args `config` for command `mcp_save_project_config`: missing field `command`");
    EXPECT_EQ(read_file(file), "{}");
    // No folder is created.
    const auto missing = dir / "no" / "such";
    // This config is valid, so the failure can come only from the missing folder.
    EXPECT_EQ(failure("mcp_save_project_config",
                      {{"projectPath", missing.string()}, {"config", {{"mcpServers", json::object()}}}}),
              "Failed to write .mcp.json: No such file or directory (os error 2)");
    // Looks at the outermost missing folder, since creating the path would have to start there.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(McpProjectConfig, Export) {
    TempHome home;
    const auto claude_json = home.home() / ".claude.json";
    EXPECT_EQ(failure("mcp_export_config", json::object()), "未找到 .claude.json 配置文件");
    write_file(claude_json, R"({"projects":{}})");
    EXPECT_EQ(failure("mcp_export_config", json::object()), "在 .claude.json 中未找到 mcpServers 配置");
    write_file(claude_json, "{oops");
    // Only the start is compared, as the parser's own detail follows it. rfind with position 0 can
    // match only at the beginning, and then returns 0.
    EXPECT_EQ(failure("mcp_export_config", json::object()).rfind("解析 .claude.json 文件失败: ", 0), 0u);
    write_file(claude_json,
               R"({"mcpServers":{"u":{"type":"stdio","env":{"FOO":"bar"},"command":"node","args":["x"]}},"other":1})");
    // The result is one string of indented JSON, not an object. Members come out sorted (args
    // before command, though the file has type first), and "other" is left out.
    EXPECT_EQ(run("mcp_export_config", json::object()), varnel::ojson(R"({
  "mcpServers": {
    "u": {
      "args": [
        "x"
      ],
      "command": "node",
      "env": {
        "FOO": "bar"
      },
      "type": "stdio"
    }
  }
})"));
    // Export does not check the shape of mcpServers: even an array is passed through.
    write_file(claude_json, R"({"mcpServers":[1,2]})");
    EXPECT_EQ(run("mcp_export_config", json::object()), varnel::ojson("{\n  \"mcpServers\": [\n    1,\n    2\n  ]\n}"));
}

}  // namespace
