/*
 * Checks the active-folder marker and its in-memory index against real files in temporary folders.
 * The cases cover reading each kind of marker content, repeated swaps, a marker that cannot be
 * written, folders that already hold data, and files standing where folders belong. Log lines are
 * compared too, because the fallback to folder "0" looks the same from outside whether the marker
 * was missing or invalid.
 */
#include "selfupdate/update_context.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Builds one context per marker content. Each invalid content has to give folder "0" with
// has_active_db_index() false, whereas a stored "0" gives the same folder with the flag true.
TEST(UpdateContextTest, MarkerTable) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // none: no file
        const char* active;
        bool has_index;
        const char* log;
    };
    const Case cases[] = {
        {"no marker", std::nullopt, "0", false, "Can't file active db file"},
        {"zero", "0", "0", true, nullptr},
        {"one", "1", "1", true, nullptr},
        {"one with more behind", "1\n", "1", true, nullptr},
        {"two", "2", "0", false, "Invalid data at {}: 2"},
        {"empty", "", "0", false, "Invalid data at {}: "},
        {"letter", "x", "0", false, "Invalid data at {}: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir.path() / "dbs";
        fs::create_directories(target);
        // An empty string still counts as a marker here and makes an empty file; a row without a
        // value leaves the file out.
        if (c.marker) {
            ASSERT_TRUE(write_file(target / "active_db.dat", *c.marker));
        }
        // Capturing has to begin before the context is made, since the constructor itself reads
        // the marker and logs about it.
        LogCapture logs;
        UpdateContext context("label", target, 7);
        EXPECT_EQ(context.active_db_dir(), target / c.active);
        EXPECT_EQ(context.inactive_db_dir(), target / (std::string(c.active) == "0" ? "1" : "0"));
        EXPECT_EQ(context.has_active_db_index(), c.has_index);
        EXPECT_EQ(context.label(), "label");
        EXPECT_EQ(context.tag(), 7);
        if (c.log != nullptr) {
            std::string expected = c.log;
            // The marker's path differs from run to run, so it is filled in here. Rows whose text
            // has no placeholder are searched for as they stand.
            if (const auto at = expected.find("{}"); at != std::string::npos) {
                expected.replace(at, 2, (target / "active_db.dat").string());
            }
            EXPECT_TRUE(logs.contains(expected)) << expected;
        }
    }
}

// Follows the index through 0, 1, 0 and 1 and compares the file, the folder accessors and the flag
// along the way.
TEST(UpdateContextTest, SwapsFlipTheMarkerAndTheFolders) {
    TempDir dir;
    const auto target = dir.path() / "a" / "b";  // parents made too
    LogCapture logs;
    UpdateContext context("db", target, 0);
    EXPECT_TRUE(fs::is_directory(target / "0"));
    EXPECT_TRUE(fs::is_directory(target / "1"));
    EXPECT_FALSE(fs::exists(target / "active_db.dat"));
    // Without a marker the time lookup throws, and the context turns that into 0.
    EXPECT_EQ(context.last_swap_time(), 0);

    ASSERT_TRUE(context.swap_dirs());
    EXPECT_EQ(read_file(target / "active_db.dat"), "1");
    EXPECT_EQ(context.active_db_dir(), target / "1");
    EXPECT_EQ(context.inactive_db_dir(), target / "0");
    EXPECT_TRUE(context.has_active_db_index());
    EXPECT_GT(context.last_swap_time(), 0);
    EXPECT_TRUE(logs.contains("Active db changed from " + (target / "0").string() + " to " + (target / "1").string()));

    ASSERT_TRUE(context.swap_dirs());
    EXPECT_EQ(read_file(target / "active_db.dat"), "0");
    EXPECT_EQ(context.active_db_dir(), target / "0");

    // A new context reads what the swaps left.
    ASSERT_TRUE(context.swap_dirs());
    // The third swap left "1", so a reader that merely fell back to folder "0" would fail here.
    UpdateContext again("db", target, 0);
    EXPECT_EQ(again.active_db_dir(), target / "1");
    EXPECT_TRUE(again.has_active_db_index());
}

// A failed marker write must change neither the active folder nor the flag, so that memory does
// not run ahead of the disk.
TEST(UpdateContextTest, UnwritableMarkerLeavesTheIndex) {
    TempDir dir;
    const auto target = dir.path() / "dbs";
    fs::create_directories(target / "active_db.dat" / "inside");  // a folder in the marker's place
    LogCapture logs;
    UpdateContext context("db", target, 0);
    // Whether opening the folder as a file fails or reading from it does, the index comes back as
    // none.
    EXPECT_FALSE(context.has_active_db_index());
    EXPECT_FALSE(context.swap_dirs());
    EXPECT_TRUE(logs.contains("Can't open file active db file for writing: " + (target / "active_db.dat").string()));
    EXPECT_EQ(context.active_db_dir(), target / "0");
    EXPECT_FALSE(context.has_active_db_index());
    EXPECT_TRUE(fs::is_directory(target / "active_db.dat" / "inside"));
}

// Making a context over existing folders keeps their contents, and the stored "1" decides which of
// them is active.
TEST(UpdateContextTest, ExistingFoldersAreUsedUnchanged) {
    TempDir dir;
    const auto target = dir.path() / "dbs";
    fs::create_directories(target / "0");
    fs::create_directories(target / "1");
    ASSERT_TRUE(write_file(target / "0" / "db.bin", "zero"));
    ASSERT_TRUE(write_file(target / "1" / "db.bin", "one"));
    ASSERT_TRUE(write_file(target / "active_db.dat", "1"));
    UpdateContext context("db", target, 0);
    EXPECT_EQ(read_file(context.active_db_dir() / "db.bin"), "one");
    EXPECT_EQ(read_file(context.inactive_db_dir() / "db.bin"), "zero");
}

TEST(UpdateContextTest, FilesInThePlaceOfFoldersThrow) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "target", "a file"));
    LogCapture logs;
    try {
        UpdateContext context("db", dir.path() / "target", 0);
        ADD_FAILURE() << "a file as the target was accepted";
    } catch (const std::runtime_error& error) {
        // A filesystem_error is a runtime_error as well, so the text is what proves that the
        // explicit directory check threw.
        EXPECT_EQ(std::string(error.what()), "Target path does not exist as directory: " + (dir.path() / "target").string());
    }
    EXPECT_TRUE(logs.contains("Target path does not exist as directory: " + (dir.path() / "target").string()));

    fs::create_directories(dir.path() / "other");
    ASSERT_TRUE(write_file(dir.path() / "other" / "1", "a file"));
    // The target itself is a proper folder here, so the failure comes from creating "1" where a
    // file already stands.
    EXPECT_THROW(UpdateContext("db", dir.path() / "other", 0), fs::filesystem_error);
}

}  // namespace
}  // namespace zelk
