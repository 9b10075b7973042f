/*
 * Tries the no-follow calls on real files, links, FIFOs and folders, in a new temporary folder for
 * each test or table row. The first test puts one table of things through reading, the private
 * check and an emptying open, and compares which succeed and what content survives. The others
 * cover missing files, the size limit, ownership, tightened modes and the making of private
 * folders. The ownership part has to change a file's owner, so it runs only as root.
 */
#include "os/files/nofollow.h"

#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What stands at the name, and how each call of the room answers it.
struct Case {
    const char* name;
    // Gets the folder as well, because some cases need a second entry beside `at`. These are named
    // "copy" or "other", the names the test looks for afterwards.
    std::function<void(const fs::path& dir, const fs::path& at)> make;
    bool read_any;      // read with Sharing::any succeeds
    // Also the expected outcome of the open with O_TRUNC, which uses the same sharing.
    bool read_private;  // read with Sharing::private_file succeeds
    bool checked;       // check_private_path passes it (ours, whatever its kind, reached through no link)
};

TEST(NoFollowTest, RefusesWhatIsNotThePrivateRegularFile) {
    const Case cases[] = {
        {"regular file", [](const fs::path&, const fs::path& at) { put(at, "ours"); }, true, true, true},
        {"link to a copy",
         [](const fs::path& dir, const fs::path& at) {
             // Four bytes, the size the checks further down expect of whatever was not emptied.
             put(dir / "copy", "ours");
             fs::create_symlink(dir / "copy", at);
         },
         false, false, false},
        {"dangling link", [](const fs::path& dir, const fs::path& at) { fs::create_symlink(dir / "none", at); },
         false, false, false},
        {"second hard link",
         [](const fs::path& dir, const fs::path& at) {
             // Both names now lead to one file with a link count of 2, which Sharing::any accepts
             // and Sharing::private_file refuses.
             put(dir / "other", "ours");
             fs::create_hard_link(dir / "other", at);
         },
         true, false, false},
        {"folder", [](const fs::path&, const fs::path& at) { fs::create_directory(at); }, false, false, true},
        {"FIFO", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::testing::TempDir dir;
        const auto at = dir.path() / "file";
        c.make(dir.path(), at);
        // Both reads must come before the open with O_TRUNC, which empties the regular file. On
        // the FIFO they return at once only because of O_NONBLOCK; a plain open for reading would
        // wait for a writer.
        const auto any = read_file_nofollow(at, 1024);
        const auto own = read_file_nofollow(at, 1024, Sharing::private_file, Wipe::yes);
        EXPECT_EQ(any.has_value(), c.read_any);
        EXPECT_EQ(own.has_value(), c.read_private);
        if (own) {
            EXPECT_EQ(*own, "ours");
        } else {
            // A private read that fails must be a refusal that names the path, not just any error.
            EXPECT_TRUE(is_untrusted(own.error())) << own.error().message;
            EXPECT_NE(own.error().message.find(at.string()), std::string::npos) << own.error().message;
        }
        // The check at start says the same of the private file, and nothing is changed there.
        const auto checked = check_private_path(at);
        EXPECT_EQ(checked.has_value(), c.checked);
        // Opened to be written anew: the private regular file alone is emptied; what is refused is left as it was,
        // and so is the name it links to.
        const auto emptied = open_nofollow(at, O_WRONLY | O_TRUNC, Sharing::private_file);
        EXPECT_EQ(emptied.has_value(), c.read_private);
        for (const char* other : {"copy", "other"}) {
            if (fs::exists(dir.path() / other)) {
                EXPECT_EQ(fs::file_size(dir.path() / other), 4u) << other;
            }
        }
        // symlink_status keeps links out, so this covers the plain file, now 0 bytes, and the hard
        // link, still 4.
        if (fs::is_regular_file(fs::symlink_status(at))) {
            EXPECT_EQ(fs::file_size(at), emptied ? 0u : 4u);
        }
    }
}

TEST(NoFollowTest, MissingFileIsToldApart) {
    os::testing::TempDir dir;
    const auto read = read_file_nofollow(dir.path() / "none", 1024);
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_missing(read.error()));
    EXPECT_FALSE(is_untrusted(read.error()));
    // A missing path is an error to the read but an ordinary state to the check.
    EXPECT_EQ(check_private_path(dir.path() / "none").value(), PrivateState::missing);
}

TEST(NoFollowTest, BoundedReadRefusesALargerFile) {
    os::testing::TempDir dir;
    put(dir.path() / "big", std::string(20000, 'x'));
    // A limit equal to the size passes and one byte less fails. The 20000 bytes also need more
    // than one round of the 8192-byte buffer in read_all.
    EXPECT_EQ(read_file_nofollow(dir.path() / "big", 20000, Sharing::any, Wipe::yes).value().size(), 20000u);
    const auto larger = read_file_nofollow(dir.path() / "big", 19999, Sharing::any, Wipe::yes);
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error().code, std::errc::file_too_large);
}

