// Gemini sessions of a project: the project hash, the chat files of both layouts (whole JSON
// objects under the hash folder, JSONL files under the short name of projects.json), detail,
// deletion and the log entries.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../bench/gemini/chat_shapes.hpp"
#include "../window/command_fixture.hpp"
#include "commands/gemini/chats.hpp"
#include "common/harness.hpp"
#include "support/json.hpp"

namespace {

using varnel::json;
namespace fs = std::filesystem;
using namespace varnel::commands::gemini;

// The path is hashed as the text given. A trailing slash is part of that text, so
// "/tmp/realcli/proj/" names another folder than "/tmp/realcli/proj", and a caller must pass a
// project path in the spelling the CLI used.
TEST(GeminiProjectHash, Vectors) {
    EXPECT_EQ(project_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The captured CLI's own projectHash of its project folder.
    EXPECT_EQ(project_hash("/tmp/realcli/proj"), "f0c81a8e478fd8a851845833fb368ec020ba420f4d808be3ec34c480f80e6425");
    EXPECT_NE(project_hash("/tmp/realcli/proj/"), project_hash("/tmp/realcli/proj"));
}

// Works on a temporary home filled with chats recorded from the real CLI. GoogleTest builds a new
// fixture object for each test, so the deletions and added files of one test do not reach another.
class GeminiChats : public varnel::testing::CommandFixture {
protected:
    void SetUp() override {
        // Without the recursive option fs::copy takes just the files directly in the source folder
        // and leaves its subfolders behind, so the chats under .gemini would be missing.
        fs::copy(varnel::testing::source_path("tests/fixtures/real-cli/gemini/home"), home.home(),
                 fs::copy_options::recursive);
    }
    // The folder of the whole-JSON layout. The JSONL chats of the same project lie under
    // .gemini/tmp/proj/chats, and the commands have to read both.
    fs::path hash_chats() const { return home.home() / ".gemini" / "tmp" / project_hash(kProject) / "chats"; }
    // Writes one chat in the whole-JSON layout. The file name and the session id are independent,
    // which lets a test put the same id into two files. lastUpdated equals startTime, or is left
    // out altogether when with_last_updated is false.
    void chat_json(const std::string& name, const std::string& sid, const std::string& start, const json& messages,
                   bool with_last_updated = true) {
        json c{
            {"sessionId", sid}, {"projectHash", project_hash(kProject)}, {"startTime", start}, {"messages", messages}};
        if (with_last_updated) c["lastUpdated"] = start;
        varnel::testing::write_file(hash_chats() / name, c.dump());
    }
    static constexpr const char* kProject = "/tmp/realcli/proj";
    varnel::testing::TempHome home;
};

TEST_F(GeminiChats, ListsBothLayoutsNewestFirst) {
    // The two leading spaces must come back unchanged in firstMessage: the listing does not trim
    // what it shows.
    chat_json("a.json", "old-1", "2026-12-02T10:00:00.000Z", json::array({{{"content", "  hello"}}}));
    chat_json("b.json", "old-2", "2026-12-03T10:00:00.000Z", json::array());
    // Dated between "no-last" and "old-2", yet missing from the expected ids: a chat whose first
    // message starts with "Your task is to" is left out, and leading spaces do not hide that
    // start.
    chat_json("c.json", "task", "2026-12-04T10:00:00.000Z", json::array({{{"content", "  Your task is to sum"}}}));
    // The same words with a small "y" stay listed, so the comparison above is case-sensitive.
    chat_json("d.json", "lower", "2026-12-01T10:00:00.000Z", json::array({{{"content", "your task is to sum"}}}));
    // Would be the newest of the hand-written chats, but it is expected to be left out because a
    // whole-JSON chat needs lastUpdated. A JSONL header without it falls back to startTime
    // instead, as read_by_search shows.
    chat_json("e.json", "no-last", "2026-12-05T10:00:00.000Z", json::array(), false);
    // This file and the next two must neither appear in the list nor make the call fail: an
    // extension in capitals, a name that goes on after .json, and text that does not parse.
    varnel::testing::write_file(hash_chats() / "f.JSON", "{}");
    varnel::testing::write_file(hash_chats() / "g.json.bak", "{}");
    varnel::testing::write_file(hash_chats() / "h.json", "{not json");

    auto list = run("list_gemini_sessions", {{"projectPath", kProject}});
    // Collected in list order, so the comparison below checks which chats are listed and also how
    // they are sorted.
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s["sessionId"]);
    // The three recorded JSONL chats come first, then the hand-written ones by falling date: old-2
    // of 3 December, old-1 of the 2nd, lower of the 1st. The order of the files' names (a, b, d)
    // would give old-1 first.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"75c71273-b11b-4a30-9a84-4f9805f57d26", "4140fffd-eda3-4ab7-af0d-a397067d8bfd",
                                        "d4d14163-f4d4-429d-a5f2-0477535ac583", "old-2", "old-1", "lower"}));
    // Compares the whole entry, so a key too many or too few fails as well. The first message
    // keeps its final line break.
    EXPECT_EQ(
        list[1],
        varnel::ojson::parse(
            R"({"sessionId":"4140fffd-eda3-4ab7-af0d-a397067d8bfd","fileName":"session-2026-12-17T19-04-4140fffd.jsonl","startTime":"2026-12-17T19:04:10.044Z","firstMessage":"TOOLTEST: run echo tool-ok\n"})"));
    // A chat without messages is still listed, with null rather than an empty text as its first
    // message.
    EXPECT_EQ(list[3]["firstMessage"], nullptr);
    EXPECT_EQ(list[4]["firstMessage"], "  hello");
    // The refused turn was taken back: nothing but the preamble is left.
    EXPECT_EQ(list[0]["firstMessage"], nullptr);

    // Listing a project without a chats folder is no error and gives an empty array, while detail
    // and deletion of such a project fail with "No chats directory found".
    EXPECT_EQ(run("list_gemini_sessions", {{"projectPath", "/elsewhere"}}), json::array());
}

