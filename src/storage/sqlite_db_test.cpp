/*
 * Tests a SQLite connection and the statements run on it against real files: journal modes,
 * checkpoints held back by an unfinished query, refused links, rows and nulls, error texts, moves
 * and lock waits. The fixture gives each test a temporary folder of its own, so tests share no
 * database. Where another party is needed, a test opens a second connection to the same file.
 * Several checks compare the whole error text, so a changed wording or result code shows up here.
 */
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/testing/thrown.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace zelk {
namespace {

using testing::TempDir;
using testing::error_of;


// SQLite's default file system, made the default under another name with its sleeps counted. A connection waiting
// for another one's lock sleeps through its file system between attempts, so a count above zero says that a
// statement is waiting.
class SleepCountingVfs {
public:
    // The copy keeps the other functions of the default file system, so files behave as before and
    // only the sleep differs. base_ must stay declared above vfs_, which is copied from it.
    SleepCountingVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
        instance_ = this;
        vfs_.zName = "zelk-sleep-counting";
        vfs_.xSleep = &SleepCountingVfs::sleep;
        // The 1 makes it the default, which connections opened without naming a file system take.
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Connections opened meanwhile keep a pointer to vfs_, so they have to be closed first.
    // Declared as the first local of a test, this object is destroyed last.
    ~SleepCountingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
        instance_ = nullptr;
    }
    SleepCountingVfs(const SleepCountingVfs&) = delete;
    SleepCountingVfs& operator=(const SleepCountingVfs&) = delete;

    int sleeps() const { return sleeps_.load(); }

private:
    static int sleep(sqlite3_vfs*, int microseconds) {
        // Runs on whichever thread is waiting, while the test reads the count from its own: hence
        // the atomic.
        ++instance_->sleeps_;
        return instance_->base_->xSleep(instance_->base_, microseconds);
    }

    // SQLite takes a plain function pointer for the sleep, so the object is reached through this
    // pointer; only one may live at a time.
    static inline SleepCountingVfs* instance_ = nullptr;
    sqlite3_vfs* base_;
    sqlite3_vfs vfs_;
    std::atomic<int> sleeps_{0};
};

class SqliteTest : public ::testing::Test {
protected:
    // Must stand above file, whose initialiser uses it.
    TempDir dir;
    std::filesystem::path file = dir.path() / "test.db";
};

TEST_F(SqliteTest, OpenCreatesFileAndKeepsDefaultRollbackJournal) {
    SqliteDb db(file);
    EXPECT_TRUE(std::filesystem::exists(file));
    SqliteStatement mode(db, "PRAGMA journal_mode", false);
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "delete");
    SqliteStatement sync(db, "PRAGMA synchronous", false);
    ASSERT_TRUE(sync.step());
    EXPECT_EQ(sync.column_text(0), "2");  // FULL: a commit is on disk when it returns
}

TEST_F(SqliteTest, WriteAheadLogKeepsEveryCommitDurableAndStaysInTheFile) {
    {
        SqliteDb db(file);
        db.use_write_ahead_log();
        SqliteStatement sync(db, "PRAGMA synchronous", false);
        ASSERT_TRUE(sync.step());
        EXPECT_EQ(sync.column_text(0), "2");
        db.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a')");
        EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
        // A second connection sees the commit before any checkpoint.
        SqliteDb reader(file);
        SqliteStatement rows(reader, "SELECT v FROM t", false);
        ASSERT_TRUE(rows.step());
        EXPECT_EQ(rows.column_text(0), "a");
    }
    // The connections above are closed by now, so the mode can only come from the file.
    SqliteDb again(file);
    SqliteStatement mode(again, "PRAGMA journal_mode", false);
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
}

// busy, log frames, frames checkpointed: the row of "PRAGMA wal_checkpoint(TRUNCATE)" on a connection of its own
// that does not wait for locks.
std::array<int, 3> checkpoint_from_another_connection(const std::filesystem::path& file) {
    // TRUNCATE needs the readers off the log; without a wait, one in the way gives 1 in the first
    // column at once.
    SqliteDb other(file, std::chrono::milliseconds(0));
    SqliteStatement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)", false);
    EXPECT_TRUE(checkpoint.step());
    return {sqlite3_column_int(checkpoint.handle(), 0), sqlite3_column_int(checkpoint.handle(), 1),
            sqlite3_column_int(checkpoint.handle(), 2)};
}

TEST_F(SqliteTest, WriteAheadLogIsCheckpointedAndCutBackOnThisConnection) {
    SqliteDb db(file);
    db.use_write_ahead_log();
    // The values are spelled out, so a change of kWalCheckpointPages or kJournalSizeLimitBytes (1
    // << 20 = 1048576) has to be made here too.
    for (const auto& [pragma, value] : {std::pair{"PRAGMA wal_autocheckpoint", "256"},
                                        std::pair{"PRAGMA journal_size_limit", "1048576"}}) {
        SqliteStatement read(db, pragma, false);
        ASSERT_TRUE(read.step()) << pragma;
        EXPECT_EQ(read.column_text(0), value) << pragma;
    }
}

