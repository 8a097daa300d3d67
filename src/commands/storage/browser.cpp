/*
 * Serves the table browser and SQL console: it lists, pages and edits rows, runs and explains
 * typed SQL, gathers statistics and resets the database. Most functions work on a connection the
 * caller passes in, while reset_database takes the AgentDb itself because it must lock, release
 * and swap. Values are always bound; table and column names cannot be, so they are quoted, and the
 * paging and editing functions first check that the table exists. Cells pass through
 * sql_value_to_json on the way out and json_to_sql_value on the way in.
 */
#include "commands/storage/browser.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::storage {

static constexpr std::string_view kLogTarget = "varnel::commands::storage::browser";

using sqlite::quote_column;
using sqlite::quote_identifier;

// ---- values ------------------------------------------------------------------------------------

varnel::json sql_value_to_json(const sqlite::Value& value) {
    if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (auto* d = std::get_if<double>(&value)) {
        // JSON has no number for infinity, so it travels as text.
        if (std::isinf(*d)) return *d > 0 ? "inf" : "-inf";
        return *d;
    }
    // SQLite does not check that stored text is valid UTF-8, and the JSON library refuses to write
    // out invalid bytes, so they are replaced here.
    if (auto* s = std::get_if<std::string>(&value)) return support::files::lossy_utf8(*s);
    if (auto* b = std::get_if<sqlite::Blob>(&value)) return support::crypto::base64_encode(b->bytes);
    return nullptr;
}

sqlite::Value json_to_sql_value(const varnel::json& value) {
    switch (value.type()) {
        case varnel::json::value_t::null:
            return sqlite::Null{};
        case varnel::json::value_t::boolean:
            // SQLite has no boolean type; true and false are stored as 1 and 0.
            return std::int64_t(value.get<bool>() ? 1 : 0);
        case varnel::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case varnel::json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. 9223372036854775807 still fits and stays an
            // integer; 9223372036854775808 is one too large and becomes a double, which keeps its
            // size but may lose low digits for other values.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case varnel::json::value_t::number_float:
            return value.get<double>();
        case varnel::json::value_t::string:
            return value.get<std::string>();
        // Arrays and objects have no column form and are refused.
        default:
            throw varnel::Error("Unsupported value type");
    }
}

// ---- schema ------------------------------------------------------------------------------------

