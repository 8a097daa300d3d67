/*
 * Wraps SQLite handles so that they are released by destructors and failures become exceptions. A
 * Connection owns the database handle; a Statement borrows that Connection, is bound, stepped row
 * by row and read while a row is ready. Failed calls go through Connection::fail, which pairs the
 * result code with the handle's current message, so it has to run before another call replaces
 * that message. A Statement prepared from blank text holds no handle and acts as a finished,
 * read-only statement. TimeLimit hooks into the same handle and must end before the Connection
 * does.
 */
#include "commands/storage/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace varnel::commands::storage::sqlite {

namespace {

// Prefers the handle's message, which can name the table or column, and falls back to the general
// text for the code when there is no handle or no message. Returning a string copies the text out
// of memory SQLite may reuse.
std::string message_of(sqlite3* db, int code) {
    if (db) {
        const char* m = sqlite3_errmsg(db);
        if (m && *m) return m;
    }
    return sqlite3_errstr(code);
}

}  // namespace

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
    const char* tail = nullptr;
    // Only the first statement of the text is prepared; the rest is left unread.
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the handle is released here;
        // finalizing null does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        conn.fail(rc);
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

int Statement::parameter_count() const {
    return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}

// Picks the SQLite call by the type held in the variant. An empty statement has no parameters, so
// any index is out of range for it.
void Statement::bind(int index, const Value& value) {
    if (!stmt_) throw Error(SQLITE_RANGE, sqlite3_errstr(SQLITE_RANGE));
    int rc = SQLITE_OK;
    if (std::holds_alternative<Null>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (auto* s = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may be a temporary, as in the
        // header's bind overloads. The explicit length keeps embedded zero bytes.
        rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        const auto& b = std::get<Blob>(value).bytes;
        rc = sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) conn_->fail(rc);
}

bool Statement::step() {
    if (!stmt_) return false;  // an empty text runs nothing
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_->fail(rc);
}

// Bound parameters survive a reset. The result code is dropped because it repeats the failure step
// has already thrown.
void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

bool Statement::read_only() const {
    return stmt_ == nullptr || sqlite3_stmt_readonly(stmt_) != 0;
}

int Statement::column_count() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

std::string Statement::column_name(int index) const {
    const char* n = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
    return n ? std::string(n) : std::string();
}

Value Statement::column(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt_, index));
        case SQLITE_TEXT: {
            // The text is fetched before its length: fetching may convert the encoding, and the
            // byte count must describe the converted text.
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
            int n = sqlite3_column_bytes(stmt_, index);
            return Value(std::string(p ? p : "", static_cast<std::size_t>(n)));
        }
        case SQLITE_BLOB: {
            // SQLite gives a null pointer for a zero-length blob; it becomes an empty Blob here,
            // distinct from Null.
            auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
            int n = sqlite3_column_bytes(stmt_, index);
            return Value(Blob{std::string(p ? p : "", static_cast<std::size_t>(n))});
        }
        default:
            return Value(Null{});
    }
}

// SQLite converts what is not an integer: NULL reads as 0 and the text "12abc" as 12. Use column()
// where the difference matters.
std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int n = sqlite3_column_bytes(stmt_, index);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// ---- Connection --------------------------------------------------------------------------------

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, bool create) {
    sqlite3* db = nullptr;
    // No SQLite mutex: every connection is used by one thread at a time (AgentDb's lock, or the
    // short-lived connections of a single operation).
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message lives in the handle, which SQLite usually provides even for a failed open,
        // so it is copied before the close.
        std::string msg = message_of(db, rc);
        sqlite3_close(db);
        throw Error(rc, msg);
    }
    std::unique_ptr<Connection> conn(new Connection(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // Debian's library leaves foreign keys off by default; every connection enforces them.
    conn->execute_batch("PRAGMA foreign_keys = ON");
    return conn;
}

Connection::~Connection() {
    // The v2 close waits for unfinalized statements, so a Statement may still be destroyed
    // afterwards, but not used.
    if (db_) sqlite3_close_v2(db_);
}

// Execution stops at the first failing statement; earlier ones keep their effect unless the text
// opened a transaction. The error text is SQLite's allocation and is freed before the throw.
void Connection::execute_batch(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? std::string(err) : message_of(db_, rc);
        sqlite3_free(err);
        throw Error(rc, msg);
    }
}

// No row gives nullopt, while a row holding NULL gives a Value with Null.
std::optional<Value> Connection::query_value(const std::string& sql) {
    Statement st(*this, sql);
    if (!st.step()) return std::nullopt;
    return st.column(0);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::string Connection::error_message() const {
    return sqlite3_errmsg(db_);
}

void Connection::fail(int code) const {
    throw Error(code, message_of(db_, code));
}

// ---- TimeLimit ---------------------------------------------------------------------------------

namespace {
// Virtual-machine steps between two looks at the clock: a few microseconds of work.
constexpr int kStepsPerCheck = 10000;
}  // namespace

// SQLite keeps one progress handler per connection, so a second TimeLimit on it would replace this
// one, and ending either removes the handler. SQLite stores the address of this object, which
// therefore must stay in place.
TimeLimit::TimeLimit(Connection& conn, std::chrono::milliseconds limit)
    : db_(conn.handle()), deadline_(std::chrono::steady_clock::now() + limit) {
    sqlite3_progress_handler(db_, kStepsPerCheck, &TimeLimit::check, this);
}

TimeLimit::~TimeLimit() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// A nonzero return interrupts the running statement. Once expired_ is set it stays set, so later
// statements are stopped too while the object lives.
int TimeLimit::check(void* self) {
    auto* t = static_cast<TimeLimit*>(self);
    if (!t->expired_ && std::chrono::steady_clock::now() >= t->deadline_) t->expired_ = true;
    return t->expired_ ? 1 : 0;
}

// Doubling keeps an inner quote from ending the name: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string quote_column(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

}  // namespace varnel::commands::storage::sqlite
