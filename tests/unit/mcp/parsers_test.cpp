// Reading `claude mcp list` and `claude mcp get`: the captured texts of Claude Code 2.1.351
// (tests/fixtures/real-cli/claude/mcp/) and the plain forms older texts take.
#include <gtest/gtest.h>

#include "commands/mcp/mcp.hpp"
#include "common/harness.hpp"
#include "support/text.hpp"

namespace {

using namespace varnel::commands::mcp;
using varnel::testing::read_file;
using varnel::testing::source_path;

// "mcp1-list-empty" from mcp/, "more8-list" from mcp-more/, "scopes1-…" from mcp-scopes/.
std::string capture(const std::string& name) {
    // `rfind(prefix, 0) == 0` is true only for a match at the very start, so "more8-list" goes to
    // mcp-more/ and "mcp4-list-one" falls through to mcp/.
    const std::string dir = name.rfind("more", 0) == 0     ? "mcp-more/"
                            : name.rfind("scopes", 0) == 0 ? "mcp-scopes/"
                                                           : "mcp/";
    return read_file(source_path("tests/fixtures/real-cli/claude/" + dir + name + ".stdout.txt"));
}

// What one line of the list can tell about a server. Rows are filled by position, so the order of
// the fields matters to the tables below.
struct Row {
    std::string name;
    std::string transport;
    // The tables set either the command (stdio) or the URL (http and sse), with the other left
    // null.
    std::optional<std::string> command;
    std::optional<std::string> url;
    bool running = false;
    // Null with `running` false means that no health was reported; null with `running` true means
    // connected.
    std::optional<std::string> error;
};

void expect_rows(const std::vector<MCPServer>& got, const std::vector<Row>& want, const std::string& what) {
    // Guards the indexing below. A failed ASSERT returns from this helper only, so the caller goes
    // on with its next case.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(what + " #" + std::to_string(i));
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].transport, want[i].transport);
        EXPECT_EQ(got[i].command, want[i].command);
        EXPECT_EQ(got[i].url, want[i].url);
        EXPECT_EQ(got[i].status.running, want[i].running);
        EXPECT_EQ(got[i].status.error, want[i].error);
        // The list does not say which scope a server belongs to, so even "userdemo" is expected
        // with the default "local".
        EXPECT_EQ(got[i].scope, "local");
        // The list parser leaves the command line in one piece: "node
        // /tmp/realcli/servers/mcp_demo.js --flag" is all command and `args` stays empty. The get
        // parser does split it.
        EXPECT_TRUE(got[i].args.empty() && got[i].env.empty());
        EXPECT_FALSE(got[i].is_active);
        EXPECT_EQ(got[i].status.last_checked, std::nullopt);
    }
}

const std::string kDemo = "/tmp/realcli/servers/mcp_demo.js";
// The long dash is part of the message and must survive; only the report's separator and mark in
// front of it are cut off.
const std::string kRefused =
    "Failed to connect \u2014 ECONNREFUSED: Unable to connect. Is the computer able to access the url?";

