// The code-index commands through the bridge of the real binary, with the embedded server and the
// real `node` on a small fixture project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/harness.hpp"

namespace {

using namespace varnel::testing;
using varnel::json;

// Runs the code-index commands against real files in the application's temporary home. The first
// case goes from unpacking the server through enhancing a prompt and saving settings to
// pre-indexing, whose outcome arrives as events and not in the reply. The second exports the
// server program to several kinds of target and checks what may be overwritten. Failures come back
// in two forms: as an error field inside a normal reply, or as status 400, for which the cases use
// call in place of invoke.
TEST(ZorvikBridge, TheEmbeddedServerEnhancesAPromptWithTheProjectsCode) {
    VarnelProcess app;
    EventPage page(app);
    const fs::path project = app.home() / "work" / "shop";
    fs::create_directories(project);
    fs::copy(source_path("tests/unit/code_index/server/fixture"), project, fs::copy_options::recursive);

    // Must come before the availability check: the path is null until that check has unpacked the
    // server, and afterwards it names the file.
    EXPECT_TRUE(app.invoke("get_extracted_sidecar_path").is_null());
    EXPECT_EQ(app.invoke("test_zorvik_availability"), json(true));
    const auto server = app.home() / ".zorvik" / "zorvik-mcp-server.cjs";
    EXPECT_EQ(app.invoke("get_extracted_sidecar_path"), json(server.string()));

    auto r = app.invoke("enhance_prompt_with_context", {{"prompt", "Make getUserName handle a missing display name"},
                                                        {"projectPath", project.string()}});
    EXPECT_EQ(r["originalPrompt"], "Make getUserName handle a missing display name");
    EXPECT_EQ(r["zorvikUsed"], true);
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_GE(r["contextCount"].get<int>(), 1);
    const std::string enhanced = r["enhancedPrompt"];
    // A prefix test: the enhanced prompt has to begin with the original text unchanged, then the
    // context heading, then the best matching file.
    EXPECT_EQ(
        enhanced.rfind("Make getUserName handle a missing display name\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\n"
                       "Path: src/userProfile.ts\n",
                       0),
        0u)
        << enhanced;
    EXPECT_NE(enhanced.find("return profile.displayName.trim();"), std::string::npos);

    // A folder that does not exist is reported inside a successful reply, whereas the missing
    // prompt key below fails the whole call.
    auto missing = app.invoke("enhance_prompt_with_context", {{"prompt", "x y z"}, {"projectPath", "/no/such/folder"}});
    EXPECT_EQ(missing["error"], "Project path does not exist");
    auto bad = app.call("enhance_prompt_with_context", {{"projectPath", project.string()}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.value().get<std::string>().find("missing required key prompt"), std::string::npos);

    // Settings written through the pages' commands and read back.
    EXPECT_TRUE(app.invoke("save_zorvik_config", {{"baseUrl", "http://127.0.0.1:9"}, {"token", "t"}, {"batchSize", 4}})
                    .is_null());
    // The key left out when saving comes back as null and is not dropped.
    EXPECT_EQ(
        app.invoke("load_zorvik_config"),
        (json{{"baseUrl", "http://127.0.0.1:9"}, {"token", "t"}, {"batchSize", 4}, {"maxLinesPerBlob", nullptr}}));

    // Pre-indexing answers at once and reports its progress by events.
    EXPECT_TRUE(app.invoke("preindex_project", {{"projectPath", project.string()}}).is_null());
    json last;
    // Progress events repeat with status "indexing" until a final one arrives. The bound of 50
    // ends the loop if that never happens, and the check below then fails with the last payload.
    for (int i = 0; i < 50; ++i) {
        auto frames = page.until("zorvik-preindex-progress");
        last = frames.back()["payload"];
        if (last["status"] != "indexing") break;
    }
    EXPECT_EQ(last["status"], "completed") << last.dump();
    EXPECT_EQ(last["projectPath"], project.string());
    // A missing folder gets the same null answer, so the reply alone does not tell whether
    // indexing took place.
    EXPECT_TRUE(app.invoke("preindex_project", {{"projectPath", "/no/such/folder"}}).is_null());
}

TEST(ZorvikBridge, ExportWritesTheProgramAndReplacesOnlyAnEarlierExport) {
    VarnelProcess app;
    const auto home = app.home();
    struct Case {
        std::string target;
        fs::path written;
    };
    // Has to exist before the export: its name looks like a file with an extension, and only the
    // folder on disk shows otherwise.
    fs::create_directories(home / "dir.with.dot");
    // A target without an extension is taken as a folder and gets the default file name, one with
    // an extension is the file itself, and an existing folder stays a folder despite its dots. A
    // leading ~ stands for the home folder.
    const Case cases[] = {
        {"~/tools", home / "tools" / "zorvik-mcp-server.cjs"},
        {"~/tools/server.js", home / "tools" / "server.js"},
        {(home / "dir.with.dot").string(), home / "dir.with.dot" / "zorvik-mcp-server.cjs"},
        {"~/tools", home / "tools" / "zorvik-mcp-server.cjs"},  // again: the earlier export is replaced
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.invoke("export_zorvik_sidecar", {{"targetPath", c.target}}), json(c.written.string()))
            << c.target;
        struct stat st {};
        ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode. With 0755 and the node line at the top,
        // the exported file can be run directly.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(read_file(c.written).rfind("#!/usr/bin/env node\n", 0), 0u);
    }
    write_file(home / "notes.txt", "my notes\n");
    auto refused = app.call("export_zorvik_sidecar", {{"targetPath", "~/notes.txt"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.value(), "Refusing to replace " + (home / "notes.txt").string() +
                                   ": it is not an earlier export of the code-index server");
    // The refusal must come before anything is written, so the user's text is still there in full.
    EXPECT_EQ(read_file(home / "notes.txt"), "my notes\n");
}

}  // namespace
