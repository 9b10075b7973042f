/*
 * Exercises the two kinds of storage unit, one kept as a table row and one kept as a file, against
 * real databases and files in temporary directories. Both load when constructed, and a store or
 * clear changes the durable copy before the snapshot, so the tests compare get() with the stored
 * text after each step. Failures are provoked for real: by damaged content, a lock held through a
 * second connection, a file size limit, or a directory or symbolic link in the file's place.
 */
#include "storage/db_unit_storage.h"
#include "storage/persistent_unit_storage.h"
#include "storage/service_urls.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/testing/thrown.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::error_of;

constexpr const char* kTable = "world_storage";

void create_table(SqliteDb& db) {
    db.exec("CREATE TABLE IF NOT EXISTS world_storage(id TEXT PRIMARY KEY, data TEXT);");
}

// Reads the row without going through a unit. No row gives std::nullopt and a row holding SQL NULL
// gives "<NULL>", so a test can tell the two apart.
std::optional<std::string> row_data(SqliteDb& db, const std::string& id) {
    SqliteStatement read(db, "SELECT data FROM world_storage WHERE id=?1", false);
    read.bind_text(1, id);
    if (!read.step()) {
        return std::nullopt;
    }
    auto text = read.try_column_text(0);
    return text ? std::optional<std::string>(std::string(*text)) : std::optional<std::string>("<NULL>");
}

// Puts one string in all seven members, so a value mixed from two stores would show members that
// differ.
EppServiceUrls urls_all(const std::string& value) {
    return {value, value, value, value, value, value, value};
}


class RowUnitTest : public ::testing::Test {
protected:
    // Declaration order matters: the path needs the directory and the database needs the path.
    // Destruction runs the other way, so the database goes before the directory.
    TempDir dir;
    std::filesystem::path file = dir.path() / "db-non-service.dat";
    SqliteDb db{file};
    void SetUp() override { create_table(db); }
};

TEST_F(RowUnitTest, StoreIsSharedAcrossThreadsAndSurvivesReopen) {
    LogCapture logs;
    {
        DbAtomicUnitStorage<SelfUpdateTaskStatus> unit(kTable, "self_update_status", db);
        EXPECT_FALSE(unit.get().has_value());
        EXPECT_EQ(logs.count("sqlite storage is empty, record_id: self_update_status"), 1u);

        unit.store(SelfUpdateTaskStatus{17});
        auto before = unit.get();
        ASSERT_TRUE(before.has_value());
        std::optional<std::int64_t> seen;
        // Joined before the check, so `seen` is read without a race.
        std::thread([&] { seen = (*unit.get())->last_update_time; }).join();
        EXPECT_EQ(seen, 17);

        SelfUpdateTaskStatus next{18};
        unit.store(next);  // by copy: the caller's value stays
        EXPECT_EQ(next.last_update_time, 18);
        EXPECT_EQ((*before)->last_update_time, 17);  // an earlier snapshot is immutable
        EXPECT_EQ((*unit.get())->last_update_time, 18);
    }
    // Checks the raw text after the unit is gone; only the last of the two stores is left in the
    // row.
    EXPECT_EQ(row_data(db, "self_update_status"), R"({"last_update_time":18})");

    // A second connection to the same file, so the value has to come from the database and not
    // from the first unit's snapshot.
    SqliteDb reopened(file);
    DbAtomicUnitStorage<SelfUpdateTaskStatus> again(kTable, "self_update_status", reopened);
    ASSERT_TRUE(again.get().has_value());
    EXPECT_EQ((*again.get())->last_update_time, 18);

    again.clear();
    EXPECT_FALSE(again.get().has_value());
    // std::nullopt, not "<NULL>": clearing deletes the row instead of emptying its column.
    EXPECT_EQ(row_data(reopened, "self_update_status"), std::nullopt);
    again.clear();  // already empty
    DbAtomicUnitStorage<SelfUpdateTaskStatus> after_clear(kTable, "self_update_status", reopened);
    EXPECT_FALSE(after_clear.get().has_value());
}