TEST(McpListParser, CapturedOutputs) {
    const Row http{"httpdemo", "http", std::nullopt, "http://127.0.0.1:8766/mcp", false, kRefused};
    // Rows are compared by position, so servers must come out in the order of the text. A server
    // that was not checked or awaits approval counts as not running, with the CLI's wording kept
    // as its error.
    const std::pair<std::string, std::vector<Row>> cases[] = {
        {"mcp1-list-empty", {}},
        {"mcp4-list-one", {{"demo", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt}}},
        {"mcp9-list-all",
         {{"userdemo", "stdio", "node " + kDemo + " --flag", std::nullopt, false,
           "Not checked (folder not trusted; run `claude` here)"},
          {"projdemo", "stdio", "node " + kDemo, std::nullopt, false, "Pending approval (run `claude` to approve)"},
          {"demo", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt},
          {"broken", "stdio", "node /tmp/realcli/servers/not_mcp.js", std::nullopt, false,
           "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed"},
          http}},
        {"mcp21-list-final",
         {{"userdemo", "stdio", "node " + kDemo + " --flag", std::nullopt, false,
           "Not checked (folder not trusted; run `claude` here)"},
          {"demo", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt},
          http,
          {"jsondemo", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt}}},
        {"more8-list",
         {{"s", "sse", std::nullopt, "http://127.0.0.1:9/sse", false,
           "Failed to connect \u2014 SSE error: ECONNREFUSED: Unable to connect. Is the computer able to access the "
           "url?"},
          // a URL given as a command stays a command
          {"web", "stdio", "http://127.0.0.1:9/w", std::nullopt, false,
           "Failed to connect \u2014 ENOENT: no such file or directory, posix_spawn 'http://127.0.0.1:9/w'"},
          {"h", "http", std::nullopt, "http://127.0.0.1:9/mcp", false, kRefused},
          {"e", "stdio", "/bin/false", std::nullopt, false,
           "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed"},
          {"j", "http", std::nullopt, "http://127.0.0.1:9/j", false, kRefused},
          {"gone", "stdio", "no-such-mcp-server", std::nullopt, false,
           "Failed to connect \u2014 ENOENT: Executable not found in $PATH: \"no-such-mcp-server\""}}},
        // the diagnostics block after the list (a help link, "[Conflicting scopes]", "├ …") holds no server
        {"scopes1-list-diagnostics",
         {{"dup", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt},
          {"other", "stdio", "node " + kDemo, std::nullopt, true, std::nullopt}}},
    };
    for (const auto& [file, rows] : cases) expect_rows(parse_mcp_list_output(capture(file)), rows, file);
}

TEST(McpListParser, DiagnosticsBlock) {
    const std::string captured = capture("scopes1-list-diagnostics");
    // Trimmed first, so that the end of the captured text adds no blank line to either part.
    const auto split = split_list_diagnostics(varnel::support::text::trim(captured));
    // Takes the last line of the server part. This also requires that part to end without a
    // newline, otherwise the piece after the last one would be empty.
    EXPECT_EQ(split.servers.substr(split.servers.rfind('\n') + 1), "other: node " + kDemo + " - \u2714 Connected");
    // The heading belongs to the block and is kept with it, along with the blank line that
    // follows.
    EXPECT_EQ(split.diagnostics.rfind("MCP config diagnostics \u26a0\n\nFor help configuring MCP servers", 0), 0u);
    EXPECT_NE(split.diagnostics.find("\u2514 Keep the correct endpoint"), std::string::npos);

    // Whichever line of the block comes first starts it; without one the whole text is the list.
    const std::pair<std::string, std::string> cases[] = {
        {"a: node x\n[Conflicting scopes]\n\u251c b: c", "[Conflicting scopes]\n\u251c b: c"},
        {"a: node x\n\u251c Server \"a\": defined twice", "\u251c Server \"a\": defined twice"},
        {"a: node x\nFor help configuring MCP servers, see: https://x",
         "For help configuring MCP servers, see: https://x"},
        {"a: node x\nb: node [y]", ""},
    };
    for (const auto& [text, block] : cases) {
        EXPECT_EQ(split_list_diagnostics(text).diagnostics, block) << text;
        // Each text with a block has one server before it, and the one without has two. In the
        // first case "b: c" sits inside the block and must not be counted, while the brackets in
        // "node [y]" do not start a block because they are in the middle of a line.
        EXPECT_EQ(parse_mcp_list_output(text).size(), block.empty() ? 2u : 1u) << text;
    }
}

TEST(McpListParser, PlainLines) {
    // A record without a health report: not running, but with no error either.
    auto plain = [](std::string name, std::string command) {
        return Row{std::move(name), "stdio", std::move(command), std::nullopt, false, std::nullopt};
    };
    // A line that starts no record is joined to the open one with a single space after trimming,
    // so "node" and "   --port 3000  " give "node --port 3000". With no record open yet, as for
    // "Loading servers", it is dropped. A line starting with a colon follows its position too:
    // first, it opens a record with an empty name; later, it continues the command.
    const std::pair<std::string, std::vector<Row>> cases[] = {
        {"", {}},
        {"Loading servers\nalpha: npx -y pkg", {plain("alpha", "npx -y pkg")}},
        {"alpha: npx -y pkg\nbeta: node server.js", {plain("alpha", "npx -y pkg"), plain("beta", "node server.js")}},
        {"alpha: node\r\n   --port 3000  \r\n",
         {
             plain("alpha", "node --port 3000"),
         }},
        // a plain word before a colon starts a new record, even a web address's scheme
        {"alpha: node server.js\nhttps://example.com/x",
         {plain("alpha", "node server.js"), plain("https", "//example.com/x")}},
        // a path before the colon is not a name: skipped as a first line, a continuation later
        {"/usr/bin/x: y\nalpha: node\n/opt/a:b", {plain("alpha", "node /opt/a:b")}},
        {": foo\nalpha: node\n: extra", {plain("", "foo"), plain("alpha", "node : extra")}},
        // a dash inside a command is not a health report
        {"alpha: cat - | tee x", {plain("alpha", "cat - | tee x")}},
    };
    for (const auto& [text, rows] : cases) expect_rows(parse_mcp_list_output(text), rows, text);
}

