// The code-index client against a fake `node` that replays scripted answers: the exact lines it
// writes, how it reads answers, the time limit, and the server file it writes out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/code_index/client.hpp"
#include "commands/code_index/sidecar.hpp"
#include "fake_node.hpp"
#include "support/files.hpp"

namespace {

using namespace varnel::testing;
using varnel::commands::code_index::ZorvikClient;
namespace code_index = varnel::commands::code_index;

// Scripts a fake node process, drives ZorvikClient against it and compares the lines the client
// wrote with the text or error it returned. The order matters: the script goes in before start,
// and initialize runs before any search. The handshake uses request id 1, so the scripted answers
// to a first search carry id 2. The response time limit is set on the class, not on one client.
// The last test needs no fake process, because it looks at the server file that start writes
// before node is found.
TEST(ZorvikClient, WritesTheHandshakeAndNumbersRequestsFromOne) {
    FakeNode node;
    auto steps = FakeNode::handshake();
    for (auto& s : FakeNode::answer("Path: a.c\nint a;")) steps.push_back(s);
    node.script(steps);

    auto client = ZorvikClient::start();
    client->initialize();
    // Backslashes in the project path are sent as forward slashes, so C:\work\app arrives as
    // C:/work/app.
    EXPECT_EQ(client->search_context("C:\\work\\app", "user name"), "Path: a.c\nint a;");
    client->shutdown();

    auto got = node.received();
    // The middle line is a notification: it has no id and uses up no number, which is why the
    // search that follows is request 2.
    ASSERT_EQ(got.size(), 3u);
    // The lines are compared as whole text, so key order counts: jsonrpc, id, method, params
    // outside, alphabetical order inside params.
    EXPECT_EQ(
        got[0],
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tolvern","version":"4.1.3"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":null})");
    EXPECT_EQ(
        got[2],
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{"project_root_path":"C:/work/app","query":"user name"},"name":"search_context"}})");
}

// A non-null error wins over a result, and a null error is ignored. Only the first content element
// is examined, and it must have text. An answer with another id is skipped, but a line that is not
// JSON, or a message notification without an id, fails the search even when a good answer follows.
TEST(ZorvikClient, ReadsEachKindOfAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // what the server prints for the search request
        std::string outcome;             // the text found, or "error: <message>"
    };
    // The id must be 2 to match the search; with id 1 the line would be passed over as stale.
    const std::string ok = R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"found"}]}})";
    const std::vector<Case> cases = {
        {"a plain answer", {ok}, "found"},
        {"error beside result",
         {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"boom"},"result":{"content":[{"type":"text","text":"x"}]}})"},
         "error: MCP error -32000: boom"},
        {"neither", {R"({"jsonrpc":"2.0","id":2})"}, "error: No result in response"},
        {"null result", {R"({"jsonrpc":"2.0","id":2,"result":null})"}, "error: No result in response"},
        {"null error beside a result",
         {R"({"jsonrpc":"2.0","id":2,"error":null,"result":{"content":[{"type":"text","text":"y"}]}})"},
         "y"},
        {"empty content",
         {R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"},
         "error: Invalid search_context response format"},
        {"first element without text",
         {R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"image"},{"text":"z"}]}})"},
         "error: Invalid search_context response format"},
        {"second element never looked at",
         {R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"first"},42]}})"},
         "first"},
        {"a log line before the answer", {"Indexing project...", ok}, "error: expected value at line 1 column 1"},
        {"a notification from the server",
         {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", ok},
         "error: missing field `id`"},
        {"a stale answer to an earlier request is skipped", {R"({"jsonrpc":"2.0","id":1,"result":{}})", ok}, "found"},
        {"the server ends without answering", {"exit"}, "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        FakeNode node;
        auto steps = FakeNode::handshake();
        steps.push_back("read");
        // The word exit is itself a script step and goes in unchanged, while the other lines are
        // wrapped in a say step. The read added before them makes the server wait for the search
        // request.
        for (const auto& l : c.lines) steps.push_back(l == "exit" ? l : "say " + l);
        node.script(steps);
        auto client = ZorvikClient::start();
        client->initialize();
        std::string outcome;
        try {
            outcome = client->search_context("/p", "q");
        } catch (const varnel::Error& e) {
            // Errors are folded into the same string as found text, so one column of the table
            // covers both. A server that ends early shows up here as a parse error on empty input.
            outcome = std::string("error: ") + e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

// Unlike other notifications, progress lines may come before the answer without failing the
// search. Each is passed to the callback as a pair of progress and total.
TEST(ZorvikClient, ProgressNotificationsReachTheCallerWhoAskedForThem) {
    FakeNode node;
    auto steps = FakeNode::handshake();
    steps.push_back("read");
    // The token equals the id of the search request, 2, which is how the progress is tied to it.
    steps.push_back(
        R"(say {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":2,"progress":1,"total":4}})");
    steps.push_back(
        R"(say {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":2,"progress":4,"total":4}})");
    // Empty text is a valid answer and comes back as an empty string, not as a format error.
    steps.push_back(R"(say {"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":""}]}})");
    node.script(steps);
    auto client = ZorvikClient::start();
    client->initialize();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    EXPECT_EQ(client->search_context("/p", "q", [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); }),
              "");
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {4, 4}}));
    // The token is sent when a callback is given; the exact request line in the first test, which
    // passes none, has no _meta.
    EXPECT_NE(node.received().back().find(R"("_meta":{"progressToken":2})"), std::string::npos);
}