TEST_F(GeminiChats, JsonlEditsAreApplied) {
    auto d = run("get_gemini_session_detail",
                 {{"projectPath", kProject}, {"sessionId", "d4d14163-f4d4-429d-a5f2-0477535ac583"}});
    EXPECT_EQ(d["lastUpdated"], "2026-12-17T19:04:08.319Z");
    EXPECT_EQ(d["projectHash"], project_hash(kProject));
    // preamble + three prompts and three answers; the $patch turned the first answer into parts.
    ASSERT_EQ(d["messages"].size(), 7u);
    // Index 0 is the preamble, so prompts stand at 1, 3 and 5 and answers at 2, 4 and 6. The patch
    // reached just the answer at 2; the one at 6 is still a plain string.
    EXPECT_EQ(d["messages"][2]["content"],
              json::parse(R"([{"text":"Hello! This is the fake Gemini server saying hello."}])"));
    EXPECT_EQ(d["messages"][6]["content"], "Hello! This is the fake Gemini server saying hello.");

    // The tool call record written three times under one id is one message, in its last state.
    auto t = run("get_gemini_session_detail",
                 {{"projectPath", kProject}, {"sessionId", "4140fffd-eda3-4ab7-af0d-a397067d8bfd"}});
    // ASSERT ends the test on a wrong count, before index 2 is read below.
    ASSERT_EQ(t["messages"].size(), 5u);
    EXPECT_EQ(t["messages"][2]["toolCalls"][0]["status"], "success");

    auto r = run("get_gemini_session_detail",
                 {{"projectPath", kProject}, {"sessionId", "75c71273-b11b-4a30-9a84-4f9805f57d26"}});
    // This is the chat that the listing shows with a null first message: the rewind removed the
    // prompt, and the preamble does not count as one.
    EXPECT_EQ(r["messages"].size(), 1u);

    // Unknown and half-written lines are passed over.
    auto c = parse_jsonl_chat(
        "{\"sessionId\":\"s\",\"startTime\":\"t\",\"lastUpdated\":\"t\"}\n{\"$future\":1}\n"
        "{\"id\":\"1\",\"type\":\"user\",\"content\":\"x\"}\n{\"id\":\"2\",\"ty");
    EXPECT_EQ(c.messages.size(), 1u);

    // A message nested far too deep is passed over like any line that does not read.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The deep line stands between the header and a good message, to show that passing over it
    // does not stop the reading. The surviving message must be the second one, with content "x".
    auto n = parse_jsonl_chat(
        "{\"sessionId\":\"s\",\"startTime\":\"t\",\"lastUpdated\":\"t\"}\n"
        "{\"id\":\"1\",\"type\":\"user\",\"content\":" +
        deep +
        "}\n"
        "{\"id\":\"2\",\"type\":\"user\",\"content\":\"x\"}\n");
    ASSERT_EQ(n.messages.size(), 1u);
    EXPECT_EQ(n.messages[0]["content"], "x");
}