TEST_F(RowUnitTest, UnreadableRowGivesWarningAndEmptyUnitAndStays) {
    // Three different ways to be unreadable: '{' fails in the JSON parser, NULL gives no text to
    // parse, and the last is valid JSON that lacks a required member.
    db.exec("INSERT INTO world_storage(id, data) VALUES('service_urls', '{'), ('self_update_status', NULL),"
            "('security_status', '{\"error\":null}')");
    LogCapture logs;
    DbAtomicUnitStorage<EppServiceUrls> urls(kTable, "service_urls", db);
    DbAtomicUnitStorage<SelfUpdateTaskStatus> update(kTable, "self_update_status", db);
    DbAtomicUnitStorage<SecurityTaskStatus> security(kTable, "security_status", db);
    EXPECT_FALSE(urls.get().has_value());
    EXPECT_FALSE(update.get().has_value());
    EXPECT_FALSE(security.get().has_value());
    EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from 'service_urls': "
                                        "[json.exception.parse_error.101]"));
    EXPECT_TRUE(logs.contains("Failed to deserialize persistent storage data read from 'self_update_status': "
                              "column_text returned null"));
    EXPECT_TRUE(logs.contains("Failed to deserialize persistent storage data read from 'security_status': "
                              "[json.exception.out_of_range.403] key 'onaccess' not found"));
    // Loading only reports the damaged text; the row still holds it.
    EXPECT_EQ(row_data(db, "service_urls"), "{");
}

TEST_F(RowUnitTest, FailedStoreKeepsRowAndSnapshotAndNextStoreWorks) {
    // With a wait of zero a locked database fails at once, which keeps the test quick.
    SqliteDb impatient(file, std::chrono::milliseconds(0));
    DbAtomicUnitStorage<EppServiceUrls> unit(kTable, "service_urls", impatient);
    unit.store(urls_all("old"));

    SqliteDb holder(file);
    // Holds the lock until the COMMIT below, so both the store and the clear meet SQLITE_BUSY, the
    // 5 in the expected messages.
    holder.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(error_of([&] { unit.store(urls_all("new")); }),
              "failed to step statement, res: 5, err: database is locked");
    EXPECT_EQ(error_of([&] { unit.clear(); }), "failed to step statement, res: 5, err: database is locked");
    // Neither failed call got as far as publishing, so readers still have the old value.
    EXPECT_EQ(**unit.get(), urls_all("old"));
    holder.exec("COMMIT");

    EXPECT_EQ(row_data(holder, "service_urls"), dump_json(nlohmann::json(urls_all("old"))));
    unit.store(urls_all("newer"));  // the busy failure above does not fail this store
    EXPECT_EQ(**unit.get(), urls_all("newer"));
    EXPECT_EQ(row_data(holder, "service_urls"), dump_json(nlohmann::json(urls_all("newer"))));
}

TEST_F(RowUnitTest, InvalidUtf8IsReplacedNotThrown) {
    DbAtomicUnitStorage<SecurityTaskStatus> unit(kTable, "security_status", db);
    SecurityTaskStatus status;
    // The byte 0xff cannot occur in valid UTF-8. In the row it becomes U+FFFD, whose three bytes
    // EF BF BD are searched for below.
    status.on_demand_scan.last_scanned_file = "/tmp/bad\xff" "name";
    unit.store(status);
    auto row = row_data(db, "security_status");
    ASSERT_TRUE(row.has_value());
    EXPECT_NE(row->find("/tmp/bad\xEF\xBF\xBDname"), std::string::npos);
    // The snapshot is made from the value passed in, not read back from the row, so it keeps the
    // original byte while the row has the replacement.
    EXPECT_EQ((*unit.get())->on_demand_scan.last_scanned_file, status.on_demand_scan.last_scanned_file);
}

