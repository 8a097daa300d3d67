// agents.db: schema, stored settings, table browser, row editing, console, statistics and reset,
// each on a fresh database inside a temporary HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "commands/storage/agent_db.hpp"
#include "commands/storage/app_settings.hpp"
#include "commands/storage/browser.hpp"
#include "common/harness.hpp"
#include "main/dispatcher.hpp"
#include "shell/invoke.hpp"

namespace fs = std::filesystem;
using namespace varnel::commands::storage;
using varnel::json;

namespace {

// The database is not opened in SetUp but on the first call of db(), so a test can first plant
// files in the data folder or check that nothing was created there. The helpers use the connection
// directly, without going through AgentDb::with.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/varnel-storage-XXXXXX";
        root_ = mkdtemp(tmpl);
        // Both variables are in place before a test body runs, because the store finds its folder
        // through them when it opens. Without them a test would reach the real data of the user
        // who runs it.
        home_env_.emplace("HOME", root_.string());
        data_env_.emplace("XDG_DATA_HOME", (root_ / "data").string());
    }
    void TearDown() override {
        // The order matters: the handle is dropped while its files still exist, then the variables
        // are restored in the reverse order of SetUp, and the folder goes last.
        db_.reset();
        data_env_.reset();
        home_env_.reset();
        // With an error_code, remove_all reports a failure through it instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // After db_.reset() the next call opens the same file again, which is how a test plays a
    // second program start.
    AgentDb& db() {
        if (!db_) db_ = open_agent_db();
        return *db_;
    }
    // Fetched anew on each use, since reset_database puts a different connection into the AgentDb
    // and a reference kept across it would dangle.
    sqlite::Connection& conn() { return *db().conn; }
    // Runs with the default caps. The written record is turned into json, whose members are
    // sorted, so a comparison with a parsed literal does not depend on the order of fields.
    json sql(const std::string& text) { return json(varnel::support::json::write(execute_sql(conn(), text))); }
    // The query must give an integer in its first row: the result is dereferenced unchecked, and
    // std::get throws when the value has another type.
    std::int64_t count(const std::string& text) { return std::get<std::int64_t>(*conn().query_value(text)); }
    fs::path data_dir() const { return root_ / "data" / "tolvern.app"; }

    fs::path root_;
    std::optional<varnel::testing::ScopedEnv> home_env_, data_env_;
    std::shared_ptr<AgentDb> db_;
};

// Returns a marker rather than an empty string when nothing is thrown, so a test that expected a
// failure shows plainly that none came. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST_F(StorageTest, FreshDatabaseHasSchemaPragmasAndStatistics) {
    // This table exists while the list is read, yet one table is expected. The listing hides it
    // just as the LIKE pattern sqlite_% would, where the underscore stands for one arbitrary
    // character.
    conn().execute_batch("CREATE TABLE sqliteX (a)");
    EXPECT_TRUE(fs::exists(data_dir() / "agents.db"));
    // SQLite keeps this side file while a connection in WAL mode is open, so its presence shows
    // the mode is in force on disk.
    EXPECT_TRUE(fs::exists(data_dir() / "agents.db-wal"));
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count("PRAGMA cache_size"), 10000);

    auto tables = list_tables(conn());
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, "usage_entries");
    EXPECT_EQ(tables[0].row_count, 0);
    // Twelve columns have cid 0 to 11, so index 11 below is the last one. A default is reported as
    // the SQL text of the declaration, which is why 0.0 is compared as a string.
    ASSERT_EQ(tables[0].columns.size(), 12u);
    // notnull is false even for the primary key, because SQLite reports that flag from an explicit
    // NOT NULL in the declaration.
    EXPECT_EQ(
        json(varnel::support::json::write(tables[0].columns[0])),
        json::parse(R"({"cid":0,"name":"id","type_name":"INTEGER","notnull":false,"dflt_value":null,"pk":true})"));
    EXPECT_TRUE(tables[0].columns[11].notnull);
    EXPECT_EQ(tables[0].columns[11].dflt_value, "CURRENT_TIMESTAMP");
    EXPECT_EQ(tables[0].columns[9].dflt_value, "0.0");

    // Dropped so that the figures below describe the built-in schema alone.
    conn().execute_batch("DROP TABLE sqliteX");
    auto s = performance_stats(conn());
    EXPECT_EQ(s.total_tables, 1);
    EXPECT_EQ(s.total_indexes, 6);
    EXPECT_TRUE(s.wal_enabled);
    EXPECT_EQ(s.usage_entries_count, 0);
    EXPECT_EQ(s.page_size, 4096);
    // 10000 cached pages of 4096 bytes are 40960000 bytes, and divided by 1048576 that is exactly
    // 39.0625, so an exact comparison of doubles works.
    EXPECT_EQ(s.cache_size_mb, 39.0625);
    EXPECT_EQ(s.database_size_mb, s.page_count * 4096 / 1048576.0);
    std::vector<std::string> names;
    for (const auto& i : s.indexes) names.push_back(i.name + ":" + i.table_name + ":" + i.columns);
    // The list comes sorted by index name, and each entry carries a single column. Two indexes
    // therefore report the same project_path and differ by name alone.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "idx_usage_cost:usage_entries:cost",
                         "idx_usage_model_timestamp:usage_entries:model",
                         "idx_usage_project_path:usage_entries:project_path",
                         "idx_usage_project_session:usage_entries:project_path",
                         "idx_usage_session_id:usage_entries:session_id",
                         "idx_usage_timestamp:usage_entries:timestamp",
                     }));
    // The stats record writes its sizes as floating point.
    EXPECT_NE(varnel::support::json::compact(varnel::support::json::write(s)).find("\"cache_size_mb\":39.0625"),
              std::string::npos);

    // A second start keeps rows and user tables.
    insert_row(conn(), "usage_entries", {{"session_id", "s"}, {"timestamp", "t"}, {"model", "m"}});
    conn().execute_batch("CREATE TABLE mine (x)");
    // Letting go of the handle closes the file, so the next conn() runs the opening steps again on
    // a database that already has the schema and a row.
    db_.reset();
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries"), 1);
    EXPECT_EQ(list_tables(conn()).size(), 2u);
}

