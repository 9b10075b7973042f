// A restore destroys no file: what stands at the original path is moved aside under its next backup name with its
// owner and mode, never through a link; the temporary it writes is on record first, so one that a kill left is
// removed when the quarantine opens, and only when it is exactly what the restore wrote.
#include "engine/standin/quarantine.h"
#include "engine/standin/restore_journal.h"

#include "core/testing/append_only_folder.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/epsdk_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zelk::standin {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class RestoreTest : public ::testing::Test {
protected:
    fs::path qdir() const { return tmp_.path() / "q"; }
    fs::path folder() const { return tmp_.path() / "files"; }

    // Quarantines `content` from `name` in the user's folder and removes the original, as a detection does.
    QuarantineItem quarantine(Quarantine& q, const std::string& name, const std::string& content) {
        fs::create_directories(folder());
        const fs::path src = folder() / name;
        EXPECT_TRUE(zelk::write_file(src, content));
        QuarantineItem item;
        Fd f(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        EXPECT_TRUE(f && ::fstat(f.get(), &st) == 0);
        EXPECT_EQ(q.stage(f.get(), st, src.string(), "Threat", sha256_hex(content), 1, item), EPSDK_OK);
        EXPECT_EQ(q.commit({item}), EPSDK_OK);
        fs::remove(src);
        return item;
    }
    static std::string content_of(const fs::path& p) { return zelk::read_file(p).value_or("<none>"); }
    std::set<std::string> names_in_folder() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
        return names;
    }
    static struct stat lstat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    // The restored files' store beside the quarantine, as the engine keeps it.
    std::string rdir() const { return qdir().string(); }
    std::set<std::string> leftovers_in_folder() const {
        std::set<std::string> left;
        for (const auto& name : names_in_folder()) {
            if (name.find(".restore-") != std::string::npos || name.find(".~") != std::string::npos) left.insert(name);
        }
        for (const auto& e : fs::directory_iterator(qdir())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(RestoreJournal::kPrefix)) left.insert(name);
        }
        return left;
    }
    static bool listed(Quarantine& q, const std::string& id) {
        std::vector<QuarantineItem> items;
        std::uint64_t total = 0;
        EXPECT_EQ(q.list(0, 0, items, total), EPSDK_OK);
        return std::any_of(items.begin(), items.end(), [&](const QuarantineItem& i) { return i.id == id; });
    }
    static bool exempt(RestoredFiles& restored, const fs::path& file, const std::string& content) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && restored.exempt(file.string(), st, sha256_hex(content));
    }

    zelk::testing::TempDir tmp_;
};

// A kill at any step of a restore (a throw out of the step stands for it: nothing after it runs, and what is on disk
// stays as it was) is settled at the next opening, and the restore asked again: each ends with the file restored
// once at its name, exempt, the item gone, nothing moved aside and no temporary or record left.
TEST_F(RestoreTest, ARestoreCutAtAnyStepIsDoneExactlyOnce) {
    struct Killed {};
    for (const char* at : {"before-temporary", "after-temporary", "after-rename", "after-index-removal", "ended"}) {
        SCOPED_TRACE(at);
        fs::remove_all(qdir());
        fs::remove_all(folder());
        std::string id;
        {
            RestoredFiles restored(rdir());
            Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
            id = quarantine(q, "x.com", "restored content").id;
            q.on_restore_step([&](const char* step) {
                if (std::string(step) == at) throw Killed{};
            });
            Quarantine::RestoreHooks hooks;
            hooks.exempt = true;
            EXPECT_THROW(q.restore(id, false, true, &hooks), Killed);
        }
        RestoredFiles restored(rdir());
        Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
        ASSERT_EQ(q.open(), EPSDK_OK);
        // The action taken again after the restart: done, whether it was done before or not.
        Quarantine::RestoreHooks hooks;
        hooks.exempt = true;
        EXPECT_EQ(q.restore(id, false, true, &hooks), EPSDK_OK) << hooks.said;
        EXPECT_EQ(content_of(folder() / "x.com"), "restored content");
        EXPECT_TRUE(exempt(restored, folder() / "x.com", "restored content"));
        EXPECT_FALSE(listed(q, id));
        EXPECT_EQ(leftovers_in_folder(), std::set<std::string>{}) << "moved aside, or left behind";
        // And once more: a finished restore is done.
        EXPECT_EQ(q.restore(id, false, true, &hooks), EPSDK_OK);
        EXPECT_EQ(hooks.said, "item " + id + " was restored already");
        EXPECT_EQ(names_in_folder(), std::set<std::string>{"x.com"});
    }
}

