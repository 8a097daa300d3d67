// Gemini runs through the bridge: the real binary, the fake gemini, a WebSocket page.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/harness.hpp"
#include "integration/runs/bridge_fixture.hpp"
#include "integration/runs/proc_util.hpp"

namespace {

using namespace varnel::testing;
using runs::event_of;
using varnel::json;

// Each test here picks the fake's behaviour with fake_env(), begins a run with start() and reads
// the page's frames with until() as far as a closing event. The program, the page, the project
// folder and the log folder come from the base fixture and last for the whole test, so settings,
// sessions and logged runs carry over from one run to the next within a test.
class GeminiRuns : public runs::BridgeFixture {
protected:
    void SetUp() override { start_fake("FAKE_GEMINI_ARGS_LOG", "GEMINI_CLI_TRUST_WORKSPACE"); }
    // The fake's behaviour for the next runs, through the Gemini settings' `env`.
    void fake_env(const json& env) { app_->invoke("update_gemini_config", {{"config", {{"env", env}}}}); }
    // The command returns null as soon as the run is accepted; the outcome comes only as page
    // events, so a caller has to follow with until(). The project path is always the fixture's,
    // while a prompt in `extra` is kept.
    void start(json extra = json::object()) {
        json options = extra;
        options["projectPath"] = project_.string();
        if (!options.contains("prompt")) options["prompt"] = "hello gemini";
        EXPECT_TRUE(app_->invoke("execute_gemini", {{"options", options}}).is_null());
    }
    // Frames up to the named event, without shell operations.
    std::vector<json> until(const std::string& event) {
        auto frames = page_->until(event);
        // Frames that carry no event have an empty name. Dropping them lets the tests rely on
        // neighbouring positions, such as frames[i + 1].
        std::erase_if(frames, [](const json& f) { return event_of(f).empty(); });
        return frames;
    }
    // An output frame's payload is a string that itself holds JSON, so it is parsed a second time.
    // Frames with an object or boolean payload, such as the completion events, must not be passed
    // here: get<std::string>() throws on them.
    static json message(const json& frame) { return json::parse(frame["payload"].get<std::string>()); }
};

// With the 13 kinds expected below the stream has 30 frames: the session init, one CLI session id,
// 13 output pairs and the closing pair.
TEST_F(GeminiRuns, EventsInOrderAndTheSessionLists) {
    fake_env({{"FAKE_GEMINI_MODE", "all-kinds"}});
    start();
    auto frames = until("gemini-complete");
    ASSERT_EQ(event_of(frames[0]), "gemini-session-init");
    const json init = frames[0]["payload"];
    // This id is the suffix of the run's own events ("gemini-output:" + id). The CLI's session id
    // is a separate value that arrives later in its own event.
    const std::string id = init["session_id"];
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(init["model"], "gemini-2.5-pro");
    EXPECT_EQ(init["project_path"], project_.string());

    // Then pairs: under the id first, then plain; the CLI's session id once, before its line.
    std::vector<std::string> kinds;
    std::size_t cli_ids = 0;
    // An output pair takes two frames: the body reads frames[i] and frames[i + 1], and its extra
    // ++i steps over the plain copy. Each kind is therefore recorded once per pair.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto name = event_of(frames[i]);
        // This frame stands alone, outside the pairs. The branch only looks ahead at the init
        // output; `continue` leaves that pair for the next pass, which records its kind.
        if (name == "gemini-cli-session-id") {
            ++cli_ids;
            EXPECT_EQ(frames[i]["payload"]["backend_session_id"], id);
            EXPECT_EQ(event_of(frames[i + 1]), "gemini-output:" + id);
            EXPECT_EQ(message(frames[i + 1])["subtype"], "init");
            continue;
        }
        if (name == "gemini-complete:" + id) {
            EXPECT_EQ(frames[i]["payload"], true);
            EXPECT_EQ(event_of(frames[i + 1]), "gemini-complete");
            // The plain completion has to be the very last frame: with 30 frames, i is 28 here.
            EXPECT_EQ(i + 2, frames.size());
            break;
        }
        // These are ASSERTs because a single missing copy would shift all later pairs and make the
        // remaining checks meaningless.
        ASSERT_EQ(name, "gemini-output:" + id) << i;
        ASSERT_EQ(event_of(frames[i + 1]), "gemini-output");
        EXPECT_EQ(frames[i]["payload"], frames[i + 1]["payload"]);
        auto m = message(frames[i]);
        kinds.push_back(m["geminiMetadata"]["eventType"]);
        ++i;
    }
    EXPECT_EQ(cli_ids, 1u);
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"session_init", "init", "message", "tool_use", "tool_result", "error",
                                        "unknown", "raw", "unknown", "message", "message", "result", "complete"}));

    auto sessions = app_->invoke("list_gemini_sessions", {{"projectPath", project_.string()}});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["firstMessage"], "hello gemini");
    auto detail = app_->invoke("get_gemini_session_detail",
                               {{"projectPath", project_.string()}, {"sessionId", sessions[0]["sessionId"]}});
    EXPECT_EQ(detail["messages"].back()["type"], "gemini");
}