TEST_F(RowUnitTest, ReadersSeeWholeValuesWhileAWriterStores) {
    DbAtomicUnitStorage<EppServiceUrls> unit(kTable, "service_urls", db);
    constexpr int kStores = 60;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader threads only count what they see; the counters are checked on the main thread
    // after the joins.
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            int last = -1;
            while (!done.load()) {
                auto snapshot = unit.get();
                // Nothing is published before the first store, so an empty unit is expected here
                // and the reader tries again.
                if (!snapshot) {
                    continue;
                }
                const auto& v = **snapshot;
                // Each store writes equal members, so any difference within one snapshot means
                // parts of two values.
                if (v.telemetryServiceUrl != v.registrationServiceUrl || v.configServiceUrl != v.onlineServiceUrl) {
                    ++torn;
                }
                // The stored numbers rise from 0 to 59. A reader that saw 12 and then 11 would
                // have been given an older snapshot; starting at -1 lets the first 0 pass.
                int n = std::stoi(v.telemetryServiceUrl);
                if (n < last) {
                    ++backwards;
                }
                last = n;
            }
        });
    }
    for (int i = 0; i < kStores; ++i) {
        unit.store(urls_all(std::to_string(i)));
    }
    // Set only after the last store, so readers run alongside all sixty of them.
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ((*unit.get())->onlineServiceUrl, std::to_string(kStores - 1));
}

// SQLite cannot bind a table name as a parameter, so the name has to be checked before it becomes
// part of the statement text.
TEST(RowUnitSql, TableNameMustBeAnIdentifier) {
    EXPECT_NO_THROW(make_row_unit_sql("world_storage"));
    EXPECT_THROW(make_row_unit_sql("t; DROP TABLE x"), std::invalid_argument);
    EXPECT_THROW(make_row_unit_sql(""), std::invalid_argument);
}

class FileUnitTest : public ::testing::Test {
protected:
    TempDir dir;
    // Only the path is set up; each test decides what, if anything, lies there before a unit is
    // built.
    std::filesystem::path file = dir.path() / "dus";
};

TEST_F(FileUnitTest, MissingFileIsSilentlyEmptyAndStoreSurvivesReopen) {
    LogCapture logs;
    {
        PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
        EXPECT_FALSE(unit.get().has_value());
        // Unlike an empty row, which leaves a debug line, a missing file logs nothing at all.
        EXPECT_TRUE(logs.lines().empty());
        SelfUpdateTaskStatus value{5};
        unit.store(std::move(value));
        EXPECT_EQ((*unit.get())->last_update_time, 5);
    }
    EXPECT_EQ(read_file(file), R"({"last_update_time":5})");
    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> again(file);
    ASSERT_TRUE(again.get().has_value());
    EXPECT_EQ((*again.get())->last_update_time, 5);
}

TEST_F(FileUnitTest, UnreadableFileGivesWarningAndEmptyUnitAndStays) {
    // An unfinished object, no text at all, a member of the wrong type, and a valid object with
    // text after it. The third parses and fails only when converted to a number; the others fail
    // in the parser.
    for (std::string content : {"{", "", R"({"last_update_time":"x"})", R"({"last_update_time":1} x)"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(write_file(file, content));
        LogCapture logs;
        PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
        EXPECT_FALSE(unit.get().has_value());
        EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from '" +
                                            file.string() + "': [json.exception."));
        EXPECT_EQ(read_file(file), content);
    }
}

TEST_F(FileUnitTest, LoadFailureIsKeptUntilTheNextStore) {
    ASSERT_TRUE(write_file(file, "{"));
    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
    ASSERT_FALSE(unit.load_result());
    EXPECT_NE(unit.load_result().error().message.find(file.string()), std::string::npos)
        << unit.load_result().error().message;
    // The store replaces the damaged text, so the recorded load failure no longer applies and is
    // dropped.
    unit.store(SelfUpdateTaskStatus{2});
    EXPECT_TRUE(unit.load_result());

    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> fresh(dir.path() / "missing");
    EXPECT_TRUE(fresh.load_result());  // nothing stored yet is no failure
}