// The exemption follows the restored file: a second restore to the same path moves the first restored file aside,
// and both stay exempt; a user's file saved at the path while a restore runs is scanned as any file is (and costs
// the restored file nothing); the user renaming the restored file keeps it exempt; new content ends it.
TEST_F(RestoreTest, TheExemptionFollowsTheRestoredFile) {
    RestoredFiles restored(rdir());
    Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
    const auto first = quarantine(q, "x.com", "first");
    const auto second = quarantine(q, "x.com", "second");
    Quarantine::RestoreHooks hooks;
    hooks.exempt = true;
    ASSERT_EQ(q.restore(first.id, false, true, &hooks), EPSDK_OK);
    // The user saves at the path while the second restore runs.
    q.on_restore_step([&](const char* step) {
        if (std::string(step) != "after-temporary") return;
        ASSERT_TRUE(zelk::write_file(folder() / "x.com.new", "the user's save"));
        fs::rename(folder() / "x.com.new", folder() / "x.com.saving");
        EXPECT_FALSE(exempt(restored, folder() / "x.com.saving", "the user's save"));
        EXPECT_TRUE(exempt(restored, folder() / "x.com", "first"));
        fs::rename(folder() / "x.com", folder() / "x.com.~1~");  // what a user's tool does with a backup
        fs::rename(folder() / "x.com.saving", folder() / "x.com");
        EXPECT_FALSE(exempt(restored, folder() / "x.com", "the user's save")) << "a user's file at the path";
    });
    ASSERT_EQ(q.restore(second.id, false, true, &hooks), EPSDK_OK);
    EXPECT_EQ(content_of(folder() / "x.com"), "second");
    EXPECT_EQ(content_of(folder() / "x.com.~1~"), "first");
    EXPECT_EQ(content_of(folder() / "x.com.~2~"), "the user's save");
    EXPECT_EQ(hooks.kept_as, (folder() / "x.com.~2~").string());
    RestoredFiles again(rdir());
    EXPECT_TRUE(exempt(again, folder() / "x.com", "second"));
    EXPECT_TRUE(exempt(again, folder() / "x.com.~1~", "first")) << "moved aside, still the restored file";
    EXPECT_FALSE(exempt(again, folder() / "x.com.~2~", "the user's save"));
    fs::rename(folder() / "x.com.~1~", folder() / "renamed.com");
    EXPECT_TRUE(exempt(again, folder() / "renamed.com", "first"));
    // A copy is another file; changed content ends the exemption for good.
    fs::copy_file(folder() / "renamed.com", folder() / "copy.com");
    EXPECT_FALSE(exempt(again, folder() / "copy.com", "first"));
    ASSERT_TRUE(zelk::write_file(folder() / "renamed.com", "edited"));
    EXPECT_FALSE(exempt(again, folder() / "renamed.com", "edited"));
    {
        std::ofstream rewrite(folder() / "renamed.com", std::ios::trunc);
        rewrite << "first";
    }
    EXPECT_FALSE(exempt(again, folder() / "renamed.com", "first"));
}