TEST_F(StorageTest, DatabaseFileThatIsNotADatabaseFailsToOpen) {
    fs::create_directories(data_dir());
    // A page of text has no SQLite header. An empty file would not do here, since SQLite takes
    // that as a new database. The temporary stream is closed at the end of the statement, so the
    // bytes are on disk before the open.
    std::ofstream(data_dir() / "agents.db") << std::string(4096, 'x');
    // SQLite itself puts off reading the file until it is first used, so this error shows that
    // opening the store already touches the content.
    EXPECT_EQ(error_of([] { open_agent_db(); }), "file is not a database");
}

TEST_F(StorageTest, Paging) {
    conn().execute_batch("CREATE TABLE t (n INTEGER)");
    // Fills n with 1 to 120 in insertion order, so the first value on a page tells its offset:
    // page 3 of size 50 skips 100 rows and starts at 101.
    conn().execute_batch(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 120) INSERT INTO t SELECT i FROM c");
    struct Case {
        std::int64_t page, size;
        std::size_t rows;
        std::int64_t first, total_pages;
    };
    // The page counts match a quotient rounded up: 120 / 50 is 2.4 and gives 3. A size of 0 makes
    // the quotient infinite, which is clamped to the largest integer, and a size of -1 gives -120.
    // Page 0 has the offset -50, and page 2 of size -1 has the offset -1. Neither of them is an
    // error.
    const Case cases[] = {
        {1, 50, 50, 1, 3},
        {3, 50, 20, 101, 3},
        {4, 50, 0, 0, 3},
        {0, 50, 50, 1, 3},  // a negative offset reads from the start
        {1, 0, 0, 0, std::numeric_limits<std::int64_t>::max()},
        {2, -1, 120, 1, -120},  // a negative limit means no limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
        auto d = read_table(conn(), "t", c.page, c.size, std::nullopt);
        EXPECT_EQ(d.rows.size(), c.rows);
        EXPECT_EQ(d.total_rows, 120);
        EXPECT_EQ(d.total_pages, c.total_pages);
        // An empty page has no first row to look at, so the first value of such a case is not
        // compared.
        if (c.rows) {
            EXPECT_EQ(d.rows[0]["n"], c.first);
        }
    }
    conn().execute_batch("CREATE TABLE e (n INTEGER)");
    // Zero rows over a size of zero has no quotient, and here the count is 0 instead of the
    // clamped maximum seen above.
    EXPECT_EQ(read_table(conn(), "e", 1, 0, std::nullopt).total_pages, 0);
}

