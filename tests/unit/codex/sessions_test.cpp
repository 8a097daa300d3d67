// Codex session files: finding one by id, the session list (depth, user-prompt rule, model,
// newest first, early stop), and the real CLI's rollouts.
#include <gtest/gtest.h>

#include "commands/codex/session/files.hpp"
#include "common/harness.hpp"

namespace {

using namespace varnel::commands::codex;
using namespace varnel::testing;
using varnel::json;

std::string meta(const std::string& id, const std::string& ts, const json& extra = json::object()) {
    json payload = {{"id", id}, {"timestamp", ts}, {"cwd", "/p/" + id}};
    payload.update(extra);
    return json{{"timestamp", ts}, {"type", "session_meta"}, {"payload", payload}}.dump() + "\n";
}
std::string user(const json& content, const std::string& ts = "2025-06-01T10:00:00Z") {
    return json{{"timestamp", ts},
                {"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", "user"}, {"content", content}}}}
               .dump() +
           "\n";
}
json text(const std::string& t) {
    return {{"type", "input_text"}, {"text", t}};
}
std::string turn_context(const std::string& model, const std::string& ts) {
    return json{{"timestamp", ts}, {"type", "turn_context"}, {"payload", {{"model", model}}}}.dump() + "\n";
}

TEST(CodexSessions, ListFindAndPromptRules) {
    TempDir dir;
    const auto root = dir.path() / "sessions";
    const auto day = root / "2025" / "06" / "01";
    // a: the environment context item is passed over; the model comes from turn_context, which names
    // one in every turn, so the reading goes on to the last timestamp.
    write_file(
        day / "rollout-a.jsonl",
        meta("a", "2025-06-01T09:00:00Z") + user(json::array({text("<environment_context>x"), text("  ")})) +
            user(json::array({text("# AGENTS.md instructions\n..."), text("real request")}), "2025-06-01T09:05:00Z") +
            turn_context("gpt-5", "2025-06-01T09:06:00Z") + "not json\n" +
            user(json::array({text("later")}), "2025-06-01T11:00:00Z"));
    // b: only its first line; newer than a.
    write_file(day / "rollout-b.jsonl", meta("b", "2025-06-02T08:00:00+02:00"));
    // c: a model only in the first line stays unknown; a later session_meta names one.
    write_file(day / "rollout-c.jsonl", meta("c", "2025-05-01T00:00:00Z", {{"model", "first-only"}}) + "\n" +
                                            meta("c2", "2025-05-01T00:00:01Z", {{"model", "o3"}}));
    // Files that are found by id but never listed, and files that are neither.
    write_file(root / "rollout-shallow.jsonl", meta("shallow", "2025-06-01T09:00:00Z"));
    write_file(day / "deeper" / "rollout-deep.jsonl", meta("deep", "2025-06-01T09:00:00Z"));
    write_file(day / "rollout-bad-time.jsonl", meta("badtime", "yesterday"));
    write_file(day / "rollout-not-meta.jsonl", user(json::array({text("x")})) + meta("late", "2025-06-01T09:00:00Z"));
    write_file(day / "notes.txt", meta("txt", "2025-06-01T09:00:00Z"));

    const auto list = list_codex_sessions_in(root);
    std::vector<json> got;
    for (const auto& s : list) got.push_back(to_json(s));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], json({{"id", "b"},
                            {"projectPath", "/p/b"},
                            {"createdAt", 1748844000},
                            {"updatedAt", 1748844000},
                            {"mode", "read-only"},
                            {"model", nullptr},
                            {"status", "completed"},
                            {"firstMessage", nullptr},
                            {"lastMessageTimestamp", nullptr}}));
    EXPECT_EQ(got[1]["id"], "a");
    EXPECT_EQ(got[1]["firstMessage"], "real request");
    EXPECT_EQ(got[1]["model"], "gpt-5");
    EXPECT_EQ(got[1]["lastMessageTimestamp"], "2025-06-01T11:00:00Z");
    EXPECT_EQ(got[1]["updatedAt"], 1748775600);
    EXPECT_EQ(got[2]["id"], "c");
    EXPECT_EQ(got[2]["model"], "o3");
    EXPECT_EQ(to_json(list[0]).dump().substr(0, 7), "{\"id\":\"");  // key order as declared

    for (const std::string id : {"a", "shallow", "deep", "badtime"})
        EXPECT_TRUE(find_codex_session_file(root, id)) << id;
    for (const std::string id : {"A", "late", "txt", "missing"}) EXPECT_FALSE(find_codex_session_file(root, id)) << id;
    EXPECT_TRUE(list_codex_sessions_in(dir.path() / "none").empty());
}

TEST(CodexSessions, RealRolloutsListWithTheirModelAndPrompt) {
    const auto root = source_path("tests/fixtures/real-cli/codex/home/.codex/sessions");
    const auto list = list_codex_sessions_in(root);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "01a28562-2a78-7381-b637-e961269d37b4");
    EXPECT_EQ(list[0].first_message, "TOOLTEST: run echo tool-ok\n");
    EXPECT_EQ(list[0].model, "gpt-5");
    EXPECT_EQ(list[0].project_path, "/tmp/realcli/proj");
    EXPECT_EQ(list[1].first_message, "say hello\n");
    // Last active when its third turn (a resume) ended, not when its first prompt came.
    EXPECT_EQ(list[1].last_message_timestamp, "2026-12-17T19:02:11.921Z");
    EXPECT_EQ(list[0].last_message_timestamp, "2026-12-17T19:02:13.042Z");
}

}  // namespace
