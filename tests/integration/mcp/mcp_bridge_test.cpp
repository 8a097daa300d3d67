// MCP servers through the bridge: the real binary runs the fake `claude mcp` to add, list, read,
// test and remove servers, imports them, starts `claude mcp serve`, and never logs a secret.
#include <gtest/gtest.h>

#include <fstream>

#include "common/harness.hpp"
#include "integration/runs/proc_util.hpp"

namespace {

using namespace varnel::testing;
using runs::alive;
using runs::eventually;
using varnel::json;

// The parent pid of a live process, or 0.
pid_t parent_of(pid_t pid) {
    // The process may end at any moment; a failed open or read then gives 0, which matches no
    // program's pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return 0;
    // The name in parentheses may itself hold spaces or ")", so fields are counted from the last
    // ")". For "12 (a b) S 7 ..." the remaining text is "S 7 ...", which gives the parent 7.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// Each test gets its own program and home folder, with the fake CLI writing its calls to
// args.jsonl. Most tests read a refusal through call(...).value(), which holds the error, but the
// add commands report failure inside a normal result (`success` false), so those go through
// invoke().
class McpBridge : public ::testing::Test {
protected:
    // The log level matters: at info the MCP commands log their arguments, and the check that
    // secrets stay out of the log needs those lines to exist.
    void SetUp() override {
        app_ = std::make_unique<VarnelProcess>(std::map<std::string, std::string>{
            {"FAKE_CLAUDE_ARGS_LOG", (logs_ / "args.jsonl").string()}, {"VARNEL_LOG", "varnel::commands::mcp=info"}});
    }

    // Children of the program started as `claude mcp serve` that still run.
    std::vector<pid_t> serve_children() {
        std::vector<pid_t> out;
        std::ifstream in(logs_ / "args.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto rec = json::parse(line);
            // The whole argument list must match, so a configured server started with additional
            // arguments, such as --api-key, is not counted.
            if (rec["argv"] != json::array({"mcp", "serve"})) continue;
            const pid_t pid = rec["pid"].get<int>();
            // The log keeps every start, including servers that have ended, hence the check for
            // life. The parent check leaves out servers that some other process started, for
            // example while a configured server was being tested.
            if (alive(pid) && parent_of(pid) == app_->pid()) out.push_back(pid);
        }
        return out;
    }

    // Declared before app_ and so destroyed after it: the folder outlives the program whose
    // children write into it.
    TempDir logs_;
    std::unique_ptr<VarnelProcess> app_;
};

// One long scenario in which each step builds on the entries left by earlier ones: "echo" answers,
// "web" is a remote address and "dead" ends at once. Moving or removing a step changes the counts
// and messages expected later.
TEST_F(McpBridge, AddListGetTestRemove) {
    auto& app = *app_;
    TempDir project_dir;
    // The path is later looked up as a key in .claude.json, so it must be in resolved form; a
    // temporary folder reached through a symlink would otherwise not match.
    const std::string project = std::filesystem::canonical(project_dir.path()).string();
    const json in{{"projectPath", project}};
    // Takes its arguments by value and adds the project, so each call is tied to the same project
    // folder.
    auto with = [&](json args) {
        args["projectPath"] = project;
        return args;
    };
    EXPECT_EQ(app.invoke("mcp_list", in), json::array());
    // Local scope belongs to a project: without one nothing runs.
    EXPECT_EQ(app.invoke("mcp_add", {{"name", "x"},
                                     {"transport", "stdio"},
                                     {"command", "node"},
                                     {"args", json::array()},
                                     {"env", json::object()},
                                     {"scope", "local"}})["message"],
              json("Choose a project for local scope: its servers belong to one project folder"));
    EXPECT_EQ(app.call("mcp_list", {{"projectPath", "relative/dir"}}).value(),
              json("Project folder not found: relative/dir"));

    // A stdio server that answers MCP (the fake's own `claude mcp serve`), with a secret in its env.
    json added = app.invoke("mcp_add", with({{"name", "echo"},
                                             {"transport", "stdio"},
                                             {"command", "claude"},
                                             {"args", {"mcp", "serve", "--api-key=sk-arg-secret"}},
                                             {"env", {{"API_KEY", "sk-top-secret-value"}}},
                                             {"url", nullptr},
                                             {"scope", "local"}}));
    EXPECT_EQ(added["success"], true) << added;
    EXPECT_EQ(added["server_name"], "echo");
    // rfind(text, 0) == 0 is a prefix test; what the CLI prints after this line is left open.
    EXPECT_EQ(
        added["message"].get<std::string>().rfind(
            "Added stdio MCP server echo with command: claude mcp serve --api-key=sk-arg-secret to local config\n", 0),
        0u);

    // A missing command is an ordinary failed result with a null server name, not an error of the
    // call.
    EXPECT_EQ(
        app.invoke("mcp_add", with({{"name", "x"},
                                    {"transport", "stdio"},
                                    {"args", json::array()},
                                    {"env", json::object()},
                                    {"scope", "local"}})),
        (json{{"success", false}, {"message", "Command is required for stdio transport"}, {"server_name", nullptr}}));
    json remote = app.invoke("mcp_add", with({{"name", "web"},
                                              {"transport", "http"},
                                              {"url", "http://127.0.0.1:9/mcp"},
                                              {"headers", {{"Authorization", "Bearer hdr-secret-value"}}},
                                              {"args", json::array()},
                                              {"env", json::object()},
                                              {"scope", "local"}}));
    EXPECT_EQ(remote["success"], true) << remote;
    // `false` exits at once without answering. Adding it still succeeds, because an add does not
    // try the connection; the list and the connection test report the failure later.
    EXPECT_EQ(
        app.invoke(
            "mcp_add_json",
            with({{"name", "dead"}, {"jsonConfig", R"({"type":"stdio","command":"false"})"}, {"scope", "local"}})),
        (json{{"success", true}, {"message", "Added stdio MCP server dead to local config"}, {"server_name", "dead"}}));
    // The CLI's own refusal comes through with "Command failed: " in front and its final newline
    // kept.
    json dup = app.invoke("mcp_add_json",
                          with({{"name", "dead"}, {"jsonConfig", R"({"command":"false"})"}, {"scope", "local"}}));
    EXPECT_EQ(dup, (json{{"success", false},
                         {"message", "Command failed: MCP server dead already exists in local config\n"},
                         {"server_name", nullptr}}));

    // The entries as the CLI stored them (local scope: under the chosen project's folder).
    const json projects = json::parse(read_file(app.home() / ".claude.json"))["projects"];
    // A single key shows that the refused local add without a project left no entry under another
    // folder.
    ASSERT_EQ(projects.size(), 1u);
    // This has to stop the test: `projects` is const, and operator[] on a const object has no
    // defined result for a missing key.
    ASSERT_TRUE(projects.contains(project)) << projects;
    const json& stored = projects[project]["mcpServers"];
    // The file must hold the real values, secrets included, since the server is started from them;
    // only the log and the displayed headers hide them.
    EXPECT_EQ(stored["echo"],
              json::parse(R"({"type":"stdio","command":"claude","args":["mcp","serve","--api-key=sk-arg-secret"],)"
                          R"("env":{"API_KEY":"sk-top-secret-value"}})"));
    EXPECT_EQ(stored["web"], json::parse(R"({"type":"http","url":"http://127.0.0.1:9/mcp",)"
                                         R"("headers":{"Authorization":"Bearer hdr-secret-value"}})"));

    const json list = app.invoke("mcp_list", in);
    // The checks below go by position, and the entries come in the order they were added: echo,
    // web, dead.
    ASSERT_EQ(list.size(), 3u) << list;
    EXPECT_EQ(app.invoke("mcp_list"), json::array());  // the home folder has no local servers
    EXPECT_EQ(list[0]["name"], "echo");
    EXPECT_EQ(list[0]["command"], "claude mcp serve --api-key=sk-arg-secret");
    EXPECT_EQ(list[0]["status"], (json{{"running", true}, {"error", nullptr}, {"last_checked", nullptr}}));
    EXPECT_EQ(list[1]["name"], "web");
    EXPECT_EQ(list[1]["transport"], "http");
    EXPECT_EQ(list[1]["url"], "http://127.0.0.1:9/mcp");
    // A remote server has a url and a null command; a stdio server shows its command and arguments
    // joined into one line.
    EXPECT_EQ(list[1]["command"], nullptr);
    EXPECT_EQ(list[2]["status"]["error"], "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed");

    const json echo = app.invoke("mcp_get", with({{"name", "echo"}}));
    EXPECT_EQ(echo["scope"], "local");
    // Unlike the list, the detail keeps the command and its arguments apart.
    EXPECT_EQ(echo["command"], "claude");
    EXPECT_EQ(echo["args"], json::array({"mcp", "serve", "--api-key=sk-arg-secret"}));
    // The header's name stays visible while its value is replaced, although the file checked above
    // holds it in full.
    EXPECT_EQ(app.invoke("mcp_get", with({{"name", "web"}}))["headers"], (json{{"Authorization", "[REDACTED]"}}));
    EXPECT_EQ(app.call("mcp_get", with({{"name", "nosuch"}})).value(),
              json("Command failed: No MCP server named \"nosuch\". Configured servers: dead, echo, web\n"));

    EXPECT_EQ(app.invoke("mcp_test_connection", with({{"name", "echo"}})), json("Connection to echo successful"));
    // The reason has to be the same text that the list gave as the status error for "dead".
    EXPECT_EQ(app.call("mcp_test_connection", with({{"name", "dead"}})).value(),
              json("Connection to dead failed: Failed to connect \u2014 CONNECTION_CLOSED: Connection closed"));

    EXPECT_EQ(app.invoke("mcp_remove", with({{"name", "echo"}}))
                  .get<std::string>()
                  .rfind("Removed MCP server \"echo\" from local config\n", 0),
              0u);
    // A second remove fails rather than passing silently, and the message no longer names "echo"
    // among the configured servers.
    EXPECT_EQ(app.call("mcp_remove", with({{"name", "echo"}})).value(),
              json("Command failed: No MCP server named \"echo\". Configured servers: dead, web\n"));
    EXPECT_EQ(app.invoke("mcp_list", in).size(), 2u);
    // The status call gives an empty object even though two servers are configured at this point.
    EXPECT_EQ(app.invoke("mcp_get_server_status"), json::object());

    // One name in two scopes: the list shows it once, with the CLI's warning; a remove without a
    // scope is refused by the CLI, and each scope's entry goes on its own.
    ASSERT_EQ(app.invoke("mcp_add_json", {{"name", "web"},
                                          {"jsonConfig", R"({"type":"stdio","command":"node"})"},
                                          {"scope", "user"}})["success"],
              true);
    // With diagnostics the answer is an object holding `servers` and `diagnostics` instead of a
    // bare array. Three entries exist, but "web" is listed once, so the size is 2.
    const json both = app.invoke("mcp_list", with({{"withDiagnostics", true}}));
    EXPECT_EQ(both["servers"].size(), 2u) << both;
    EXPECT_EQ(both["diagnostics"].get<std::string>().rfind("MCP config diagnostics \u26a0\n", 0), 0u) << both;
    EXPECT_EQ(app.invoke("mcp_list", with({{"withDiagnostics", true}}))["servers"], app.invoke("mcp_list", in));
    EXPECT_EQ(app.call("mcp_remove", with({{"name", "web"}}))
                  .value()
                  .get<std::string>()
                  .rfind("Command failed: MCP server \"web\" exists in multiple scopes:", 0),
              0u);
    EXPECT_EQ(app.invoke("mcp_remove", with({{"name", "web"}, {"scope", "local"}}))
                  .get<std::string>()
                  .rfind("Removed MCP server web from local config", 0),
              0u);
    // With the local entry gone, the same name now leads to the user entry.
    EXPECT_EQ(app.invoke("mcp_get", with({{"name", "web"}}))["scope"], "user");
    EXPECT_EQ(app.invoke("mcp_remove", {{"name", "web"}, {"scope", "user"}})
                  .get<std::string>()
                  .rfind("Removed MCP server web from user config", 0),
              0u);
    EXPECT_EQ(app.call("mcp_remove", {{"name", "x"}, {"scope", "--help"}}).value(),
              json("Scope must not start with \"-\": --help"));

    // Reset forgets the choices of the chosen project, its own settings file's included; the
    // file's other settings stay.
    write_file(std::filesystem::path(project) / ".mcp.json",
               R"({"mcpServers":{"shared":{"command":"claude","args":["mcp","serve"]}}})");
    // The file mixes a permission with the approval of "shared", so the reset can be seen to
    // remove one and keep the other.
    write_file(std::filesystem::path(project) / ".claude" / "settings.local.json",
               R"({"permissions":{"allow":["Read"]},"enabledMcpjsonServers":["shared"]})");
    // Searches by name because the position among the other servers is not fixed. If "shared" is
    // missing it returns null, and the lookups below then yield null and fail the check instead of
    // crashing.
    auto shared_status = [&] {
        for (const auto& s : app.invoke("mcp_list", in))
            if (s["name"] == "shared") return s["status"];
        return json();
    };
    EXPECT_EQ(shared_status()["running"], true);
    EXPECT_EQ(app.call("mcp_reset_project_choices").value(),
              json("Choose a project for project scope: its servers belong to one project folder"));
    EXPECT_EQ(
        app.invoke("mcp_reset_project_choices", in)
            .get<std::string>()
            .rfind(
                "Project-scoped (.mcp.json) server approvals and rejections stored for this project have been reset.",
                0),
        0u);
    // The approval key is gone altogether, not left behind as an empty list.
    EXPECT_EQ(json::parse(read_file(std::filesystem::path(project) / ".claude" / "settings.local.json")),
              json::parse(R"({"permissions":{"allow":["Read"]}})"));
    // With neither approval nor rejection stored, the server goes back to waiting and is no longer
    // reported as running.
    EXPECT_EQ(shared_status()["error"], "Pending approval (run `claude` to approve)");

    const std::string log = app.stderr_text();
    // This check gives the next three their meaning: it proves that commands were logged at all.
    // The secrets went in by three routes, an environment value, a header and an argument, and
    // each must stay out.
    EXPECT_NE(log.find("Executing claude mcp command with args: [\"add\""), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-top-secret-value"), std::string::npos);
    EXPECT_EQ(log.find("hdr-secret-value"), std::string::npos);
    EXPECT_EQ(log.find("sk-arg-secret"), std::string::npos);
}

TEST_F(McpBridge, ImportFromClaudeConfiguration) {
    auto& app = *app_;
    // Neither configuration file exists yet in the new home folder, so the import has nothing to
    // read.
    EXPECT_EQ(app.call("mcp_add_from_claude_desktop", {{"scope", "user"}}).value(),
              json("Claude Code configuration not found. Please make sure Claude Code is installed and configured.\n"
                   "Expected: ~/.claude/settings.json or ~/.claude.json"));
    write_file(
        app.home() / ".claude" / "settings.json",
        R"({"mcpServers":{"b":{"command":"claude","args":"not a list","env":{"K":"v"}},"a":{"url":"http://h"}}})");
    // One bad entry does not stop the others: "a" has only a url and fails, while "b" is imported.
    // Results are listed by name, although the file has "b" first.
    EXPECT_EQ(app.invoke("mcp_add_from_claude_desktop", {{"scope", "user"}}),
              json::parse(R"({"imported_count":1,"failed_count":1,"servers":[)"
                          R"({"name":"a","success":false,"error":"Missing command field"},)"
                          R"({"name":"b","success":true,"error":null}]})"));
    const json user = json::parse(read_file(app.home() / ".claude.json"))["mcpServers"]["b"];
    // The `args` value was a string rather than a list, so it is stored as an empty list; the
    // missing type is filled in as "stdio".
    EXPECT_EQ(user, json::parse(R"({"args":[],"command":"claude","env":{"K":"v"},"type":"stdio"})"));
    // The export copies ~/.claude.json's servers.
    EXPECT_EQ(json::parse(app.invoke("mcp_export_config").get<std::string>()), (json{{"mcpServers", {{"b", user}}}}));
}

TEST_F(McpBridge, ServeRunsUntilExit) {
    auto& app = *app_;
    // A server that ends before it answers is not reported as started.
    write_file(app.home() / ".claude" / "settings.json", R"({"env":{"FAKE_CLAUDE_MODE":"fail"}})");
    // The fake's failure text becomes part of the message, so the user sees why the server ended.
    EXPECT_EQ(app.call("mcp_serve").value(), json("Claude Code MCP server stopped before it was ready: fake failure"));
    EXPECT_TRUE(serve_children().empty());

    // The failing mode would otherwise apply to the next start too.
    std::filesystem::remove(app.home() / ".claude" / "settings.json");
    EXPECT_EQ(app.invoke("mcp_serve"), json("Claude Code MCP server started"));
    // No polling is needed: the command answers only once the server is ready, so its pid is
    // already in the log.
    const auto first = serve_children();
    ASSERT_EQ(first.size(), 1u);
    // One served instance at most: a second start replaces the first.
    EXPECT_EQ(app.invoke("mcp_serve"), json("Claude Code MCP server restarted (the previous one was stopped)"));
    EXPECT_TRUE(eventually([&] { return !alive(first[0]); }));
    const auto running = serve_children();
    ASSERT_EQ(running.size(), 1u);
    // The served instance must not show up among the running Claude sessions.
    EXPECT_TRUE(app.invoke("list_running_claude_sessions").empty());
    app.stop();
    // Stopping the program must end its server as well, or it would run on without an owner.
    EXPECT_TRUE(eventually([&] { return !alive(running[0]); }));
}

// A name or scope starting with "-" would reach the CLI as an option (`--help` prints the help and
// exits with 0, read as a success): it is refused and no `claude mcp` runs.
TEST_F(McpBridge, OptionLikeNamesAreRefusedBeforeAnyRun) {
    auto& app = *app_;
    const json refused("Server name must not start with \"-\": --help");
    // These three report the refusal as the error of the call, while the add below carries the
    // same text in its result.
    for (const char* command : {"mcp_get", "mcp_remove", "mcp_test_connection"})
        EXPECT_EQ(app.call(command, {{"name", "--help"}}).value(), refused) << command;
    EXPECT_EQ(
        app.invoke("mcp_add_json", {{"name", "--help"}, {"jsonConfig", R"({"command":"node"})"}, {"scope", "user"}}),
        (json{{"success", false}, {"message", refused}, {"server_name", nullptr}}));
    EXPECT_EQ(app.invoke("mcp_add_json",
                         {{"name", "ok"}, {"jsonConfig", R"({"command":"node"})"}, {"scope", "-h"}})["message"],
              json("Scope must not start with \"-\": -h"));
    // The configuration too: "--help" would print the CLI's help and exit with 0.
    EXPECT_EQ(app.invoke("mcp_add_json", {{"name", "ok"}, {"jsonConfig", "--help"}, {"scope", "user"}})["message"],
              json("JSON configuration must not start with \"-\": --help"));
    EXPECT_EQ(app.invoke("mcp_add", {{"name", "-h"},
                                     {"transport", "stdio"},
                                     {"command", "node"},
                                     {"args", json::array()},
                                     {"env", json::object()},
                                     {"scope", "user"}})["message"],
              json("Server name must not start with \"-\": -h"));
    // A NUL would cut the name short: removing "ok\0x" would remove "ok".
    EXPECT_EQ(app.call("mcp_remove", {{"name", std::string("ok\0x", 4)}}).value(),
              json("Server name must not contain a NUL character"));
    // The fake creates this file on its first call, so its absence proves that no refused request
    // above started the CLI in any form.
    EXPECT_FALSE(std::filesystem::exists(logs_ / "args.jsonl"));
}

TEST(McpBridgeWithoutCli, EveryRunFailsBeforeStarting) {
    // Without the fakes on the path the program finds no CLI, and each command must say so in its
    // usual way: list and serve as an error, add inside its result.
    VarnelProcess app({}, /*fakes_on_path=*/false);
    const json missing("No working Claude CLI installation found");
    EXPECT_EQ(app.call("mcp_list").value(), missing);
    EXPECT_EQ(app.call("mcp_serve").value(), missing);
    EXPECT_EQ(app.invoke("mcp_add", {{"name", "a"},
                                     {"transport", "stdio"},
                                     {"command", "node"},
                                     {"args", json::array()},
                                     {"env", json::object()},
                                     {"scope", "user"}}),
              (json{{"success", false}, {"message", missing}, {"server_name", nullptr}}));
}

}  // namespace