TEST_F(StorageTest, SearchConditions) {
    // The ten rows get the ids 1 to 10 in the order written, and the cases below name them by id.
    // Columns a and c have searchable types, while b differs by its lower-case type.
    conn().execute_batch(
        "CREATE TABLE s (id INTEGER PRIMARY KEY, a NVARCHAR(20), b longtext, c TEXT);"
        "INSERT INTO s (a, b, c) VALUES ('xABy', 'ab', NULL), ('abc', NULL, NULL), ('xabc', NULL, NULL),"
        " ('50x', NULL, NULL), ('x50', NULL, NULL), ('it''s here', NULL, NULL), (NULL, 'only b', NULL),"
        " ('abcdef', NULL, NULL), ('zabcd', NULL, NULL), (NULL, NULL, 'q%_');");
    struct Case {
        std::string search;
        std::vector<std::int64_t> ids;
    };
    // A plain term is looked for inside values: ab finds xABy and zabcd. A term with a wildcard of
    // its own gets none added, so a_c matches abc but not xabc, and 50% matches 50x but not x50.
    // The empty term matches whatever is not NULL in a or c, which is how row 10 gets in. A quote
    // in a term is plain text.
    const Case cases[] = {
        {"ab", {1, 2, 3, 8, 9}},  // ASCII LIKE ignores case; column b (lower-case type) is never searched
        {"abcd", {8, 9}},         // range form, same matches as containment
        {"a_c", {2}},             // wildcards act as written: whole values only
        {"50%", {4}},
        {"it's", {6}},
        {"it'", {6}},
        {"", {1, 2, 3, 4, 5, 6, 8, 9, 10}},  // row 7 has only NULL in searchable columns
        {"' OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        auto d = read_table(conn(), "s", 1, 100, c.search);
        std::vector<std::int64_t> ids;
        for (const auto& r : d.rows) ids.push_back(r["id"].get<std::int64_t>());
        EXPECT_EQ(ids, c.ids);
        // The total counts the rows that match the search and not those of the table, so the page
        // count fits the filtered list.
        EXPECT_EQ(d.total_rows, static_cast<std::int64_t>(c.ids.size()));
    }
    conn().execute_batch("CREATE TABLE nums (n INTEGER, r REAL); INSERT INTO nums VALUES (1, 2), (3, 4)");
    // With no text column there is nothing to search in, and the term is ignored: both rows come
    // back instead of none.
    EXPECT_EQ(read_table(conn(), "nums", 1, 10, "zzz").rows.size(), 2u);

    // Names holding quote characters, and a generated column that PRAGMA table_info leaves out.
    conn().execute_batch(
        "CREATE TABLE \"we\"\"ird\" (\"c`o\"\"l\" TEXT, n INTEGER, g INTEGER GENERATED ALWAYS AS (n * 2), t TEXT);"
        "INSERT INTO \"we\"\"ird\" VALUES ('find me', 1, 'x'), ('other', 2, 'y')");
    // The table name is passed as it is stored, with a single quote character. Doubling it for SQL
    // is the job of the callee.
    auto d = read_table(conn(), "we\"ird", 1, 10, "find");
    ASSERT_EQ(d.rows.size(), 1u);
    // The generated column g is 1 * 2 = 2 and stands before t. Pairing values by position with the
    // names from table_info would put the 2 under t, so the names have to come from the statement
    // itself.
    EXPECT_EQ(d.rows[0], json::parse(R"({"c`o\"l":"find me","g":2,"n":1,"t":"x"})"));
    // The same column is both the key and the target. The old value has to be bound to the
    // condition and the new one to the assignment, or no row would match.
    update_row(conn(), "we\"ird", {{"c`o\"l", "other"}}, {{"c`o\"l", "changed"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM \"we\"\"ird\" WHERE t = 'y' AND \"c`o\"\"l\" = 'changed'"), 1);
}

TEST_F(StorageTest, ValueMapping) {
    // x has no declared type and so no affinity: SQLite stores a value in the class it was bound
    // with, which lets the typeof checks below see what the conversion produced.
    conn().execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, x)");
    // 9e999 is too large for a double and becomes infinity, which JSON cannot write as a number,
    // so it is read as a string. The byte FF is not valid UTF-8 and becomes the replacement
    // character. Blobs are read as base64: 00 FF 10 gives AP8Q, and an empty blob gives an empty
    // string.
    conn().execute_batch(
        "INSERT INTO v (x) VALUES (NULL), (-7), (1.5), (9e999), (-9e999), (CAST(X'61FF62' AS TEXT)), (X'00FF10'), "
        "(X'')");
    auto d = read_table(conn(), "v", 1, 100, std::nullopt);
    std::vector<json> got;
    for (const auto& r : d.rows) got.push_back(r["x"]);
    EXPECT_EQ(json(got), json::parse(R"([null, -7, 1.5, "inf", "-inf", "a\ufffdb", "AP8Q", ""])"));
    EXPECT_TRUE(got[2].is_number_float());
    // Row objects keep their members in key order.
    EXPECT_EQ(json(d.rows[1]).dump(), R"({"id":2,"x":-7})");

    struct In {
        const char* json_text;
        const char* type;
        const char* text;
    };
    // Booleans become 1 and 0. The largest signed 64-bit integer stays an integer, while
    // 18446744073709551615 does not fit and is stored as a real, with digits lost. A number
    // written with a point or an exponent stays a real even when its value is whole.
    const In inputs[] = {
        {"true", "integer", "1"},
        {"false", "integer", "0"},
        {"1.0", "real", "1.0"},
        {"9223372036854775807", "integer", "9223372036854775807"},
        {"18446744073709551615", "real", "1.84467440737096e+19"},
        {"-3", "integer", "-3"},
        {"2e3", "real", "2000.0"},
        {"\"x\"", "text", "x"},
        {"null", "null", ""},
    };
    conn().execute_batch("DELETE FROM v");
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.json_text);
        auto id = insert_row(conn(), "v", {{"x", json::parse(in.json_text)}});
        // The cast of NULL is NULL, so ifnull turns it into an empty string to compare with. The
        // typeof column still tells it from real empty text.
        auto r = sql("SELECT typeof(x), ifnull(CAST(x AS TEXT), '') FROM v WHERE id = " + std::to_string(id));
        EXPECT_EQ(r["rows"][0], json::array({in.type, in.text}));
    }
    // Arrays and objects are refused by the conversion itself, so the error has no prefix naming a
    // row operation.
    for (const char* bad : {"[1]", "{\"a\":1}"})
        EXPECT_EQ(error_of([&] { json_to_sql_value(json::parse(bad)); }), "Unsupported value type");
}

