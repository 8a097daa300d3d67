// The command lines of `claude mcp add` built from the page's form.
#include <gtest/gtest.h>

#include "commands/mcp/mcp.hpp"

namespace {

using namespace varnel::commands::mcp;
using Args = std::vector<std::string>;

AddRequest stdio(std::string command, Args args = {}, std::string scope = "local") {
    AddRequest r;
    r.name = "srv";
    r.transport = "stdio";
    r.command = std::move(command);
    r.args = std::move(args);
    r.scope = std::move(scope);
    return r;
}

AddRequest remote(std::string transport, std::optional<std::string> url) {
    AddRequest r;
    r.name = "srv";
    r.transport = std::move(transport);
    r.url = std::move(url);
    r.scope = "user";
    return r;
}

TEST(McpAddArguments, Layouts) {
    auto with_env = stdio("node", {"server.js"});
    with_env.env = {{"A", "1"}, {"B", "x=y"}};
    auto env_no_args = stdio("node");
    env_no_args.env = {{"TOKEN", "t"}};
    auto sse_headers = remote("sse", "http://127.0.0.1:9/sse");
    sse_headers.headers = {{"Authorization", "Bearer abc"}};
    auto other = stdio("node");
    other.transport = "websocket";
    auto dash_args = stdio("npx", {"-y", "--flag=1", "pkg"}, "project");

    const std::pair<AddRequest, Args> cases[] = {
        // `--` before a command with arguments or a dash, none before a plain one
        {stdio("npx", {"-y", "@scope/pkg"}), {"add", "-s", "local", "srv", "--", "npx", "-y", "@scope/pkg"}},
        {stdio("my-server"), {"add", "-s", "local", "srv", "--", "my-server"}},
        {stdio("node"), {"add", "-s", "local", "srv", "node"}},
        {stdio("node", {}, "user"), {"add", "-s", "user", "srv", "node"}},
        {dash_args, {"add", "-s", "project", "srv", "--", "npx", "-y", "--flag=1", "pkg"}},
        // `-e` takes every argument up to the next option: after the name, ended by `--`
        {with_env, {"add", "-s", "local", "srv", "-e", "A=1", "-e", "B=x=y", "--", "node", "server.js"}},
        {env_no_args, {"add", "-s", "local", "srv", "-e", "TOKEN=t", "--", "node"}},
        // remote servers
        {remote("sse", "http://h/sse"), {"add", "-s", "user", "--transport", "sse", "srv", "http://h/sse"}},
        {remote("http", "http://h/mcp"), {"add", "-s", "user", "--transport", "http", "srv", "http://h/mcp"}},
        // headers after the URL, as the CLI's own help shows them
        {sse_headers,
         {"add", "-s", "user", "--transport", "sse", "srv", "http://127.0.0.1:9/sse", "-H",
          "Authorization: Bearer abc"}},
        // any other transport: nothing after the name
        {other, {"add", "-s", "local", "srv"}},
    };
    for (const auto& [req, want] : cases) {
        auto got = build_add_arguments(req);
        ASSERT_TRUE(std::holds_alternative<Args>(got)) << std::get<std::string>(got);
        EXPECT_EQ(std::get<Args>(got), want);
    }
}

TEST(McpAddArguments, MissingParts) {
    auto no_command = stdio("x");
    no_command.command.reset();
    const std::pair<AddRequest, std::string> cases[] = {
        {no_command, "Command is required for stdio transport"},
        {remote("sse", std::nullopt), "URL is required for SSE transport"},
        {remote("http", std::nullopt), "URL is required for HTTP transport"},
    };
    for (const auto& [req, message] : cases) {
        auto got = build_add_arguments(req);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_EQ(std::get<std::string>(got), message);
    }
}

// Values that the CLI would read as options ("--help" prints the help and exits with 0), or
// receive cut short at a NUL.
TEST(McpAddArguments, OptionLikeValuesAreRefused) {
    auto name = stdio("node");
    name.name = "--help";
    auto scope = stdio("node", {}, "-h");
    auto env = stdio("node");
    env.env = {{"-x", "1"}};
    auto url = remote("http", "--help");
    auto header = remote("sse", "http://h/sse");
    header.headers = {{"-H", "v"}};
    auto nul = stdio("node");
    nul.name = std::string("ok\0--help", 9);
    const std::pair<AddRequest, std::string> cases[] = {
        {name, "Server name must not start with \"-\": --help"},
        {scope, "Scope must not start with \"-\": -h"},
        {env, "Environment variable name must not start with \"-\": -x"},
        {url, "URL must not start with \"-\": --help"},
        {header, "Header name must not start with \"-\": -H"},
        {nul, "Server name must not contain a NUL character"},
    };
    for (const auto& [req, message] : cases) {
        auto got = build_add_arguments(req);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_EQ(std::get<std::string>(got), message);
    }
}

}  // namespace
