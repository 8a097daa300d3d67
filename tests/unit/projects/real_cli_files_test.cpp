// Every reader of Claude's session files over what today's CLI writes (tests/fixtures/real-cli,
// Claude Code 2.1.351: bookkeeping and queue records before the first message, a route record
// between a dequeue and its prompt on resumed runs, a cancelled run, a compaction) and over the older shapes where the
// first line is the message: project paths, sessions and first messages, history, prompt sources with their
// checkpoints, usage.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/claude/project_store.hpp"
#include "commands/claude/session_history.hpp"
#include "commands/prompt_tracker/prompt_sources.hpp"
#include "commands/prompt_tracker/prompts.hpp"
#include "commands/prompt_tracker/records.hpp"
#include "commands/prompt_tracker/tracker.hpp"
#include "commands/usage/usage.hpp"
#include "common/harness.hpp"
#include "support/time.hpp"
#include "temp_home.hpp"

namespace claude = varnel::commands::claude;
namespace pt = varnel::commands::prompt_tracker;
using varnel::tests::projects::TempHome;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCaptured = "/tmp/realcli/proj";                      // the folder the captures were made in
constexpr const char* kThreeRuns = "333feb81-3824-4ebe-a481-0b2c590c3dd9";  // new, resumed, continued
constexpr const char* kToolRun = "e5e66848-7bb6-4144-8310-2a05f651703e";
constexpr const char* kMcpRun = "064133be-6451-46cb-83f0-e4e58dd4340b";
constexpr const char* kApiErrorRun = "a401b5f4-927b-4510-9dd2-076389afdc1f";
// One session of seven runs (tests/real-cli/claude/capture_shapes.sh): new, resumed, cancelled
// mid-answer, resumed after the cancel, typed in a terminal, /compact, resumed after the compaction.
constexpr const char* kShapes = "b549d119-8b46-4baa-ac53-b2a02c945ff5";

std::string captured(const std::string& home, const std::string& session,
                     const std::string& folder = "-tmp-realcli-proj") {
    return varnel::testing::read_file(varnel::testing::source_path(
        "tests/fixtures/real-cli/claude/" + home + "/.claude/projects/" + folder + "/" + session + ".jsonl"));
}

// A captured session as if it had been made in another folder.
std::string moved(std::string text, const std::string& folder) {
    for (std::size_t at = 0; (at = text.find(kCaptured, at)) != std::string::npos; at += folder.size())
        text.replace(at, std::string(kCaptured).size(), folder);
    return text;
}

// The older shape: the file opens with the message line, which carries cwd.
std::string part_user(const std::string& text, const std::string& cwd, const std::string& ts = "2025-01-01T00:00:01Z") {
    return R"({"type":"user","message":{"role":"user","content":)" + varnel::json(text).dump() + R"(},"cwd":)" +
           varnel::json(cwd).dump() + R"(,"timestamp":")" + ts +
           R"(","sessionId":"s"})"
           "\n";
}
const std::string kDequeue = R"({"type":"queue-operation","operation":"dequeue","timestamp":"2025-01-01T00:00:00Z"})"
                             "\n";

class RealCliFiles : public TempHome {
protected:
    void put(const std::string& project_id, const std::string& session, const std::string& text) {
        write(project(project_id) / (session + ".jsonl"), text);
    }
    void put_captured_home() {
        for (const char* s : {kThreeRuns, kToolRun, kMcpRun}) put("-tmp-realcli-proj", s, captured("home", s));
        put("-tmp-realcli-proj", kApiErrorRun, captured("home-err", kApiErrorRun));
    }
};

TEST_F(RealCliFiles, ProjectPathsOfTodaysAndOlderShapes) {
    // Folders whose names hold hyphens exist, so their paths come back canonical.
    const fs::path hyphens = root_ / "work" / "my-app-2";
    const fs::path older = root_ / "srv" / "old-style";
    fs::create_directories(hyphens);
    fs::create_directories(older);
    struct Case {
        const char* name;
        std::string project_id;
        std::string file;
        std::string path;  // listed path
    };
    const std::vector<Case> cases = {
        {"today's CLI, folder with hyphens", claude::encode_project_id(hyphens.string()),
         moved(captured("home", kThreeRuns), hyphens.string()), hyphens.string()},
        {"today's CLI, folder gone: cwd as written", "-tmp-realcli-proj", captured("home", kToolRun), kCaptured},
        {"older shape, first line carries cwd", claude::encode_project_id(older.string()),
         part_user("hi", older.string()), older.string()},
        {"no cwd in the leading lines: the decoded id", "-gone-my-app",
         R"({"type":"api-request-route"})"
         "\n"
         R"({"type":"user","message":{"role":"user","content":"hi"}})"
         "\n",
         "/gone/my/app"},
    };
    for (const auto& c : cases) put(c.project_id, "s", c.file);
    const auto projects = claude::list_projects(claude_);
    ASSERT_EQ(projects.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.id == c.project_id; });
        ASSERT_NE(it, projects.end());
        EXPECT_EQ(it->path, c.path);
        EXPECT_EQ(it->sessions, std::vector<std::string>{"s"});
    }
}