// A folder whose attributes forbid the rename is refused before anything is written. One that comes to forbid it
// while the restore runs leaves a temporary that cannot be removed: its record stays and it is spared no longer,
// each opening tries again, and the one after the attribute is lifted removes it; the restore then succeeds.
TEST_F(RestoreTest, AnAppendOnlyFolderLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a folder's attributes needs root";
    fs::create_directories(folder());
    const zelk::testing::AppendOnlyFolder locked(folder());
    if (!locked.supported()) GTEST_SKIP() << "the file system keeps no attributes";
    std::string id;
    {
        RestoredFiles restored(rdir());
        Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
        id = quarantine(q, "a.com", "restored content").id;
        ASSERT_TRUE(locked.set(true));
        Quarantine::RestoreHooks hooks;
        hooks.exempt = true;
        EXPECT_EQ(q.restore(id, false, true, &hooks), EPSDK_E_IO);
        EXPECT_NE(hooks.said.find("append-only"), std::string::npos) << hooks.said;
        EXPECT_TRUE(names_in_folder().empty()) << "nothing written";
        // Set while the restore runs.
        ASSERT_TRUE(locked.set(false));
        q.on_restore_step([&](const char* step) {
            if (std::string(step) == "after-temporary") locked.set(true);
        });
        std::string left;
        hooks.left = [&](const std::string& tmp) { left = tmp; };
        EXPECT_EQ(q.restore(id, false, true, &hooks), EPSDK_E_IO);
        EXPECT_FALSE(left.empty());
        EXPECT_NE(hooks.said.find("could not be removed"), std::string::npos) << hooks.said;
        EXPECT_TRUE(fs::exists(left));
        EXPECT_FALSE(exempt(restored, left, "restored content")) << "spared nothing";
        EXPECT_TRUE(listed(q, id));
    }
    {
        RestoredFiles restored(rdir());
        Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
        ASSERT_EQ(q.open(), EPSDK_OK);
        const auto settled = q.take_restore_leftovers();
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->waiting, 1u);
        EXPECT_EQ(settled->not_removed.size(), 1u);
    }
    ASSERT_TRUE(locked.set(false));
    RestoredFiles restored(rdir());
    Quarantine q(qdir().string(), QuarantineIndex::kCompactAfter, &restored);
    ASSERT_EQ(q.open(), EPSDK_OK);
    const auto settled = q.take_restore_leftovers();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->removed, 1u);
    EXPECT_EQ(leftovers_in_folder(), std::set<std::string>{});
    Quarantine::RestoreHooks hooks;
    hooks.exempt = true;
    EXPECT_EQ(q.restore(id, false, true, &hooks), EPSDK_OK);
    EXPECT_EQ(content_of(folder() / "a.com"), "restored content");
    EXPECT_TRUE(exempt(restored, folder() / "a.com", "restored content"));
}

// A user writes new work where a quarantined file was; each restore puts the restored file in place and keeps the
// user's file beside it, the same file with its owner and mode, under the next backup name.
TEST_F(RestoreTest, WhatStandsAtThePathIsKeptUnderItsNextBackupName) {
    Quarantine q(qdir().string());
    const auto item = quarantine(q, "notes.txt", "restored content");
    const fs::path path = folder() / "notes.txt";
    const bool root = ::geteuid() == 0;
    struct Round {
        const char* users_work;
        mode_t mode;
        const char* kept_as;
    } rounds[] = {{"the user's newer work", 0640, "notes.txt.~1~"}, {"written again", 0604, "notes.txt.~2~"}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.kept_as);
        ASSERT_TRUE(zelk::write_file(path, r.users_work));
        ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
        const ino_t users_file = lstat_of(path).st_ino;
        std::string kept_as;
        ASSERT_EQ(q.restore(item.id, true, true, nullptr, &kept_as), EPSDK_OK);
        EXPECT_EQ(content_of(path), "restored content");
        EXPECT_EQ(kept_as, (folder() / r.kept_as).string());
        EXPECT_EQ(content_of(folder() / r.kept_as), r.users_work);
        const auto kept = lstat_of(folder() / r.kept_as);
        EXPECT_EQ(kept.st_ino, users_file) << "the same file, moved aside";
        EXPECT_EQ(kept.st_mode & 07777, r.mode);
        if (root) {
            EXPECT_EQ(kept.st_uid, kNobody);
        }
    }
    EXPECT_EQ(names_in_folder(), (std::set<std::string>{"notes.txt", "notes.txt.~1~", "notes.txt.~2~"}));
    // Nothing at the path: nothing to keep.
    fs::remove(path);
    std::string kept_as = "unset";
    ASSERT_EQ(q.restore(item.id, true, true, nullptr, &kept_as), EPSDK_OK);
    EXPECT_EQ(kept_as, "");
    EXPECT_EQ(names_in_folder().size(), 3u);
    // Without overwrite the file at the path stays, and so does the item.
    ASSERT_TRUE(zelk::write_file(path, "mine"));
    EXPECT_EQ(q.restore(item.id, false, false, nullptr, &kept_as), EPSDK_E_EXISTS);
    EXPECT_EQ(content_of(path), "mine");
    EXPECT_EQ(names_in_folder().size(), 3u);
}

