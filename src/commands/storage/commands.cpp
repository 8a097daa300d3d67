// The nine table-browser commands. Each holds the AgentDb lock for its whole run (the reset takes
// it three times) and answers with its record or the failure's text.
#include "commands/storage/agent_db.hpp"
#include "commands/storage/browser.hpp"
#include "shell/invoke.hpp"

namespace varnel::commands::storage {

namespace {

using shell::Call;
using support::json::write;

ojson storage_list_tables(Call& call) {
    auto db = call.state<AgentDb>("db");
    return write(db->with([](sqlite::Connection& conn) { return list_tables(conn); }));
}

// The arguments are read before db->with is entered, so the lock covers just the database work.
// The lambda may capture them by reference because it has finished before this handler returns.
ojson storage_read_table(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto table = call.arg<std::string>("tableName");
    auto page = call.arg<std::int64_t>("page");
    auto page_size = call.arg<std::int64_t>("pageSize");
    auto search = call.opt<std::string>("searchQuery");
    return write(db->with([&](sqlite::Connection& conn) { return read_table(conn, table, page, page_size, search); }));
}

ojson storage_insert_row(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto table = call.arg<std::string>("tableName");
    auto values = call.arg<ColumnValues>("values");
    return db->with([&](sqlite::Connection& conn) { return insert_row(conn, table, values); });
}

// The two maps have separate roles: keys pick the row, updates carry the new column values.
// update_row returns nothing, so success is answered with null.
ojson storage_update_row(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto table = call.arg<std::string>("tableName");
    auto keys = call.arg<ColumnValues>("primaryKeyValues");
    auto updates = call.arg<ColumnValues>("updates");
    db->with([&](sqlite::Connection& conn) { update_row(conn, table, keys, updates); });
    return nullptr;
}

ojson storage_delete_row(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto table = call.arg<std::string>("tableName");
    auto keys = call.arg<ColumnValues>("primaryKeyValues");
    db->with([&](sqlite::Connection& conn) { delete_row(conn, table, keys); });
    return nullptr;
}

// No caps are passed, so the defaults of ResultCaps apply: 10000 rows or 16 * 1024 * 1024 =
// 16777216 bytes of values.
ojson storage_execute_sql(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto query = call.arg<std::string>("query");
    return write(db->with([&](sqlite::Connection& conn) { return execute_sql(conn, query); }));
}

ojson storage_analyze_query(Call& call) {
    auto db = call.state<AgentDb>("db");
    auto query = call.arg<std::string>("query");
    return db->with([&](sqlite::Connection& conn) { return analyze_query(conn, query); });
}

ojson storage_get_performance_stats(Call& call) {
    auto db = call.state<AgentDb>("db");
    return write(db->with([](sqlite::Connection& conn) { return performance_stats(conn); }));
}

// reset_database gets the AgentDb itself, not a connection inside db->with, because it takes the
// lock on its own and must not find it already held. An absent state is answered with its own
// text.
ojson storage_reset_database(Call& call) {
    auto db = call.app().try_state<AgentDb>();
    if (!db) throw varnel::Error("Database state is not available");
    reset_database(*db);
    return nullptr;
}

}  // namespace

// Constructing this static object registers the table during static initialization. The strings
// are the names callers use, so a handler function can be renamed freely, but a changed string
// changes the command's name.
static const shell::Register kRegister{{
    {"storage_list_tables", storage_list_tables},
    {"storage_read_table", storage_read_table},
    {"storage_update_row", storage_update_row},
    {"storage_delete_row", storage_delete_row},
    {"storage_insert_row", storage_insert_row},
    {"storage_execute_sql", storage_execute_sql},
    {"storage_reset_database", storage_reset_database},
    {"storage_get_performance_stats", storage_get_performance_stats},
    {"storage_analyze_query", storage_analyze_query},
}};

}  // namespace varnel::commands::storage
