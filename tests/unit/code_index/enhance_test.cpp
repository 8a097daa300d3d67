// Prompt enhancement against the fake `node`: the limits checked before any server starts, the
// merging of several rounds, the cuts of long context, failures reported as failures, and the
// session history that guides the queries.
#include <gtest/gtest.h>

#include "commands/code_index/enhance.hpp"
#include "fake_node.hpp"

namespace {

using namespace varnel::testing;
using namespace varnel::commands::code_index;

// Runs prompt enhancement end to end against a scripted fake node and compares the queries sent
// with the fields of the result. A script holds the handshake and then one answer per expected
// search, in the order the rounds ask. Enhancement takes keywords from the prompt, and from
// session history when both ids are given, sends its queries and appends the merged snippets.
// Failures come back in the error field with the prompt intact, not as exceptions. The history
// loader is also tested alone, on files in the fake home.
std::vector<std::string> steps_with(std::vector<std::string> answers) {
    auto steps = FakeNode::handshake();
    for (const auto& a : answers)
        for (auto& s : FakeNode::answer(a)) steps.push_back(s);
    return steps;
}

// The fake home serves as the project because that folder exists and so passes the path check. The
// other fields keep their defaults, and the tests of several rounds rely on multi-round search
// being on by default.
EnhanceRequest request(const FakeNode& node, std::string prompt) {
    EnhanceRequest r;
    r.prompt = std::move(prompt);
    r.projectPath = node.home().string();
    return r;
}

// Picks the searches out of all received lines; the initialize request and the notification have
// other method names and are passed over.
std::vector<std::string> sent_queries(const FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& line : node.received()) {
        auto v = varnel::json::parse(line);
        if (v.value("method", "") == "tools/call") out.push_back(v["params"]["arguments"]["query"]);
    }
    return out;
}

TEST(ZorvikEnhance, LimitsAndMissingProjectStopBeforeAnyServerStarts) {
    FakeNode node;
    // One byte over the limit of 80000.
    auto long_prompt = request(node, std::string(80001, 'a'));
    auto r = enhance_prompt_with_context(long_prompt);
    EXPECT_EQ(*r.error, "提示词过长（80001 字符），超过最大限制（80000 字符）。请缩短提示词或分批处理。");
    EXPECT_EQ(r.enhancedPrompt, long_prompt.prompt);
    EXPECT_FALSE(r.zorvikUsed);

    auto missing = request(node, "fix the parser");
    missing.projectPath = (node.home() / "no-such-project").string();
    EXPECT_EQ(*enhance_prompt_with_context(missing).error, "Project path does not exist");

    // All three words are dropped as keywords, which leaves nothing to search for.
    EXPECT_EQ(*enhance_prompt_with_context(request(node, "the a an")).error,
              "No keywords could be extracted from prompt");
    // Checked once at the end, so it covers all three rejected requests.
    EXPECT_EQ(node.starts(), 0u);
}

TEST(ZorvikEnhance, APromptOfTheLargestSizeIsSearchedAndNothingFoundLeavesItUnchanged) {
    FakeNode node;
    // The prompt is a single word over and over, so the script answers just one search.
    node.script(steps_with({""}));
    std::string prompt;
    while (prompt.size() < 80000) prompt += "word ";
    prompt.resize(80000);
    auto r = enhance_prompt_with_context(request(node, prompt));
    EXPECT_EQ(r.error, std::nullopt);
    // The flag says that a search succeeded, not that it found something: here it is true with a
    // context count of 0.
    EXPECT_TRUE(r.zorvikUsed);
    EXPECT_EQ(r.contextCount, 0u);
    // With nothing to append the prompt comes back as given, even with the space at its end.
    EXPECT_EQ(r.enhancedPrompt, prompt);
    EXPECT_EQ(node.starts(), 1u);
}

