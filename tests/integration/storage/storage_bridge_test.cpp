// The real binary opens agents.db at start-up and serves the table-browser commands.
#include <gtest/gtest.h>

#include "common/harness.hpp"

namespace {

using varnel::json;
using varnel::testing::VarnelProcess;

TEST(StorageBridge, StartUpOpensTheDatabaseAndCommandsAnswer) {
    VarnelProcess app;
    EXPECT_TRUE(std::filesystem::exists(app.home() / ".local/share/tolvern.app/agents.db"));

    EXPECT_EQ(app.invoke("storage_insert_row", {{"tableName", "usage_entries"},
                                                {"values", {{"session_id", "s"}, {"timestamp", "t"}, {"model", "m"}}}}),
              1);
    auto tables = app.invoke("storage_list_tables");
    // ASSERT rather than EXPECT, because the next lines index tables[0] and must not run on an
    // empty list.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["name"], "usage_entries");
    EXPECT_EQ(tables[0]["row_count"], 1);

    // The name closes a quoted identifier and appends a second statement. It has to be refused as
    // a name with status 400, and the count below shows that the table and its one row are still
    // there.
    auto bad =
        app.call("storage_read_table",
                 {{"tableName", "usage_entries\"; DROP TABLE usage_entries; --"}, {"page", 1}, {"pageSize", 10}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.value(), "Invalid table name");
    EXPECT_EQ(app.invoke("storage_execute_sql", {{"query", "SELECT COUNT(*) FROM usage_entries"}})["rows"],
              json::parse("[[1]]"));
}

}  // namespace