TEST(McpGetParser, CapturedOutputs) {
    // Unlike a list row, this holds the scope, and the command apart from its arguments.
    struct Case {
        std::string file;
        std::string scope;
        std::string transport;
        std::optional<std::string> command;
        std::vector<std::string> args;
        std::optional<std::string> url;
        bool running;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"mcp3-get-demo", "local", "stdio", "node", {kDemo}, std::nullopt, true, std::nullopt},
        {"mcp10-get-broken",
         "local",
         "stdio",
         "node",
         {"/tmp/realcli/servers/not_mcp.js"},
         std::nullopt,
         false,
         "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed"},
        // "User config (available in all your projects)" names the user scope
        {"mcp13-get-user",
         "user",
         "stdio",
         "node",
         {kDemo, "--flag"},
         std::nullopt,
         false,
         "Not checked (folder not trusted; run `claude` here)"},
        {"mcp14-get-project",
         "project",
         "stdio",
         "node",
         {kDemo},
         std::nullopt,
         false,
         "Pending approval (run `claude` to approve)"},
        {"mcp15-get-http", "local", "http", std::nullopt, {}, "http://127.0.0.1:8766/mcp", false, kRefused},
        {"more9-get-http-headers",
         "local",
         "http",
         std::nullopt,
         {},
         "http://127.0.0.1:9/mcp",
         false,
         "Failed to connect \u2014 ECONNREFUSED: Unable to connect. Is the computer able to access the url?"},
        {"more10-get-env-secrets",
         "local",
         "stdio",
         "/bin/false",
         {},
         std::nullopt,
         false,
         "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed"},
        {"more11-get-missing-command",
         "local",
         "stdio",
         "no-such-mcp-server",
         {},
         std::nullopt,
         false,
         "Failed to connect \u2014 ENOENT: Executable not found in $PATH: \"no-such-mcp-server\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The name is taken from the caller and not from the text, so every capture must come back
        // as "asked".
        auto s = parse_mcp_get_output(capture(c.file), "asked");
        EXPECT_EQ(s.name, "asked");
        EXPECT_EQ(s.scope, c.scope);
        EXPECT_EQ(s.transport, c.transport);
        EXPECT_EQ(s.command, c.command);
        EXPECT_EQ(s.args, c.args);
        EXPECT_EQ(s.url, c.url);
        EXPECT_EQ(s.status.running, c.running);
        EXPECT_EQ(s.status.error, c.error);
    }
}

TEST(McpGetParser, EnvironmentAndHeaders) {
    auto http = parse_mcp_get_output(capture("more9-get-http-headers"), "h");
    // Headers and environment variables go to separate maps, and each capture fills just one of
    // them. A "[REDACTED]" value is passed on as ordinary text, so a result read this way may not
    // hold the real setting.
    EXPECT_EQ(http.headers, (std::map<std::string, std::string>{{"Authorization", "[REDACTED]"}, {"X-Plain", "4"}}));
    EXPECT_TRUE(http.env.empty());
    auto local = parse_mcp_get_output(capture("more10-get-env-secrets"), "e");
    EXPECT_EQ(local.env,
              (std::map<std::string, std::string>{{"API_KEY", "[REDACTED]"}, {"PLAIN", "7"}, {"Token", "[REDACTED]"}}));
    EXPECT_TRUE(local.headers.empty());
    EXPECT_EQ(parse_mcp_get_output(capture("mcp13-get-user"), "u").env,
              (std::map<std::string, std::string>{{"FOO", "bar"}}));
}