TEST(ZorvikEnhance, RoundsMergeWithoutRepeatedSnippets) {
    FakeNode node;
    // A blank line separates snippets. The second answer repeats the b.c snippet, so the merge
    // yields a.c, b.c, c.c in order of first appearance and a count of 3.
    node.script(steps_with({"Path: a.c\nint a;\n\nPath: b.c\nint b;", "Path: c.c\nint c;\n\nPath: b.c\nint b;", ""}));
    auto r = enhance_prompt_with_context(request(node, "  alphaword betaword  "));
    // The first round sends both keywords together, the next two send them one by one.
    EXPECT_EQ(sent_queries(node), (std::vector<std::string>{"alphaword betaword", "alphaword", "betaword"}));
    EXPECT_EQ(r.contextCount, 3u);
    EXPECT_EQ(r.enhancedPrompt,
              "alphaword betaword\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\n"
              "Path: a.c\nint a;\n\nPath: b.c\nint b;\n\nPath: c.c\nint c;");
    // The original keeps its outer spaces, while the enhanced text starts from the trimmed prompt.
    EXPECT_EQ(r.originalPrompt, "  alphaword betaword  ");
}

TEST(ZorvikEnhance, LongContextIsCutWithANote) {
    FakeNode node;
    // The heading line is 10 bytes long, so the text is 3001 bytes, one more than the default
    // context limit of 3000.
    const std::string text = "Path: x.c\n" + std::string(3001 - 10, 'a');
    node.script(steps_with({text}));
    auto req = request(node, "alphaword betaword");
    // A single round sends one query, which matches the one scripted answer.
    req.enableMultiRound = false;
    auto r = enhance_prompt_with_context(req);
    EXPECT_EQ(sent_queries(node).size(), 1u);
    EXPECT_EQ(r.contextCount, 1u);
    EXPECT_EQ(r.enhancedPrompt, "alphaword betaword\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\n" +
                                    text.substr(0, 3000) +
                                    "...\n\n[上下文过长，已自动截断。建议在设置中降低 maxContextLength 参数]");

    // A context that would take the enhanced prompt past 150000 bytes is cut to the room left.
    FakeNode big;
    big.script(steps_with({"Path: y.c\n" + std::string(100000, 'b')}));
    std::string prompt;
    while (prompt.size() < 80000) prompt += "word ";
    prompt.resize(80000);
    auto large = request(big, prompt);
    // Raised above the 100000-byte answer so that the context limit does not cut first and the
    // limit on the whole prompt is the one at work.
    large.maxContextLength = 200000;
    auto cut = enhance_prompt_with_context(large);
    const std::string heading = "\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\n";
    const std::string note = "...\n\n[上下文已自动调整以适应长度限制]";
    // The prompt ends with a space, which the enhanced prompt leaves out; the room is 150000 less
    // the prompt's 80000 bytes and a margin of 100.
    EXPECT_EQ(cut.enhancedPrompt.size(), 79999 + heading.size() + 69900 + note.size());
    EXPECT_EQ(cut.enhancedPrompt.substr(cut.enhancedPrompt.size() - note.size()), note);
    EXPECT_TRUE(cut.zorvikUsed);
}

TEST(ZorvikEnhance, FailuresAreReportedAsFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        bool multi;
        std::string error;
    };
    // The marker stands for the id of the request being answered, so the same line can fail rounds
    // with different ids.
    const std::string err = R"(say {"jsonrpc":"2.0","id":@ID@,"error":{"code":-1,"message":"nope"}})";
    // After the initialize answer come two reads in a row: one takes the initialized notification,
    // which gets no reply, and the other takes the first search. The last case then fails all
    // three rounds that two keywords produce.
    const std::vector<Case> cases = {
        {"the handshake fails", {"read", err}, true, "Failed to initialize MCP: MCP error -1: nope"},
        {"the single search fails",
         {"read", "say {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", "read", "read", err},
         false,
         "Failed to search context: MCP error -1: nope"},
        {"every round fails",
         {"read", "say {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", "read", "read", err, "read", err, "read", err},
         true,
         "Failed to search context: MCP error -1: nope"},
    };
    for (const auto& c : cases) {
        FakeNode node;
        node.script(c.steps);
        auto req = request(node, "alphaword betaword");
        req.enableMultiRound = c.multi;
        auto r = enhance_prompt_with_context(req);
        EXPECT_FALSE(r.zorvikUsed) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.enhancedPrompt, "alphaword betaword") << c.what;
        EXPECT_EQ(r.contextCount, 0u) << c.what;
    }
    // One failed round among good ones is skipped.
    FakeNode node;
    auto steps = FakeNode::handshake();
    // The first round gets the error, the second finds a.c and the third finds nothing, so the
    // count is 1 and the error does not surface.
    steps.insert(steps.end(), {"read", err});
    for (auto& s : FakeNode::answer("Path: a.c\nint a;")) steps.push_back(s);
    for (auto& s : FakeNode::answer("")) steps.push_back(s);
    node.script(steps);
    auto r = enhance_prompt_with_context(request(node, "alphaword betaword"));
    EXPECT_TRUE(r.zorvikUsed);
    EXPECT_EQ(r.contextCount, 1u);
}

