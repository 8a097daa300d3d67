// Session conversion between Claude and Codex: records, content blocks, tool names, both
// converters on sessions written by today's CLIs (compared with golden files), the converted
// sessions read back by each engine, and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/codex/converter/session_converter.hpp"
#include "common/harness.hpp"
#include "support/text.hpp"
#include "unit/window/command_fixture.hpp"

namespace cx = varnel::commands::codex;
namespace fs = std::filesystem;
using varnel::json;
using varnel::ojson;
using varnel::testing::read_file;
using varnel::testing::source_path;
using varnel::testing::write_file;

namespace {

// A name outside the table comes back unchanged, capitals included, as MyTool does. BashOutput
// shows that the whole name has to match: a prefix test for Bash would turn it into shell_command.
// Apply_Patch is still recognised with capitals. Several Codex names end up as bash, so a trip
// there and back need not restore the first name.
TEST(ConversionRecords, ToolNamesBothWays) {
    using D = cx::ToolDirection;
    struct Case {
        const char* name;
        D dir;
        const char* want;
    };
    const Case cases[] = {
        {"Bash", D::ClaudeToCodex, "shell_command"},
        {"BashOutput", D::ClaudeToCodex, "BashOutput"},
        {"mcp__files__read", D::ClaudeToCodex, "mcp__files__read"},
        {"WebFetch", D::ClaudeToCodex, "fetch_url"},
        {"Apply_Patch", D::CodexToClaude, "edit"},
        {"delete_file", D::CodexToClaude, "bash"},
        {"terminal", D::CodexToClaude, "bash"},
        {"exec_command", D::CodexToClaude, "bash"},
        {"MyTool", D::CodexToClaude, "MyTool"},
        {"mcp__fs__read", D::CodexToClaude, "mcp__fs__read"},
    };
    for (const auto& c : cases) EXPECT_EQ(cx::map_tool_name(c.name, c.dir), c.want) << c.name;
}

TEST(ConversionRecords, ContentBlocksAndClaudeLines) {
    // Plain string content counts as one block even when the string is empty, while a value of
    // another kind, such as a number, gives no blocks and no exception.
    EXPECT_EQ(cx::parse_claude_content(json("")).size(), 1u);
    EXPECT_TRUE(cx::parse_claude_content(json(5)).empty());
    const json content = json::parse(R"([
        {"type":"image","source":{}},
        {"type":"text","text":"hi"},
        {"type":"tool_result","tool_use_id":"t1","content":"ok"},
        {"type":"tool_use","id":"u1","name":"Bash","input":null},
        {"type":"tool_use","id":"u2","name":"Bash"},
        {"type":"thinking","thinking":"hmm"}])");
    const auto blocks = cx::parse_claude_content(content);
    // Six items give four blocks: what cannot be used is dropped without an error. The indexes
    // below therefore count kept blocks, not input items; the tool_result is third in the input
    // but sits at index 1.
    ASSERT_EQ(blocks.size(), 4u);
    // is_error is written as null although the input has no such key.
    EXPECT_EQ(cx::claude_block_to_json(blocks[1]),
              json::parse(R"({"content":"ok","is_error":null,"tool_use_id":"t1","type":"tool_result"})"));
    // An input given as null is kept as null, not turned into an empty object. std::get throws
    // when the block is of another kind, so this line checks the kind as well.
    EXPECT_TRUE(std::get<cx::ToolUseBlock>(blocks[2]).input.is_null());