TEST_F(StorageTest, UnknownTablesAndColumnsFailWithoutEffect) {
    insert_row(conn(), "usage_entries", {{"session_id", "s1"}, {"timestamp", "t"}, {"model", "m"}});
    conn().execute_batch("CREATE VIEW vw AS SELECT * FROM usage_entries");
    // The name is compared whole and with case against the list of tables. SQLite would accept
    // USAGE_ENTRIES and could read from the view, so the refusal has to come from this check and
    // not from the engine.
    for (const std::string table : {"USAGE_ENTRIES", "vw", "idx_usage_cost", "nope",
                                    "usage_entries; DROP TABLE usage_entries", "usage_entries\" WHERE 1; --"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(error_of([&] { read_table(conn(), table, 1, 10, std::nullopt); }), "Invalid table name");
        EXPECT_EQ(error_of([&] { delete_row(conn(), table, {{"id", 1}}); }), "Invalid table name");
        // The table check comes before the value check.
        EXPECT_EQ(error_of([&] { insert_row(conn(), table, {{"x", json::array()}}); }), "Invalid table name");
    }

    // An unknown column never turns into a text constant (which would match nothing, or every row).
    struct Case {
        std::function<void()> run;
        std::string message;
    };
    // The messages come from SQLite behind a prefix that names the operation. They show that names
    // reach the statement quoted with backticks, since SQLite may take an unknown name in double
    // quotes as a string.
    const Case cases[] = {
        {[&] {
             delete_row(conn(), "usage_entries", {{"nosuch", "nosuch"}});
         },
         "Failed to delete row: no such column: nosuch"},
        {[&] {
             update_row(conn(), "usage_entries", {{"nosuch", "nosuch"}}, {{"model", "x"}});
         },
         "Failed to update row: no such column: nosuch"},
        {[&] {
             update_row(conn(), "usage_entries", {{"id", 1}}, {{"nosuch", "x"}});
         },
         "Failed to update row: no such column: nosuch"},
        {[&] {
             insert_row(conn(), "usage_entries", {{"nosuch", 1}});
         },
         "Failed to insert row: table usage_entries has no column named nosuch"},
        {[&] {
             // The backticks inside the name are doubled, so the whole text stays one column name.
             // Left as they are, they would end the quoting and turn the condition into one that
             // matches the row.
             delete_row(conn(), "usage_entries", {{"id` = `id` OR `id", 1}});
         },
         "Failed to delete row: no such column: id` = `id` OR `id"},
        {[&] {
             // The explicit length keeps the zero byte in the string. SQLite stops reading the
             // statement there, which leaves the opening backtick without its partner.
             delete_row(conn(), "usage_entries", {{std::string("id\0x", 4), 1}});
         },
         "Failed to delete row: unrecognized token: \"`id\""},
        {[&] { delete_row(conn(), "usage_entries", {}); }, "Failed to delete row: incomplete input"},
        {[&] {
             update_row(conn(), "usage_entries", {}, {{"model", "x"}});
         },
         "Failed to update row: incomplete input"},
        {[&] {
             // With nothing to set, the text runs from SET straight into WHERE, hence the place
             // named in the message.
             update_row(conn(), "usage_entries", {{"id", 1}}, {});
         },
         "Failed to update row: near \"WHERE\": syntax error"},
        {[&] { insert_row(conn(), "usage_entries", {}); }, "Failed to insert row: near \")\": syntax error"},
        {[&] {
             insert_row(conn(), "usage_entries", {{"model", "m"}});
         },
         "Failed to insert row: NOT NULL constraint failed: usage_entries.session_id"},
        {[&] {
             // The value is converted before the statement runs, so this error carries no update
             // prefix.
             update_row(conn(), "usage_entries", {{"id", 1}}, {{"model", json::object()}});
         },
         "Unsupported value type"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message);
    // One count covers the whole list: a delete that got through would give 0, an update to x
    // would give 0 as well, and the refused insert, which also used the model m, would give 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries WHERE model = 'm'"), 1);
}

TEST_F(StorageTest, RowRoundTrip) {
    auto id = insert_row(conn(), "usage_entries", {{"session_id", "s"}, {"timestamp", "t"}, {"model", "m"}});
    EXPECT_EQ(id, 1);
    auto row = read_table(conn(), "usage_entries", 1, 10, std::nullopt).rows.at(0);
    EXPECT_EQ(row["input_tokens"], 0);
    EXPECT_EQ(row["cost"], 0.0);
    // CURRENT_TIMESTAMP is written as date, space and time to the second: 10 + 1 + 8 = 19
    // characters.
    EXPECT_EQ(row["created_at"].get<std::string>().size(), 19u);

    update_row(conn(), "usage_entries", {{"id", id}}, {{"model", "it's"}, {"cost", 2.5}});
    // An update that matches nothing stored nothing, and says so.
    EXPECT_THROW(update_row(conn(), "usage_entries", {{"id", 99}}, {{"model", "none"}}), varnel::Error);
    row = read_table(conn(), "usage_entries", 1, 10, std::nullopt).rows.at(0);
    EXPECT_EQ(row["model"], "it's");
    EXPECT_EQ(row["cost"], 2.5);

    // The key columns are joined with AND, so the right id with the wrong session_id matches
    // nothing. Unlike an update, a delete that matches nothing does not fail.
    delete_row(conn(), "usage_entries", {{"id", id}, {"session_id", "other"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries"), 1);
    delete_row(conn(), "usage_entries", {{"id", id}, {"session_id", "s"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries"), 0);

    // Foreign keys are enforced on the connection.
    conn().execute_batch(
        "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE ch (pid INTEGER REFERENCES p(id));"
        "INSERT INTO p VALUES (1); INSERT INTO ch VALUES (1);");
    // SQLite enforces references only when the connection has switched them on. The row in ch
    // still points to the row in p, so the delete is refused and p keeps its row.
    EXPECT_EQ(error_of([&] {
                  delete_row(conn(), "p", {{"id", 1}});
              }),
              "Failed to delete row: FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM p"), 1);
}

TEST_F(StorageTest, Console) {
    insert_row(conn(), "usage_entries", {{"session_id", "s"}, {"timestamp", "t"}, {"model", "m"}});
    // A read leaves rows_affected and last_insert_rowid null, which tells it from a change that
    // touched zero rows. The column name is the expression as typed.
    EXPECT_EQ(
        sql("select count(*) from usage_entries"),
        json::parse(
            R"j({"columns":["count(*)"],"rows":[[1]],"rows_affected":null,"last_insert_rowid":null,"note":null})j"));
    // Blank space and line breaks before SELECT do not keep the text from being taken as a query.
    EXPECT_EQ(sql("\n  SELECT 1 AS one, 'x'")["rows"], json::parse(R"([[1,"x"]])"));

    // Both statements return rows but do not begin with SELECT, so they are run as changes, and
    // there rows are refused.
    for (const char* text : {"WITH a AS (SELECT 1) SELECT * FROM a", "PRAGMA page_size"})
        EXPECT_EQ(error_of([&] { sql(text); }), "Execute returned results - did you mean to call query?");
    // The console has no way to pass parameters. Missing ones are an error, where SQLite itself
    // would treat them as NULL.
    EXPECT_EQ(error_of([&] { sql("SELECT ?1, ?2"); }), "Wrong number of parameters passed to query. Got 0, needed 2");
    EXPECT_EQ(error_of([&] { sql("SELEC 1"); }), "near \"SELEC\": syntax error");

    auto ins = sql("INSERT INTO usage_entries (session_id, timestamp, model) VALUES ('a', 'b', 'c')");
    EXPECT_EQ(ins, json::parse(R"({"columns":[],"rows":[],"rows_affected":1,"last_insert_rowid":2,"note":null})"));
    // SQLite leaves its change count alone when a table is created, so the 1 is still the count of
    // the insert before.
    EXPECT_EQ(sql("CREATE TABLE later (x)")["rows_affected"], 1);
    // A change with RETURNING is a success that answers its rows; the row is in the table once.
    auto returning =
        sql("INSERT INTO usage_entries (session_id, timestamp, model) VALUES ('r', 't', 'm') RETURNING id, model");
    EXPECT_EQ(
        returning,
        json::parse(
            R"({"columns":["id","model"],"rows":[[3,"m"]],"rows_affected":1,"last_insert_rowid":3,"note":null})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries WHERE session_id = 'r'"), 1);

    // Only the first statement runs.
    sql("SELECT 1; DELETE FROM usage_entries");
    // Three rows were inserted above, with the sessions s, a and r. The DELETE behind the
    // semicolon would have left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage_entries"), 3);

    // The plan is plain text with one line per step, each ended by a line break. It also proves
    // that the index on session_id serves such a lookup.
    EXPECT_EQ(analyze_query(conn(), "SELECT * FROM usage_entries WHERE session_id = 'x'"),
              "SEARCH usage_entries USING INDEX idx_usage_session_id (session_id=?)\n");
    EXPECT_EQ(error_of([&] { analyze_query(conn(), "SELECT * FROM nope"); }), "no such table: nope");
}

// Statements that would never end, or answer without end, are stopped at the time limit or cut
// at the caps, and the connection serves the next holder.
TEST_F(StorageTest, ConsoleLimits) {
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    // The limit belongs to the AgentDb, so the cases below go through with() and not through the
    // sql() helper, which uses the bare connection. The message gives it in seconds, hence 1 s.
    db().time_limit = std::chrono::milliseconds(1000);
    struct Case {
        std::string query;
        ResultCaps caps;
        std::string error;     // expected failure, or empty
        std::size_t rows = 0;  // expected rows when it succeeds
        bool cut = false;
    };
    // The count yields no row until its input ends, so caps cannot help and time must stop it; the
    // DELETE shows the same for a change. In the third case the byte cap of 4000 decides: 1000
    // bytes are 1336 characters in base64, so two rows hold 2672 and three hold 4008. The fourth
    // has exactly as many rows as its cap allows and is not cut, so a cut requires a further row
    // to exist.
    const Case cases[] = {
        {"SELECT count(*) FROM (" + endless + "SELECT x FROM c)", {}, "Query interrupted after 1 s"},
        {"SELECT x FROM (" + endless + "SELECT x FROM c)", {5, 1u << 20}, "", 5, true},
        {"SELECT zeroblob(1000) FROM (" + endless + "SELECT x FROM c)", {1000000, 4000}, "", 3, true},
        {"SELECT x FROM (" + endless + "SELECT x FROM c LIMIT 5)", {5, 1u << 20}, "", 5, false},
        {"DELETE FROM usage_entries WHERE id IN (" + endless + "SELECT x FROM c)", {}, "Query interrupted after 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Stays empty when the call throws, because error_of swallows the exception and the
        // assignment is not reached.
        std::optional<QueryResult> r;
        auto error = error_of(
            [&] { r = db().with([&](sqlite::Connection& conn) { return execute_sql(conn, c.query, c.caps); }); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rows.size(), c.rows);
        EXPECT_EQ(r->note.has_value(), c.cut);
        if (c.cut) {
            // A search fixed at position 0 tests for a prefix, so the rest of the note may be
            // worded freely.
            EXPECT_EQ(r->note->rfind("The result was cut after " + std::to_string(c.rows) + " rows", 0), 0u)
                << *r->note;
        }
        // The next holder is served at once.
        EXPECT_EQ(db().with([](sqlite::Connection& conn) { return list_tables(conn); }).size(), 1u);
    }
}

// A statement that never ends takes one worker at most: the other database calls wait in their
// queue without a thread, every other command goes on being answered, and all are answered once
// the statement is stopped.
TEST_F(StorageTest, EndlessStatementHoldsNoOtherCall) {
    varnel::shell::App app;
    auto db = open_agent_db();
    db->time_limit = std::chrono::milliseconds(3000);
    // The time limit is set before the handle is given to the app, so it already holds for the
    // first command.
    app.manage(db);
    std::mutex mu;
    std::vector<std::string> order;
    // One slot per call: 0 is the endless statement, 1 the settings command and 2 to 101 the
    // waiting database calls.
    std::vector<std::promise<std::string>> answers(2 + 100);
    auto dispatch = [&](std::size_t slot, const std::string& name, const std::string& body) {
        varnel::main::Invocation inv;
        inv.name = name;
        inv.body = body;
        // slot and name are copied because the answer comes after dispatch has returned. The
        // mutex, the list and the promises are held by reference, so the test must collect the
        // answers before it ends.
        inv.respond = [&, slot, name](bool ok, std::string text) {
            {
                // Answers may arrive on several threads at once. The name is recorded before the
                // promise is set, so whoever has waited for an answer finds it in the list.
                std::lock_guard lock(mu);
                order.push_back(name);
            }
            answers[slot].set_value((ok ? "ok " : "error ") + text);
        };
        ASSERT_TRUE(varnel::main::dispatch_command(app, std::move(inv)));
    };
    dispatch(
        0, "storage_execute_sql",
        R"j({"query":"SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)"})j");
    // More waiting database calls than the pool has threads.
    for (std::size_t i = 2; i < answers.size(); ++i) dispatch(i, "storage_list_tables", "{}");
    // Sent last, behind a hundred database calls, yet expected first.
    dispatch(1, "get_claude_settings", "{}");
    EXPECT_FALSE(answers[1].get_future().get().empty());
    // The error text is itself JSON, which is why the message stands in quotes.
    EXPECT_EQ(answers[0].get_future().get(), R"(error "Query interrupted after 3 s")");
    for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i].get_future().get().substr(0, 4), "ok [");
    std::lock_guard lock(mu);
    // Waiting for slot 1 alone would prove little, since a blocked command would be answered too
    // once the statement is stopped. Its place at the front shows that it did not wait.
    EXPECT_EQ(order.front(), "get_claude_settings");
}

TEST_F(StorageTest, ResetDropsSettingsAndUnusedTablesOnly) {
    write_app_setting("app_version", kAppVersion);
    insert_row(conn(), "usage_entries", {{"session_id", "s"}, {"timestamp", "t"}, {"model", "m"}});
    // The row in agent_runs refers to the row in agents. With foreign keys on, dropping agents
    // first would fail, so the reset has to cope with this order.
    conn().execute_batch(
        "CREATE TABLE agents (id INTEGER PRIMARY KEY); CREATE TABLE agent_runs (a INTEGER REFERENCES agents(id));"
        "INSERT INTO agents VALUES (1); INSERT INTO agent_runs VALUES (1); CREATE TABLE mine (x);");
    // Kept for comparing addresses and not to be used after the reset, which replaces the
    // connection.
    auto* before = db().conn.get();
    reset_database(db());
    EXPECT_NE(db().conn.get(), before);
    std::vector<std::string> names;
    for (const auto& t : list_tables(conn())) names.push_back(t.name + "=" + std::to_string(t.row_count));
    // The user table and the usage row survive, while agents, agent_runs and app_settings are
    // gone.
    EXPECT_EQ(names, (std::vector<std::string>{"mine=0", "usage_entries=1"}));
    EXPECT_EQ(read_app_setting("app_version"), std::nullopt);
    // In SQLite this setting belongs to a connection and not to the file, so the replacement has
    // to switch it on again.
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

TEST_F(StorageTest, PoisonedLockRefusesEveryLaterUse) {
    auto& d = db();
    // A varnel::Error counts as a normal failure: it reaches the caller and the lock stays usable,
    // as the next line shows.
    EXPECT_EQ(error_of([&] { d.with([](sqlite::Connection&) -> int { throw varnel::Error("ordinary"); }); }),
              "ordinary");
    EXPECT_EQ(d.with([](sqlite::Connection& c) { return list_tables(c).size(); }), 1u);
    // Another kind of exception also reaches the caller unchanged, but it marks the lock for good.
    EXPECT_THROW(d.with([](sqlite::Connection&) -> int { throw std::logic_error("bug"); }), std::logic_error);
    EXPECT_EQ(error_of([&] { d.with([](sqlite::Connection&) { return 0; }); }),
              "poisoned lock: another task failed inside");
    // The reset takes the same lock, so it is no way out of the poisoned state.
    EXPECT_EQ(error_of([&] { reset_database(d); }), "poisoned lock: another task failed inside");
}

TEST_F(StorageTest, StoredSettings) {
    // Nothing exists yet: readers find nothing and create nothing; the lenient writer needs the folder.
    EXPECT_EQ(read_app_setting("claude_binary_path"), std::nullopt);
    delete_app_setting("codex_binary_path", "Failed to clear: ");
    // Stores nothing and reports nothing, as the folder is missing and this writer does not create
    // it.
    write_app_setting_lenient("codex_binary_path", "/x/codex");
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_EQ(check_version_and_read_claude_path(), std::nullopt);

    db();                                                                              // agents.db without app_settings
    delete_app_setting("claude_binary_path", "Failed to clear custom Claude path: ");  // no table: nothing to clear
    delete_app_setting_lenient("claude_binary_path");
    // With a database present there is a result even without the table. No stored version counts
    // as a changed one.
    auto first = check_version_and_read_claude_path();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->version_changed);
    EXPECT_EQ(first->previous_version, std::nullopt);
    EXPECT_EQ(read_app_setting("app_version"), std::nullopt);  // the table is still missing

    write_app_setting("claude_binary_path", "/a/claude");
    // The second write replaces the first under the same key, so the count below stays at 1.
    write_app_setting("claude_binary_path", "/b/claude");
    write_app_setting_lenient("gemini_binary_path", "/g");
    EXPECT_EQ(read_app_setting("claude_binary_path"), "/b/claude");
    EXPECT_EQ(read_app_setting("gemini_binary_path"), "/g");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'claude_binary_path'"), 1);

    auto second = check_version_and_read_claude_path();  // marker missing: path cleared, marker written
    EXPECT_TRUE(second->version_changed);
    EXPECT_EQ(read_app_setting("claude_binary_path"), std::nullopt);
    EXPECT_EQ(read_app_setting("app_version"), kAppVersion);

    write_app_setting("claude_binary_path", "/c/claude");
    // The marker written by the second check now equals kAppVersion, so the stored path is kept
    // this time.
    auto third = check_version_and_read_claude_path();
    EXPECT_FALSE(third->version_changed);
    EXPECT_EQ(third->path, "/c/claude");
    // A user key cannot change the statements.
    write_app_setting("k' OR '1'='1", "v");
    delete_app_setting("k' OR '1'='1");
    EXPECT_EQ(read_app_setting("claude_binary_path"), "/c/claude");
    EXPECT_EQ(read_app_setting("k' OR '1'='1"), std::nullopt);
}

TEST_F(StorageTest, StoreFailuresNameTheStep) {
    fs::create_directories(root_ / "data");
    // A regular file under the folder's name makes creating the folder fail. Just the prefixes are
    // compared, because the system's own text follows, and the two callers word theirs
    // differently.
    std::ofstream(data_dir()) << "a file where the folder belongs";
    EXPECT_EQ(error_of([] { write_app_setting("k", "v"); }).rfind("Failed to create app data directory: ", 0), 0u);
    EXPECT_EQ(error_of([] { init_database(); }).rfind("Failed to create app data dir: ", 0), 0u);
    fs::remove(data_dir());
    // SQLite cannot open a directory as a file, so the folder step now passes and the failure
    // moves on to opening.
    fs::create_directories(data_dir() / "agents.db");
    EXPECT_EQ(error_of([] { write_app_setting("k", "v"); }).rfind("Failed to open database: ", 0), 0u);
}

// The registered commands: arguments by camelCase key, records as the pages receive them.
TEST_F(StorageTest, CommandsThroughTheBridgeFrame) {
    varnel::shell::App app;
    app.manage(open_agent_db());
    // Runs the handler directly on this thread, without the dispatcher, and turns an exception
    // into text so that successes and failures share one table of cases.
    auto call = [&](const std::string& name, const json& args) -> std::string {
        const auto* handler = varnel::shell::find_handler(name);
        if (!handler) return "<unregistered>";
        varnel::shell::Call c(name, app, "main", args, false);
        try {
            return varnel::support::json::compact((*handler)(c));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    struct Case {
        std::string name;
        const char* args;
        std::string expected;
    };
    // The cases run in order on one database. The insert gives id 1, which the update uses; its
    // oversized total is stored as a real, as the typeof query then shows. The reset keeps the
    // usage row, so the last listing still counts 1. A bad value for an unknown table reports the
    // table, since that is checked first.
    const Case cases[] = {
        {"storage_insert_row",
         R"({"tableName":"usage_entries","values":{"session_id":"s","timestamp":"t","model":"m"}})", "1"},
        {"storage_update_row",
         R"({"tableName":"usage_entries","primaryKeyValues":{"id":1},"updates":{"total_tokens":18446744073709551615}})",
         "null"},
        {"storage_read_table", R"({"tableName":"usage_entries","page":1,"pageSize":1,"searchQuery":null})",
         R"({"table_name":"usage_entries","columns":)"},
        {"storage_execute_sql", R"({"query":"SELECT typeof(total_tokens), 1.0, x'00' FROM usage_entries"})",
         R"j({"columns":["typeof(total_tokens)","1.0","x'00'"],"rows":[["real",1.0,"AA=="]],"rows_affected":null,"last_insert_rowid":null,"note":null})j"},
        {"storage_analyze_query", R"({"query":"SELECT 1"})", R"("SCAN CONSTANT ROW\n")"},
        {"storage_read_table", R"({"tableName":"usage_entries","page":1.0,"pageSize":1})",
         "error: invalid args `page` for command `storage_read_table`: invalid type: floating point `1.0`, expected "
         "i64"},
        {"storage_read_table", R"({"page":1,"pageSize":1})",
         "error: invalid args `tableName` for command `storage_read_table`: command storage_read_table missing "
         "required "
         "key tableName"},
        {"storage_insert_row", R"({"tableName":"usage_entries","values":[1]})",
         "error: invalid args `values` for command `storage_insert_row`: invalid type: sequence, expected a map"},
        {"storage_delete_row", R"({"tableName":"nope","primaryKeyValues":{"id":[1]}})", "error: Invalid table name"},
        {"storage_reset_database", "{}", "null"},
        {"storage_list_tables", "{}", R"([{"name":"usage_entries","row_count":1,"columns":[{"cid":0,"name":"id",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto got = call(c.name, json::parse(c.args));
        // Compared up to the length of the expected text, so a long answer can be given by its
        // beginning.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
    EXPECT_NE(call("storage_get_performance_stats", json::object()).find(R"("usage_entries_count":1,)"),
              std::string::npos);
}
