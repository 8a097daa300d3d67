// The table browser and SQL console over one connection to agents.db. Handlers run these under
// the AgentDb lock; every failure is a varnel::Error whose text goes to the page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/storage/agent_db.hpp"
#include "commands/storage/records.hpp"
#include "commands/storage/sqlite.hpp"
#include "support/json.hpp"

namespace varnel::commands::storage {

// ---- values ----
// NULL → null, INTEGER → integer, REAL → number ("inf"/"-inf" when infinite), TEXT → string
// (invalid UTF-8 replaced), BLOB → standard base64 with padding.
varnel::json sql_value_to_json(const sqlite::Value& value);
// null → NULL, booleans → 1/0, integers fitting i64 → INTEGER, larger unsigned integers and
// other numbers → REAL, strings → TEXT; arrays and objects throw "Unsupported value type".
sqlite::Value json_to_sql_value(const varnel::json& value);

// ---- schema ----
// True when a table of exactly this name exists (the name is bound, never spliced).
bool table_exists(sqlite::Connection& conn, const std::string& name);
std::vector<ColumnInfo> get_table_columns(sqlite::Connection& conn, const std::string& table);

// The search condition for one column, with its parameters in placeholder order; nullopt when
// the column's declared type holds neither "TEXT" nor "VARCHAR".
struct Condition {
    std::string sql;
    std::vector<std::string> params;
};
std::optional<Condition> build_search_condition(const ColumnInfo& column, const std::string& search);

// ---- commands' work ----
using ColumnValues = std::map<std::string, varnel::json>;

std::vector<TableInfo> list_tables(sqlite::Connection& conn);
TableData read_table(sqlite::Connection& conn, const std::string& table, std::int64_t page, std::int64_t page_size,
                     const std::optional<std::string>& search);
std::int64_t insert_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& values);
void update_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& primary_key_values,
                const ColumnValues& updates);
void delete_row(sqlite::Connection& conn, const std::string& table, const ColumnValues& primary_key_values);
// The console's answer stops at this many rows or this many bytes of values, whichever comes
// first, and says so in its note: a query over millions of rows would otherwise build an answer
// of hundreds of megabytes for a page that cannot show it.
struct ResultCaps {
    std::size_t rows = 10000;
    std::size_t bytes = 16u * 1024u * 1024u;
};
QueryResult execute_sql(sqlite::Connection& conn, const std::string& query, const ResultCaps& caps = {});
std::string analyze_query(sqlite::Connection& conn, const std::string& query);
DatabaseStats performance_stats(sqlite::Connection& conn);
// Drop app_settings and the two unused tables, reopen agents.db in place and VACUUM it.
void reset_database(AgentDb& db);

}  // namespace varnel::commands::storage
