/*
 * Builds real bundles from a small folder tree on disk and checks which entries the zip holds,
 * what is in them and what was logged. The fixture makes a fresh tree for each test; a test then
 * adds, swaps or removes files, calls collect_logs() and compares the entry names with
 * kBaseListing, extended through with() where more is expected. The lists are compared for
 * equality, so an entry too many fails just as one missing does. The last two tests also cover
 * bundles that must end in an exception.
 */
#include "server/log_bundle.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"
#include "server/testing/log_tree.h"
#include "storage/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <random>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::read_zip;
using testing::zip_names;
using Names = std::vector<std::string>;

// Passed in as the bundle's time, so the file name is known beforehand:
// zelk_epp_logs_1765000000.zip.
constexpr std::int64_t kNow = 1765000000;

// Kept in byte order, where the capital Z comes before the lower-case names, because it is
// compared element by element. A new name must go in at its sorted place.
const Names kBaseListing = {
    "ZelkEndpointProtectionLogs/installer.log",
    "config.ini",
    "logs/epp.log",
    "logs/old/epp.1.log",
    "prod/certificate.txt",
    "prod/cfg.json",
    "prod/db-non-service.dat",
    "support/support.txt",
};

// Takes the list by value, so kBaseListing stays as it is, and sorts again after adding:
// "last.dmp" ends up between "config.ini" and "logs/epp.log".
Names with(Names names, const std::vector<std::string>& more) {
    names.insert(names.end(), more.begin(), more.end());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives a file its full length without writing that many bytes, which keeps the size-limit tests
// quick. The file is created first because resize_file() needs an existing one.
void make_sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

class LogBundleTest : public ::testing::Test {
protected:
    void SetUp() override { sources = testing::make_log_tree(dir.path()); }

    testing::TempDir dir;
    testing::LogCapture logs;
    LogBundleSources sources;
};

TEST_F(LogBundleTest, ListingWithoutGuiArchive) {
    // The previous bundle goes; a folder that is not empty stays.
    put_file(sources.zipped_logs_folder / "zelk_epp_logs_1.zip", "old bundle");
    // A folder with something in it cannot be removed by a plain, non-recursive remove; the
    // clean-up logs that and the bundle is still built.
    put_file(sources.zipped_logs_folder / "busy" / "file", "x");
    const auto bundle = collect_logs(sources, std::nullopt, kNow);
    EXPECT_EQ(bundle, sources.zipped_logs_folder / "zelk_epp_logs_1765000000.zip");
    EXPECT_EQ(zip_names(bundle), kBaseListing);
    EXPECT_TRUE(logs.contains("No log file from GUI"));
    EXPECT_FALSE(fs::exists(sources.zipped_logs_folder / "zelk_epp_logs_1.zip"));
    EXPECT_TRUE(fs::exists(sources.zipped_logs_folder / "busy" / "file"));
    EXPECT_TRUE(logs.contains_substring("while cleaning the zipped logs directory"));
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(sources.zipped_logs_folder)) {
        ++left;
    }
    EXPECT_EQ(left, 2u);  // the bundle and the busy folder: no database copy left behind
}

TEST_F(LogBundleTest, SecretsNeverGoInUnderAnyName) {
    // A hard link is the same file under a harmless name, so a check of names alone would let it
    // in.
    fs::create_hard_link(sources.env_folder / "core_cfg", sources.env_folder / "innocent.txt");
    // The link sits in a bundled folder but points at an excluded file outside it.
    fs::create_symlink(sources.data_folder / "secrets.ini", sources.data_folder / "logs" / "secrets-link.log");
    put_file(sources.data_folder / "logs" / "copy-of-key.log", "not the key, only a log");
    // Copies set aside as damaged or oversized stay out with the file they were.
    put_file(sources.env_folder / "core_cfg.corrupt-20261217T000000Z", "ENCRYPTED-CORE-CFG");
    put_file(sources.data_folder / "secrets.ini.oversized-20261217T000000Z-2", "[secrets]\nSECRET-PASSPHRASE\n");
    // Sharing the prefix "core_cfg." is not enough to be kept out: this name has neither the
    // "corrupt" nor the "oversized" mark, so the listing below expects it.
    put_file(sources.env_folder / "core_cfg.notes", "a file of its own");
    const auto bundle = collect_logs(sources, std::nullopt, kNow);
    EXPECT_EQ(zip_names(bundle), with(kBaseListing, {"logs/copy-of-key.log", "prod/core_cfg.notes"}));
    // The listing shows names only. Searching the contents also catches a secret that went in
    // under a permitted name.
    for (const auto& entry : read_zip(bundle)) {
        EXPECT_EQ(entry.content.find("ENCRYPTED-CORE-CFG"), std::string::npos) << entry.name;
        EXPECT_EQ(entry.content.find("SECRET-PASSPHRASE"), std::string::npos) << entry.name;
    }
}