TEST(ZorvikClient, ATimedOutRequestEndsTheClientSoItsLateAnswerIsNeverRead) {
    FakeNode node;
    auto steps = FakeNode::handshake();
    steps.push_back("read");
    steps.push_back("sleep 5");
    steps.push_back(R"(say {"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"late"}]}})");
    node.script(steps);
    auto client = ZorvikClient::start();
    client->initialize();
    // Set after initialize, so the handshake is not held to 200 ms. The scripted five-second sleep
    // lies far beyond it.
    ZorvikClient::set_response_time_limit(std::chrono::milliseconds(200));
    // The expected message says 30s even with the shorter limit set here.
    EXPECT_EQ(error_of([&] { client->search_context("/p", "q"); }), "Request timeout (30s)");
    // The second search fails at once because the timeout closed the client, so nothing is left
    // that could read the late answer.
    EXPECT_EQ(error_of([&] { client->search_context("/p", "q"); }), "stdin not available");
    client->shutdown();
}

TEST(ZorvikClient, WritesTheServerFileBeforeLookingForNodeAndReplacesAChangedOne) {
    TempHome home;
    // An empty folder as the whole PATH guarantees that no node is found.
    TempDir empty;
    const auto file = home.home() / ".zorvik" / "zorvik-mcp-server.cjs";
    {
        ScopedEnv path("PATH", empty.path().string());
        EXPECT_EQ(error_of([] { ZorvikClient::start(); }),
                  "Node.js not found. Please install Node.js to use zorvik.\nDownload from: https://nodejs.org/");
    }
    // The start failed, yet the file is complete, which shows that writing it comes first.
    EXPECT_EQ(read_file(file), std::string(code_index::server_program()));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits that stat also reports.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    write_file(file, "#!/usr/bin/env node\nprocess.stdout.write('planted\\n');\n");
    {
        ScopedEnv path("PATH", empty.path().string());
        ZorvikClient::set_response_time_limit(std::chrono::seconds(30));
        // The error is ignored because the rewritten file is the point; error_of keeps the
        // exception from ending the test.
        error_of([] { ZorvikClient::start(); });
    }
    EXPECT_EQ(read_file(file), std::string(code_index::server_program()));
    EXPECT_TRUE(code_index::is_current_sidecar(file));
}

}  // namespace
