// Exemptions of restored files: kept across instances, over when the content changes, bounded, and never in force
// when they could not be stored.
#include "engine/standin/restored_files.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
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

// A file damaged as a whole (one byte of its frame, or cut short) with no copy beside it is kept aside as it was and
// never written over unread; the next exemption starts a new file.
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
        const auto found = restored.take_damage();
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->kept_as.size(), 1u);
        const std::string kept = found->kept_as[0];
        EXPECT_TRUE(fs::path(kept).filename().string().starts_with("restored.json.damaged-"));
        EXPECT_EQ(zelk::read_file(kept).value_or(""), damage);
        ASSERT_TRUE(restored.add("/b", "t"));
        EXPECT_EQ(zelk::read_file(kept).value_or(""), damage) << "not written over";
        EXPECT_TRUE(RestoredFiles(dir.string()).exempt("/b", "t"));
    }
}

// Every exemption is kept twice. Either file flipped at any byte, cut at any length, deleted, emptied, or with a link
// or a folder in its place: every exemption and every restore's being done still hold, the damage is named with
// the file (a file lost whole too), and both files are sound and alike again.
TEST(RestoredFiles, EitherFileDamagedInAnyWayLosesNoExemption) {
    zelk::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "q";
    const auto at = [](dev_t dev, ino_t ino) {
        struct stat st {};
        st.st_dev = dev;
        st.st_ino = ino;
        return st;
    };
    {
        RestoredFiles restored(dir.string());
        ASSERT_TRUE(restored.add({"/home/u/a.com", "aaaa", 7, 100, "item-a", true}));
        ASSERT_TRUE(restored.add({"/home/u/b.com", "bbbb", 7, 200, "item-b", false}));
        ASSERT_TRUE(restored.add("/home/u/old.com", "cccc"));
    }
    const fs::path main = dir / RestoredFiles::kFileName;
    const fs::path copy = dir / RestoredFiles::kCopyName;
    const std::string sound = zelk::read_file(main).value_or("");
    ASSERT_EQ(zelk::read_file(copy).value_or(""), sound);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> apply;
        bool must_be_named;  // a change that leaves every record readable may go unnamed
    };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        for (const unsigned char mask : {0x01, 0x20, 0x80}) {
            cases.push_back({"byte " + std::to_string(i) + " ^ " + std::to_string(mask),
                             [i, mask, &sound](const fs::path& file) {
                                 std::string text = sound;
                                 text[i] = static_cast<char>(text[i] ^ mask);
                                 ASSERT_TRUE(zelk::write_file(file, text));
                             },
                             false});
        }
    }
    for (std::size_t len = 0; len < sound.size(); ++len) {
        cases.push_back({"cut at " + std::to_string(len),
                         [len, &sound](const fs::path& file) { ASSERT_TRUE(zelk::write_file(file, sound.substr(0, len))); },
                         true});
    }
    cases.push_back({"deleted", [](const fs::path& file) { fs::remove(file); }, true});
    cases.push_back({"a link to a sound copy",
                     [&](const fs::path& file) {
                         ASSERT_TRUE(zelk::write_file(tmp.path() / "elsewhere", sound));
                         fs::remove(file);
                         fs::create_symlink(tmp.path() / "elsewhere", file);
                     },
                     true});
    cases.push_back({"a folder",
                     [](const fs::path& file) {
                         fs::remove(file);
                         fs::create_directory(file);
                     },
                     true});

    std::size_t lost = 0, unnamed = 0;
    for (const fs::path& file : {main, copy}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(file.filename().string() + ", " + c.name);
            ASSERT_NO_FATAL_FAILURE(c.apply(file));
            {
                RestoredFiles restored(dir.string());
                const bool all = restored.exempt("/x", at(7, 100), "aaaa") && !restored.exempt("/x", at(7, 200), "bbbb") &&
                                 restored.exempt("/home/u/old.com", "cccc");
                dev_t dev = 0;
                ino_t ino = 0;
                const bool done = restored.done("item-b", dev, ino) && ino == 200u;
                lost += all && done ? 0 : 1;
                EXPECT_TRUE(all && done) << "an exemption or a restore's record lost";
                const auto damage = restored.take_damage();
                const bool named = damage && std::find(damage->files.begin(), damage->files.end(),
                                                       file.filename().string()) != damage->files.end();
                if (c.must_be_named) {
                    unnamed += named ? 0 : 1;
                    EXPECT_TRUE(named);
                }
                EXPECT_FALSE(restored.take_damage().has_value()) << "told once";
            }
            EXPECT_EQ(zelk::read_file(main).value_or(""), sound);
            EXPECT_EQ(zelk::read_file(copy).value_or(""), sound);
            EXPECT_FALSE(RestoredFiles(dir.string()).take_damage().has_value()) << "sound again";
            for (const auto& e : fs::directory_iterator(dir)) {
                if (e.path().filename().string().find(".damaged-") != std::string::npos) fs::remove_all(e.path());
            }
        }
    }
    std::printf("restored files' damage: %zu cases, %zu lost, %zu not named\n", cases.size() * 2, lost, unnamed);
}