TEST_F(RealCliFiles, SessionsFirstMessagesAndHistory) {
    put_captured_home();
    put("-tmp-realcli-proj", "older", part_user("older question", kCaptured));
    // A resumed run refused by the API after an answer: the CLI's made-up error line comes last.
    const std::string error_file = captured("home-err", kApiErrorRun);
    const auto line_start = error_file.rfind('\n', error_file.find("<synthetic>")) + 1;
    put("-tmp-realcli-proj", "answer-then-error",
        captured("home", kMcpRun) + error_file.substr(line_start, error_file.find('\n', line_start) + 1 - line_start));
    struct Case {
        const char* session;
        std::optional<std::string> first_message, message_timestamp, last_message_timestamp, model;
    };
    const std::vector<Case> cases = {
        {kThreeRuns, "say hello\n", "2026-12-17T18:55:58.493Z", "2026-12-17T18:56:13.235Z", "claude-sonnet-5-5"},
        {kToolRun, "TOOLTEST: run echo tool-ok with Bash\n", "2026-12-17T18:56:18.287Z", "2026-12-17T18:56:18.486Z",
         "claude-sonnet-5-5"},
        {kMcpRun, "say hello\n", "2026-12-17T18:56:54.290Z", "2026-12-17T18:56:54.368Z", "claude-sonnet-5-5"},
        // The CLI's "<synthetic>" label of its own error message is no model of the session.
        {kApiErrorRun, "say hello\n", "2026-12-17T19:08:01.529Z", "2026-12-17T19:08:01.562Z", std::nullopt},
        {"answer-then-error", "say hello\n", "2026-12-17T18:56:54.290Z", "2026-12-17T19:08:01.562Z",
         "claude-sonnet-5-5"},
        {"older", "older question", "2025-01-01T00:00:01Z", "2025-01-01T00:00:01Z", std::nullopt},
    };
    const auto sessions = claude::get_project_sessions(claude_, "-tmp-realcli-proj");
    ASSERT_EQ(sessions.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == c.session; });
        ASSERT_NE(it, sessions.end());
        EXPECT_EQ(it->project_path, kCaptured);
        EXPECT_EQ(it->first_message, c.first_message);
        EXPECT_EQ(it->message_timestamp, c.message_timestamp);
        EXPECT_EQ(it->last_message_timestamp, c.last_message_timestamp);
        EXPECT_EQ(it->model, c.model);

        // The history holds every line of the file, the bookkeeping ones included, in time order.
        const auto text = read(project("-tmp-realcli-proj") / (std::string(c.session) + ".jsonl"));
        const auto history = claude::load_session_history(claude_, c.session, "-tmp-realcli-proj");
        EXPECT_EQ(history.size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
        std::size_t messages = 0;
        for (const auto& line : history)
            if (line.value("type", "") == "user" || line.value("type", "") == "assistant") ++messages;
        EXPECT_GT(messages, 0u);
    }
}

TEST_F(RealCliFiles, PromptSourcesAndCheckpointsOfNewResumedAndContinuedRuns) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, std::string>> prompts;  // text, source
    };
    const std::vector<Case> cases = {
        {"today's CLI: new, resumed (--resume) and continued (-c) runs",
         captured("home", kThreeRuns),
         {{"say hello\n", "project"}, {"say hello again\n", "project"}, {"say hello a third time\n", "project"}}},
        {"today's CLI: a tool run's results are not prompts",
         captured("home", kToolRun),
         {{"TOOLTEST: run echo tool-ok with Bash\n", "project"}}},
        // Resumed runs write a route record between the dequeue and the prompt; the cancelled run
        // leaves the CLI's "No response requested." answer before the next prompt; the terminal run
        // is surrounded by the same queue records as the others; the compaction writes its summary,
        // the caveat, the /compact command and its output as user records.
        {"today's CLI: resume, cancel, terminal prompt, compaction",
         captured("home-shapes", kShapes, "-tmp-realcli-shapes-proj"),
         {{"first prompt from the page\n", "project"},
          {"resumed prompt from the page\n", "project"},
          {"HOLD cancelled prompt from the page\n", "project"},
          {"prompt after the cancel from the page\n", "project"},
          {"typed in the terminal", "cli"},
          {"prompt after the compact from the page\n", "project"}}},
        {"today's CLI: the same session with no records of this program",
         captured("home-shapes", kShapes, "-tmp-realcli-shapes-proj"),
         {{"first prompt from the page\n", "cli"},
          {"resumed prompt from the page\n", "cli"},
          {"HOLD cancelled prompt from the page\n", "cli"},
          {"prompt after the cancel from the page\n", "cli"},
          {"typed in the terminal", "cli"},
          {"prompt after the compact from the page\n", "cli"}}},
        {"older shape: the dequeue right before the prompt",
         kDequeue + part_user("one", "/p") + kDequeue + part_user("two", "/p") + part_user("typed", "/p"),
         {{"one", "project"}, {"two", "project"}, {"typed", "cli"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("-p", "s", c.file);
        // A checkpoint for every prompt this program sent (its text, sent just before the CLI wrote
        // it); none for the prompt typed in the CLI, whatever lines surround it.
        fs::remove_all(project("-p") / "sessions");
        const auto bare = pt::extract_prompts_from_jsonl("s", "-p");
        ASSERT_EQ(bare.size(), c.prompts.size());
        for (std::size_t i = 0; i < c.prompts.size(); ++i)
            if (c.prompts[i].second == "project")
                pt::save_git_record("s", "-p", i,
                                    {std::string(40, char('a' + i)), std::string(40, 'f'), bare[i].timestamp - 1,
                                     pt::prompt_digest(bare[i].text)});
        const auto list = pt::get_unified_prompt_list("s", "-p");
        ASSERT_EQ(list.size(), c.prompts.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].index, i);
            EXPECT_EQ(list[i].text, c.prompts[i].first);
            EXPECT_EQ(list[i].source, c.prompts[i].second);
            const bool enriched = c.prompts[i].second == "project";
            EXPECT_EQ(list[i].gitCommitBefore, enriched ? std::string(40, char('a' + i)) : "NONE");
            const bool code = pt::check_rewind_capabilities("s", "-p", i).code;
            EXPECT_EQ(code, enriched);
        }
    }
}

