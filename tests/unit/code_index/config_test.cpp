// The code-index settings file: reading the four keys, writing them while keeping the rest of
// the file, escaping, the file mode, and the move from the earlier file name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/code_index/config.hpp"
#include "common/harness.hpp"

namespace {

using namespace varnel::testing;
using namespace varnel::commands::code_index;

// Runs the settings reader and writer on real files in a temporary home and compares parsed
// values, complete file text and permission bits. The line parsers are checked alone first, then
// loading and saving through .zorvik/config.toml. BASE_URL, TOKEN, BATCH_SIZE and
// MAX_LINES_PER_BLOB are owned at the top level, while other keys and anything inside a table
// belong to someone else and must survive a save. Optional numbers keep an absent key apart from a
// set one.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(ZorvikConfig, LineReaders) {
    struct Case {
        const char* line;
        std::optional<std::string> text;
        std::optional<std::uint32_t> number;
    };
    // A string runs from the first quote to the last, so the inner quote in "a"b" is kept and a
    // lone quote is no string. Numbers must fit 32 unsigned bits: 4294967295 is read, one more
    // gives nothing instead of wrapping round.
    const Case cases[] = {
        {R"(BASE_URL = "x")", "x", std::nullopt},
        {"BASE_URL = x", std::nullopt, std::nullopt},
        {R"(BASE_URL = ")", std::nullopt, std::nullopt},
        {R"(BASE_URL = "a"b")", "a\"b", std::nullopt},
        {R"(TOKEN = "a\"b\\c\nd")", "a\"b\\c\nd", std::nullopt},
        {"BATCH_SIZE = 25", std::nullopt, 25u},
        {"BATCH_SIZE = +7", std::nullopt, 7u},
        {"BATCH_SIZE = -1", std::nullopt, std::nullopt},
        {"BATCH_SIZE = 4294967296", std::nullopt, std::nullopt},
        {"BATCH_SIZE = 4294967295", std::nullopt, 4294967295u},
        {"BATCH_SIZE", std::nullopt, std::nullopt},
    };
    // Each line goes through both readers, so a row also checks that the other one rejects it.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_config_string(c.line), c.text) << c.line;
        EXPECT_EQ(parse_config_number(c.line), c.number) << c.line;
    }
    EXPECT_EQ(toml_string("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u0001")");
}

TEST(ZorvikConfig, LoadsDefaultsNullsAndTopLevelKeysOnly) {
    TempHome home;
    auto dir = home.home() / ".zorvik";
    auto d = load_zorvik_config();
    // With no file at all the defaults 10 and 800 apply. Once a file exists, a number it leaves
    // out loads as nullopt instead.
    EXPECT_EQ(d.baseUrl, "");
    EXPECT_EQ(d.batchSize, 10u);
    EXPECT_EQ(d.maxLinesPerBlob, 800u);

    write_file(dir / "config.toml", "BASE_URL = \"https://idx.example\"\nTOKEN = \"t1\"\n");
    d = load_zorvik_config();
    EXPECT_EQ(d.baseUrl, "https://idx.example");
    EXPECT_EQ(d.token, "t1");
    EXPECT_EQ(d.batchSize, std::nullopt);
    EXPECT_EQ(d.maxLinesPerBlob, std::nullopt);

    // Another key that starts like an owned one, and a table's key of the same name, are not ours.
    write_file(
        dir / "config.toml",
        "TOKEN = \"mine\"\nTOKENS = \"other\"\nBATCH_SIZE = 25\nBATCH_SIZE = oops\n[remote]\nTOKEN = \"table\"\n");
    d = load_zorvik_config();
    EXPECT_EQ(d.token, "mine");
    // The later BATCH_SIZE = oops cannot be read as a number and does not displace the 25.
    EXPECT_EQ(d.batchSize, 25u);
}

TEST(ZorvikConfig, SaveKeepsOtherKeysCommentsAndTablesAndRoundTrips) {
    TempHome home;
    auto dir = home.home() / ".zorvik";
    // Saving refuses to create the settings folder and names the absent path in its error.
    EXPECT_EQ(error_of([] {
                  save_zorvik_config({"u", "t", std::nullopt, std::nullopt});
              }),
              "配置目录不存在：" + dir.string() +
                  "\n\n这是因为 zorvik 尚未运行。请先点击「测试连接」按钮，\n这会触发 zorvik 启动并自动创建配置目录。");
    EXPECT_FALSE(fs::exists(dir));

    write_file(dir / "config.toml",
               "# server settings\n"
               "OTHER = 1\n"
               "\n"
               "LIST = [\n"
               "  \"a\", \"b\",\n"
               "]\n"
               "BATCH_SIZE = 3\n"
               "TOKEN = \"old\"\n"
               "[extra]\n"
               "name = \"kept\"\n"
               "TOKEN = \"belongs to the table\"\n");
    ::chmod((dir / "config.toml").c_str(), 0644);
    const std::string token = "tok\"en\\ with\nnew line";
    // The absent batch size removes the old BATCH_SIZE line, while the limit of 400 adds a line
    // the file did not have.
    save_zorvik_config({"https://idx.example/a b", token, std::nullopt, 400u});
    // Owned keys come first, then other top-level keys, then comments and blank lines, then the
    // tables untouched. Owned lines must stay above [extra], because TOML would otherwise read
    // them as keys of that table. The list spread over three lines moves as one piece.
    EXPECT_EQ(read_file(dir / "config.toml"),
              "BASE_URL = \"https://idx.example/a b\"\n"
              "TOKEN = \"tok\\\"en\\\\ with\\nnew line\"\n"
              "MAX_LINES_PER_BLOB = 400\n"
              "OTHER = 1\n"
              "LIST = [\n"
              "  \"a\", \"b\",\n"
              "]\n"
              "# server settings\n"
              "\n"
              "[extra]\n"
              "name = \"kept\"\n"
              "TOKEN = \"belongs to the table\"\n");
    // The file was 0644 before, so saving has to narrow the mode of an existing file as well.
    EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);

    auto d = load_zorvik_config();
    EXPECT_EQ(d.baseUrl, "https://idx.example/a b");
    EXPECT_EQ(d.token, token);
    EXPECT_EQ(d.batchSize, std::nullopt);  // absent on save: its line is gone
    EXPECT_EQ(d.maxLinesPerBlob, 400u);
}

TEST(ZorvikConfig, LoadMovesTheEarlierFileAndKeepsItPrivate) {
    TempHome home;
    auto dir = home.home() / ".zorvik";
    write_file(dir / "settings.toml", "BASE_URL = \"moved\"\nBATCH_SIZE = 5\n");
    ::chmod((dir / "settings.toml").c_str(), 0644);
    auto d = load_zorvik_config();
    EXPECT_EQ(d.baseUrl, "moved");
    EXPECT_EQ(d.batchSize, 5u);
    EXPECT_FALSE(fs::exists(dir / "settings.toml"));
    // The moved file must not keep its old 0644 mode, since it can hold a token.
    EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
}

}  // namespace
