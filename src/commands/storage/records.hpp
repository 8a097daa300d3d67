// Records the table-browser commands return to the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace varnel::commands::storage {

// One column as PRAGMA table_info reports it.
struct ColumnInfo {
    std::int32_t cid = 0;
    std::string name;
    std::string type_name;
    bool notnull = false;
    std::optional<std::string> dflt_value;
    bool pk = false;
};
VARNEL_RECORD(ColumnInfo, cid, name, type_name, notnull, dflt_value, pk)

struct TableInfo {
    std::string name;
    std::int64_t row_count = 0;
    std::vector<ColumnInfo> columns;
};
VARNEL_RECORD(TableInfo, name, row_count, columns)

// One page of a table; each row maps column names to values (members in key order).
struct TableData {
    std::string table_name;
    std::vector<ColumnInfo> columns;
    std::vector<varnel::json> rows;
    std::int64_t total_rows = 0;
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    std::int64_t total_pages = 0;
};
VARNEL_RECORD(TableData, table_name, columns, rows, total_rows, page, page_size, total_pages)

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<varnel::json>> rows;
    std::optional<std::uint64_t> rows_affected;
    std::optional<std::int64_t> last_insert_rowid;
    // Set when the rows were cut at the console's limit: says where and why.
    std::optional<std::string> note;
};
VARNEL_RECORD(QueryResult, columns, rows, rows_affected, last_insert_rowid, note)

struct IndexInfo {
    std::string name;
    std::string table_name;
    std::string columns;
};
VARNEL_RECORD(IndexInfo, name, table_name, columns)

struct DatabaseStats {
    std::int64_t total_tables = 0;
    std::int64_t total_indexes = 0;
    double database_size_mb = 0.0;
    bool wal_enabled = false;
    double cache_size_mb = 0.0;
    std::int64_t page_count = 0;
    std::int64_t page_size = 4096;
    std::int64_t usage_entries_count = 0;
    std::vector<IndexInfo> indexes;
};
VARNEL_RECORD(DatabaseStats, total_tables, total_indexes, database_size_mb, wal_enabled, cache_size_mb, page_count,
              page_size, usage_entries_count, indexes)

}  // namespace varnel::commands::storage
