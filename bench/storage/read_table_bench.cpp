// Timing of storage_read_table's work on a usage_entries table of one million rows: the first
// page, a middle page, the last page and search pages. Prints one line per figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "commands/storage/agent_db.hpp"
#include "commands/storage/browser.hpp"

using namespace varnel::commands::storage;
namespace fs = std::filesystem;

namespace {

// Fills a throwaway database with synthetic rows and times read_table on it for several pages and
// search texts. HOME and XDG_DATA_HOME are pointed into a new temporary folder before the database
// is opened, and that folder is deleted at the end. Each figure goes through millis, which makes
// one untimed call and then averages the repeats, while the timed lambda leaves its row counts in
// locals for the printed line.
double millis(const std::function<void()>& fn, int repeats) {
    fn();  // warm the page cache
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) fn();
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count() / repeats;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/varnel-bench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    auto db = open_agent_db();
    auto& conn = *db->conn;
    auto fill_start = std::chrono::steady_clock::now();
    // One transaction covers the whole fill; otherwise SQLite would commit each INSERT separately,
    // which is far slower.
    conn.execute_batch("BEGIN");
    {
        // The inner scope destroys the prepared statement before COMMIT runs.
        sqlite::Statement ins(conn,
                              "INSERT INTO usage_entries (session_id, timestamp, model, input_tokens, output_tokens, "
                              "cost, project_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        const char* models[] = {"claude-sonnet-4", "claude-opus-4", "claude-haiku-3"};
        for (std::int64_t i = 0; i < rows; ++i) {
            // Twenty consecutive rows share a session. With a million rows, ids starting with
            // session-0000abc cover 16 sessions, hence 320 rows.
            ins.bind(1, fmt::format("session-{:08x}", i / 20));
            // Days stop at 28, so every month gets valid dates: i = 59 gives 2025-12-04T11:59:00Z.
            ins.bind(2, fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60));
            ins.bind(3, std::string(models[i % 3]));
            ins.bind(4, i % 5000);
            ins.bind(5, i % 700);
            ins.bind(6, sqlite::Value(static_cast<double>(i % 1000) / 100.0));
            ins.bind(7, fmt::format("/home/user/project-{}", i % 50));
            ins.step();
            ins.reset();
        }
    }
    conn.execute_batch("COMMIT");
    double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();
    std::printf("rows: %lld (filled in %.1f s)\n", static_cast<long long>(rows), fill_s);

    const std::int64_t page_size = 50;
    // Rounds up so that a partly filled page counts: 1000000 rows give page 20000, 1000001 rows
    // give 20001.
    const std::int64_t last_page = (rows + page_size - 1) / page_size;
    struct Figure {
        const char* what;
        std::int64_t page;
        std::optional<std::string> search;
        int repeats;
    };
    const Figure figures[] = {
        {"first page", 1, std::nullopt, 20},
        {"middle page", last_page / 2, std::nullopt, 5},
        {"last page", last_page, std::nullopt, 5},
        {"search page, short text (\"opu\")", 1, std::string("opu"), 3},
        {"search page, prefix or containment (\"session-0000abc\")", 1, std::string("session-0000abc"), 3},
        {"search page, wildcard (\"%project-7\")", 1, std::string("%project-7"), 3},
        {"search page, no match (\"nothing-like-this\")", 1, std::string("nothing-like-this"), 3},
    };
    for (const auto& f : figures) {
        std::size_t got = 0;
        std::int64_t total = 0;
        double ms = millis(
            [&] {
                auto d = read_table(conn, "usage_entries", f.page, page_size, f.search);
                got = d.rows.size();
                total = d.total_rows;
            },
            f.repeats);
        std::printf("%-58s %9.2f ms  (page %lld: %zu rows of %lld)\n", f.what, ms, static_cast<long long>(f.page), got,
                    static_cast<long long>(total));
    }
    // Closes the database before its folder is removed; conn refers into db and must not be used
    // after this.
    db.reset();
    fs::remove_all(root);
    return 0;
}