    // Keys the record does not name are kept; named keys given twice and bad values are refused.
    const std::string line =
        R"({"type":"assistant","requestId":"req_1","toolUseResult":{"b":1,"a":2},"uuid":"x","message":{"role":"assistant","content":"t"}})";
    const auto m = cx::read_claude_message(line);
    // Both sides are compared as parsed JSON, so a difference in spacing or escaping alone does
    // not fail the round trip.
    EXPECT_EQ(json::parse(cx::write_claude_message(m)), json::parse(line));
    // Gives the exception's text, or the marker <read> when the line was accepted. The marker
    // holds none of the phrases searched for below, so a line wrongly accepted fails those checks
    // too.
    auto error = [](const std::string& l) {
        try {
            cx::read_claude_message(l);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("<read>");
    };
    EXPECT_NE(error(R"({"type":"user","type":"assistant"})").find("duplicate field `type`"), std::string::npos);
    EXPECT_NE(error(R"({"uuid":"x"})").find("missing field `type`"), std::string::npos);
    EXPECT_NE(error(R"(["user"])").find("struct ClaudeMessage"), std::string::npos);
    // Only the refusal of a negative token count matters here, not its wording, so the result is
    // just compared with the marker.
    EXPECT_NE(error(R"({"type":"a","message":{"role":"a","usage":{"input_tokens":-1,"output_tokens":1}}})"), "<read>");
    EXPECT_NE(error(R"({"type":"a","conversionSource":{"engine":"codex","sessionId":"s","sourceProjectPath":"/p"}})")
                  .find("missing field `convertedAt`"),
              std::string::npos);
}

// Times and ids that each conversion makes afresh, replaced by placeholders.
std::string normalise(const std::string& text) {
    // Only lower-case version 4 ids match: the third group must start with 4 and the fourth with
    // 8, 9, a or b. The Claude fixture's id e5e66848-7bb6-4144-8310-2a05f651703e is therefore
    // replaced like a fresh one, while the Codex fixture's 01a28562-2a78-7381-b637-e961269d37b4
    // has a 7 there and stays readable in the golden text.
    static const varnel::support::text::Regex uuid(
        R"X([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})X");
    static const varnel::support::text::Regex now(R"X("(converted_at|convertedAt)":"[^"]*")X");
    // $1 puts back whichever spelling of the key was found. Other timestamps are left alone, so a
    // conversion that changes them shows up as a difference from the golden file.
    return uuid.replace_all(now.replace_all(text, "\"$1\":\"<now>\""), "<uuid>");
}

// Each test gets its own temporary home holding copies of both CLIs' recorded trees, so
// conversions can write beside their sources without touching the fixtures.
class Conversion : public varnel::testing::CommandFixture {
protected:
    void SetUp() override {
        // The project id is this path with each slash turned into a dash: /tmp/realcli/proj gives
        // -tmp-realcli-proj. The two have to change together.
        project_path = "/tmp/realcli/proj";
        fs::copy(source_path("tests/fixtures/real-cli/claude/home/.claude"), home.claude_dir(),
                 fs::copy_options::recursive);
        fs::copy(source_path("tests/fixtures/real-cli/codex/home/.codex"), home.home() / ".codex",
                 fs::copy_options::recursive);
    }
    // The golden file's text; VARNEL_UPDATE_GOLDEN=1 rewrites it from `actual` first.
    static std::string golden(const std::string& name, const std::string& actual) {
        const auto path = source_path("tests/fixtures/conversion/" + name);
        // Being set is what counts, so even an empty value or 0 rewrites the file in the source
        // tree, and the comparison then passes whatever was produced. Callers pass normalised
        // text; raw text would store ids and times that differ on the next run.
        if (std::getenv("VARNEL_UPDATE_GOLDEN")) write_file(path, actual);
        return read_file(path);
    }
    // For the two commands with a fixed direction; convert_session also needs targetEngine and is
    // called directly.
    ojson convert(const std::string& cmd, const std::string& sid) {
        return run(cmd, {{"sessionId", sid}, {"projectId", project_id}, {"projectPath", project_path}});
    }

    varnel::testing::TempHome home;
    std::string project_id = "-tmp-realcli-proj";
    std::string project_path;
};

TEST_F(Conversion, ClaudeToCodexMatchesGoldenAndOpensInCodex) {
    // A session with a tool call and its result, as claude-code 2.1.351 wrote it.
    const std::string sid = "e5e66848-7bb6-4144-8310-2a05f651703e";
    const auto r = convert("convert_claude_to_codex", sid);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["targetEngine"], "codex");
    EXPECT_EQ(r["source"]["engine"], "claude");
    EXPECT_TRUE(r["error"].is_null());
    // For a Codex target the new session id is the whole file stem, not the bare id that the Codex
    // commands take.
    const std::string stem = r["newSessionId"];
    ASSERT_TRUE(stem.starts_with("rollout-"));
    const fs::path target = r["targetPath"].get<std::string>();
    EXPECT_EQ(target.filename(), stem + ".jsonl");
    const std::string got = normalise(read_file(target));
    EXPECT_EQ(got, golden("claude-to-codex.golden.jsonl", got));
    // The tool result's turn carries no text: no empty user message is written for it.
    EXPECT_EQ(r["messageCount"], 6);

    // The Codex engine finds it by the id inside (the stem's last 36 characters) and reads it.
    const std::string codex_id = stem.substr(stem.size() - 36);
    const auto history = run("load_codex_session_history", {{"sessionId", codex_id}});
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history[0]["payload"]["id"], codex_id);
    // Each output answers its call.
    std::string call_id, output_id;
    for (const auto& e : history) {
        // Indexing a const JSON object with a missing key is undefined, so both keys are checked
        // before they are read.
        if (!e.contains("payload") || !e["payload"].contains("type")) continue;
        if (e["payload"]["type"] == "function_call") call_id = e["payload"]["call_id"];
        if (e["payload"]["type"] == "function_call_output") output_id = e["payload"]["call_id"];
    }
    // Without this check, two ids that were never found would compare equal as empty strings.
    EXPECT_FALSE(call_id.empty());
    EXPECT_EQ(call_id, output_id);

    // Converting it again (now a Codex session) to Codex is refused.
    EXPECT_EQ(failure("convert_claude_to_codex",
                      {{"sessionId", codex_id}, {"projectId", project_id}, {"projectPath", project_path}}),
              "Session " + codex_id + " is already a codex session");
}

