/*
 * Tests the backup on real files in a temporary folder: what the copy holds while another
 * connection is in the middle of a write, in both journal modes, and that a failed backup leaves
 * no new file behind. Rows are counted through a newly opened connection, so a count is what the
 * file itself gives.
 */
#include "storage/sqlite_backup.h"

#include "core/testing/temp_root.h"
#include "storage/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

std::int64_t count_rows(const fs::path& path) {
    SqliteDb db(path);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

TEST(SqliteBackup, CopyHoldsOnlyCommittedRowsWhileAWriterIsBusy) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
        testing::TempDir dir;
        const auto source = dir.path() / "db.dat";
        SqliteDb writer(source);
        if (wal) {
            writer.use_write_ahead_log();  // the committed rows are still in the log, not in the file
        }
        writer.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b');");
        // Takes the write lock and leaves a third row pending. Readers are still let in: in
        // rollback mode a writer shuts them out only when it comes to write the database file
        // itself.
        writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('uncommitted');");
        const auto copy = dir.path() / "copy.dat";
        backup_database(source, copy);
        writer.exec("COMMIT");
        // Two rows were committed before the copy and the third only after it: 2 in the copy, 3 in
        // the source.
        EXPECT_EQ(count_rows(copy), 2);
        EXPECT_EQ(count_rows(source), 3);
        struct stat st{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(SqliteBackup, FailuresLeaveNoTarget) {
    testing::TempDir dir;
    const auto copy = dir.path() / "copy.dat";
    // The target is created before the source is opened, so this failure already has a file to
    // clean up.
    EXPECT_THROW(backup_database(dir.path() / "missing.dat", copy), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.path() / "missing.dat"));  // never created
    EXPECT_FALSE(fs::exists(copy));

    const auto not_db = dir.path() / "text.dat";
    {
        std::FILE* f = std::fopen(not_db.c_str(), "w");
        std::fputs("this is not a database file, only text long enough to be looked at by sqlite", f);
        std::fclose(f);
    }
    EXPECT_THROW(backup_database(not_db, copy), std::runtime_error);
    EXPECT_FALSE(fs::exists(copy));

    // An existing target is never overwritten.
    SqliteDb(dir.path() / "src.dat").exec("CREATE TABLE t (v TEXT)");
    // Leaves an empty file under the target's name; the exclusive create fails on it although the
    // source is valid.
    std::fclose(std::fopen(copy.c_str(), "w"));
    EXPECT_THROW(backup_database(dir.path() / "src.dat", copy), std::runtime_error);
}

}  // namespace
}  // namespace zelk
