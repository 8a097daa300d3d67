// Prompt checkpoints and rewind of Codex and Gemini sessions: record files, prompt rules on
// today's CLI files and the older shapes, capabilities, and rewinds on a real git repository.
#include <gtest/gtest.h>

#include "commands/simple_git/checkpoint_setup.hpp"
#include "support/time.hpp"

#include <filesystem>
#include <sstream>

#include "commands/gemini/chats.hpp"
#include "commands/prompt_tracker/engine_checkpoints.hpp"
#include "common/harness.hpp"
#include "support/process.hpp"
#include "unit/window/command_fixture.hpp"

namespace fs = std::filesystem;
using varnel::json;
using varnel::ojson;
using varnel::testing::read_file;
using varnel::testing::source_path;
using varnel::testing::write_file;

namespace {

const std::string kCodexId = "01a28562-171b-7341-ad93-24c51100b6ff";   // three prompts, codex-cli 0.177.3
const std::string kGeminiId = "d4d14163-f4d4-429d-a5f2-0477535ac583";  // three prompts, gemini-cli 0.72.0
const std::string kRealProject = "/tmp/realcli/proj";

class EngineCheckpoints : public varnel::testing::CommandFixture {
protected:
    // The tests cut and extend session files, so they work on copies in a temporary home and leave
    // the recorded sessions as they are.
    void SetUp() override {
        fs::copy(source_path("tests/fixtures/real-cli/codex/home/.codex"), home.home() / ".codex",
                 fs::copy_options::recursive);
        fs::copy(source_path("tests/fixtures/real-cli/gemini/home/.gemini"), home.home() / ".gemini",
                 fs::copy_options::recursive);
    }
    fs::path rollout(const std::string& name) const { return home.home() / ".codex/sessions/2026/01/02" / name; }
    std::vector<std::string> texts(const ojson& list) const {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p["text"]);
        return out;
    }
    // Returns only the standard output. The exit status is not looked at, so a failing git shows
    // up as missing text in the caller's check.
    static std::string git(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", dir.string()});
        varnel::support::process::SpawnOptions o;
        o.argv = args;
        return varnel::support::process::run_capture(o, std::chrono::seconds(30)).out;
    }

    varnel::testing::TempHome home;
};

// Session files hold one JSON value per line, so each value is written without indentation and
// closed by a line feed.
std::string line(const json& v) {
    return v.dump() + "\n";
}
// Takes a list of content items because one user message can mix context and typed text; the cases
// below depend on that.
json user_line(std::vector<json> items, const std::string& ts = "2026-01-02T10:00:00Z") {
    return {{"timestamp", ts},
            {"type", "response_item"},
            {"payload", {{"type", "message"}, {"role", "user"}, {"content", items}}}};
}
json input(const std::string& t) {
    return {{"type", "input_text"}, {"text", t}};
}