TEST(NoFollowTest, OpenCreatesPrivateFileAndRefusesAnotherUsers) {
    os::testing::TempDir dir;
    const auto at = dir.path() / "new";
    auto fd = open_nofollow(at, O_RDWR | O_CREAT, Sharing::private_file);
    ASSERT_TRUE(fd) << fd.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The checks above run for every user; only the change of owner below needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    // Writes into the file created above, six bytes, before it is given away.
    put(at, "theirs");
    ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
    // Root may open and empty any ordinary file, so here it is the owner check that protects the
    // content, and it must come before the truncation.
    EXPECT_FALSE(open_nofollow(at, O_WRONLY | O_TRUNC, Sharing::private_file).has_value());
    EXPECT_EQ(fs::file_size(at), 6u) << "another's file is refused before it is emptied";
    const auto foreign = open_nofollow(at, O_RDONLY, Sharing::private_file);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(is_untrusted(foreign.error()));
    EXPECT_NE(foreign.error().message.find("uid 4242"), std::string::npos);
    // The default, Sharing::any, does not look at the owner when opening.
    EXPECT_TRUE(open_nofollow(at, O_RDONLY).has_value());
    // The private check does look at the owner, even with Sharing::any.
    EXPECT_FALSE(check_private_path(at, Sharing::any).has_value());
}

TEST(NoFollowTest, PrivateCheckTightensOurLooseMode) {
    os::testing::TempDir dir;
    const auto at = dir.path() / "loose";
    put(at, "x");
    ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
    EXPECT_EQ(check_private_path(at).value(), PrivateState::tightened);
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second call finds 0600 and has nothing left to change.
    EXPECT_EQ(check_private_path(at).value(), PrivateState::fine);
}

// A secret is tightened when group or others can read it; anything else only when they can write it.
TEST(NoFollowTest, ASecretReadableByOthersIsTightened) {
    os::testing::TempDir dir;
    const auto at = dir.path() / "secret";
    put(at, "x");
    // `after` is the mode expected on disk: 0644 stays as it is for Readers::anyone but becomes
    // 0600 for Readers::owner. In 0662 group and others can write as well as group read, and the
    // result for writing wins.
    const struct {
        mode_t mode;
        Readers readers;
        PrivateState expected;
        mode_t after;
    } cases[] = {
        {0644, Readers::owner, PrivateState::tightened_readable, 0600},
        {0640, Readers::owner, PrivateState::tightened_readable, 0600},
        {0604, Readers::owner, PrivateState::tightened_readable, 0600},
        {0662, Readers::owner, PrivateState::tightened, 0600},
        {0600, Readers::owner, PrivateState::fine, 0600},
        {0644, Readers::anyone, PrivateState::fine, 0644},
    };
    for (const auto& c : cases) {
        // The mode is traced as a decimal number, so 0644 shows as 420.
        SCOPED_TRACE(c.mode);
        // The rows share one file, so each sets its own starting mode instead of relying on what
        // the row before left.
        ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
        EXPECT_EQ(check_private_path(at, Sharing::private_file, Kind::file, c.readers).value(), c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after);
    }
}

// A link above the folder to make that leads nowhere: no folder is made through it, and the line names the link.
TEST(NoFollowTest, ALinkAboveThatLeadsNowhereIsRefusedByName) {
    os::testing::TempDir dir;
    fs::create_directory_symlink(dir.path() / "unmounted", dir.path() / "above");
    // Two missing levels below the link: the call for "dir" first calls itself for "data", where
    // mkdir fails. That is why the message expected below ends with "data" and not "dir".
    const auto made = make_private_folder(dir.path() / "above" / "data" / "dir");
    ASSERT_FALSE(made);
    EXPECT_TRUE(is_untrusted(made.error()));
    EXPECT_EQ(made.error().message, "'" + (dir.path() / "above").string() + "' is a symbolic link to '" +
                                        (dir.path() / "unmounted").string() + "', which does not exist; cannot make " +
                                        (dir.path() / "above" / "data").string() + " through it");
    // Nothing may have been created at the far end of the link either.
    EXPECT_FALSE(fs::exists(dir.path() / "unmounted"));
}

TEST(NoFollowTest, PrivateFolderIsMadeAndALinkOrFileInItsPlaceRefused) {
    os::testing::TempDir dir;
    const auto nested = dir.path() / "a" / "b";
    // "a" is missing too, so this goes through the making of parents.
    ASSERT_TRUE(make_private_folder(nested));
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that is already there and ours counts as success, so the call can be repeated.
    EXPECT_TRUE(make_private_folder(nested));

    fs::create_symlink(nested, dir.path() / "link");
    put(dir.path() / "file", "x");
    // The link leads to a folder of ours that would pass by itself, so its refusal is due to the
    // link alone.
    for (const char* name : {"link", "file"}) {
        const auto made = make_private_folder(dir.path() / name);
        ASSERT_FALSE(made) << name;
        EXPECT_TRUE(is_untrusted(made.error())) << made.error().message;
        // With O_DIRECTORY the open fails for both names, so these refusals come from the lstat
        // that follows a failed open.
        const auto opened = open_nofollow(dir.path() / name, O_RDONLY | O_DIRECTORY);
        ASSERT_FALSE(opened) << name;
        EXPECT_TRUE(is_untrusted(opened.error())) << opened.error().message;
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
}

}  // namespace
}  // namespace zelk
