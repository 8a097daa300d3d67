/*
 * Keeps single settings as key/value rows in agents.db and holds the remembered Claude path to the
 * program version that stored it. Reads and deletes go through open_existing, so they never create
 * the file, while the writers open it directly and create the table first. Reads turn failures
 * into nullopt, the plain write and delete throw a varnel::Error, and the lenient ones log the
 * failure and go on. When its statics are initialised, the file also hands cli_discovery three
 * callbacks built on these functions.
 */
#include "commands/storage/app_settings.hpp"

#include <filesystem>

#include "cli_discovery/path_store.hpp"

#include "commands/storage/agent_db.hpp"
#include "commands/storage/sqlite.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::storage {

static constexpr std::string_view kLogTarget = "varnel::commands::storage::app_settings";

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
// The key is the primary key, so writing an existing key replaces its row instead of adding a
// second one.
constexpr const char* kWrite = "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)";
constexpr const char* kWriteVersion = "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('app_version', ?1)";
// Keys are bound rather than spliced into the text, so no key can change a statement.
constexpr const char* kRead = "SELECT value FROM app_settings WHERE key = ?1";
constexpr const char* kDelete = "DELETE FROM app_settings WHERE key = ?1";

// Turns the exception into nullopt so that each caller picks its own reaction: reads answer
// nothing, the throwing functions use their own message, and the lenient write returns.
std::optional<fs::path> data_dir() {
    try {
        return support::files::app_data_dir();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An existing agents.db opened without creating it; nullopt when missing or unopenable.
std::unique_ptr<sqlite::Connection> open_existing(const fs::path& dir) {
    auto path = dir / kDatabaseFile;
    std::error_code ec;
    // With the error_code overload a failing check does not throw; the file then counts as
    // missing.
    if (!fs::exists(path, ec)) return nullptr;
    try {
        // The false argument keeps a file that vanished after the check above from coming back as
        // an empty database.
        return sqlite::Connection::open(path, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A missing table makes the statement fail, which ends in the same nullopt as a missing key, so
// callers cannot tell the two apart.
std::optional<std::string> read_on(sqlite::Connection& conn, const std::string& key) {
    try {
        sqlite::Statement st(conn, kRead);
        st.bind(1, key);
        if (!st.step()) return std::nullopt;
        return st.column_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_on(sqlite::Connection& conn, const std::string& key, const std::string& value) {
    sqlite::Statement st(conn, kWrite);
    st.bind(1, key);
    st.bind(2, value);
    st.step();
}

void delete_on(sqlite::Connection& conn, const std::string& key) {
    sqlite::Statement st(conn, kDelete);
    st.bind(1, key);
    st.step();
}

}  // namespace

std::optional<std::string> read_app_setting(const std::string& key) {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    auto conn = open_existing(*dir);
    if (!conn) return std::nullopt;
    return read_on(*conn, key);
}

void write_app_setting(const std::string& key, const std::string& value, std::string_view write_failure_prefix) {
    auto dir = data_dir();
    if (!dir) throw varnel::Error("Failed to get app data directory");
    // Each step below has its own try block so that the message names the step that failed.
    try {
        support::files::create_dirs(*dir);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create app data directory: ") + e.what());
    }
    std::unique_ptr<sqlite::Connection> conn;
    try {
        conn = sqlite::Connection::open(*dir / kDatabaseFile);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to open database: ") + e.what());
    }
    try {
        // Runs before every write because the open above may just have created an empty file.
        conn->execute_batch(kCreateTable);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create settings table: ") + e.what());
    }
    try {
        write_on(*conn, key, value);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string(write_failure_prefix) + e.what());
    }
}

void write_app_setting_lenient(const std::string& key, const std::string& value) noexcept {
    try {
        auto dir = data_dir();
        if (!dir) return;
        auto conn = sqlite::Connection::open(*dir / kDatabaseFile);
        // A failure to create the table is dropped here on its own, because the table may already
        // exist and the write below can still succeed.
        try {
            conn->execute_batch(kCreateTable);
        } catch (const std::exception&) {
        }
        write_on(*conn, key, value);
    } catch (const std::exception& e) {
        LOG_DEBUG("Ignored failure storing setting {}: {}", key, e.what());
    }
}

void delete_app_setting(const std::string& key, std::string_view failure_prefix) {
    auto dir = data_dir();
    if (!dir) throw varnel::Error("Failed to get app data directory");
    auto conn = open_existing(*dir);
    if (!conn) return;
    try {
        // A database without the table (a fresh install's) holds no setting: nothing to remove.
        sqlite::Statement table(*conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'app_settings'");
        if (!table.step()) return;
        // Deleting a key that has no row succeeds, so callers need not check for it first.
        delete_on(*conn, key);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string(failure_prefix) + e.what());
    }
}

void delete_app_setting_lenient(const std::string& key) noexcept {
    try {
        delete_app_setting(key);
    } catch (const std::exception& e) {
        LOG_DEBUG("Ignored failure deleting setting {}: {}", key, e.what());
    }
}

std::optional<StoredClaudePath> check_version_and_read_claude_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    auto conn = open_existing(*dir);
    if (!conn) return std::nullopt;

    StoredClaudePath out;
    auto version = read_on(*conn, "app_version");
    // An absent marker counts as a change, and so does one that could not be read;
    // previous_version is then nullopt. A found marker that differs is passed on as
    // previous_version.
    if (!version || *version != kAppVersion) {
        out.version_changed = true;
        out.previous_version = version;
        // Both results are ignored: on a database without the table these simply fail.
        try {
            // The path goes before the marker is rewritten. If the program stops between the two,
            // the old marker is still there and the next call repeats the step; in the other order
            // the new marker would vouch for a path chosen under the old version.
            delete_on(*conn, "claude_binary_path");
        } catch (const std::exception&) {
        }
        try {
            sqlite::Statement st(*conn, kWriteVersion);
            st.bind(1, std::string(kAppVersion));
            st.step();
        } catch (const std::exception&) {
        }
        return out;
    }
    out.path = read_on(*conn, "claude_binary_path");
    return out;
}

// Claude discovery remembers the path it chose in this table.
[[maybe_unused]] const bool kClaudePathStoreInstalled = [] {
    // The callbacks are, in order, read, forget and remember. Forgetting swallows its failures,
    // while remembering throws with its prefix, so the caller of the third must expect a
    // varnel::Error. The constant only gives the lambda a reason to run during initialisation.
    cli_discovery::set_claude_path_store({
        []() -> std::optional<cli_discovery::RememberedClaudePath> {
            auto stored = check_version_and_read_claude_path();
            if (!stored) return std::nullopt;
            return cli_discovery::RememberedClaudePath{stored->version_changed, stored->previous_version, stored->path};
        },
        [] { delete_app_setting_lenient("claude_binary_path"); },
        [](const std::string& path) { write_app_setting("claude_binary_path", path, "Failed to store claude path: "); },
    });
    return true;
}();

}  // namespace varnel::commands::storage
