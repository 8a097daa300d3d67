// Clipboard commands, pasted-image files and the default-application opener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "command_fixture.hpp"
#include "commands/clipboard/clipboard.hpp"
#include "common/harness.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/system_clipboard.hpp"

namespace {

using varnel::json;
using varnel::ojson;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;
namespace fs = std::filesystem;
namespace shell = varnel::shell;

using ClipboardAndOpener = varnel::testing::CommandFixture;

// "hello" in base64 and a one-pixel PNG's first bytes are all the content these cases need.
constexpr const char* kHello = "aGVsbG8=";

// The fixture gives each test a private temporary folder through TEMP, so saved images land there
// and can be counted exactly.
class SaveClipboardImage : public ClipboardAndOpener {
protected:
    // Must stay declared before temp, whose initializer reads tmp.path(). Members are destroyed in
    // reverse order, so the folder also outlives the TEMP override.
    TempDir tmp;
    ScopedEnv temp{"TEMP", tmp.path().string()};
    // Only the temporary folder is canonicalised, because fs::canonical fails on a path that does
    // not exist and the image folder may not have been created yet. Resolving links matters since
    // the tests compare paths textually.
    fs::path folder() const { return fs::canonical(tmp.path()) / "tolvern_clipboard_images"; }
};

TEST_F(SaveClipboardImage, ChoosesTheExtensionAndDecodesStrictly) {
    struct Case {
        std::string data;
        std::optional<std::string> format;
        std::string outcome;  // the extension saved, or the failure message
    };
    // A recognised image type in the data URL wins over format, as webp beats gif. The URL type
    // jpeg becomes jpg, while a format of jpeg is kept as given. An empty format, or one
    // containing a slash or dot, falls back to png. The text/plain URL is not split at its comma,
    // so its colon at offset 4 is reported as bad base64. Bad bytes and misplaced padding are
    // reported ahead of a wrong length: "aGVs\nbG8=" has nine characters, yet the newline is
    // named.
    const std::vector<Case> cases = {
        {std::string("data:image/png;base64,") + kHello, std::nullopt, "png"},
        {std::string("data:image/jpeg;base64,") + kHello, std::nullopt, "jpg"},
        {std::string("data:image/svg+xml;base64,") + kHello, std::nullopt, "png"},
        {std::string("data:image/webp;base64,") + kHello, "gif", "webp"},
        {kHello, "jpeg", "jpeg"},
        {kHello, std::nullopt, "png"},
        {kHello, "", "png"},
        {kHello, "a/b", "png"},
        {kHello, "x.y", "png"},
        {"data:image/png;base64", std::nullopt, "Invalid data URL format: missing comma separator"},
        {"data:text/plain;base64,aGk=", std::nullopt, "Failed to decode base64: invalid character ':' at offset 4"},
        {"aGVsbG8", std::nullopt,
         "Failed to decode base64: invalid length 7: the '=' padding is missing or incomplete"},
        {"aGVs\nbG8=", std::nullopt, "Failed to decode base64: invalid byte 0x0A at offset 4"},
        {"aGVsbA===", std::nullopt, "Failed to decode base64: invalid padding at offset 6"},
        {"aG=k", std::nullopt, "Failed to decode base64: invalid padding: data after '=' at offset 3"},
    };
    for (const auto& c : cases) {
        json args = {{"base64Data", c.data}};
        if (c.format) args["format"] = *c.format;
        // Length tells the two kinds of outcome apart: the longest extension here has four
        // characters, and every failure message is far longer. An added extension of more than
        // five characters would be taken for a message.
        if (c.outcome.size() > 5) {
            EXPECT_EQ(failure("save_clipboard_image", args), c.outcome) << c.data;
            continue;
        }
        auto r = run("save_clipboard_image", args);
        ASSERT_TRUE(r["success"].get<bool>()) << c.data;
        fs::path p = r["file_path"].get<std::string>();
        EXPECT_EQ(p.parent_path(), folder());
        EXPECT_EQ(p.extension(), "." + c.outcome) << c.data;
        EXPECT_EQ(varnel::testing::read_file(p), "hello");
        EXPECT_TRUE(r["error"].is_null());
    }
}

TEST_F(SaveClipboardImage, PrintsProgressAndNamesFilesByTimestamp) {
    ::testing::internal::CaptureStdout();
    // The URL prefix is 22 characters and the payload 8, hence the length of 30 below; those 8
    // characters decode to 5 bytes.
    auto r = run("save_clipboard_image", {{"base64Data", std::string("data:image/png;base64,") + kHello}});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string path = r["file_path"];
    EXPECT_EQ(out,
              "Received base64_data length: 30\n"
              "Base64 data preview: data:image/png;base64,aGVsbG8=\n"
              "Detected extension: png\n"
              "Base64 content length: 8\n"
              "Decoded image data size: 5 bytes\n"
              "Saving image to: " +
                  path +
                  "\n"
                  "Image saved successfully! File size: 5 bytes\n"
                  "Final cleaned path: " +
                  path + "\n");
    // clipboard_image_YYYYMMDD_HHMMSS_mmm.png
    std::string name = fs::path(path).filename();
    // The sample name only supplies the expected length, since the real timestamp changes with
    // every run.
    ASSERT_EQ(name.size(), std::string("clipboard_image_20250203_090507_042.png").size()) << name;
    EXPECT_EQ(name.rfind("clipboard_image_20", 0), 0u);
    // Key order is part of the result: an object sorted by key would begin with "error".
    EXPECT_EQ(r.dump().find(R"({"success":true,"file_path":)"), 0u);
}

TEST_F(SaveClipboardImage, PreviewNeverSplitsACharacter) {
    // With 99 one-byte letters first, the next character occupies bytes 99 and 100, so a preview
    // cut at 100 bytes would end in half a character.
    std::string data(99, 'A');
    data += "\xC3\xA9\xC3\xA9";  // characters 100 and 101 are two-byte
    ::testing::internal::CaptureStdout();
    // The accented characters make decoding fail, which is fine here because the preview is
    // printed before that.
    failure("save_clipboard_image", {{"base64Data", data}});
    std::string out = ::testing::internal::GetCapturedStdout();
    // The newline straight after the first accented character shows that the second was left out:
    // the limit is 100 characters, here 101 bytes.
    EXPECT_NE(out.find("Base64 data preview: " + std::string(99, 'A') + "\xC3\xA9\n"), std::string::npos) << out;
}

TEST_F(SaveClipboardImage, ImagesOfTheSameMillisecondKeepTheirOwnFiles) {
    std::set<std::string> paths;
    // Saves in a tight loop can share a millisecond, so the timestamp alone would not keep the
    // names apart.
    for (int i = 0; i < 30; ++i) paths.insert(run("save_clipboard_image", {{"base64Data", kHello}})["file_path"]);
    EXPECT_EQ(paths.size(), 30u);
    std::size_t files = 0;
    // Counting the files on disk as well shows that each returned path has its own file.
    for (auto& e : fs::directory_iterator(folder())) files += e.is_regular_file();
    EXPECT_EQ(files, 30u);
}

TEST_F(SaveClipboardImage, FallsBackToTmpAndRefusesAForeignFolderLink) {
    TempDir other;
    // The fixture has already set TEMP, so it must be overridden before TMP is consulted.
    ScopedEnv no_temp("TEMP", std::nullopt);
    ScopedEnv tmp_var("TMP", other.path().string());
    auto r = run("save_clipboard_image", {{"base64Data", kHello}});
    EXPECT_EQ(fs::path(r["file_path"].get<std::string>()).parent_path(),
              fs::canonical(other.path()) / "tolvern_clipboard_images");

    // The image folder must be a folder of ours, never a link planted in a shared folder.
    TempDir shared;
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), shared.path() / "tolvern_clipboard_images");
    ScopedEnv tmp_shared("TMP", shared.path().string());
    auto msg = failure("save_clipboard_image", {{"base64Data", kHello}});
    EXPECT_EQ(msg.rfind("Failed to create images directory: ", 0), 0u) << msg;
    // Still empty, so nothing was written through the link before the failure.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A clipboard held in memory, as the desktop host's would be.