TEST_F(RealCliFiles, CutBeforeEachPromptOfAResumedCancelledAndCompactedSession) {
    // Cutting before prompt #i keeps every line before that prompt's own line, the cancelled run's
    // and the compaction's lines included, and nothing from it on.
    const auto file = captured("home-shapes", kShapes, "-tmp-realcli-shapes-proj");
    const auto prompts = pt::prompts_from_content(file);
    ASSERT_EQ(prompts.size(), 6u);
    for (std::uint64_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(prompts[i].text);
        put("-p", "s", file);
        pt::truncate_session_to_prompt("s", "-p", i);
        const auto kept = read(project("-p") / "s.jsonl");
        ASSERT_EQ(file.compare(0, kept.size(), kept), 0);
        const auto next = file.substr(kept.size(), file.find('\n', kept.size()) - kept.size());
        std::string text;
        ASSERT_EQ(pt::classify_line(varnel::json::parse(next), text), pt::LineKind::Prompt);
        EXPECT_EQ(text, prompts[i].text);
        EXPECT_EQ(pt::prompts_from_content(kept).size(), i);
    }
}

TEST_F(RealCliFiles, PromptsWrittenBeforeARunStarted) {
    // The checkpoint of a continued run is numbered after the prompts the file held when the run
    // started: the captured session of three runs, cut at moments between them.
    const auto three = captured("home", kThreeRuns);
    const auto ms = [](const char* ts) {
        return varnel::support::time::unix_millis(varnel::support::time::parse_rfc3339(ts));
    };
    struct Case {
        std::string content;
        const char* started;
        std::uint64_t before;
    };
    for (const auto& c : std::vector<Case>{
             {three, "2026-12-17T18:55:58.000Z", 0},  // before the new session's run
             {three, "2026-12-17T18:56:09.800Z", 1},  // before the resumed run
             {three, "2026-12-17T18:56:13.100Z", 2},  // before the continued run
             {three, "2026-12-17T19:00:00Z", 3},
             // A prompt without a readable time was there before.
             {part_user("a", "/p", "not a time") + part_user("b", "/p", "2026-01-01T00:00:01Z"), "2026-01-01T00:00:00Z",
              1},
         }) {
        SCOPED_TRACE(c.started);
        EXPECT_EQ(pt::count_prompts_before(c.content, ms(c.started)), c.before);
    }
}

TEST_F(RealCliFiles, UsageOfRealAndOlderFiles) {
    put_captured_home();
    put("-tmp-realcli-proj", "older",
        part_user("q", kCaptured) +
            R"({"type":"assistant","message":{"id":"m1","model":"claude-sonnet-4-5","usage":{"input_tokens":100,"output_tokens":10}},"requestId":"r1","timestamp":"2025-01-01T00:00:02Z","sessionId":"older","cwd":"/tmp/realcli/proj"})"
            "\n");
    auto entries = varnel::commands::usage::collect_usage_entries(claude_);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_session;  // entries, output tokens
    for (const auto& e : entries) {
        EXPECT_EQ(e.project_path, kCaptured);
        by_session[e.session_id].first++;
        by_session[e.session_id].second += e.output_tokens;
    }
    // One entry per API message: the two lines of the tool run's first message count once; the
    // synthetic line of a rejected request carries no tokens.
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> want = {
        {kThreeRuns, {3, 21}}, {kToolRun, {2, 14}}, {kMcpRun, {1, 7}}, {"older", {1, 10}}};
    EXPECT_EQ(by_session, want);
}

}  // namespace