// The older chat layout (one JSON file per chat under the path hash, with logs.json) lists, opens
// and gives its log entries the same way.
TEST_F(GeminiRuns, OlderChatLayoutAndLogs) {
    fake_env({{"FAKE_GEMINI_LAYOUT", "json"}});
    start();
    EXPECT_EQ(until("gemini-complete").back()["payload"], true);
    auto sessions = app_->invoke("list_gemini_sessions", {{"projectPath", project_.string()}});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["firstMessage"], "hello gemini");
    // Compares the last five characters, so a name in the newer layout does not pass: "x.jsonl"
    // ends in "jsonl", not ".json".
    EXPECT_EQ(sessions[0]["fileName"].get<std::string>().substr(sessions[0]["fileName"].get<std::string>().size() - 5),
              ".json");
    auto logs = app_->invoke("get_gemini_session_logs", {{"projectPath", project_.string()}});
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["sessionId"], sessions[0]["sessionId"]);
    EXPECT_EQ(logs[0]["message"], "hello gemini");
    app_->invoke("delete_gemini_session",
                 {{"projectPath", project_.string()}, {"sessionId", sessions[0]["sessionId"]}});
    // After the delete the list must be an empty array, not null or an error.
    EXPECT_EQ(app_->invoke("list_gemini_sessions", {{"projectPath", project_.string()}}), json::array());
}

TEST_F(GeminiRuns, FailuresReportTheRealOutcome) {
    struct Case {
        const char* mode;
        json exit_code;
        const char* error_type;
    };
    // The expected exit code is null when a signal ended the CLI, since there is no code to
    // report. "empty" is the opposite trap: the CLI exits with 0, yet the run must still count as
    // failed.
    const Case cases[] = {
        {"signal", nullptr, "signal"}, {"api-error", 145, "api_error"}, {"fail", 1, nullptr}, {"empty", 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fake_env({{"FAKE_GEMINI_MODE", c.mode}});
        start();
        auto frames = until("gemini-complete");
        EXPECT_EQ(frames.back()["payload"], false);
        json completion;
        // Only the plain event is searched, as the copy under the id holds the same message. If no
        // completion arrives, `completion` stays null and the checks below fail.
        for (const auto& f : frames)
            if (event_of(f) == "gemini-output" && message(f)["geminiMetadata"]["eventType"] == "complete")
                completion = message(f);
        EXPECT_EQ(completion["status"], "error");
        EXPECT_EQ(completion["geminiMetadata"]["exitCode"], c.exit_code);
        // A null here means the case makes no claim about the error type; the guard also keeps the
        // null pointer out of the comparison.
        if (c.error_type) {
            EXPECT_EQ(completion["error"]["type"], c.error_type);
        }
        if (std::string(c.mode) == "fail") {
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
                return event_of(f) == "gemini-error" &&
                       json::parse(f["payload"].get<std::string>())["error"]["message"] == "fake failure";
            }));
        }
    }
}