class MemoryClipboard : public shell::SystemClipboard {
public:
    // No value means the clipboard holds no text, which the read command reports as a failure.
    std::optional<std::string> content;
    bool reachable = true;
    void set_text(const std::string& text) override {
        // Checked before the assignment, so a failed write leaves the earlier content in place.
        if (!reachable) throw shell::ClipboardUnavailable("display closed");
        content = text;
    }
    std::optional<std::string> text() override {
        if (!reachable) throw shell::ClipboardUnavailable("display closed");
        return content;
    }
};

TEST_F(ClipboardAndOpener, ClipboardTextNeedsASystemClipboard) {
    // No desktop: nothing to reach.
    EXPECT_EQ(failure("write_to_clipboard", {{"text", "x"}}).rfind("Failed to access clipboard: ", 0), 0u);
    EXPECT_EQ(failure("read_from_clipboard", json::object()).rfind("Failed to access clipboard: ", 0), 0u);

    // The test keeps its own pointer so that it can make the clipboard unreachable after
    // registering it.
    auto cb = std::make_shared<MemoryClipboard>();
    app.manage<shell::SystemClipboard>(cb);
    EXPECT_EQ(failure("read_from_clipboard", json::object()),
              "Failed to read from clipboard: the clipboard contains no text");
    EXPECT_TRUE(run("write_to_clipboard", {{"text", "héllo"}}).is_null());
    EXPECT_EQ(run("read_from_clipboard", json::object()), "héllo");
    cb->reachable = false;
    EXPECT_EQ(failure("write_to_clipboard", {{"text", "x"}}), "Failed to access clipboard: display closed");
    // The clipboard is still unreachable, yet the missing key is what gets reported, so arguments
    // are checked first.
    EXPECT_EQ(
        failure("write_to_clipboard", json::object()),
        "invalid args `text` for command `write_to_clipboard`: command write_to_clipboard missing required key text");
}