TEST_F(FileUnitTest, SymbolicLinkInPlaceOfTheFileIsNotFollowed) {
    TempDir elsewhere;
    const auto target = elsewhere.path() / "planted";
    // The target holds a readable value, so a unit that followed the link would load 9 instead of
    // reporting a failure.
    ASSERT_TRUE(write_file(target, R"({"last_update_time":9})"));
    std::filesystem::create_symlink(target, file);
    LogCapture logs;
    {
        PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
        EXPECT_FALSE(unit.get().has_value());
        ASSERT_FALSE(unit.load_result());
        EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from '" +
                                            file.string() + "': '" + file.string() +
                                            "' is a symbolic link"));
        // Nor is it written through: the durable writer refuses to replace a link.
        EXPECT_EQ(error_of([&] { unit.store(SelfUpdateTaskStatus{3}); }), "failed to write storage data to tmp file");
    }
    // The failed store left both sides alone: the link is still a link and its target keeps the
    // old text.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_file(target), R"({"last_update_time":9})");
}

TEST_F(FileUnitTest, ClearRemovesFileAndLeftoversAndToleratesMissingFile) {
    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
    // Nothing has been stored yet, so this must succeed without a file to remove.
    unit.clear();
    unit.store(SelfUpdateTaskStatus{1});
    // Stands for a write that was cut short: a dot, the file's name, ".tmp-" and a suffix. The
    // second clear() has to remove it along with the file.
    auto leftover = dir.path() / ".dus.tmp-0123456789ab";
    ASSERT_TRUE(write_file(leftover, "partial"));
    {
        PersistentAtomicUnitStorage<SelfUpdateTaskStatus> reloaded(file);  // a leftover does not disturb loading
        EXPECT_EQ((*reloaded.get())->last_update_time, 1);
    }
    unit.clear();
    EXPECT_FALSE(unit.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> after(file);
    EXPECT_FALSE(after.get().has_value());
}

// Exceeding the file size limit makes the write fail, as a full disk would, even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process when a write passes the limit. With the signal
        // ignored, the write returns an error that the unit can report.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered; with the hard limit unchanged, the destructor may raise
        // it again without special rights.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so the signal is still ignored for as long as the low limit
        // is in force.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_{};
};

TEST_F(FileUnitTest, FailedWriteKeepsOldFileAndSnapshot) {
    PersistentAtomicUnitStorage<EppServiceUrls> unit(file);
    unit.store(urls_all("old"));
    auto before = read_file(file);
    {
        // The old text would still fit, but the new members of 4096 characters each do not. The
        // limit holds for the whole process, so it is kept to this block.
        FileSizeLimit limit(before->size() + 10);
        EXPECT_EQ(error_of([&] { unit.store(urls_all(std::string(4096, 'n'))); }),
                  "failed to write storage data to tmp file");
    }
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(**unit.get(), urls_all("old"));
    // Counts what is in the directory; the stored file itself should be the one entry.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(FileUnitTest, DirectoryInPlaceOfFileFailsStore) {
    // Something exists at the path, so this is not the silent missing-file case: loading warns and
    // the store fails.
    std::filesystem::create_directory(file);
    LogCapture logs;
    PersistentAtomicUnitStorage<SelfUpdateTaskStatus> unit(file);
    EXPECT_FALSE(unit.get().has_value());
    EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from '" + file.string()));
    EXPECT_EQ(error_of([&] { unit.store(SelfUpdateTaskStatus{1}); }), "failed to write storage data to tmp file");
    // The failed store published nothing, so the unit is as empty as after loading.
    EXPECT_FALSE(unit.get().has_value());
}

}  // namespace
}  // namespace zelk