TEST_F(GeminiRuns, UntrustedFolderIsReportedAndTrustIsTheUsersChoice) {
    fake_env({{"FAKE_GEMINI_UNTRUSTED", "1"}});
    start();
    auto frames = until("gemini-complete");
    EXPECT_EQ(frames.back()["payload"], false);
    // Searching from the back finds the last output message, which is the completion. Exit code 55
    // has to be reported as "untrusted_folder" rather than as a plain failure.
    json completion = message(
        *std::find_if(frames.rbegin(), frames.rend(), [](const json& f) { return event_of(f) == "gemini-output"; }));
    EXPECT_EQ(completion["geminiMetadata"]["exitCode"], 55);
    EXPECT_EQ(completion["error"]["type"], "untrusted_folder");

    // The fake is still set to treat the folder as untrusted, so this run succeeds only because
    // the option reaches the CLI as an environment variable.
    start({{"trustWorkspace", true}});
    EXPECT_EQ(until("gemini-complete").back()["payload"], true);
    std::ifstream in(logs_ / "args.jsonl");
    std::vector<json> runs;
    // Only calls with --output-format count as runs, so any other call of the fake cannot shift
    // the indices used below.
    for (std::string line; std::getline(in, line);)
        if (line.find("--output-format") != std::string::npos) runs.push_back(json::parse(line));
    ASSERT_EQ(runs.size(), 2u);
    // Without the option the variable must be absent, not "false": trust is never passed on unless
    // the user asked for it.
    EXPECT_TRUE(runs[0]["env"]["GEMINI_CLI_TRUST_WORKSPACE"].is_null());
    EXPECT_EQ(runs[1]["env"]["GEMINI_CLI_TRUST_WORKSPACE"], "true");
    EXPECT_EQ(runs[1]["prompt"], "hello gemini");
}

// A key-based run without a configured address gets the stored default; Google sign-in gets none.
TEST_F(GeminiRuns, StoredDefaultAddressReachesKeyRunsOnly) {
    app_->invoke("storage_execute_sql",
                 {{"query", "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"}});
    app_->invoke("storage_insert_row",
                 {{"tableName", "app_settings"},
                  {"values", {{"key", "gemini_default_base_url"}, {"value", "http://127.0.0.1:9/relay"}}}});
    // The config names a key but no address, which is the one situation where the stored default
    // has to be filled in.
    app_->invoke("update_gemini_config", {{"config", {{"authMethod", "api_key"}, {"apiKey", "k-123456789"}}}});
    start();
    EXPECT_EQ(until("gemini-complete").back()["payload"], true);
    // An empty config drops the key again, so the second run uses Google sign-in while the stored
    // address is still in the table.
    app_->invoke("update_gemini_config", {{"config", json::object()}});
    start();
    EXPECT_EQ(until("gemini-complete").back()["payload"], true);
    std::ifstream in(logs_ / "args.jsonl");
    std::vector<json> runs;
    for (std::string line; std::getline(in, line);)
        if (line.find("--output-format") != std::string::npos) runs.push_back(json::parse(line));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["env"]["GOOGLE_GEMINI_BASE_URL"], "http://127.0.0.1:9/relay");
    EXPECT_EQ(runs[0]["env"]["GEMINI_API_KEY"], "k-123456789");
    // Neither the relay address nor the earlier key may leak into the sign-in run.
    EXPECT_TRUE(runs[1]["env"]["GOOGLE_GEMINI_BASE_URL"].is_null());
    EXPECT_TRUE(runs[1]["env"]["GEMINI_API_KEY"].is_null());
}