// The reading rules applied the plain way, a search from the front for every id: what the chat
// reader must answer, however it finds its messages.
varnel::commands::gemini::GeminiSessionDetail read_by_search(std::string_view text) {
    varnel::commands::gemini::GeminiSessionDetail chat;
    // Gives the index of the first message with this id, or nothing. Ids are compared as JSON
    // values: 1 equals 1.0, but the number 1 differs from the string "1". Messages without an id
    // are stepped over and so cannot be found.
    auto find = [&](const json& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < chat.messages.size(); ++i) {
            auto it = chat.messages[i].find("id");
            if (it != chat.messages[i].end() && *it == id) return i;
        }
        return std::nullopt;
    };
    bool header = false;
    // The bound includes text.size(): a text ending in a line break gets one more pass over an
    // empty line, which does not parse and is skipped. After a last line without a line break, pos
    // becomes size + 1 and the loop ends before substr could throw.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        json v = varnel::support::json::try_parse(text.substr(pos, nl - pos));
        pos = nl + 1;
        // Skips half-written lines and JSON that is no object. This comes before the header check,
        // so a broken first line does not use up the header.
        if (v.is_discarded() || !v.is_object()) continue;
        // The first object read is taken as the header whatever keys it has, and never becomes a
        // message.
        if (!header) {
            chat.sessionId = v.value("sessionId", "");
            chat.startTime = v.value("startTime", "");
            chat.lastUpdated = v.value("lastUpdated", chat.startTime);
            header = true;
        } else if (v.contains("$set")) {
            // Applies lastUpdated alone. A compared text must therefore not set other header
            // fields, such as the sessionId that LargeChatsOfBothLayoutsListAndOpen changes, nor
            // hold control keys other than the three handled here, which would be appended as
            // messages.
            if (v["$set"].contains("lastUpdated")) chat.lastUpdated = v["$set"]["lastUpdated"];
        } else if (v.contains("$patch")) {
            // A patch merges key by key: keys named in the update replace the old values whole,
            // the others stay. An update for an unknown id is dropped without adding a message.
            for (const auto& u : v["$patch"]["updates"])
                if (auto i = find(u["id"]))
                    for (auto it = u.begin(); it != u.end(); ++it) chat.messages[*i][it.key()] = it.value();
        } else if (v.contains("$rewindTo")) {
            // Cuts the named message and those after it. With pre, p1 and a1, a rewind to p1 finds
            // index 1 and leaves pre alone. The removed ids are then unknown, so a later record
            // with one of them is appended as new.
            if (auto i = find(v["$rewindTo"])) chat.messages.resize(*i);
        } else if (auto i = v.contains("id") ? find(v["id"]) : std::nullopt) {
            // A repeated id replaces the whole record at its old position. Unlike a patch, it
            // drops keys that the new record lacks.
            chat.messages[*i] = v;
        } else {
            // Reached by a new id and by records with no id, which are appended even when they
            // repeat.
            chat.messages.push_back(v);
        }
    }
    return chat;
}