TEST_F(SqliteTest, QueryLeftOnARowHoldsCheckpointsBackUntilItsUseEnds) {
    SqliteDb db(file);
    db.use_write_ahead_log();
    db.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a'), ('b')");
    SqliteStatement rows(db, "SELECT v FROM t", true);
    {
        // Its destructor ends the query's read at the closing brace, also when the ASSERT below
        // leaves the test early.
        const StatementUse use(rows);
        ASSERT_TRUE(rows.step());  // one row read, the second never asked for
        db.exec("INSERT INTO t VALUES('c')");
        // The query's snapshot predates the insert: the log cannot be emptied past it.
        EXPECT_EQ(checkpoint_from_another_connection(file)[0], 1);
    }
    // No read transaction is left, so the same checkpoint now gets through and empties the log,
    // though the file itself stays.
    EXPECT_FALSE(sqlite3_stmt_busy(rows.handle()));
    const auto [busy, log, checkpointed] = checkpoint_from_another_connection(file);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(log, checkpointed);
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
    // The statement is whole for its next use.
    rows.reset();
    int count = 0;
    while (rows.step()) ++count;
    // The new run takes a new snapshot and so also sees 'c', inserted while the first run was
    // open: a, b and c.
    EXPECT_EQ(count, 3);
}

// In SQLite a reset returns the error of the failed step before it once more. The step has already
// reported it, so neither the end of the use nor the following reset may throw.
TEST_F(SqliteTest, StatementUseAfterAFailedStepLeavesTheNextResetQuiet) {
    SqliteDb db(file);
    db.exec("CREATE TABLE t(id TEXT PRIMARY KEY); INSERT INTO t VALUES('a')");
    SqliteStatement insert(db, "INSERT INTO t(id) VALUES('a')", true);
    {
        const StatementUse use(insert);
        EXPECT_NE(error_of([&] { insert.step(); }), "<no exception>");
    }
    insert.reset();
    // The connection stays usable too: another key goes in through another statement.
    SqliteStatement other(db, "INSERT INTO t(id) VALUES('b')", false);
    EXPECT_FALSE(other.step());
}

// Code 14 is SQLITE_CANTOPEN: SQLite creates a missing file but not a missing folder, and a folder
// cannot be opened as a database.
TEST_F(SqliteTest, OpenInMissingFolderFailsWithCantOpen) {
    EXPECT_EQ(error_of([&] { SqliteDb db(dir.path() / "missing" / "x.db"); }), "failed to open sqlite, code: 14");
    EXPECT_EQ(error_of([&] { SqliteDb db(dir.path()); }), "failed to open sqlite, code: 14");
}

// Root never writes the database, its log or its shared memory through a link, wherever the link points.
TEST_F(SqliteTest, ALinkInPlaceOfTheDatabaseIsRefused) {
    const auto target = dir.path() / "elsewhere" / "victim.dat";
    std::filesystem::create_directories(target.parent_path());
    {
        SqliteDb real(target);
        real.exec("CREATE TABLE t(x)");
    }
    const auto before = std::filesystem::file_size(target);
    const auto link = dir.path() / "db-non-service.dat";
    std::filesystem::create_symlink(target, link);
    const std::string error = error_of([&] { SqliteDb db(link); });
    // rfind from position 0 can match only at the start, so this checks the beginning of the text
    // and leaves the result code open.
    EXPECT_EQ(error.rfind("failed to open sqlite, code: ", 0), 0u) << error;
    EXPECT_EQ(std::filesystem::file_size(target), before);
    // Had the link been followed, the companions would lie beside its target, so they are looked
    // for there.
    EXPECT_FALSE(std::filesystem::exists(target.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(target.string() + "-shm"));
    EXPECT_FALSE(std::filesystem::exists(target.string() + "-journal"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// step() answers true while there is a row to read and false when the statement is done; a write
// without rows is done at its first step.
TEST_F(SqliteTest, StepAnswersRowsThenDoneAndWritesAnswerDone) {
    SqliteDb db(file);
    db.exec("CREATE TABLE t(id TEXT PRIMARY KEY, data TEXT)");
    SqliteStatement select(db, "SELECT data FROM t ORDER BY id", false);
    EXPECT_FALSE(select.step());

    SqliteStatement insert(db, "INSERT INTO t(id, data) VALUES(?1, ?2)", true);
    for (auto [id, data] : {std::pair{"a", "one"}, std::pair{"b", "two"}}) {
        // Reset comes before binding, since SQLite refuses new values on a statement that has run
        // and was not reset.
        insert.reset();
        insert.bind_text(1, id);
        std::string temporary = data;  // bound text is copied: the buffer may go before the step
        insert.bind_text(2, temporary);
        // Overwritten in place at the same length: a binding that kept only the pointer would
        // store "XXX" instead of "one".
        temporary.assign(temporary.size(), 'X');
        EXPECT_FALSE(insert.step());
    }
    select.reset();
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), "one");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), "two");
    EXPECT_FALSE(select.step());

    SqliteStatement remove(db, "DELETE FROM t WHERE id='a'", false);
    EXPECT_FALSE(remove.step());
}