TEST_F(EngineCheckpoints, CodexPromptRuleOnTodaysRolloutAndOlderShapes) {
    // Today's CLI: the environment context is a user message of its own and no prompt.
    EXPECT_EQ(texts(run("get_codex_prompt_list", {{"sessionId", kCodexId}})),
              (std::vector<std::string>{"say hello\n", "say hello again\n", "say hello a third time\n"}));

    const std::string id = "0199aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";
    std::string text = line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/p"}}}});
    text += line(user_line({input("<environment_context>\n<cwd>/p</cwd>")}));
    // Two items in one message: the instructions are dropped and the prompt's text is just
    // "first".
    text += line(user_line({input("# AGENTS.md instructions for /p"), input("first")}));
    // From here on come lines that must neither stop the reading nor count as prompts: broken
    // JSON, blank text, an assistant message, content given as a plain string, and a line with
    // nothing but a carriage return.
    text += "not json\n";
    text += line(user_line({input("  \n")}));
    text += line({{"type", "response_item"}, {"payload", {{"role", "assistant"}, {"content", {input("no")}}}}});
    text += line({{"type", "response_item"}, {"payload", {{"role", "user"}, {"content", "second?"}}}});
    text += "\r\n";
    // An unreadable time does not cost the prompt its place; it still becomes prompt #1.
    text += line(user_line({input("second")}, "not a time"));
    write_file(rollout("rollout-2026-01-02T10-00-00-" + id + ".jsonl"), text);
    auto list = run("get_codex_prompt_list", {{"sessionId", id}});
    EXPECT_EQ(texts(list), (std::vector<std::string>{"first", "second"}));
    // The default time of user_line, 2026-01-02T10:00:00Z, in Unix seconds.
    EXPECT_EQ(list[0]["timestamp"], 1767348000);
    // No record was ever written for this session, so the prompt counts as typed in the CLI and
    // has no commit.
    EXPECT_EQ(list[0]["source"], "cli");
    EXPECT_EQ(list[0]["gitCommitBefore"], "");

    // A cut before prompt #1 keeps the lines before it, each ending with a line feed.
    run("revert_codex_to_prompt",
        {{"sessionId", id}, {"projectPath", "/p"}, {"promptIndex", 1}, {"mode", "conversation_only"}});
    const std::string cut = read_file(rollout("rollout-2026-01-02T10-00-00-" + id + ".jsonl"));
    // With p the position of the carriage return, this is the first p bytes plus one line feed.
    // The line holding only "\r\n" comes out as a bare "\n", what stands before it is unchanged,
    // and the line of "second" is gone.
    EXPECT_EQ(cut, text.substr(0, text.find("\r\n") + 1).substr(0, text.find("\r\n")) + "\n");
    // The same cut cannot be made twice: after the first one only prompt #0 is left.
    EXPECT_EQ(failure("revert_codex_to_prompt",
                      {{"sessionId", id}, {"projectPath", "/p"}, {"promptIndex", 1}, {"mode", "both"}}),
              "Prompt #1 not found in session");
}

TEST_F(EngineCheckpoints, RecordFileRoundTripAndRefusals) {
    const fs::path file = home.home() / ".codex/git-records/s1.json";
    // Written exactly as the program saves it, with two-space indentation, this key order,
    // explicit nulls and no final line feed, since the round trip below compares every byte.
    const std::string text =
        "{\n  \"sessionId\": \"s1\",\n  \"projectPath\": \"/p\",\n  \"records\": [\n    {\n      \"promptIndex\": 0,\n"
        "      \"commitBefore\": \"abc\",\n      \"commitAfter\": null,\n      \"timestamp\": "
        "\"2026-01-02T10:00:00.120+00:00\",\n"
        "      \"promptDigest\": null\n"
        "    }\n  ]\n}";
    write_file(file, text);
    namespace pt = varnel::commands::prompt_tracker;
    // Loading and saving here need only the folder function; the other callbacks and texts can
    // stay empty.
    pt::EngineCheckpoints e{"Codex", "t", [&] { return home.home() / ".codex"; }, {}, {}, "", "", "", true};
    pt::save_engine_records(e, "s1", pt::load_engine_records(e, "s1"));
    EXPECT_EQ(read_file(file), text);  // byte for byte

    // A session without a record file gives an empty set that already carries the session's id,
    // and reading must not create the file.
    auto missing = pt::load_engine_records(e, "nothing-yet");
    EXPECT_EQ(missing.sessionId, "nothing-yet");
    EXPECT_TRUE(missing.records.empty());
    EXPECT_FALSE(fs::exists(home.home() / ".codex/git-records/nothing-yet.json"));

    // A file that exists but lacks the records field is an error, unlike a missing file, which
    // counts as empty.
    write_file(file, R"({"sessionId":"s1","projectPath":"/p"})");
    // rfind with position 0 matches only at the very start, so this is a prefix test and the
    // parser may add details after it.
    EXPECT_EQ(varnel::testing::error_of([&] {
                  pt::load_engine_records(e, "s1");
              }).rfind("Failed to parse git records: missing field `records`", 0),
              0u);
    // The id becomes part of a file name, so "../x" would lead out of the folder. The prompt list
    // finds no such session, and the record loader rejects the id itself.
    EXPECT_EQ(failure("get_codex_prompt_list", {{"sessionId", "../x"}}), "Session file not found for: ../x");
    EXPECT_EQ(varnel::testing::error_of([&] { pt::load_engine_records(e, "../x"); }), "Invalid session id: ../x");
}

