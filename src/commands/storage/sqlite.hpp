// A thin RAII layer over the SQLite C library: connections, prepared statements, values.
// Failures throw sqlite::Error whose message is SQLite's own text for the failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel::commands::storage::sqlite {

// A database failure; what() is the database's message ("no such table: x", ...).
struct Error : varnel::Error {
    Error(int code, const std::string& message) : varnel::Error(message), code(code) {}
    int code;
};

struct Null {};
struct Blob {
    std::string bytes;
};
// One stored or bound value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

class Connection;

class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // True for a text holding no statement at all (only blanks or comments).
    bool empty() const { return stmt_ == nullptr; }
    int parameter_count() const;

    // Parameters are numbered from 1.
    void bind(int index, const Value& value);
    void bind(int index, std::int64_t value) { bind(index, Value(value)); }
    void bind(int index, const std::string& value) { bind(index, Value(value)); }

    // Advance to the next row: true when a row is ready, false when the statement is done.
    bool step();
    void reset();

    int column_count() const;
    // The result column's name; empty when it cannot be read.
    std::string column_name(int index) const;
    Value column(int index) const;
    std::int64_t column_int64(int index) const;
    std::optional<std::string> column_text(int index) const;  // nullopt for NULL

private:
    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    // Open read-write with URI names and without SQLite's own mutex, with extended result codes,
    // a 5000 ms busy timeout and foreign keys enforced. `create` also creates a missing file.
    static std::unique_ptr<Connection> open(const std::filesystem::path& path, bool create = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Run one or more statements that return no rows needed by the caller.
    void execute_batch(const std::string& sql);
    // Prepare, bind nothing, step once, and return the first column of the first row (if any).
    std::optional<Value> query_value(const std::string& sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;

    // The connection's current failure text.
    std::string error_message() const;
    [[noreturn]] void fail(int code) const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// While it lives, statements of the connection that run past `limit` are stopped: their step
// fails with SQLITE_INTERRUPT and expired() turns true. The clock is read every few thousand
// virtual-machine steps, so a statement that never ends (a recursive query without a bound) ends
// shortly after the limit, and a statement waiting for a lock is left to the busy timeout.
class TimeLimit {
public:
    TimeLimit(Connection& conn, std::chrono::milliseconds limit);
    ~TimeLimit();
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    bool expired() const { return expired_; }

private:
    static int check(void* self);
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
    bool expired_ = false;
};

// A double-quoted identifier: the name in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// A column name for a statement. SQLite reads a double-quoted name that matches no column as a
// text value (its double-quoted-string compatibility), so a typo would silently compare against a
// constant. A name in grave accents (inner ones doubled) is always an identifier: an unknown
// column stays SQLite's "no such column" error.
std::string quote_column(std::string_view name);

}  // namespace varnel::commands::storage::sqlite