TEST(McpGetParser, Labels) {
    // Case does not matter, and the other words on the line must not mislead: "available in all
    // your projects" is still user, and "in this project" is still local. When both Project and
    // Local appear, local wins. An unknown scope changes nothing, so "somewhere" after "Project"
    // leaves project, and on its own leaves the default.
    const std::pair<std::string, std::string> scopes[] = {
        {"Scope: Project and Local", "local"},
        {"Scope: PROJECT", "project"},
        {"Scope: User", "user"},
        {"Scope: Global", "user"},
        {"Scope: somewhere", "local"},
        {"Scope: Project\nScope: somewhere", "project"},
        {"Scope: User config (available in all your projects)", "user"},
        {"Scope: Local config (private to you in this project)", "local"},
    };
    for (const auto& [text, scope] : scopes) EXPECT_EQ(parse_mcp_get_output(text, "x").scope, scope) << text;

    // Covers repeated and empty labels. The label is removed wherever it occurs in its line, so
    // "run Command: it" loses the inner one and keeps the spaces on both sides, giving "run  it".
    // Arguments are split on runs of spaces, and the later empty "Args:" does not clear those
    // already read.
    auto s = parse_mcp_get_output(
        "x:\n  Type: sse\n  Command: run Command: it\n  Args: -y   pkg\n  Args:\n  URL: http://h\n", "x");
    EXPECT_EQ(s.transport, "sse");
    EXPECT_EQ(s.command, "run  it");
    EXPECT_EQ(s.args, (std::vector<std::string>{"-y", "pkg"}));
    EXPECT_EQ(s.url, "http://h");
    // Without a status line the server counts as not running, with no error to show.
    EXPECT_FALSE(s.status.running);
    EXPECT_EQ(s.status.error, std::nullopt);

    // Text without any known label is no failure; it gives a record of defaults, whose transport
    // is stdio although there is no command.
    auto bare = parse_mcp_get_output("nothing useful here", "x");
    EXPECT_EQ(bare.scope, "local");
    EXPECT_EQ(bare.transport, "stdio");
    EXPECT_EQ(bare.command, std::nullopt);
    EXPECT_TRUE(bare.args.empty());
}

TEST(McpGetParser, ReportedStatus) {
    // The optional is dereferenced directly, so these two captures must contain a status.
    EXPECT_TRUE(reported_status(capture("mcp3-get-demo"))->running);
    EXPECT_EQ(reported_status(capture("mcp10-get-broken"))->error,
              "Failed to connect \u2014 CONNECTION_CLOSED: Connection closed");
    // Null keeps "no status in the text" apart from "reported as not running", a difference that
    // the full record's `running` flag cannot show.
    EXPECT_EQ(reported_status("anything at all"), std::nullopt);
}

TEST(McpProjectChoices, OnlyTheChoiceKeysGo) {
    // When a choice key is removed, the rest is written out again with two-space indents and a
    // final newline, even if the input was compact. Null tells the caller that there is nothing to
    // write.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"permissions":{"allow":["Read"]},"enabledMcpjsonServers":["a"],"disabledMcpjsonServers":["b"],)"
         R"("enableAllProjectMcpServers":true,"z":1})",
         "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ]\n  },\n  \"z\": 1\n}\n"},
        {R"({"permissions":{}})", std::nullopt},  // nothing to remove: the file is left as it is
        {"{}", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(without_project_choices(text), want) << text;
    // Valid JSON that is not an object throws, so it cannot be mistaken for a file with nothing to
    // remove.
    EXPECT_THROW(without_project_choices("[1]"), std::exception);
}

TEST(McpRecords, JsonShape) {
    // Only three fields are set, so the expected text also pins the defaults, such as "stdio" and
    // "local". Unset optionals are written as null and empty maps as {}, never left out, and `env`
    // comes out sorted by key although B is given first.
    MCPServer s;
    s.name = "a";
    s.command = "node";
    s.env = {{"B", "2"}, {"A", "1"}};
    EXPECT_EQ(
        varnel::support::json::compact(varnel::support::json::write(s)),
        R"({"name":"a","transport":"stdio","command":"node","args":[],"env":{"A":"1","B":"2"},"url":null,"headers":{},)"
        R"("scope":"local","is_active":false,"status":{"running":false,"error":null,"last_checked":null}})");
}

}  // namespace