TEST_F(ClipboardAndOpener, OpenerGetsThePathAsItsOneArgument) {
    TempDir bin;
    fs::path record = bin.path() / "args";
    // A fake opener records its argument count and first argument. It writes to a temporary name
    // and then renames it, so the polling loop below cannot read a half-written record.
    varnel::testing::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" +
                                                             record.string() + ".tmp\"\nmv \"" + record.string() +
                                                             ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    // The fake comes first in the search order; the system folders remain because the script needs
    // mv.
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

    // If a shell ever interpreted this path, the substitution would create a file named pwned,
    // which is checked for at the end.
    const std::string tricky = "/no such/it's $(touch pwned); ls | x";
    struct Case {
        const char* command;
        const char* key;
    };
    // A path that looks like an option reaches the opener as a path of the current folder.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {tricky, tricky}, {"--help", "./--help"}, {"-x y", "./-x y"}, {"notes-1.txt", "notes-1.txt"}};
    for (const Case& c :
         {Case{"open_file_with_default_app", "filePath"}, Case{"open_directory_in_explorer", "directoryPath"}}) {
        for (const auto& [given, passed] : paths) {
            // Without this, the wait below would end at once on the record of the previous pass.
            fs::remove(record);
            EXPECT_TRUE(run(c.command, {{c.key, given}}).is_null());
            // The command can return before the script has finished, so wait up to 500 times 10
            // ms, about five seconds.
            for (int i = 0; i < 500 && !fs::exists(record); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(varnel::testing::read_file(record), "1\n" + passed + "\n") << c.command << " " << given;
        }
    }
    EXPECT_FALSE(fs::exists("pwned"));

    // This folder is not created, so the opener itself cannot be found; error 2 refers to that and
    // not to /x.
    ScopedEnv nowhere("PATH", bin.path().string() + "/empty");
    EXPECT_EQ(failure("open_file_with_default_app", {{"filePath", "/x"}}),
              "Failed to open file: No such file or directory (os error 2)");
    EXPECT_EQ(failure("open_directory_in_explorer", {{"directoryPath", "/x"}}),
              "Failed to open directory: No such file or directory (os error 2)");
}

}  // namespace