TEST_F(EngineCheckpoints, CodexRewindsWithACliPromptBetweenRecordedOnes) {
    varnel::testing::TempDir project;
    // The answer has to be given first: the initial sent() below is expected to turn the folder
    // into a repository, which needs consent.
    varnel::commands::simple_git::set_folder_consent(project.path().string(),
                                                     varnel::commands::simple_git::Consent::Allowed);
    const fs::path code = project.path() / "a.txt";
    write_file(code, "v0");
    const std::string id = "0199bbbb-bbbb-7ccc-8ddd-eeeeeeeeeeee";
    const fs::path file = rollout("rollout-2026-01-02T11-00-00-" + id + ".jsonl");
    std::string text = line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", project.path().string()}}}});
    write_file(file, text);
    // The whole session is kept in text and the file is rewritten from it each turn. After the
    // program has changed the file, text must be read again before the next turn is added.
    auto add_turn = [&](const std::string& prompt) {
        // Written when it is sent, as the CLI does.
        text += line(user_line({input(prompt)}, varnel::support::time::now_rfc3339(false)));
        text += line({{"type", "response_item"},
                      {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", {input("ok")}}}}});
        write_file(file, text);
    };
    const json base{{"sessionId", id}, {"projectPath", project.path().string()}};
    // Returns the index the program gives the prompt, which completed() needs later to find the
    // same record.
    auto sent = [&](const std::string& prompt) {
        json a = base;
        a["promptText"] = prompt;
        return run("record_codex_prompt_sent", a).get<std::uint64_t>();
    };
    auto completed = [&](std::uint64_t n) {
        json a = base;
        a["promptIndex"] = n;
        run("record_codex_prompt_completed", a);
    };

    // The prompt is announced before it stands in the session file. The file holds no prompt yet,
    // so the index is 0.
    EXPECT_EQ(sent("p0"), 0u);  // a folder that was no repository becomes one
    add_turn("p0");
    write_file(code, "v1");
    completed(0);
    add_turn("typed in the CLI");  // no record
    write_file(code, "v2");
    // The file holds "p0" and the one typed in the CLI, so the next index is 2, although only one
    // record exists. Counting records would give 1 and tie the commit to the wrong prompt.
    EXPECT_EQ(sent("p2"), 2u);  // keyed by the prompts in the file, not by the records
    add_turn("p2");
    write_file(code, "v3");
    completed(2);

    auto list = run("get_codex_prompt_list", {{"sessionId", id}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["source"], "project");
    EXPECT_EQ(list[1]["source"], "cli");
    EXPECT_EQ(list[1]["gitCommitBefore"], "");
    EXPECT_EQ(list[2]["source"], "project");
    EXPECT_FALSE(list[2]["gitCommitAfter"].is_null());

    // Tells which rewind modes the program offers for prompt n.
    auto caps = [&](std::uint64_t n) {
        json a{{"sessionId", id}, {"promptIndex", n}};
        return run("check_codex_rewind_capabilities", a);
    };
    // Without a record there is no commit to go back to, so only the conversation can be cut.
    EXPECT_EQ(
        caps(1),
        ojson::parse(
            R"({"conversation":true,"code":false,"both":false,"warning":"此提示词没有关联的 Git 记录（可能来自 CLI），只能删除对话历史。","source":"cli"})"));
    EXPECT_EQ(caps(2)["both"], true);
    // The indexes run from 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(failure("check_codex_rewind_capabilities", {{"sessionId", id}, {"promptIndex", 3}}),
              "Prompt #3 not found");

    // A rewind returns the text of the prompt it went back to.
    auto revert = [&](std::uint64_t n, const char* mode) {
        json a = base;
        a["promptIndex"] = n;
        a["mode"] = mode;
        return run("revert_codex_to_prompt", a);
    };
    // The limit shown by the capabilities also holds for the rewind itself: asking for code at the
    // CLI prompt is refused.
    EXPECT_EQ(
        failure(
            "revert_codex_to_prompt",
            {{"sessionId", id}, {"projectPath", project.path().string()}, {"promptIndex", 1}, {"mode", "code_only"}}),
        "无法回滚代码：提示词 #1 没有关联的 Git 记录");
    // Code only: the folder goes back to before prompt #2 (after #0: v1; v2 was never committed
    // before #2 ran, and what stood there is kept in a stash); the session is untouched.
    write_file(code, "uncommitted");
    EXPECT_EQ(revert(2, "code_only"), "p2");
    // The code went from v1 to v2 with no checkpoint in between, so the last committed content
    // before #2 is the v1 saved when #0 was completed.
    EXPECT_EQ(read_file(code), "v1");
    EXPECT_NE(git(project.path(), {"stash", "list"}).find("Auto-stash before Codex code revert to prompt #2"),
              std::string::npos);
    EXPECT_EQ(run("get_codex_prompt_list", {{"sessionId", id}}).size(), 3u);

    // Conversation only, to the CLI prompt: its line and later ones go, records from #1 on too.
    EXPECT_EQ(revert(1, "conversation_only"), "typed in the CLI");
    EXPECT_EQ(run("get_codex_prompt_list", {{"sessionId", id}}).size(), 1u);
    // One prompt is left in the file, so the next index is 1 again. That index is free because the
    // records from #1 on were removed with the conversation.
    EXPECT_EQ(sent("again"), 1u);

    // Both, to #0: the folder as it was before the first prompt, no prompts, no records.
    EXPECT_EQ(revert(0, "both"), "p0");
    // The first commit was made when "p0" was sent, while the file still read v0.
    EXPECT_EQ(read_file(code), "v0");
    EXPECT_TRUE(run("get_codex_prompt_list", {{"sessionId", id}}).empty());
    // The record file itself stays, with an empty list.
    EXPECT_EQ(json::parse(read_file(home.home() / ".codex/git-records" / (id + ".json")))["records"], json::array());

    // A new session's only prompt, already written by the CLI, is that prompt; in a resumed
    // session the same text typed last in the CLI is another prompt before this one.
    text = read_file(file);
    // text was reloaded from the cut file just above; otherwise writing it back here would bring
    // the removed turns to life again.
    add_turn("continue");
    // The file's only prompt has the same text and no record yet, so it is taken as the one being
    // sent and the index is 0, not 1.
    EXPECT_EQ(sent("continue"), 0u);
    completed(0);
    add_turn("continue");
    add_turn("continue");  // typed in the CLI
    // Three prompts with this text are in the file, indexes 0 to 2, and the session already has a
    // record. The last one is therefore not matched, and the new prompt gets 3 instead of 2.
    EXPECT_EQ(sent("continue"), 3u);
}

TEST_F(EngineCheckpoints, GeminiPromptsAndCutsInBothChatLayouts) {
    // Today's JSONL chat: the CLI's session-context preamble is no prompt; the cut is the CLI's own
    // `$rewindTo` line, with every earlier line kept byte for byte.
    const json args{{"sessionId", kGeminiId}, {"projectPath", kRealProject}};
    EXPECT_EQ(texts(run("get_gemini_prompt_list", args)),
              (std::vector<std::string>{"say hello\n", "say hello again\n", "say hello a third time\n"}));
    // A Gemini prompt without a record shows "NONE", where the Codex list shows an empty string.
    EXPECT_EQ(run("get_gemini_prompt_list", args)[0]["gitCommitBefore"], "NONE");
    auto caps = run("check_gemini_rewind_capabilities",
                    {{"sessionId", kGeminiId}, {"projectPath", kRealProject}, {"promptIndex", 1}});
    EXPECT_EQ(caps["warning"], "此提示词没有关联的 Git 记录，只能删除消息");
    // The source is "project" even without a record; for Codex the same case gives "cli".
    EXPECT_EQ(caps["source"], "project");

    // The file name ends in the first eight characters of the session id.
    const fs::path chat = home.home() / ".gemini/tmp/proj/chats/session-2026-12-17T19-04-d4d14163.jsonl";
    const std::string before = read_file(chat);
    json rv = args;
    rv["promptIndex"] = 1;
    rv["mode"] = "conversation_only";
    EXPECT_EQ(run("revert_gemini_to_prompt", rv), "say hello again\n");
    const std::string after = read_file(chat);
    // The old content must be an exact prefix of the new one, and the next check allows just one
    // added line after it.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.substr(before.size()), "{\"$rewindTo\":\"90271d08-445f-4ecd-8981-0b9bf794cea9\"}\n");
    // The cut lines are still in the file, so the list has to honour the marker to leave them out.
    EXPECT_EQ(texts(run("get_gemini_prompt_list", args)), (std::vector<std::string>{"say hello\n"}));

    // The older JSON layout under the path's hash: re-written with sorted keys, numbers kept.
    const std::string project = "/srv/json-layout";
    // This layout names the project folder after a hash of its path, so the test works it out with
    // the program's own function.
    const fs::path file =
        home.home() / ".gemini/tmp" / varnel::commands::gemini::project_hash(project) / "chats/session-a.json";
    // The total is too large for 32 bits and the ratio is a fraction, so a writer that narrows or
    // reformats numbers would be noticed. The blank user message does not count as a prompt.
    write_file(file, R"({"sessionId":"abc12345-0000","messages":[
        {"type":"user","content":"first","timestamp":"2026-01-02T10:00:00Z"},
        {"type":"gemini","content":"answer","tokens":{"total":12345678901234,"ratio":0.5}},
        {"type":"user","content":"   "},
        {"type":"user","content":"second"}],"startTime":"x","projectHash":"h","lastUpdated":"y"})");
    const json jargs{{"sessionId", "abc12345-0000"}, {"projectPath", project}};
    EXPECT_EQ(texts(run("get_gemini_prompt_list", jargs)), (std::vector<std::string>{"first", "second"}));
    json cut = jargs;
    // Prompt #1 is "second", the fourth message, because the answer and the blank message are not
    // counted.
    cut["promptIndex"] = 1;
    cut["mode"] = "conversation_only";
    EXPECT_EQ(run("revert_gemini_to_prompt", cut), "second");
    // Everything before the cut stays, the blank message included. Keys are sorted at each level,
    // so "lastUpdated" comes first, and the file has no final line feed.
    EXPECT_EQ(
        read_file(file),
        "{\n  \"lastUpdated\": \"y\",\n  \"messages\": [\n    {\n      \"content\": \"first\",\n      \"timestamp\": "
        "\"2026-01-02T10:00:00Z\",\n"
        "      \"type\": \"user\"\n    },\n    {\n      \"content\": \"answer\",\n      \"tokens\": {\n"
        "        \"ratio\": 0.5,\n        \"total\": 12345678901234\n      },\n      \"type\": \"gemini\"\n    },\n"
        "    {\n      \"content\": \"   \",\n      \"type\": \"user\"\n    }\n  ],\n  \"projectHash\": \"h\",\n  "
        "\"sessionId\": \"abc12345-0000\",\n"
        "  \"startTime\": \"x\"\n}");
    // The search goes by the first eight characters of the id, so "zzzzzzzz-1" is looked for as
    // "zzzzzzzz", and the message names both.
    EXPECT_EQ(failure("get_gemini_prompt_list", {{"sessionId", "zzzzzzzz-1"}, {"projectPath", project}}),
              "Session file not found for: zzzzzzzz-1 (searched for prefix: zzzzzzzz)");
}

}  // namespace
