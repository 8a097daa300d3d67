// The prompt rule over a session in the CLI's line shapes, the cut of a session before a prompt,
// and the checkpoint records file.
#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "fixture.hpp"
#include "support/time.hpp"

namespace varnel::tests::checkpoints {
namespace {

namespace pt = commands::prompt_tracker;

// One line of the session fixture and what the prompt list makes of it.
struct Row {
    // Written to the file as it stands, without a line end, since `join` puts those in.
    std::string line;
    // Left empty for a line that must not become a prompt. An empty string is different: it is a
    // prompt whose text is empty.
    std::optional<std::string> text = std::nullopt;  // a prompt with this text
    // Read only for rows that have a text, so it may stay null in the others.
    const char* source = nullptr;
    std::optional<std::int64_t> timestamp = std::nullopt;  // nullopt: the current time
};

// The order of the rows is part of the test, because the source of a prompt depends on the lines
// before it. The cut test also picks rows 0 and 6 by position, as lines that are no prompts, so
// new rows should not go in among the first seven.
std::vector<Row> session_rows() {
    // Fractions of a second are dropped: the default stamp of `user_line`, 54.290, gives t0, and
    // 55.5 gives t0 + 1. The stamp 18:57:00 is six seconds later, hence t0 + 6.
    const std::int64_t t0 = 1797533814;  // 2026-12-17T18:56:54Z
    // Seven rows are prompts. Text blocks are joined, and an image or a non-string text adds
    // nothing, so "a", 7 and "b" make "ab". A string of blanks is no prompt, yet an empty text
    // block is. Sidechain lines and lines with a parent tool id are left out, while a null parent
    // id does no harm. The stamp "yesterday" cannot be read and falls back to the current time,
    // and the trailing carriage return of the last row is not part of its text.
    return {
        {R"({"type":"api-request-route","provider":"customEndpoint","credential":"key","sessionId":"sess-1"})"},
        {R"({"type":"queue-operation","operation":"enqueue","timestamp":"2026-12-17T18:56:54.141Z","sessionId":"sess-1","content":"say hello\n"})"},
        {dequeue_line()},
        {user_line("say hello\n"), "say hello\n", "project", t0},
        {R"({"parentUuid":"u","isSidechain":false,"attachment":{"type":"date","date":"2026-12-17"},"type":"attachment","uuid":"a"})"},
        {assistant_line("Hello!")},
        {R"({"isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"t","type":"tool_result","content":"tool-ok","is_error":false}]}})"},
        {"not json {"},
        {""},
        {user_line("   \n\t")},
        {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]},"timestamp":"2026-12-17T18:57:00+00:00"})",
         "", "cli", t0 + 6},
        {dequeue_line()},
        {user_line("Warmup")},
        {R"({"type":"user","isSidechain":true,"message":{"content":"side"}})"},
        {R"({"type":"user","parent_tool_use_id":"toolu_1","message":{"content":"sub"}})"},
        {R"({"type":"user","parent_tool_use_id":null,"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":7},{"type":"text","text":"b"}]}})",
         "ab", "cli"},
        // Today's CLI puts its bookkeeping records between the dequeue and the prompt of a resumed
        // or continued run: the source looks back past them.
        {dequeue_line()},
        {R"({"type":"api-request-route","sessionId":"sess-1"})"},
        {user_line("after a gap", "2026-12-17T18:56:55.5Z"), "after a gap", "project", t0 + 1},
        // Any other line in between still makes the prompt one typed in the CLI.
        {dequeue_line()},
        {R"({"parentUuid":"u","isSidechain":false,"attachment":{"type":"date","date":"2026-12-17"},"type":"attachment","uuid":"a"})"},
        {user_line("after an attachment", "2026-12-17T18:56:55.5Z"), "after an attachment", "cli", t0 + 1},
        {user_line("<command-name>/clear</command-name>")},
        {user_line("Launching skill: pdf")},
        {user_line("the skill is running")},
        {R"({"type":"summary","summary":"s","leafUuid":"x"})"},
        {R"({"type":"file-history-snapshot","messageId":"m","snapshot":{}})"},
        {dequeue_line()},
        {R"({"type":"user","futureKey":{"x":1},"message":{"role":"user","content":"last"},"timestamp":"yesterday"})",
         "last", "project"},
        {R"({"type":"last-prompt","lastPrompt":"last","sessionId":"sess-1"})"},
        // Request records carry user-role messages too; they are not prompts.
        {R"({"type":"api-request-blob","sessionId":"sess-1","hash":"h","message":{"role":"user","content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>"}]}})"},
        {R"({"type":"cost-state","sessionId":"sess-1","totalCostUSD":0.000094,"modelUsage":{}})"},
        {R"({"type":"tools-used","tools":["Bash"],"sessionId":"sess-1"})"},
        {R"({"type":"user","message":{"content":42}})"},
        {R"({"type":"user"})"},
        {user_line("windows line") + "\r", "windows line", "cli", t0},
    };
}