bool table_exists(sqlite::Connection& conn, const std::string& name) {
    // Only real tables count: a view has another type in sqlite_master, so the functions that
    // require a table refuse it. The comparison is exact, including upper and lower case.
    sqlite::Statement st(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step() && st.column_int64(0) > 0;
}

std::vector<ColumnInfo> get_table_columns(sqlite::Connection& conn, const std::string& table) {
    sqlite::Statement st(conn, "PRAGMA table_info(" + quote_identifier(table) + ")");
    std::vector<ColumnInfo> out;
    while (st.step()) {
        ColumnInfo c;
        c.cid = static_cast<std::int32_t>(st.column_int64(0));
        c.name = st.column_text(1).value_or("");
        c.type_name = st.column_text(2).value_or("");
        c.notnull = st.column_int64(3) != 0;
        c.dflt_value = st.column_text(4);
        // SQLite reports the column's place in the primary key, counted from 1, and 0 for a column
        // outside it. In a two-column key the values 1 and 2 both become true.
        c.pk = st.column_int64(5) != 0;
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<Condition> build_search_condition(const ColumnInfo& column, const std::string& search) {
    const auto& t = column.type_name;
    // A column whose declared type contains neither word gives nullopt, and the caller leaves it
    // out of the filter: VARCHAR(20) is searched, INTEGER is not.
    if (t.find("TEXT") == std::string::npos && t.find("VARCHAR") == std::string::npos) return std::nullopt;
    const std::string c = quote_column(column.name);
    // A wildcard in the search text makes it the user's own pattern: ab% is passed on as it is and
    // finds values that start with ab, with no further % added around it.
    if (search.find_first_of("%_") != std::string::npos) return Condition{c + " LIKE ?", {search}};
    // The length as the text would be written in a literal, single quotes doubled.
    auto literal_len = search.size() + static_cast<std::size_t>(std::count(search.begin(), search.end(), '\''));
    // Up to three characters use containment alone: abc has length 3 and stops here, while o'b
    // counts as 4 because of its quote and goes on to the range form.
    if (literal_len <= 3) return Condition{c + " LIKE ?", {"%" + search + "%"}};
    // A prefix range that an index can serve, or containment; the range matches nothing the
    // containment does not.
    return Condition{"(" + c + " >= ? AND " + c + " < ? OR " + c + " LIKE ?)",
                     {search, search + "z", "%" + search + "%"}};
}

// ---- listing and paging ------------------------------------------------------------------------

namespace {

// Gate for the functions that place a table name in SQL text; it runs before any such text is
// built.
void require_table(sqlite::Connection& conn, const std::string& table) {
    if (!table_exists(conn, table)) throw varnel::Error("Invalid table name");
}

// Converting a double outside the integer's range is undefined in C++, so the ends are clamped
// first. 25 rows at 10 a page give 2.5 and so 3 pages. A page size of 0 gives infinity and so the
// maximum, or with 0 rows NaN and so 0. The bounds are 2^63, which a double holds exactly, unlike
// the largest int64.
std::int64_t saturating_ceil(double v) {
    double c = std::ceil(v);
    if (std::isnan(c)) return 0;
    if (c >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (c <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(c);
}

// Pages count from 1, so page 3 of size 20 starts at 2 * 20 = 40. The arithmetic is unsigned
// because extreme input then wraps, where signed overflow would be undefined. Page 0 of size 20
// gives -20, and SQLite treats a negative offset as 0.
std::int64_t wrapping_offset(std::int64_t page, std::int64_t page_size) {
    auto p = static_cast<std::uint64_t>(page) - 1u;
    return static_cast<std::int64_t>(p * static_cast<std::uint64_t>(page_size));
}

}  // namespace

std::vector<TableInfo> list_tables(sqlite::Connection& conn) {
    std::vector<std::string> names;
    {
        // The names are collected in a block of their own, so this statement is finished before
        // other statements run for each table.
        sqlite::Statement st(
            conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        while (st.step()) names.push_back(st.column_text(0).value_or(""));
    }
    std::vector<TableInfo> out;
    for (const auto& name : names) {
        TableInfo t;
        t.name = name;
        // A table whose rows cannot be counted stays in the list with 0 rows. Reading its columns
        // is outside this block, so a failure there ends the whole listing.
        try {
            sqlite::Statement count(conn, "SELECT COUNT(*) FROM " + quote_identifier(name));
            t.row_count = count.step() ? count.column_int64(0) : 0;
        } catch (const sqlite::Error& e) {
            LOG_DEBUG("Counting rows of {} failed: {}", name, e.what());
            t.row_count = 0;
        }
        t.columns = get_table_columns(conn, name);
        out.push_back(std::move(t));
    }
    return out;
}

TableData read_table(sqlite::Connection& conn, const std::string& table, std::int64_t page, std::int64_t page_size,
                     const std::optional<std::string>& search) {
    require_table(conn, table);
    TableData out;
    out.table_name = table;
    out.page = page;
    out.page_size = page_size;
    out.columns = get_table_columns(conn, table);

    std::string filter;
    std::vector<std::string> params;
    if (search) {
        // Conditions are joined with OR, so a row matches when one searchable column does. Their
        // parameters are appended in the same order as the conditions, because the plain ?
        // placeholders are filled by position.
        for (const auto& column : out.columns) {
            auto cond = build_search_condition(column, *search);
            if (!cond) continue;
            if (!filter.empty()) filter += " OR ";
            filter += cond->sql;
            params.insert(params.end(), cond->params.begin(), cond->params.end());
        }
    }
    // The count and the page share this text, so total_rows and the rows returned follow the same
    // filter.
    const std::string from = "FROM " + quote_identifier(table) + (filter.empty() ? "" : " WHERE " + filter);

    try {
        // A failing count is logged and taken as 0 rows, but the page itself is still read below,
        // and an error there does reach the caller.
        sqlite::Statement count(conn, "SELECT COUNT(*) " + from);
        for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
        out.total_rows = count.step() ? count.column_int64(0) : 0;
    } catch (const sqlite::Error& e) {
        LOG_DEBUG("Counting rows of {} failed: {}", table, e.what());
        out.total_rows = 0;
    }
    out.total_pages = saturating_ceil(static_cast<double>(out.total_rows) / static_cast<double>(page_size));

    sqlite::Statement st(conn, "SELECT * " + from + " LIMIT ? OFFSET ?");
    // Positions continue after the filter's own: one text column with a long search uses ?1 to ?3,
    // so LIMIT is number 4 and OFFSET number 5.
    int n = 0;
    for (const auto& p : params) st.bind(++n, p);
    st.bind(++n, page_size);
    st.bind(++n, wrapping_offset(page, page_size));
    // Values are keyed by the result's own column names: PRAGMA table_info leaves generated
    // columns out while SELECT * returns them, so pairing by position would shift values onto
    // the wrong names.
    std::vector<std::string> names;
    for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
    while (st.step()) {
        varnel::json row = varnel::json::object();
        for (std::size_t i = 0; i < names.size(); ++i)
            row[names[i]] = sql_value_to_json(st.column(static_cast<int>(i)));
        out.rows.push_back(std::move(row));
    }
    return out;
}

// ---- row editing -------------------------------------------------------------------------------

namespace {

// Prepare, bind and run one statement; any database failure gets the command's prefix.
void run_with_prefix(sqlite::Connection& conn, const std::string& sql, const std::vector<sqlite::Value>& values,
                     const char* prefix) {
    // Only database errors get the prefix; anything else passes through as it is. Statement
    // positions start at 1 while the vector starts at 0.
    try {
        sqlite::Statement st(conn, sql);
        for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
        while (st.step()) {
        }
    } catch (const sqlite::Error& e) {
        throw varnel::Error(std::string(prefix) + e.what());
    }
}

}  // namespace

std::int64_t insert_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& values) {
    require_table(conn, table);
    std::string columns, placeholders;
    int n = 0;
    // n is tested before it is raised, so the first column gets no comma and the placeholder ?1,
    // the second a comma and ?2. The loop that fills bound walks the same container in the same
    // order, which keeps each value with its column.
    for (const auto& [name, _] : values) {
        if (n++) {
            columns += ", ";
            placeholders += ", ";
        }
        columns += quote_column(name);
        placeholders += "?" + std::to_string(n);
    }
    const std::string sql =
        "INSERT INTO " + quote_identifier(table) + " (" + columns + ") VALUES (" + placeholders + ")";
    std::vector<sqlite::Value> bound;
    // An array or object throws here, before the statement runs, so the table is unchanged and the
    // message carries no insert prefix.
    for (const auto& [_, v] : values) bound.push_back(json_to_sql_value(v));
    run_with_prefix(conn, sql, bound, "Failed to insert row: ");
    return conn.last_insert_rowid();
}

void update_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& primary_key_values,
                const ColumnValues& updates) {
    require_table(conn, table);
    std::string assignments, conditions;
    int n = 0;
    for (const auto& [name, _] : updates) {
        if (n++) assignments += ", ";
        assignments += quote_column(name) + " = ?" + std::to_string(n);
    }
    int j = 0;
    // Key placeholders are numbered on from the updates: two updates and one key give ?1 and ?2 in
    // SET and ?3 in WHERE. The values must therefore be bound with the updates first. Without key
    // values the text ends at WHERE, which SQLite rejects, so the update cannot spread to every
    // row.
    for (const auto& [name, _] : primary_key_values) {
        if (j++) conditions += " AND ";
        conditions += quote_column(name) + " = ?" + std::to_string(n + j);
    }
    const std::string sql = "UPDATE " + quote_identifier(table) + " SET " + assignments + " WHERE " + conditions;
    std::vector<sqlite::Value> bound;
    for (const auto& [_, v] : updates) bound.push_back(json_to_sql_value(v));
    for (const auto& [_, v] : primary_key_values) bound.push_back(json_to_sql_value(v));
    // SQLite counts the rows the WHERE clause reached, even when the new values equal the old
    // ones, so saving a row unchanged still passes the check that follows. A null key value
    // matches nothing, because a comparison with NULL is never true.
    run_with_prefix(conn, sql, bound, "Failed to update row: ");
    // An update that reaches no row did not store anything: saying it did would lose the value.
    if (conn.changes() == 0) throw varnel::Error("Failed to update row: no row has these key values");
}

void delete_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& primary_key_values) {
    require_table(conn, table);
    std::string conditions;
    int j = 0;
    // All key values must match together. With none, the statement ends at WHERE and SQLite
    // refuses it, so an empty key never empties the table.
    for (const auto& [name, _] : primary_key_values) {
        if (j++) conditions += " AND ";
        conditions += quote_column(name) + " = ?" + std::to_string(j);
    }
    const std::string sql = "DELETE FROM " + quote_identifier(table) + " WHERE " + conditions;
    std::vector<sqlite::Value> bound;
    for (const auto& [_, v] : primary_key_values) bound.push_back(json_to_sql_value(v));
    // Unlike update_row, this does not look at the number of changed rows: deleting a row that is
    // already gone counts as done.
    run_with_prefix(conn, sql, bound, "Failed to delete row: ");
}

// ---- console, plan, statistics -----------------------------------------------------------------

namespace {

// Neither the console nor the plan has values to bind. SQLite would treat an unbound placeholder
// as NULL and run anyway, so text with placeholders is refused before the first step.
void require_no_parameters(const sqlite::Statement& st) {
    int needed = st.parameter_count();
    if (needed != 0)
        throw varnel::Error("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(needed));
}

bool is_query(const std::string& text) {
    auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    std::string head;
    for (auto it = begin; it != text.end() && head.size() < 6; ++it)
        head += static_cast<char>(std::toupper(static_cast<unsigned char>(*it)));
    return head == "SELECT";
}

// A failure, a missing row and a value that is not an integer all give nullopt, so each statistic
// can name its own fallback.
std::optional<std::int64_t> query_int(sqlite::Connection& conn, const char* sql) {
    try {
        sqlite::Statement st(conn, sql);
        if (!st.step()) return std::nullopt;
        auto v = st.column(0);
        if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
        return std::nullopt;
    } catch (const sqlite::Error&) {
        return std::nullopt;
    }
}

// Turns a number of pages and a page size into mebibytes: 1000 pages of 4096 bytes are 4096000
// bytes, or 3.90625. The product is formed unsigned so that an overflow wraps instead of being
// undefined.
double to_mb(std::int64_t a, std::int64_t b) {
    auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    return static_cast<double>(product) * (1.0 / 1048576.0);
}

}  // namespace

QueryResult execute_sql(sqlite::Connection& conn, const std::string& query, const ResultCaps& caps) {
    QueryResult out;
    sqlite::Statement st(conn, query);  // only the first statement of the text
    require_no_parameters(st);
    // Text starting with SELECT fills only columns, rows and perhaps the note; the change counts
    // are set on the other path.
    if (is_query(query)) {
        const int width = st.column_count();
        for (int i = 0; i < width; ++i) out.columns.push_back(st.column_name(i));
        std::size_t bytes = 0;
        while (st.step()) {
            // Checked once a further row is known to exist, so a result with exactly caps.rows
            // rows is complete and gets no note. The bytes are those of the rows already kept, so
            // the last one kept may go past the limit.
            if (out.rows.size() >= caps.rows || bytes > caps.bytes) {
                out.note = "The result was cut after " + std::to_string(out.rows.size()) +
                           " rows (the console shows at most " + std::to_string(caps.rows) + " rows or " +
                           std::to_string(caps.bytes / (1024 * 1024)) +
                           " MiB); narrow the query with WHERE or LIMIT to see the rest.";
                break;
            }
            std::vector<varnel::json> row;
            row.reserve(static_cast<std::size_t>(width));
            for (int i = 0; i < width; ++i) {
                // Estimates the size of the answer: text by its length, blobs by their base64
                // length (300 bytes count as 400), and 8 more for each cell so that numbers and
                // nulls add up too. A row with 100 bytes of text and one integer adds 116.
                auto value = st.column(i);
                if (auto* s = std::get_if<std::string>(&value))
                    bytes += s->size();
                else if (auto* b = std::get_if<sqlite::Blob>(&value))
                    bytes += b->bytes.size() * 4 / 3;
                bytes += 8;
                row.push_back(sql_value_to_json(value));
            }
            out.rows.push_back(std::move(row));
        }
        return out;
    }
    // A change with RETURNING (INSERT/UPDATE/DELETE … RETURNING) has made its change once its first
    // row is out: its rows are the answer beside the change counts. Other statements with rows are
    // refused as before.
    const bool changes = !st.read_only();
    // The first step does the work of a statement without rows, which then skips this block and
    // goes on to the counts.
    if (st.step()) {
        // A read-only statement that yields a row, such as a WITH ... SELECT, stops here; it has
        // changed nothing.
        if (!changes) throw varnel::Error("Execute returned results - did you mean to call query?");
        const int width = st.column_count();
        for (int i = 0; i < width; ++i) out.columns.push_back(st.column_name(i));
        // The first row is already waiting from the step above, so it is read before stepping
        // again. The loop must reach the end, because SQLite updates its change count only when
        // the statement completes.
        do {
            std::vector<varnel::json> row;
            row.reserve(static_cast<std::size_t>(width));
            for (int i = 0; i < width; ++i) row.push_back(sql_value_to_json(st.column(i)));
            out.rows.push_back(std::move(row));
        } while (st.step());
    }
    out.rows_affected = static_cast<std::uint64_t>(conn.changes());
    out.last_insert_rowid = conn.last_insert_rowid();
    return out;
}

std::string analyze_query(sqlite::Connection& conn, const std::string& query) {
    // With this prefix SQLite describes how it would run the statement instead of running it, so
    // explaining a DELETE removes nothing.
    sqlite::Statement st(conn, "EXPLAIN QUERY PLAN " + query);
    require_no_parameters(st);
    std::string out;
    while (st.step()) {
        // Column 3 holds the readable text of a plan step; the columns before it are numbers. Each
        // step becomes one line.
        out += st.column_text(3).value_or("");
        out += '\n';
    }
    return out;
}

DatabaseStats performance_stats(sqlite::Connection& conn) {
    DatabaseStats s;
    s.total_tables =
        query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")
            .value_or(0);
    s.total_indexes =
        query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'")
            .value_or(0);
    s.page_count = query_int(conn, "PRAGMA page_count").value_or(0);
    // The fallback must not be 0, because both sizes in MB are computed from this value.
    s.page_size = query_int(conn, "PRAGMA page_size").value_or(4096);
    std::string journal_mode = "unknown";
    try {
        sqlite::Statement st(conn, "PRAGMA journal_mode");
        if (st.step()) journal_mode = st.column_text(0).value_or("unknown");
    } catch (const sqlite::Error&) {
    }
    std::transform(journal_mode.begin(), journal_mode.end(), journal_mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    s.wal_enabled = journal_mode == "WAL";
    const std::int64_t cache_size = query_int(conn, "PRAGMA cache_size").value_or(0);
    s.usage_entries_count = query_int(conn, "SELECT COUNT(*) FROM usage_entries").value_or(0);

    // Unlike the single numbers above, a failure of this listing is not caught and ends the whole
    // call.
    sqlite::Statement list(conn,
                           "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name");
    while (list.step()) {
        IndexInfo idx;
        idx.name = list.column_text(0).value_or("");
        idx.table_name = list.column_text(1).value_or("");
        idx.columns = "unknown";
        try {
            sqlite::Statement info(conn, "PRAGMA index_info(" + quote_identifier(idx.name) + ")");
            if (info.step()) idx.columns = info.column_text(2).value_or("unknown");
        } catch (const sqlite::Error&) {
        }
        s.indexes.push_back(std::move(idx));
    }
    s.database_size_mb = to_mb(s.page_count, s.page_size);
    s.cache_size_mb = to_mb(cache_size, s.page_size);
    return s;
}

// ---- reset -------------------------------------------------------------------------------------

void reset_database(AgentDb& db) {
    db.with([](sqlite::Connection& conn) {
        // Foreign keys go off first because dropping a table with them on deletes its rows under
        // the key checks, which could fail or cascade. usage_entries is not in the list, so its
        // rows survive. init_database does not create app_settings again; the next setting write
        // does.
        static constexpr std::pair<const char*, const char*> kSteps[] = {
            {"PRAGMA foreign_keys = OFF", "Failed to disable foreign keys: "},
            {"DROP TABLE IF EXISTS agent_runs", "Failed to drop agent_runs table: "},
            {"DROP TABLE IF EXISTS agents", "Failed to drop agents table: "},
            {"DROP TABLE IF EXISTS app_settings", "Failed to drop app_settings table: "},
            {"PRAGMA foreign_keys = ON", "Failed to re-enable foreign keys: "},
        };
        for (const auto& [sql, prefix] : kSteps) {
            try {
                conn.execute_batch(sql);
            } catch (const sqlite::Error& e) {
                throw varnel::Error(std::string(prefix) + e.what());
            }
        }
    });

    // The old connection keeps serving other commands while the new one opens.
    std::unique_ptr<sqlite::Connection> fresh;
    // Opened outside the lock, since init_database needs only the path. If it fails, the old
    // connection stays in use, with the tables above already dropped.
    try {
        fresh = init_database();
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to reset database: ") + e.what());
    }
    db.replace(std::move(fresh));
    // Gives back the space of the dropped tables by rebuilding the file. It comes after the swap
    // and in its own turn under the lock, so the usual time limit applies to it, and a failure
    // here reaches the caller although the reset itself is done.
    db.with([](sqlite::Connection& conn) { conn.execute_batch("VACUUM"); });
}

}  // namespace varnel::commands::storage