// Null and empty text are kept apart: for null column_text throws and try_column_text gives no
// value, while '' comes back as a present, empty string.
TEST_F(SqliteTest, NullColumnAndEmptyText) {
    SqliteDb db(file);
    SqliteStatement select(db, "SELECT NULL, ''", false);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(error_of([&] { select.column_text(0); }), "column_text returned null");
    EXPECT_FALSE(select.try_column_text(0).has_value());
    ASSERT_TRUE(select.try_column_text(1).has_value());
    EXPECT_EQ(*select.try_column_text(1), "");
}

TEST_F(SqliteTest, PrepareAndExecErrorsCarryCodeAndText) {
    SqliteDb db(file);
    auto prepare = error_of([&] { SqliteStatement s(db, "SELEC 1", false); });
    EXPECT_EQ(prepare, "failed to prepare statement, err code: 1, sql: 'SELEC 1', sql err: 'near \"SELEC\": syntax error'");
    // The statements run one after another, so the first CREATE has taken effect when the second
    // fails with SQLITE_ERROR, code 1.
    EXPECT_EQ(error_of([&] { db.exec("CREATE TABLE t(x); CREATE TABLE t(x)"); }),
              "failed to exec, code: 1, err: 'table t already exists'");
}

TEST_F(SqliteTest, ConstraintFailureOfStepDoesNotFailTheNextUse) {
    SqliteDb db(file);
    db.exec("CREATE TABLE t(id TEXT PRIMARY KEY)");
    SqliteStatement insert(db, "INSERT INTO t(id) VALUES(?1)", true);
    insert.bind_text(1, "a");
    EXPECT_FALSE(insert.step());
    insert.reset();
    // The same key as before, to break the primary key. The code expected below is 19
    // (SQLITE_CONSTRAINT) + 6 * 256 = 1555, which appears only with extended result codes on.
    insert.bind_text(1, "a");
    EXPECT_EQ(error_of([&] { insert.step(); }),
              "failed to step statement, res: 1555, err: UNIQUE constraint failed: t.id");  // extended code
    insert.reset();  // the failure was already reported by the step
    insert.bind_text(1, "b");
    EXPECT_FALSE(insert.step());
}

// Moved-from objects are looked at on purpose: a handle left in both would be released twice.
TEST_F(SqliteTest, MovedFromObjectsAreEmpty) {
    SqliteDb db(file);
    SqliteStatement statement(db, "SELECT 1", true);
    SqliteStatement moved_statement(std::move(statement));
    EXPECT_TRUE(statement.empty());
    EXPECT_TRUE(moved_statement.step());
    // moved_db is destroyed before moved_statement. sqlite3_close_v2 allows that: it puts off the
    // real close until the last statement is finalized.
    SqliteDb moved_db(std::move(db));
    EXPECT_TRUE(db.empty());
    EXPECT_FALSE(moved_db.empty());
    moved_db.exec("CREATE TABLE t(x)");
}

TEST_F(SqliteTest, LockOfAnotherConnectionFailsAtOnceWithoutTimeout) {
    SqliteDb holder(file);
    SqliteDb waiter(file, std::chrono::milliseconds(0));
    holder.exec("BEGIN EXCLUSIVE");
    // In rollback mode an exclusive transaction keeps others even from reading the schema. With no
    // time to wait, that is SQLITE_BUSY, code 5, at once.
    EXPECT_EQ(error_of([&] { waiter.exec("CREATE TABLE t(x)"); }), "failed to exec, code: 5, err: 'database is locked'");
    holder.exec("COMMIT");
    // The same statement now succeeds, so only the lock stood in its way.
    waiter.exec("CREATE TABLE t(x)");
}

TEST_F(SqliteTest, LockReleasedWithinBusyTimeoutIsWaitedFor) {
    SleepCountingVfs vfs;  // before the connections, which take the default file system when opened
    SqliteDb holder(file);
    SqliteDb waiter(file, std::chrono::seconds(30));
    holder.exec("BEGIN EXCLUSIVE; CREATE TABLE t(id TEXT);");
    // The future's destructor waits for the task: should the test return early with the lock still
    // held, that takes until the waiter's 30 seconds run out.
    auto writer = std::async(std::launch::async, [&] {
        SqliteStatement insert(waiter, "INSERT INTO t(id) VALUES('x')", false);
        insert.step();
    });
    // The writer waits in the busy handler for the lock (it cannot even see the table yet); release it.
    ASSERT_TRUE(testing::eventually([&] { return vfs.sleeps() > 0; }));
    // A wait of zero only asks for the state: the insert cannot have finished while the holder has
    // the lock.
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    holder.exec("COMMIT");
    // Waits for the writer and rethrows what it threw, so a failed insert fails the test here.
    writer.get();
    SqliteStatement count(holder, "SELECT count(*) FROM t", false);
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_text(0), "1");
}

}  // namespace
}  // namespace zelk