// Returns the line without its newline, so a caller can also build a file whose last line is
// unfinished.
std::string user_line(int i) {
    return R"({"type":"user","message":{"role":"user","content":"message )" + std::to_string(i) + R"("}})";
}

TEST(ZorvikEnhance, RecentHistory) {
    FakeNode node;
    auto dir = node.home() / ".claude" / "projects" / "-p";
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += user_line(i) + "\n";
    write_file(dir / "s30.jsonl", thirty);
    auto got = load_recent_history("-p", "s30", 10);
    ASSERT_EQ(got.size(), 10u);
    // The last ten of thirty messages are kept, and they stay in file order, oldest first.
    EXPECT_EQ(got.front().content, "message 21");
    EXPECT_EQ(got.back().content, "message 30");

    // Ten real messages sit before sixteen summary lines. Message 10 is the 22nd line from the end
    // and is not returned although just four of the ten wanted were found, so the loader looks
    // back over a limited number of lines.
    std::string sparse;
    for (int i = 1; i <= 10; ++i) sparse += user_line(i) + "\n";
    for (int i = 0; i < 16; ++i)
        sparse += R"({"type":"summary","summary":"x"})"
                  "\n";
    // Role and content may also stand at the top level, without a message object around them.
    sparse += R"({"role":"assistant","content":"top-level form"})"
              "\n";
    // For a list of blocks the text block is used and the tool_use block before it is skipped.
    sparse +=
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use"},{"type":"text","text":"blocks"}]}})"
        "\n";
    sparse += R"({"type":"system","message":{"role":"system","content":"not a conversation role"}})"
              "\n";
    sparse += user_line(99) + "\n";
    // No newline follows, and this last message must still be read.
    sparse += user_line(100);
    write_file(dir / "sparse.jsonl", sparse);
    got = load_recent_history("-p", "sparse", 10);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].content, "top-level form");
    EXPECT_EQ(got[1].content, "blocks");
    EXPECT_EQ(got[3].content, "message 100");

    // Ids that contain a slash or are .., and sessions without a file, give an empty list instead
    // of an exception.
    EXPECT_TRUE(load_recent_history("a/b", "s30", 10).empty());
    EXPECT_TRUE(load_recent_history("..", "s30", 10).empty());
    EXPECT_TRUE(load_recent_history("-p", "missing", 10).empty());
}

TEST(ZorvikEnhance, HistoryGuidesTheQueries) {
    FakeNode node;
    write_file(node.home() / ".claude" / "projects" / "-p" / "s.jsonl",
               R"({"type":"user","message":{"role":"user","content":"the bug is in src/app/main.rs now"}})"
               "\n");
    node.script(steps_with({"", "", ""}));
    auto req = request(node, "fix the parser");
    req.projectId = "-p";
    req.sessionId = "s";
    auto r = enhance_prompt_with_context(req);
    EXPECT_TRUE(r.zorvikUsed);
    // The word "the" is dropped and the path from the history joins the keywords. The first query
    // holds everything, the second the prompt's own words and the third the path alone.
    EXPECT_EQ(sent_queries(node),
              (std::vector<std::string>{"fix parser src/app/main.rs", "fix parser", "src/app/main.rs"}));

    // Without a session id the prompt's keywords alone make the queries.
    FakeNode plain;
    plain.script(steps_with({"", ""}));
    auto no_session = request(plain, "fix the parser");
    // The project id by itself is not enough to load history, so no path appears in the queries
    // below.
    no_session.projectId = "-p";
    enhance_prompt_with_context(no_session);
    EXPECT_EQ(sent_queries(plain), (std::vector<std::string>{"fix parser", "parser"}));
}

}  // namespace
