/*
 * Runs transactions on a database in a temporary directory and checks what remains in the table.
 * The first test covers commit, rollback and a second thread on the same connection; the second
 * ends the transaction behind the object's back and expects commit to refuse.
 */
#include "storage/sqlite_transaction.h"

#include "core/testing/temp_root.h"
#include "storage/sqlite_statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace zelk {
namespace {

std::int64_t count_rows(SqliteDb& db) {
    SqliteStatement count(db, "SELECT COUNT(*) FROM t", false);
    count.step();
    return sqlite3_column_int64(count.handle(), 0);
}

TEST(SqliteTransaction, CommitsOrRollsBackItsOwnWritesOnly) {
    testing::TempDir dir;
    SqliteDb db(dir.path() / "db.dat");
    db.exec("CREATE TABLE t(v TEXT)");
    {
        SqliteTransaction transaction(db);
        EXPECT_TRUE(transaction.active());
        db.exec("INSERT INTO t VALUES('kept')");
        transaction.commit();
    }
    EXPECT_EQ(count_rows(db), 1);

    // Declared outside the block because the join has to come after the transaction's end: the
    // thread waits for the mutex the transaction holds, so joining inside would deadlock.
    std::thread other;
    {
        SqliteTransaction transaction(db);
        db.exec("INSERT INTO t VALUES('dropped')");
        // Another user of the shared connection waits for the transaction instead of joining it.
        other = std::thread([&db] { db.exec("INSERT INTO t VALUES('other')"); });
    }  // rolled back
    other.join();
    SqliteStatement rows(db, "SELECT v FROM t ORDER BY rowid", false);
    std::vector<std::string> values;
    while (rows.step()) values.emplace_back(rows.column_text(0));
    // "other" survives the rollback, so its insert ran outside the transaction.
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "other"}));
}

TEST(SqliteTransaction, ACommitAfterSqliteRolledBackThrows) {
    testing::TempDir dir;
    SqliteDb db(dir.path() / "db.dat");
    db.exec("CREATE TABLE t(v TEXT)");
    SqliteTransaction transaction(db);
    db.exec("ROLLBACK");  // as SQLite does by itself after a full disk
    EXPECT_FALSE(transaction.active());
    EXPECT_THROW(transaction.commit(), std::runtime_error);
}

}  // namespace
}  // namespace zelk