// Guards the chat reader's way of finding messages by id. Whatever lookup it keeps must follow
// rewinds, reused ids and the JSON equality of ids exactly as the linear search does.
TEST(GeminiChatReading, AnswersAsASearchFromTheFrontWould) {
    const std::string head = R"({"sessionId":"s","startTime":"t0","lastUpdated":"t0"})"
                             "\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // In the case of mixed ids, 1, "1" and the record without id take positions 0, 1 and 2. The id
    // 1.0 equals 1 and replaces position 0, and the object id goes to 3. The rewind to "1" finds
    // position 1, so one message is left, "same number". In the case before it, the rewind empties
    // the chat, p1 is appended again at 0, and the patch must reach this new p1 and not a
    // remembered position of the old one.
    const Case cases[] = {
        {"rewind to the first prompt", head + R"({"id":"pre","type":"user","content":[{"text":"<session_context>x"}]})"
                                              "\n"
                                              R"({"id":"p1","type":"user","content":[{"text":"one"}]})"
                                              "\n"
                                              R"({"id":"a1","type":"gemini","content":"a"})"
                                              "\n"
                                              R"({"$rewindTo":"p1"})"
                                              "\n"},
        {"rewind then the same ids again", head + R"({"id":"p1","type":"user","content":"one"})"
                                                  "\n"
                                                  R"({"$rewindTo":"p1"})"
                                                  "\n"
                                                  R"({"id":"p1","type":"user","content":"again"})"
                                                  "\n"
                                                  R"({"$patch":{"updates":[{"id":"p1","content":"patched"}]}})"
                                                  "\n"},
        {"ids of other kinds and records without one", head + R"({"id":1,"type":"user","content":"n"})"
                                                              "\n"
                                                              R"({"id":"1","type":"user","content":"s"})"
                                                              "\n"
                                                              R"({"type":"info","content":"no id"})"
                                                              "\n"
                                                              R"({"id":1.0,"type":"gemini","content":"same number"})"
                                                              "\n"
                                                              R"({"id":{"k":[1]},"content":"object id"})"
                                                              "\n"
                                                              R"({"$rewindTo":"1"})"
                                                              "\n"},
        {"a rewind or patch of an unknown id changes nothing",
         head + R"({"id":"a","content":"x"})"
                "\n"
                R"({"$rewindTo":"zz"})"
                "\n"
                R"({"$patch":{"updates":[{"id":"zz","content":"y"}]}})"
                "\n"
                R"({"id":"b","con)"},
        {"1 MB of turns", varnel::bench::make_jsonl_chat(1 << 20, 7)},
        {"2 MB of turns", varnel::bench::make_jsonl_chat(2 << 20, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_jsonl_chat(c.text);
        const auto want = read_by_search(c.text);
        EXPECT_EQ(got.sessionId, want.sessionId);
        EXPECT_EQ(got.lastUpdated, want.lastUpdated);
        // Stops here on different counts, as comparing the contents would add nothing.
        ASSERT_EQ(got.messages.size(), want.messages.size());
        // EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both message lists, megabytes
        // of text in the large cases.
        EXPECT_TRUE(got.messages == want.messages);
    }
}

// The older layout (one JSON object) of the same size reads whole and lists the same.
TEST_F(GeminiChats, LargeChatsOfBothLayoutsListAndOpen) {
    // Parsed once to give the expected values: the message count and the first prompt. The file
    // written below comes from a second call with the same arguments, so the generator has to give
    // the same text for the same arguments.
    const auto jsonl = parse_jsonl_chat(varnel::bench::make_jsonl_chat(10 << 20, 5));
    json messages = json::array();
    for (const auto& m : jsonl.messages) messages.push_back(m);
    chat_json("big.json", "big-json", "2026-12-06T10:00:00.000Z", messages);
    varnel::testing::write_file(home.home() / ".gemini/tmp/proj/chats/session-2026-12-07T10-00-7c3e4a10.jsonl",
                                varnel::bench::make_jsonl_chat(10 << 20, 5));
    // Looks an entry up by session id and gives null when it is not listed, which the checks below
    // use for both presence and absence.
    auto entry = [&](const varnel::ojson& list, const std::string& id) {
        for (const auto& e : list)
            if (e["sessionId"] == id) return e;
        return varnel::ojson();
    };
    for (int twice = 0; twice < 2; ++twice) {  // the second listing answers from what the first learned
        auto list = run("list_gemini_sessions", {{"projectPath", kProject}});
        const auto big = entry(list, "7c3e4a10-0000-4000-8000-000000000001");
        ASSERT_FALSE(big.is_null());
        // Message 0 is the preamble, so the listed first message is the text of the first part of
        // message 1.
        EXPECT_EQ(big["firstMessage"].get<std::string>(), jsonl.messages[1]["content"][0]["text"].get<std::string>());
        EXPECT_FALSE(entry(list, "big-json").is_null());
    }
    auto d = run("get_gemini_session_detail",
                 {{"projectPath", kProject}, {"sessionId", "7c3e4a10-0000-4000-8000-000000000001"}});
    EXPECT_EQ(d["messages"].size(), jsonl.messages.size());
    auto j = run("get_gemini_session_detail", {{"projectPath", kProject}, {"sessionId", "big-json"}});
    EXPECT_EQ(j["messages"].size(), jsonl.messages.size());
    // A chat changed since it was listed is read again.
    std::ofstream(home.home() / ".gemini/tmp/proj/chats/session-2026-12-07T10-00-7c3e4a10.jsonl", std::ios::app)
        << R"({"$set":{"sessionId":"renamed"}})"
           "\n";
    // The temporary stream above is destroyed at the end of its statement, so the added line is
    // written out and the file closed before this listing looks at it.
    auto list = run("list_gemini_sessions", {{"projectPath", kProject}});
    EXPECT_FALSE(entry(list, "renamed").is_null());
    // The old id must be gone too. An entry remembered from the earlier listings would still show
    // it.
    EXPECT_TRUE(entry(list, "7c3e4a10-0000-4000-8000-000000000001").is_null());
}

TEST_F(GeminiChats, DetailAndDeleteFailures) {
    EXPECT_EQ(failure("get_gemini_session_detail", {{"projectPath", "/none"}, {"sessionId", "x"}}),
              "No chats directory found");
    EXPECT_EQ(failure("delete_gemini_session", {{"projectPath", "/none"}, {"sessionId", "x"}}),
              "No chats directory found");
    EXPECT_EQ(failure("get_gemini_session_detail", {{"projectPath", kProject}, {"sessionId", "missing"}}),
              "Session missing not found");
    // An id with path characters is refused for its form and is not reported as merely missing.
    EXPECT_EQ(failure("get_gemini_session_detail", {{"projectPath", kProject}, {"sessionId", "../x"}}),
              "Invalid session id: ../x");

    // Two files with one id: each delete removes one.
    chat_json("1.json", "dup", "2026-12-01T00:00:00Z", json::array());
    chat_json("2.json", "dup", "2026-12-01T00:00:00Z", json::array());
    run("delete_gemini_session", {{"projectPath", kProject}, {"sessionId", "dup"}});
    // The two bools add up as integers, so 1 means that exactly one file is left. Which of the two
    // goes first is not fixed.
    EXPECT_EQ(fs::exists(hash_chats() / "1.json") + fs::exists(hash_chats() / "2.json"), 1);
    run("delete_gemini_session", {{"projectPath", kProject}, {"sessionId", "dup"}});
    EXPECT_EQ(failure("delete_gemini_session", {{"projectPath", kProject}, {"sessionId", "dup"}}),
              "Session dup not found");

    // The file name carries just the first eight characters of the session id, so the full id
    // passed below has to lead to this file.
    const auto jsonl = home.home() / ".gemini/tmp/proj/chats/session-2026-12-17T19-04-d4d14163.jsonl";
    run("delete_gemini_session", {{"projectPath", kProject}, {"sessionId", "d4d14163-f4d4-429d-a5f2-0477535ac583"}});
    EXPECT_FALSE(fs::exists(jsonl));
}

TEST_F(GeminiChats, Logs) {
    const auto logs = home.home() / ".gemini" / "tmp" / project_hash(kProject) / "logs.json";
    // Has to run before the loop writes logs.json: a missing file means no entries, while the
    // empty file in the table is a parse error.
    EXPECT_EQ(run("get_gemini_session_logs", {{"projectPath", kProject}}), json::array());
    // An expected text starting with '[' is the JSON result; any other is the error message.
    struct Case {
        const char* text;
        const char* expected;
    };
    // The second row carries an extra key x, which is dropped from the answer. A negative
    // messageId, a missing one and an entry that is no object each fail the whole call, with no
    // partial list.
    const Case cases[] = {
        {"[]", "[]"},
        {R"([{"sessionId":"s","messageId":0,"type":"user","message":"hi","timestamp":"t","x":1}])",
         R"([{"sessionId":"s","messageId":0,"type":"user","message":"hi","timestamp":"t"}])"},
        {"", "Failed to parse logs.json: EOF while parsing a value at line 1 column 0"},
        {R"([{"sessionId":"s","messageId":-1,"type":"user","message":"hi","timestamp":"t"}])",
         "Failed to parse logs.json: invalid value: integer `-1`, expected u32"},
        {R"([{"sessionId":"s","type":"user","message":"hi","timestamp":"t"}])",
         "Failed to parse logs.json: missing field `messageId`"},
        {"[1]", "Failed to parse logs.json: invalid type: integer `1`, expected struct GeminiSessionLog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        varnel::testing::write_file(logs, c.text);
        if (c.expected[0] == '[')
            EXPECT_EQ(run("get_gemini_session_logs", {{"projectPath", kProject}}), varnel::ojson::parse(c.expected));
        else
            EXPECT_EQ(failure("get_gemini_session_logs", {{"projectPath", kProject}}), c.expected);
    }
}

}  // namespace