// Joins the first `n` lines with `sep` between them only; callers add the final line end
// themselves. With `n` = 0 the result is empty.
std::string join(const std::vector<Row>& rows, std::size_t n, const char* sep = "\n") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += rows[i].line;
    }
    return out;
}

using PromptRule = CheckpointTest;

TEST_F(PromptRule, ListNumbersRealPromptsAndTellsTheirSource) {
    const auto rows = session_rows();
    write(session_file(), join(rows, rows.size()) + "\n");
    // Taken on both sides of the call, so a prompt without a readable time of its own can be
    // checked against a range instead of an exact second.
    const auto before = support::time::now_unix_seconds();
    const auto list = call("get_prompt_list", {{"sessionId", kSessionId}, {"projectId", kProjectId}});
    const auto after = support::time::now_unix_seconds();

    std::size_t i = 0;
    for (const auto& row : rows) {
        // `i` moves on for prompts only, so it is the number the list should give, while the loop
        // itself runs over all rows.
        if (!row.text) continue;
        SCOPED_TRACE(row.line);
        // Stops the test here if the list is too short, before the access below goes past its end.
        ASSERT_LT(i, list.size());
        const auto& p = list[i];
        EXPECT_EQ(p["index"], i);
        EXPECT_EQ(p["text"], *row.text);
        EXPECT_EQ(p["source"], row.source);
        // This test saves no records, so each prompt shows the placeholder for the commit before
        // it and null for the one after.
        EXPECT_EQ(p["gitCommitBefore"], "NONE");
        EXPECT_TRUE(p["gitCommitAfter"].is_null());
        if (row.timestamp) EXPECT_EQ(p["timestamp"], *row.timestamp);
        else EXPECT_TRUE(p["timestamp"] >= before && p["timestamp"] <= after);
        ++i;
    }
    // The loop finds missing or wrong prompts; this line finds surplus ones at the end.
    EXPECT_EQ(list.size(), i);
    // Keys in declared order.
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "text", "gitCommitBefore", "gitCommitAfter", "timestamp", "source"}));

    // A session without a file gives an empty list, not an error.
    EXPECT_EQ(call("get_prompt_list", {{"sessionId", "other"}, {"projectId", kProjectId}}), ojson::array());
}