TEST_F(LogBundleTest, DatabaseGoesInAsAConsistentCopy) {
    // A writer in the middle of a transaction: the copy holds the committed rows only.
    SqliteDb writer(sources.database_file);
    // BEGIN IMMEDIATE takes the write lock at once, and the transaction stays open while
    // collect_logs() runs, so the copy has to be made beside an active writer.
    writer.exec("BEGIN IMMEDIATE; INSERT INTO world_storage VALUES ('c', 'uncommitted');");
    put_file(sources.database_file.string() + "-journal", "a journal never goes in");
    const auto bundle = collect_logs(sources, std::nullopt, kNow);
    writer.exec("ROLLBACK");
    std::string copy;
    for (const auto& entry : read_zip(bundle)) {
        if (entry.name == "prod/db-non-service.dat") {
            copy = entry.content;
        }
    }
    // An entry that is missing from the bundle leaves the string empty too, so this stops the test
    // before an empty file is opened as a database.
    ASSERT_FALSE(copy.empty());
    const auto extracted = dir.path() / "extracted.dat";
    put_file(extracted, copy);
    SqliteDb db(extracted);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM world_storage", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The tree's table holds two committed rows; had the open transaction leaked into the copy,
    // the count would be 3.
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 2);
    sqlite3_finalize(stmt);
}

TEST_F(LogBundleTest, DatabaseThatCannotBeCopiedIsLeftOut) {
    fs::remove(sources.database_file);
    put_file(sources.database_file, "this is not a database but looks like one by name only ....................");
    const auto bundle = collect_logs(sources, std::nullopt, kNow);
    auto expected = kBaseListing;
    // Only the database entry goes: a failed copy is logged and does not fail the bundle.
    std::erase(expected, "prod/db-non-service.dat");
    EXPECT_EQ(zip_names(bundle), expected);
    EXPECT_TRUE(logs.contains_substring("left out of the log bundle"));
}

TEST_F(LogBundleTest, GuiArchiveOwnedByTheSender) {
    const auto archive = dir.path() / "gui" / "gui_logs.zip";
    put_file(archive, "gui archive bytes");
    // This process wrote the archive, so its own uid is the owner that the check expects.
    const auto bundle = collect_logs(sources, GuiLogArchive{archive, ::getuid()}, kNow);
    EXPECT_EQ(zip_names(bundle), with(kBaseListing, {"gui_logs.zip"}));
    // The entries are read in archive order here, not sorted, so this also pins the GUI's archive
    // as the first one written.
    EXPECT_EQ(read_zip(bundle).front().content, "gui archive bytes");
    EXPECT_FALSE(logs.contains("No log file from GUI"));
}