// A stop between the two writes leaves the copy one change behind: not damage; the copy is written anew. The file
// of the version before, which kept no copy, is not damage either.
TEST(RestoredFiles, ACopyBehindOrNeverWrittenIsNotDamage) {
    zelk::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "q";
    {
        RestoredFiles restored(dir.string());
        ASSERT_TRUE(restored.add("/a", "s"));
    }
    const std::string behind = zelk::read_file(dir / RestoredFiles::kCopyName).value_or("");
    {
        RestoredFiles restored(dir.string());
        ASSERT_TRUE(restored.add("/b", "t"));
    }
    ASSERT_TRUE(zelk::write_file(dir / RestoredFiles::kCopyName, behind));
    {
        RestoredFiles restored(dir.string());
        EXPECT_TRUE(restored.exempt("/b", "t"));
        EXPECT_FALSE(restored.take_damage().has_value());
    }
    EXPECT_EQ(zelk::read_file(dir / RestoredFiles::kCopyName), zelk::read_file(dir / RestoredFiles::kFileName));

    // restored.json damaged while its copy was still behind: what either holds is kept.
    {
        RestoredFiles restored(dir.string());
        ASSERT_TRUE(restored.add("/c", "u"));
    }
    ASSERT_TRUE(zelk::write_file(dir / RestoredFiles::kCopyName, behind));
    std::string text = zelk::read_file(dir / RestoredFiles::kFileName).value_or("");
    const auto line_b = text.find('\n') + 1;
    text[line_b + 12] ^= 0x01;  // a digit of the check of /a's record
    ASSERT_TRUE(zelk::write_file(dir / RestoredFiles::kFileName, text));
    {
        RestoredFiles restored(dir.string());
        EXPECT_TRUE(restored.exempt("/a", "s"));
        EXPECT_TRUE(restored.exempt("/b", "t"));
        EXPECT_TRUE(restored.exempt("/c", "u"));
        const auto damage = restored.take_damage();
        ASSERT_TRUE(damage.has_value());
        EXPECT_EQ(damage->skipped, 1u);
        EXPECT_EQ(damage->recovered, 1u);
    }

    fs::remove(dir / RestoredFiles::kCopyName);
    ASSERT_TRUE(zelk::write_file(dir / RestoredFiles::kFileName, R"({"restored":[{"pathHex":"2f61","sha256":"s"}]})"));
    RestoredFiles earlier(dir.string());
    EXPECT_TRUE(earlier.exempt("/a", "s"));
    EXPECT_FALSE(earlier.take_damage().has_value());
    EXPECT_EQ(zelk::read_file(dir / RestoredFiles::kCopyName), zelk::read_file(dir / RestoredFiles::kFileName));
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
