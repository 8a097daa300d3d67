#include "commands/storage/agent_db.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::storage {

static constexpr std::string_view kLogTarget = "varnel::commands::storage::agent_db";

std::string interrupted_message(std::chrono::milliseconds limit) {
    // Rounds to the nearest second but never reports less than 1: 30000 ms gives 30500 / 1000 =
    // 30, 1500 ms gives 2, and 200 ms gives 0, which is raised to 1.
    const auto seconds = std::max<std::int64_t>(1, (limit.count() + 500) / 1000);
    return "Query interrupted after " + std::to_string(seconds) + " s";
}

namespace {

// Pragmas of the shared connection, in the order they are set. journal_mode is stored in the
// file, so every later connection to agents.db uses write-ahead logging as well.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = 'WAL'",  "PRAGMA synchronous = 'NORMAL'",  "PRAGMA cache_size = 10000",
    "PRAGMA temp_store = 'MEMORY'", "PRAGMA mmap_size = 30000000000",
};

// The table comes first because the indexes need it. IF NOT EXISTS lets the list run again on a
// database that already has rows without touching them.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS usage_entries ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL, "
    "timestamp TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "input_tokens INTEGER DEFAULT 0, "
    "output_tokens INTEGER DEFAULT 0, "
    "cache_creation_tokens INTEGER DEFAULT 0, "
    "cache_read_tokens INTEGER DEFAULT 0, "
    "total_tokens INTEGER DEFAULT 0, "
    "cost REAL DEFAULT 0.0, "
    "project_path TEXT, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS idx_usage_session_id ON usage_entries(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_usage_timestamp ON usage_entries(timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_usage_project_path ON usage_entries(project_path)",
    "CREATE INDEX IF NOT EXISTS idx_usage_model_timestamp ON usage_entries(model, timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_usage_project_session ON usage_entries(project_path, session_id)",
    "CREATE INDEX IF NOT EXISTS idx_usage_cost ON usage_entries(cost DESC)",
};

// Run one statement to its end, reading past any rows it reports (journal_mode answers one).
void run(sqlite::Connection& conn, const char* sql) {
    sqlite::Statement st(conn, sql);
    while (st.step()) {
    }
}

}  // namespace

void AgentDb::replace(std::unique_ptr<sqlite::Connection> fresh) {
    std::lock_guard lock(mu);
    // When this throws, the current connection stays in place and the new one is closed instead.
    // After a swap the old one closes only once the lock is released, because a parameter outlives
    // the function's locals.
    if (poisoned) throw varnel::Error(kPoisonedLock);
    conn.swap(fresh);
    // `fresh` now holds the old connection and closes it on leaving.
}

std::filesystem::path database_path() {
    std::filesystem::path dir;
    try {
        dir = support::files::app_data_dir();
    } catch (const std::exception& e) {
        throw DataDirError(std::string("Failed to get app data dir: ") + e.what());
    }
    return dir / kDatabaseFile;
}

std::unique_ptr<sqlite::Connection> init_database() {
    auto path = database_path();
    try {
        support::files::create_dirs(path.parent_path());
    } catch (const std::exception& e) {
        throw DataDirError(std::string("Failed to create app data dir: ") + e.what());
    }

    auto conn = sqlite::Connection::open(path);
    for (const char* pragma : kPragmas) run(*conn, pragma);
    LOG_INFO("✅ SQLite WAL mode enabled with performance optimizations");
    for (const char* statement : kSchema) run(*conn, statement);
    LOG_INFO("✅ Database indexes created successfully (6 indexes)");
    return conn;
}

std::shared_ptr<AgentDb> open_agent_db() {
    return std::make_shared<AgentDb>(init_database());
}

}  // namespace varnel::commands::storage