TEST_F(PromptRule, CutKeepsExactlyTheLinesBeforeEachPrompt) {
    const auto rows = session_rows();
    // Entry k is the row that holds prompt k, which is also the number of lines that a cut to
    // prompt k keeps. The first entry is 3, so a cut to prompt 0 leaves rows 0 to 2.
    std::vector<std::size_t> prompt_lines;
    for (std::size_t n = 0; n < rows.size(); ++n)
        if (rows[n].text) prompt_lines.push_back(n);
    // Written with CRLF ends while the expected text has plain line feeds, so the test also shows
    // that the kept lines are written back without their carriage returns.
    const std::string original = join(rows, rows.size(), "\r\n") + "\r\n";

    for (std::size_t k = 0; k < prompt_lines.size(); ++k) {
        SCOPED_TRACE(k);
        // Written anew each round, since the cut before has shortened the file.
        write(session_file(), original);
        pt::truncate_session_to_prompt(kSessionId, kProjectId, k);
        // Lines before the prompt, each ended by a line feed, so a line the CLI appends next stays a
        // line of its own.
        const std::string kept = prompt_lines[k] ? join(rows, prompt_lines[k]) + "\n" : "";
        // The blank row and the one that is not JSON are expected back in their places, so the cut
        // must not drop lines it cannot parse.
        EXPECT_EQ(read(session_file()), kept);
    }

    write(session_file(), original);
    // One past the last valid index: with seven prompts the call asks for #7 and the message says
    // that only 7 were found.
    const auto n = prompt_lines.size();
    try {
        pt::truncate_session_to_prompt(kSessionId, kProjectId, n);
        ADD_FAILURE();
    } catch (const varnel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Prompt #" + std::to_string(n) + " not found in session (only " +
                                             std::to_string(n) + " user messages found)");
    }
    // A refused cut leaves the file byte for byte as it was, CRLF ends included.
    EXPECT_EQ(read(session_file()), original);

    // Row 6 has the type "user" but carries a tool result, so the file holds no prompt at all and
    // the error uses its other wording.
    write(session_file(), rows[0].line + "\n" + rows[6].line + "\n");
    try {
        pt::truncate_session_to_prompt(kSessionId, kProjectId, 0);
        ADD_FAILURE();
    } catch (const varnel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Prompt #0 not found in session (no user messages found)");
    }

    // No session file: nothing to cut.
    fs::remove(session_file());
    // No error either, although prompt 3 cannot exist, and the call must not create the file.
    pt::truncate_session_to_prompt(kSessionId, kProjectId, 3);
    EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(PromptRule, CutToFirstPromptRemovesOnlyThisSessionsAgentFiles) {
    const auto dir = session_file().parent_path();
    write(session_file(), user_line("first") + "\n" + user_line("second") + "\n");
    // The session id stands in the first line only; the second has none, and the file still
    // belongs to the session.
    write(dir / "agent-mine.jsonl", R"({"sessionId":"sess-1","type":"user"})" "\n{}\n");
    write(dir / "agent-other.jsonl", R"({"sessionId":"sess-2"})" "\n");
    write(dir / "agent-broken.jsonl", "not json\n");
    // Carries this session's id, so only its name, which does not begin with "agent-", keeps it
    // from being removed.
    write(dir / "notes-agent-x.jsonl", R"({"sessionId":"sess-1"})" "\n");

    // The first prompt survives this cut, so the agent files stay. The order of the two cuts
    // matters, because the next one empties the session.
    pt::truncate_session_to_prompt(kSessionId, kProjectId, 1);
    EXPECT_TRUE(fs::exists(dir / "agent-mine.jsonl"));

    pt::truncate_session_to_prompt(kSessionId, kProjectId, 0);
    // The session file itself remains, with no content.
    EXPECT_EQ(read(session_file()), "");
    EXPECT_FALSE(fs::exists(dir / "agent-mine.jsonl"));
    for (const char* kept : {"agent-other.jsonl", "agent-broken.jsonl", "notes-agent-x.jsonl"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

using Records = CheckpointTest;

TEST_F(Records, RoundTripAndFileForm) {
    // The keys are prompt indexes. The values cover a missing and a present `commitAfter` and a
    // negative time, all of which must survive the round trip.
    const pt::GitRecords records{{0, {"aaa", std::nullopt, 1}}, {12, {"bbb", "ccc", -2}}};
    pt::save_git_records(kSessionId, kProjectId, records);
    EXPECT_EQ(pt::load_git_records(kSessionId, kProjectId), records);
    // Compares the exact text: indexes as string keys, two spaces of indent, null for the missing
    // commit and no line feed at the end.
    EXPECT_EQ(read(records_file()),
              "{\n  \"0\": {\n    \"commitBefore\": \"aaa\",\n    \"commitAfter\": null,\n    \"timestamp\": 1\n  },\n"
              "  \"12\": {\n    \"commitBefore\": \"bbb\",\n    \"commitAfter\": \"ccc\",\n    \"timestamp\": -2\n  }\n}");

    // Replaces the record as a whole: the "ccc" saved before is gone afterwards, not merged in.
    pt::save_git_record(kSessionId, kProjectId, 12, {"ddd", std::nullopt, 3});
    EXPECT_EQ(pt::get_git_record(kSessionId, kProjectId, 12), (pt::GitRecord{"ddd", std::nullopt, 3}));
    // An index without a record gives nullopt instead of an error.
    EXPECT_EQ(pt::get_git_record(kSessionId, kProjectId, 5), std::nullopt);
}

TEST_F(Records, FileContentsThatHoldNoRecords) {
    struct Case {
        const char* name;
        std::string text;
        // How many records the load returns; a file that cannot be used gives 0 and does not
        // throw.
        std::size_t loaded;
        bool kept_beside;  // an unreadable file is kept under another name by the next save
    };
    // A single bad record makes the whole file unreadable: a time of 1.5 is refused, not cut to 1,
    // and a key given twice is not settled in favour of either value. The hash key differs, as
    // that file is well formed and merely has no index among its keys, so it loads as empty and no
    // copy is kept.
    const Case cases[] = {
        {"index keys, commitAfter absent", R"({"0":{"commitBefore":"a","timestamp":1}})", 1, false},
        {"older hash keys", R"({"9f2c":{"commitBefore":"a","commitAfter":null,"timestamp":1}})", 0, false},
        {"not JSON", "{{oops", 0, true},
        {"not an object", "[1,2]", 0, true},
        {"record without timestamp", R"({"0":{"commitBefore":"a"}})", 0, true},
        {"key given twice", R"({"0":{"commitBefore":"a","commitBefore":"b","timestamp":1}})", 0, true},
        {"fractional timestamp", R"({"0":{"commitBefore":"a","timestamp":1.5}})", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copies kept by the previous case as well, which the folder listing below
        // would otherwise pick up.
        fs::remove_all(records_file().parent_path());
        write(records_file(), c.text);
        const auto loaded = pt::load_git_records(kSessionId, kProjectId);
        EXPECT_EQ(loaded.size(), c.loaded);
        if (c.loaded) EXPECT_EQ(loaded.at(0).commitAfter, std::nullopt);

        // Index 3 is used by none of the cases, so the save adds exactly one record to those that
        // were loaded.
        pt::save_git_record(kSessionId, kProjectId, 3, {"new", std::nullopt, 9});
        const auto after = pt::load_git_records(kSessionId, kProjectId);
        EXPECT_EQ(after.size(), c.loaded + 1);
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(records_file().parent_path()))
            if (e.path() != records_file()) kept.push_back(read(e.path()));
        // Compares contents and not names: exactly one copy with the original text, or no other
        // file at all.
        EXPECT_EQ(kept, c.kept_beside ? std::vector<std::string>{c.text} : std::vector<std::string>{});
    }
}

TEST_F(Records, TruncateRemovesOnlyTheRecordsAfterThePrompt) {
    pt::GitRecords all;
    // Index 6 is left out on purpose, so the indexes have a gap above the removed range.
    for (std::uint64_t i : {0, 1, 2, 3, 4, 5, 7}) all[i] = {"c" + std::to_string(i), std::nullopt, 0};
    pt::save_git_records(kSessionId, kProjectId, all);
    // Removes the indexes above 1 and below 5, which are 2, 3 and 4. Prompt 1 keeps its record,
    // and 5 and 7 stay because they lie at or beyond the upper bound.
    pt::truncate_git_records(kSessionId, kProjectId, 5, 1);
    std::vector<std::uint64_t> left;
    for (const auto& [i, r] : pt::load_git_records(kSessionId, kProjectId)) left.push_back(i);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{0, 1, 5, 7}));

    // Nothing to remove still writes the file.
    fs::remove(records_file());
    // The file was deleted just before, so the call starts from no records and still leaves an
    // empty object behind.
    pt::truncate_git_records(kSessionId, kProjectId, 2, 1);
    EXPECT_EQ(read(records_file()), "{}");
}

TEST_F(Records, ExecutionSettingsAreReadStrictly) {
    // Without a settings file the defaults apply, and git operations are not disabled.
    EXPECT_FALSE(pt::read_execution_config().disable_rewind_git_operations);
    set_git_disabled(true);
    EXPECT_TRUE(pt::read_execution_config().disable_rewind_git_operations);
    // Valid JSON with a proper flag, yet the other fields are absent, and that alone makes the
    // read fail.
    write(claude() / "execution_config.json", R"({"disable_rewind_git_operations": true})");
    try {
        pt::read_execution_config();
        ADD_FAILURE();
    } catch (const varnel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to parse execution config");
    }
    // Uses the incomplete file written above, so it has to come after it. The command does not
    // fall back to the defaults but fails and puts its own prefix before the reader's message.
    EXPECT_EQ(failure("record_prompt_sent", {{"sessionId", kSessionId}, {"projectId", kProjectId},
                                             {"projectPath", project()}, {"promptText", "x"}}),
              "Failed to load execution config: Failed to parse execution config");
}

}  // namespace
}  // namespace varnel::tests::checkpoints
