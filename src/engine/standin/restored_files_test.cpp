// Exemptions of restored files: kept across instances, over when the content changes, bounded, and never in force
// when they could not be stored.
#include "engine/standin/restored_files.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zelk::standin {
namespace {

namespace fs = std::filesystem;

TEST(RestoredFiles, AnExemptionHoldsAcrossInstancesUntilTheContentChanges) {
    zelk::testing::TempDir tmp;
    const std::string dir = (tmp.path() / "q").string();
    const std::string raw = "/home/user/caf\xE9 \xFF.com";
    {
        RestoredFiles restored(dir);
        ASSERT_TRUE(restored.add(raw, "aaaa"));
        ASSERT_TRUE(restored.add("/home/user/other.com", "bbbb"));
        EXPECT_TRUE(restored.exempt(raw, "aaaa"));
        EXPECT_FALSE(restored.exempt("/home/user/caf\xEF\xBF\xBD \xEF\xBF\xBD.com", "aaaa")) << "the name shown is another";
    }
    {
        RestoredFiles again(dir);
        EXPECT_TRUE(again.exempt(raw, "aaaa"));
        EXPECT_TRUE(again.exempt("/home/user/other.com", "bbbb"));
        // Other content: the exemption is over, and stays over when the first content comes back.
        EXPECT_FALSE(again.exempt(raw, "cccc"));
        EXPECT_FALSE(again.exempt(raw, "aaaa"));
        again.remove("/home/user/other.com", "bbbb");
    }
    RestoredFiles third(dir);
    EXPECT_FALSE(third.exempt(raw, "aaaa"));
    EXPECT_FALSE(third.exempt("/home/user/other.com", "bbbb"));
}

// Entries of restores that follow the file: found by the file's identity wherever it is, across instances; a file
// with the same content at the same path is another file; new content ends it; a restore without an exemption is
// only known as done; a restore that did not happen is taken back by its file's identity alone.
TEST(RestoredFiles, AnEntryFollowsTheFileByItsIdentity) {
    zelk::testing::TempDir tmp;
    const std::string dir = (tmp.path() / "q").string();
    const auto at = [](dev_t dev, ino_t ino) {
        struct stat st {};
        st.st_dev = dev;
        st.st_ino = ino;
        return st;
    };
    {
        RestoredFiles restored(dir);
        ASSERT_TRUE(restored.add({"/home/u/a.com", "aaaa", 7, 100, "item-a", true}));
        ASSERT_TRUE(restored.add({"/home/u/a.com", "aaaa", 7, 101, "item-a2", true}));  // restored again: kept both
        ASSERT_TRUE(restored.add({"/home/u/b.com", "bbbb", 7, 200, "item-b", false}));
        ASSERT_TRUE(restored.add({"/home/u/c.com", "cccc", 7, 300, "item-c", true}));
        EXPECT_FALSE(restored.add({"/home/u/d.com", "dddd", 7, 0, "item-d", true})) << "no identity";
    }
    RestoredFiles again(dir);
    EXPECT_TRUE(again.exempt("/home/u/a.com.~1~", at(7, 100), "aaaa")) << "moved aside";
    EXPECT_TRUE(again.exempt("/home/u/a.com", at(7, 101), "aaaa"));
    EXPECT_FALSE(again.exempt("/home/u/a.com", at(7, 102), "aaaa")) << "another file at the path";
    EXPECT_FALSE(again.exempt("/home/u/a.com", at(8, 100), "aaaa")) << "another device";
    EXPECT_FALSE(again.exempt("/home/u/b.com", at(7, 200), "bbbb")) << "no exemption asked";
    dev_t dev = 0;
    ino_t ino = 0;
    ASSERT_TRUE(again.done("item-b", dev, ino));
    EXPECT_EQ(ino, 200u);
    EXPECT_FALSE(again.done("item-x", dev, ino));
    // New content: over, and the restore is no longer known as done.
    EXPECT_FALSE(again.exempt("/home/u/a.com.~1~", at(7, 100), "changed"));
    EXPECT_FALSE(again.exempt("/home/u/a.com.~1~", at(7, 100), "aaaa"));
    EXPECT_FALSE(again.done("item-a", dev, ino));
    again.forget(7, 300);
    EXPECT_FALSE(again.exempt("/home/u/c.com", at(7, 300), "cccc"));
    RestoredFiles third(dir);
    EXPECT_TRUE(third.exempt("/elsewhere", at(7, 101), "aaaa"));
    EXPECT_FALSE(third.exempt("/home/u/c.com", at(7, 300), "cccc"));
    EXPECT_FALSE(third.take_damage().has_value());
}

TEST(RestoredFiles, OnlyTheNewestAreKeptAndADamagedFileCostsOnlyItself) {
    zelk::testing::TempDir tmp;
    const std::string dir = (tmp.path() / "q").string();
    {
        RestoredFiles restored(dir);
        for (std::size_t i = 0; i < RestoredFiles::kMaxEntries + 5; ++i) {
            ASSERT_TRUE(restored.add("/f" + std::to_string(i), "s"));
        }
    }
    RestoredFiles again(dir);
    EXPECT_FALSE(again.exempt("/f4", "s"));
    EXPECT_TRUE(again.exempt("/f5", "s"));
    EXPECT_TRUE(again.exempt("/f" + std::to_string(RestoredFiles::kMaxEntries + 4), "s"));

    ASSERT_TRUE(zelk::write_file(fs::path(dir) / RestoredFiles::kFileName,
                                 R"({"restored":[{"pathHex":"zz","sha256":"s"},{"pathHex":"2f61","sha256":"s"},7]})"));
    RestoredFiles damaged(dir);
    EXPECT_TRUE(damaged.exempt("/a", "s"));
}

// A file damaged as a whole (one byte of its frame, or cut short) is kept aside as it was and never written over
// unread; the next exemption starts a new file.
TEST(RestoredFiles, AWhollyDamagedFileIsKeptAsideNeverOverwritten) {
    for (const std::string& damage : {std::string(R"({"restored":[{"pathHex":"2f61","sha256":"s"}]])"),
                                     std::string(R"({"restored":[{"pathHex":"2f61","sha)"), std::string("\0\0")}) {
        SCOPED_TRACE(damage);
        zelk::testing::TempDir tmp;
        const fs::path dir = tmp.path() / "q";
        fs::create_directories(dir);
        ASSERT_TRUE(zelk::write_file(dir / RestoredFiles::kFileName, damage));
        RestoredFiles restored(dir.string());
        EXPECT_FALSE(restored.exempt("/a", "s"));
        const auto kept = restored.set_aside();
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(fs::path(*kept).filename().string().starts_with("restored.json.damaged-"));
        EXPECT_EQ(zelk::read_file(*kept).value_or(""), damage);
        ASSERT_TRUE(restored.add("/b", "t"));
        EXPECT_EQ(zelk::read_file(*kept).value_or(""), damage) << "not written over";
        EXPECT_TRUE(RestoredFiles(dir.string()).exempt("/b", "t"));
    }
}

TEST(RestoredFiles, AnExemptionThatCannotBeStoredIsNotInForce) {
    zelk::testing::TempDir tmp;
    const fs::path blocker = tmp.path() / "not-a-folder";
    ASSERT_TRUE(zelk::write_file(blocker, "x"));
    RestoredFiles restored((blocker / "q").string());
    EXPECT_FALSE(restored.add("/a", "s"));
    EXPECT_FALSE(restored.exempt("/a", "s"));
}

}  // namespace
}  // namespace zelk::standin