// A rewind to any prompt leaves a session that takes the next prompt: when nothing of the
// conversation is left the CLI would refuse to resume it, so the prompt opens a new chat.
TEST_F(GeminiRuns, RewindThenTheNextPromptRuns) {
    struct Case {
        const char* layout;
        std::uint64_t index;
        bool resumes;
    };
    // The index is the number of prompts that stay: rewinding to 1 keeps "one" and drops "two" and
    // "three". At 0 nothing is left to resume, so a new chat is expected in both layouts.
    const Case cases[] = {{"jsonl", 0, false}, {"jsonl", 1, true}, {"jsonl", 2, true},
                          {"json", 0, false},  {"json", 1, true},  {"json", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " rewound to " + std::to_string(c.index));
        // The settings outlast a case, so the layout is set each time; the empty object returns
        // the fake to its default layout.
        fake_env(std::string(c.layout) == "json" ? json{{"FAKE_GEMINI_LAYOUT", "json"}} : json::object());
        std::string sid;
        for (const char* prompt : {"one", "two", "three"}) {
            json extra{{"prompt", prompt}};
            // The first prompt opens the session and the later two continue it, using the id that
            // the previous run reported.
            if (!sid.empty()) extra["sessionId"] = sid;
            start(extra);
            auto frames = until("gemini-complete");
            ASSERT_EQ(frames.back()["payload"], true);
            for (const auto& f : frames)
                if (event_of(f) == "gemini-cli-session-id") sid = f["payload"]["cli_session_id"];
        }
        const json args{{"sessionId", sid}, {"projectPath", project_.string()}};
        ASSERT_EQ(app_->invoke("get_gemini_prompt_list", args).size(), 3u);
        json rv = args;
        rv["promptIndex"] = c.index;
        rv["mode"] = "conversation_only";
        app_->invoke("revert_gemini_to_prompt", rv);

        start({{"prompt", "after the rewind"}, {"sessionId", sid}});
        auto frames = until("gemini-complete");
        EXPECT_EQ(frames.back()["payload"], true);
        std::string next;
        for (const auto& f : frames)
            if (event_of(f) == "gemini-cli-session-id") next = f["payload"]["cli_session_id"];
        // A resumed chat reports the same CLI id again, while a new chat reports another one.
        EXPECT_EQ(next == sid, c.resumes);
        std::vector<std::string> prompts;
        for (const auto& p :
             app_->invoke("get_gemini_prompt_list", {{"sessionId", next}, {"projectPath", project_.string()}}))
            prompts.push_back(p["text"]);
        std::vector<std::string> expected{"one", "two", "three"};
        // For index 2 this gives "one", "two", "after the rewind"; for index 0 only the new prompt
        // remains.
        expected.resize(c.resumes ? c.index : 0);
        expected.push_back("after the rewind");
        EXPECT_EQ(prompts, expected);
    }
}

TEST_F(GeminiRuns, CancelEndsTheGroupWithoutCompletion) {
    fake_env({{"FAKE_GEMINI_MODE", "hang"}});
    start();
    // The hanging run never completes by itself. Waiting for the CLI's session id ensures that the
    // process is up and has been logged before it is cancelled.
    auto frames = until("gemini-cli-session-id");
    const std::string id = frames.back()["payload"]["backend_session_id"];
    const std::string cli = frames.back()["payload"]["cli_session_id"];
    pid_t pid = 0;
    {
        std::ifstream in(logs_ / "args.jsonl");
        for (std::string line; std::getline(in, line);)
            if (line.find("--output-format") != std::string::npos) pid = json::parse(line)["pid"];
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(app_->invoke("cancel_gemini", {{"sessionId", id}}).is_null());
    auto after = until("gemini-cancelled");
    EXPECT_EQ(event_of(after[after.size() - 2]), "gemini-cancelled:" + id);
    EXPECT_EQ(after.back()["payload"], true);
    // The cancel events may arrive before the process is gone, so its end is polled for.
    EXPECT_TRUE(runs::eventually([&] { return !runs::alive(pid); }));
    // Nothing more for that run: a second cancel finds nothing, and no completion follows.
    EXPECT_TRUE(app_->invoke("cancel_gemini", {{"sessionId", id}}).is_null());
    EXPECT_TRUE(app_->invoke("cancel_gemini").is_null());
    auto rest = until("gemini-cancelled");
    // The prefix match covers both the plain completion event and the one under the id.
    EXPECT_FALSE(std::any_of(rest.begin(), rest.end(),
                             [](const json& f) { return event_of(f).rfind("gemini-complete", 0) == 0; }));
    (void)cli;
}

}  // namespace