TEST_F(Conversion, CodexToClaudeMatchesGoldenAndOpensInClaude) {
    // A run with a shell command, as codex-cli 0.177.3 wrote it.
    const std::string sid = "01a28562-2a78-7381-b637-e961269d37b4";
    const auto res =
        run("convert_session",
            {{"sessionId", sid}, {"targetEngine", "claude"}, {"projectId", project_id}, {"projectPath", project_path}});
    EXPECT_EQ(res["targetEngine"], "claude");
    const std::string new_id = res["newSessionId"];
    const fs::path target = res["targetPath"].get<std::string>();
    // Here the file is named by the bare id, with no prefix as on the Codex side.
    EXPECT_EQ(target, home.claude_dir() / "projects" / project_id / (new_id + ".jsonl"));
    const std::string got = normalise(read_file(target));
    EXPECT_EQ(got, golden("codex-to-claude.golden.jsonl", got));

    const auto history = run("load_session_history", {{"sessionId", new_id}, {"projectId", project_id}});
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history[0]["type"], "file-history-snapshot");
    // Codex's own rules and environment context stay behind: the prompt is the first user message,
    // and no line carries a role Claude does not know.
    for (const auto& line : history)
        if (line.contains("message")) {
            EXPECT_NE(line["message"]["role"], "developer") << line.dump();
        }
    const auto sessions = run("get_project_sessions", {{"projectId", project_id}});
    // The flag catches a session missing from the list; the loop alone would then check nothing
    // and pass. saw_tool below does the same for the tool call.
    bool listed = false;
    for (const auto& s : sessions)
        if (s["id"] == new_id) {
            listed = true;
            EXPECT_EQ(s["first_message"], "TOOLTEST: run echo tool-ok\n");
        }
    EXPECT_TRUE(listed);
    bool saw_tool = false;
    for (const auto& line : history)
        if (line.contains("message") && line["message"]["content"].is_array())
            for (const auto& b : line["message"]["content"])
                if (b["type"] == "tool_use") {
                    saw_tool = true;
                    // This is the name map_tool_name gives for Codex's shell tools, in lower case,
                    // not Claude's own Bash.
                    EXPECT_EQ(b["name"], "bash");
                }
    EXPECT_TRUE(saw_tool);
}

TEST_F(Conversion, RefusalsLeaveNothingBehind) {
    const fs::path dir = home.claude_dir() / "projects" / project_id;
    // Not a file of zero bytes: blank lines and a line that is not JSON count as no messages at
    // all.
    write_file(dir / "empty.jsonl", "\n  \nnot json\n");
    // The question comes last and has no answer, which is what makes this session incomplete.
    write_file(dir / "dangling.jsonl", R"({"type":"assistant","message":{"role":"assistant","content":"a"}})"
                                       "\n"
                                       R"({"type":"user","message":{"role":"user","content":"q"}})"
                                       "\n");
    write_file(home.home() / ".codex/sessions/2026/01/01/rollout-x-empty.jsonl", "\n");
    struct Case {
        std::string cmd;
        json args;
        std::string want;
    };
    auto args = [&](const std::string& sid, const std::string& pid = "-tmp-realcli-proj") {
        return json{{"sessionId", sid}, {"projectId", pid}, {"projectPath", "/tmp/realcli/proj"}};
    };
    // This and the next case name sessions that exist, so the engine name is the only thing left
    // to refuse. Names must match exactly: Codex with a capital is unknown.
    json gemini = args("e5e66848-7bb6-4144-8310-2a05f651703e");
    gemini["targetEngine"] = "gemini";
    json capital = args("01a28562-2a78-7381-b637-e961269d37b4");
    capital["targetEngine"] = "Codex";
    const Case cases[] = {
        {"convert_claude_to_codex", args("empty"), "Claude session is empty"},
        {"convert_claude_to_codex", args("dangling"), "Session appears incomplete (ends with user message)"},
        {"convert_codex_to_claude", args("nowhere"), "Session nowhere not found in either Claude or Codex directories"},
        {"convert_claude_to_codex", args("../../etc/passwd"), "Invalid session id: ../../etc/passwd"},
        {"convert_claude_to_codex", args("e5e66848-7bb6-4144-8310-2a05f651703e", "../x"), "Invalid project id: ../x"},
        {"convert_session", gemini, "Unknown target engine: gemini"},
        {"convert_session", capital, "Unknown target engine: Codex"},
    };
    // Counted after the files above are written, so only what the refused commands add or remove
    // can change it. Directories count too, so an empty folder left behind would show, but a
    // change inside an existing file would not.
    const auto before =
        std::distance(fs::recursive_directory_iterator(home.home()), fs::recursive_directory_iterator());
    for (const auto& c : cases) EXPECT_EQ(failure(c.cmd, c.args), c.want) << c.args;
    const auto after = std::distance(fs::recursive_directory_iterator(home.home()), fs::recursive_directory_iterator());
    EXPECT_EQ(before, after);
}

}  // namespace
