// agents.db: the program's own SQLite database, opened once at start-up and shared by the
// table-browser commands through the managed state `AgentDb`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "commands/storage/sqlite.hpp"
#include "support/json.hpp"

namespace varnel::commands::storage {

inline constexpr const char* kDatabaseFile = "agents.db";
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The data folder could not be determined or created. Its message is complete
// ("Failed to get app data dir: ...", "Failed to create app data dir: ...") and is shown as it
// stands, without the "Failed to initialize database" prefix used for database failures.
struct DataDirError : varnel::Error {
    using varnel::Error::Error;
};

// How long one holder of the connection may run its statements before they are stopped.
inline constexpr std::chrono::milliseconds kStatementTimeLimit{30000};

// The message of a holder whose statements were stopped at the time limit.
std::string interrupted_message(std::chrono::milliseconds limit);

// The one connection to agents.db under one blocking lock. A holder that fails with anything
// other than a varnel::Error (which is an ordinary command failure) breaks the lock for good:
// every later use fails with "poisoned lock: another task failed inside". A holder's statements
// run under `time_limit`: past it they are stopped and the holder fails with
// "Query interrupted after N s", so no statement keeps the lock (and its waiters) for ever.
struct AgentDb {
    explicit AgentDb(std::unique_ptr<sqlite::Connection> conn) : conn(std::move(conn)) {}

    // Run `fn(sqlite::Connection&)` under the lock and return its result.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(mu);
        if (poisoned) throw varnel::Error(kPoisonedLock);
        sqlite::TimeLimit limit(*conn, time_limit);
        try {
            return fn(*conn);
        } catch (const varnel::Error&) {
            // The stopped statement's own text ("interrupted", perhaps behind a command's
            // prefix) says less than this.
            if (limit.expired()) throw varnel::Error(interrupted_message(time_limit));
            throw;
        } catch (...) {
            poisoned = true;
            throw;
        }
    }

    // Swap in a new connection under the lock; the old one is closed. Throws when poisoned.
    void replace(std::unique_ptr<sqlite::Connection> fresh);

    std::mutex mu;
    bool poisoned = false;
    std::chrono::milliseconds time_limit = kStatementTimeLimit;
    std::unique_ptr<sqlite::Connection> conn;
};

// Where agents.db lives: <app data folder>/agents.db. Throws DataDirError("Failed to get app
// data dir: <cause>") when the folder cannot be determined.
std::filesystem::path database_path();

// Create the data folder when missing, open agents.db with its pragmas and create the
// usage_entries table and its six indexes. Throws DataDirError for the folder cases and
// sqlite::Error (the database's text) otherwise.
std::unique_ptr<sqlite::Connection> init_database();

// For the start-up hook: init_database wrapped as the managed state. Throws DataDirError (show as
// is) or varnel::Error with the database's text as the cause (show after
// "Failed to initialize database: ").
std::shared_ptr<AgentDb> open_agent_db();

}  // namespace varnel::commands::storage