// A link, a folder, or the user's own file at the next backup names is passed over, never followed or written over;
// a link at the path itself is kept as it is, not followed.
TEST_F(RestoreTest, ALinkAtABackupNameIsNotFollowed) {
    Quarantine q(qdir().string());
    const auto item = quarantine(q, "doc", "restored content");
    const fs::path elsewhere = tmp_.path() / "elsewhere.txt";
    ASSERT_TRUE(zelk::write_file(elsewhere, "not to be touched"));
    const fs::path path = folder() / "doc";
    fs::create_symlink(elsewhere, folder() / "doc.~1~");
    fs::create_directory(folder() / "doc.~3~");
    ASSERT_TRUE(zelk::write_file(folder() / "doc.~x~", "not a backup number"));
    ASSERT_TRUE(zelk::write_file(path, "the user's work"));
    std::string kept_as;
    ASSERT_EQ(q.restore(item.id, true, true, nullptr, &kept_as), EPSDK_OK);
    EXPECT_EQ(kept_as, (folder() / "doc.~4~").string()) << "one past the highest, as GNU tools number";
    EXPECT_EQ(content_of(folder() / "doc.~4~"), "the user's work");
    EXPECT_EQ(content_of(path), "restored content");
    EXPECT_TRUE(fs::is_symlink(folder() / "doc.~1~"));
    EXPECT_EQ(content_of(elsewhere), "not to be touched");

    // A link at the path: the link itself is moved aside; where it points is untouched.
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    ASSERT_EQ(q.restore(item.id, true, true, nullptr, &kept_as), EPSDK_OK);
    EXPECT_EQ(kept_as, (folder() / "doc.~5~").string());
    EXPECT_TRUE(fs::is_symlink(folder() / "doc.~5~"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(content_of(path), "restored content");
    EXPECT_EQ(content_of(elsewhere), "not to be touched");
}

// Names the user may have: one near the longest a folder takes, whose temporary or backup name would be longer than
// that, and backup numbers planted past what is counted. A restore either keeps the user's file under a backup name
// or refuses, leaving it at its name; it never fails for want of a temporary's name.
TEST_F(RestoreTest, LongNamesAndPlantedBackupNumbers) {
    struct Case {
        const char* what;
        std::string leaf;
        std::vector<std::string> planted;  // at backup names, before the restore
        bool users_file;                   // the user's file stands at the path
        int rc;
        std::string kept_as;  // leaf of the backup ("" none)
    };
    const std::string l237(237, 'a');
    const std::string l250(250, 'b');
    const std::string l255(255, 'c');
    const Case cases[] = {
        {"a name whose temporary name is longer than a name may be", l250, {}, false, EPSDK_OK, ""},
        {"the same, over the user's file", l250, {}, true, EPSDK_OK, l250 + ".~1~"},
        {"the longest name, nothing there", l255, {}, false, EPSDK_OK, ""},
        {"the longest name over the user's file: no backup name fits", l255, {}, true, EPSDK_E_IO, ""},
        {"a name just short of the temporary's limit", l237, {}, true, EPSDK_OK, l237 + ".~1~"},
        {"a number past what is counted",
         "n.txt",
         {"n.txt.~1~", "n.txt.~999999999~", "n.txt.~1000000000~"},
         true,
         EPSDK_OK,
         "n.txt.~1000000001~"},
        // Backup numbers have 18 digits at most: past the highest the user's file stays at its name.
        {"the highest number there may be", "m.txt", {"m.txt.~999999999999999999~"}, true, EPSDK_E_EXISTS, ""},
        {"one below it", "o.txt", {"o.txt.~999999999999999998~"}, true, EPSDK_OK, "o.txt.~999999999999999999~"},
    };
    Quarantine q(qdir().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        const auto item = quarantine(q, c.leaf, "restored content");
        const fs::path path = folder() / c.leaf;
        for (const auto& planted : c.planted) ASSERT_TRUE(zelk::write_file(folder() / planted, "planted"));
        if (c.users_file) {
            ASSERT_TRUE(zelk::write_file(path, "the user's work"));
        }
        std::string kept_as = "unset";
        EXPECT_EQ(q.restore(item.id, true, true, nullptr, &kept_as), c.rc);
        if (c.rc == EPSDK_OK) {
            EXPECT_EQ(content_of(path), "restored content");
            EXPECT_EQ(kept_as, c.kept_as.empty() ? "" : (folder() / c.kept_as).string());
            if (!c.kept_as.empty()) {
                EXPECT_EQ(content_of(folder() / c.kept_as), "the user's work");
            }
        } else {
            EXPECT_EQ(content_of(path), "the user's work");
        }
        for (const auto& planted : c.planted) EXPECT_EQ(content_of(folder() / planted), "planted");
        for (const auto& name : names_in_folder()) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
        for (const auto& e : fs::directory_iterator(qdir())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(RestoreJournal::kPrefix));
        }
    }
}

// A kill in the middle of a restore leaves its temporary in the user's folder and its record in the quarantine: the
// next opening removes the temporary when it is exactly what the restore wrote, and leaves any other file alone.
TEST_F(RestoreTest, ATemporaryThatAKillLeftIsRemovedAtTheNextOpening) {
    std::string id;
    {
        Quarantine q(qdir().string());
        id = quarantine(q, "k.com", "0123456789").id;
    }
    fs::create_directories(folder());
    // Ours as recorded: ours until its owner was set, then the item's owner's; never longer than the item.
    struct Leftover {
        const char* name;
        bool ours;
        std::function<void(const fs::path&)> make;
    };
    const bool root = ::geteuid() == 0;
    const Leftover leftovers[] = {
        {"written in part", true, [](const fs::path& p) { ASSERT_TRUE(zelk::write_file(p, "01234")); }},
        {"whole, given to its owner", true,
         [&](const fs::path& p) {
             ASSERT_TRUE(zelk::write_file(p, "0123456789"));
             if (root) {
                 ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
             }
         }},
        // Without its identity on record (a kill right after it was created), an empty file tells nothing.
        {"empty", false, [](const fs::path& p) { ASSERT_TRUE(zelk::write_file(p, "")); }},
        {"longer than the item", false, [](const fs::path& p) { ASSERT_TRUE(zelk::write_file(p, "0123456789+")); }},
        // A user's own file planted at the name: as long, owned alike, but not the item's bytes.
        {"other bytes", false, [](const fs::path& p) { ASSERT_TRUE(zelk::write_file(p, "0123X")); }},
        {"a FIFO", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link", false, [&](const fs::path& p) { fs::create_symlink(folder() / "k.com", p); }},
        {"a folder", false, [](const fs::path& p) { fs::create_directory(p); }},
        {"a second name of another file",
         false,
         [&](const fs::path& p) {
             ASSERT_TRUE(zelk::write_file(folder() / "users-file", "012"));
             fs::create_hard_link(folder() / "users-file", p);
         }},
        {"gone already (renamed into place)", false, [](const fs::path&) {}},
    };
    std::set<std::string> kept;
    int n = 0;
    for (const auto& l : leftovers) {
        const std::string tag = "0000000" + std::to_string(n++);
        const fs::path temporary = folder() / (".k.com.restore-" + tag);
        l.make(temporary);
        Fd dir(::open(qdir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(RestoreJournal(dir.get()).begin(tag, {temporary.string(), ::geteuid(), kNobody, 10, id, "k.com", ""}));
        if (!l.ours && fs::exists(fs::symlink_status(temporary))) kept.insert(temporary.filename().string());
    }
    // Records damaged by one byte, in the temporary's path or in the item's id: their temporaries are looked for where
    // the record and its item tell, and go only when their bytes are the item's; a user's file there stays.
    struct DamagedRecord {
        const char* tag;
        const char* content;
        std::size_t flip_in;  // which member's text the flipped byte is in
        bool removed;
    };
    const DamagedRecord damaged_records[] = {
        {"damaged1", "0", 0, true},
        {"damaged2", "0123456789", 1, true},
        {"damaged3", "users", 0, false},
    };
    for (const auto& d : damaged_records) {
        const fs::path damaged_temporary = folder() / (std::string(".k.com.restore-") + d.tag);
        ASSERT_TRUE(zelk::write_file(damaged_temporary, d.content));
        if (!d.removed) kept.insert(damaged_temporary.filename().string());
        std::string record =
            RestoreJournal::encode({damaged_temporary.string(), ::geteuid(), kNobody, 10, id, "k.com", ""});
        const std::string hex = bytes_to_hex(damaged_temporary.string());
        const std::size_t at = d.flip_in == 0 ? record.find(hex) + hex.size() - 4 : record.find(id) + 3;
        record[at] = record[at] == '0' ? '1' : '0';
        ASSERT_TRUE(zelk::write_file(qdir() / (std::string(RestoreJournal::kPrefix) + d.tag), record));
    }
    // A record's replacement that a kill cut in its writing: no record, and gone at the opening.
    const fs::path half_update = qdir() / (std::string(RestoreJournal::kUpdatePrefix) + "00000000");
    ASSERT_TRUE(zelk::write_file(half_update, std::string(40, 'a')));

    Quarantine q(qdir().string());
    ASSERT_EQ(q.open(), EPSDK_OK);
    const auto settled = q.take_restore_leftovers();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->removed, 4u);
    EXPECT_EQ(settled->kept, 7u);
    EXPECT_EQ(settled->damaged, 3u);
    EXPECT_FALSE(q.take_restore_leftovers()) << "told once";
    EXPECT_FALSE(fs::exists(half_update));
    std::set<std::string> left;
    for (const auto& name : names_in_folder()) {
        if (name.starts_with(".k.com.restore-")) left.insert(name);
    }
    EXPECT_EQ(left, kept);
    for (const auto& e : fs::directory_iterator(qdir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(RestoreJournal::kPrefix)) << "record left";
    }
    // The item is still there, and a restore now leaves no record and no temporary behind.
    ASSERT_EQ(q.restore(id, false, true, nullptr), EPSDK_OK);
    EXPECT_EQ(content_of(folder() / "k.com"), "0123456789");
    for (const auto& e : fs::directory_iterator(qdir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(RestoreJournal::kPrefix));
    }
}

// The files the restores and the catch-up keep in the quarantine folder are no item's and no damage of the index's:
// an opening that repairs a damaged index, removes left temporaries and sets aside links and wrong kinds at items'
// names leaves them to their owners; the journal still removes the kill's temporary, and both are told.
TEST_F(RestoreTest, TheIndexRepairLeavesTheRestoresAndTheCatchUpsFilesAlone) {
    std::string id;
    {
        Quarantine q(qdir().string());
        id = quarantine(q, "k.com", "0123456789").id;
        quarantine(q, "l.com", "abc");
    }
    // One flipped byte of the first item's record in the log: the index is repaired.
    const fs::path log = qdir() / "index.log";
    std::string text = content_of(log);
    const auto at = text.find(id);
    ASSERT_NE(at, std::string::npos);
    text[at + 40] ^= 0x01;
    ASSERT_TRUE(zelk::write_file(log, text));
    // A restore cut short by a kill, and a catch-up cut short between slices.
    const fs::path temporary = folder() / ".k.com.restore-00000001";
    ASSERT_TRUE(zelk::write_file(temporary, "01234"));
    {
        Fd dir(::open(qdir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(RestoreJournal(dir.get()).begin("00000001", {temporary.string(), ::geteuid(), kNobody, 10, id, "k.com", ""}));
    }
    ASSERT_TRUE(zelk::write_file(qdir() / "catchup.progress", "progress as the catch-up wrote it\n"));
    ASSERT_TRUE(zelk::write_file(qdir() / "catchup.progress.tmp-1234", "a rewrite cut short"));

    Quarantine q(qdir().string());
    ASSERT_EQ(q.open(), EPSDK_OK);
    const auto repair = q.take_repair();
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->skipped, 1u);
    for (const auto& name : repair->set_aside) EXPECT_TRUE(name.starts_with("index.log.damaged-")) << name;
    const auto settled = q.take_restore_leftovers();
    ASSERT_TRUE(settled) << "the journal's record was taken for something else";
    EXPECT_EQ(settled->removed, 1u);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(content_of(qdir() / "catchup.progress"), "progress as the catch-up wrote it\n");
    EXPECT_FALSE(fs::exists(qdir() / "catchup.progress.tmp-1234"));
    for (const auto& e : fs::directory_iterator(qdir())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(RestoreJournal::kPrefix)) << "record left";
        EXPECT_FALSE(name.starts_with("catchup.progress.damaged-") || name.starts_with("restoring-00000001.damaged-"))
            << name;
    }
    std::vector<QuarantineItem> items;
    std::uint64_t total = 0;
    ASSERT_EQ(q.list(0, 0, items, total), EPSDK_OK);
    EXPECT_EQ(total, 2u) << "the damaged record's item comes back from its copy";
}

// A kill between moving the user's file aside and renaming the restored one into place leaves the name empty: the
// next opening puts the user's file back. A name taken since, or a record that names no backup, moves nothing.
TEST_F(RestoreTest, AFileMovedAsideGoesBackWhenTheRestoreWasCutShort) {
    struct Case {
        const char* name;
        bool restored_in_place;  // the kill came after the rename into place
        bool on_record;          // the record names the backup (the kill came after the move aside was recorded)
        std::string at_name;     // what the name holds after the opening
        bool backup_left;
    };
    const Case cases[] = {
        {"cut before the rename into place", false, true, "users work", false},
        {"cut after the rename into place", true, true, "restored", true},
        {"an earlier backup, none recorded", false, false, "<none>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string leaf = "p" + std::to_string(n) + ".com";
        const std::string tag = "1000000" + std::to_string(n++);
        std::string id;
        {
            Quarantine q(qdir().string());
            id = quarantine(q, leaf, "restored").id;
        }
        const fs::path backup = folder() / (leaf + ".~1~");
        const fs::path temporary = folder() / ("." + leaf + ".restore-" + tag);
        ASSERT_TRUE(zelk::write_file(backup, "users work"));
        ASSERT_TRUE(zelk::write_file(c.restored_in_place ? folder() / leaf : temporary, "restored"));
        Fd dir(::open(qdir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(RestoreJournal(dir.get()).begin(
            tag, {temporary.string(), ::geteuid(), ::geteuid(), 8, id, leaf, c.on_record ? leaf + ".~1~" : ""}));

        Quarantine q(qdir().string());
        ASSERT_EQ(q.open(), EPSDK_OK);
        // Nothing is told when the record named only what is gone already.
        const auto settled = q.take_restore_leftovers();
        EXPECT_EQ(settled ? settled->put_back : 0u, c.at_name == "users work" ? 1u : 0u);
        EXPECT_EQ(content_of(folder() / leaf), c.at_name);
        EXPECT_EQ(fs::exists(backup), c.backup_left);
        EXPECT_FALSE(fs::exists(temporary)) << "the restore's own temporary goes";
        // The item is still held: the restore can be asked again.
        std::vector<QuarantineItem> items;
        std::uint64_t total = 0;
        ASSERT_EQ(q.list(0, 100, items, total), EPSDK_OK);
        EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const QuarantineItem& i) { return i.id == id; }));
    }
}

}  // namespace
}  // namespace zelk::standin