TEST_F(LogBundleTest, GuiArchiveOutsideTheRuleCountsAsAbsent) {
    const auto real = dir.path() / "gui" / "real.zip";
    put_file(real, "gui archive bytes");
    fs::create_symlink(real, dir.path() / "gui" / "link.zip");
    fs::create_directories(dir.path() / "gui" / "folder.zip");
    // One byte over the cap, the smallest size that must be refused.
    make_sparse(dir.path() / "gui" / "huge.zip", kMaxGuiLogArchiveBytes + 1);
    struct Row {
        const char* what;
        fs::path path;
        uid_t uid;
        // Part of the log message that tells this refusal from the others; without it a row could
        // pass for the wrong reason.
        const char* reason;
    };
    const Row rows[] = {
        {"symbolic link", dir.path() / "gui" / "link.zip", ::getuid(), "is a symbolic link"},
        {"other owner", real, ::getuid() + 1, "not by the sender's uid"},
        {"folder", dir.path() / "gui" / "folder.zip", ::getuid(), "not a regular file"},
        {"over the size cap", dir.path() / "gui" / "huge.zip", ::getuid(), "exceed the limit"},
        {"missing", dir.path() / "gui" / "missing.zip", ::getuid(), "no such file"},
    };
    for (const auto& row : rows) {
        // Drops the messages of the row before, so that each reason must come from its own call.
        logs.clear();
        const auto bundle = collect_logs(sources, GuiLogArchive{row.path, row.uid}, kNow);
        EXPECT_EQ(zip_names(bundle), kBaseListing) << row.what;
        EXPECT_TRUE(logs.contains_substring(row.reason)) << row.what;
    }
}

TEST_F(LogBundleTest, CoreDumpUpToOneByteUnder100MiB) {
    const auto dump = sources.core_dumps_folder / "last.dmp";
    // 100 * 1024 * 1024 is 104857600, so this is the largest dump that still goes in.
    make_sparse(dump, 104857599);
    auto bundle = collect_logs(sources, std::nullopt, kNow);
    EXPECT_EQ(zip_names(bundle), with(kBaseListing, {"last.dmp"}));

    // One byte more reaches the full 100 MiB and the dump is left out, while the rest of the
    // bundle stays the same.
    fs::resize_file(dump, 104857600);
    bundle = collect_logs(sources, std::nullopt, kNow + 1);
    EXPECT_EQ(zip_names(bundle), kBaseListing);
    EXPECT_TRUE(logs.contains(fmt::format("Omitting core dump {} because 104857600 bytes exceed 100MB", dump.string())));
}

TEST_F(LogBundleTest, RequiredFoldersMissingFailTheBundle) {
    for (const auto& folder : {sources.env_folder, sources.data_folder / "logs"}) {
        // Renamed rather than deleted, so that the folder can be put back and the next round lacks
        // just one folder.
        const auto moved = folder.string() + ".away";
        fs::rename(folder, moved);
        EXPECT_THROW(collect_logs(sources, std::nullopt, kNow), std::runtime_error) << folder;
        fs::rename(moved, folder);
    }
    // These two are optional: the bundle is still built and merely lacks "support/support.txt" and
    // the installer log.
    fs::remove_all(sources.support_folder);
    fs::remove_all(sources.log_folder);
    const auto bundle = collect_logs(sources, std::nullopt, kNow);
    EXPECT_EQ(zip_names(bundle), (Names{"config.ini", "logs/epp.log", "logs/old/epp.1.log", "prod/certificate.txt",
                                        "prod/cfg.json", "prod/db-non-service.dat"}));
}

TEST_F(LogBundleTest, FailedWriteFailsTheBundle) {
    // Incompressible log larger than the file-size limit: the archive cannot be completed.
    std::string noise(1 << 20, '\0');
    // A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the 1 MiB
    // log stays well above the 256 KiB limit set below.
    std::mt19937 random(7);
    for (auto& c : noise) {
        c = static_cast<char>(random());
    }
    put_file(sources.data_folder / "logs" / "noise.log", noise);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error instead,
    // so this must come before the limit is lowered.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Only the soft limit changes; with the hard limit untouched, the old value can be restored
    // without privileges.
    limit.rlim_cur = 256 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    // The exception is caught here so that the limit and the handler are restored before the
    // check, whatever the outcome.
    try {
        collect_logs(sources, std::nullopt, kNow);
    } catch (const std::exception& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, "failed to close zip file");
}

}  // namespace
}  // namespace zelk
