/*
 * Runs the durable write and removal calls in a new temporary folder per test, checking both what
 * they return and what they leave on disk. Contents are read back through read_file_nofollow, and
 * entries_in counts the folder's entries, so that a temporary file left by a write shows up as one
 * too many. The refusals are provoked with things a file cannot replace, such as a folder, a
 * socket or a path under a missing parent. The last test looks at the code and text that some of
 * these refusals carry.
 */
#include "os/files/durable_file.h"

#include "os/files/nofollow.h"
#include "os/testing/temp_dir.h"


#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Counts the direct entries, names with a leading dot included, because directory_iterator skips
// only "." and "..".
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DurableFileTest, WritesNewFileWithPrivateMode) {
    os::testing::TempDir dir;
    auto file = dir.path() / "unit.json";
    ASSERT_TRUE(write_file_durable(file, "{\"a\":1}"));
    EXPECT_EQ(read_file_nofollow(file, 1 << 20).value(), "{\"a\":1}");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the nine permission bits to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(DurableFileTest, ReplacesExistingContentWhole) {
    os::testing::TempDir dir;
    auto file = dir.path() / "unit.json";
    // Far longer than the second content, so that writing over the old bytes without cutting the
    // file would leave x's behind "short".
    ASSERT_TRUE(write_file_durable(file, std::string(10000, 'x')));
    ASSERT_TRUE(write_file_durable(file, "short"));
    EXPECT_EQ(read_file_nofollow(file, 1 << 20).value(), "short");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(DurableFileTest, FailureKeepsOldContentAndLeavesNothingBehind) {
    os::testing::TempDir dir;
    auto file = dir.path() / "unit.json";
    ASSERT_TRUE(write_file_durable(file, "old"));

    // A folder in place of the target: refused, nothing else touched.
    auto folder_target = dir.path() / "folder";
    fs::create_directory(folder_target);
    EXPECT_FALSE(write_file_durable(folder_target, "new"));
    EXPECT_TRUE(fs::is_directory(folder_target));

    // A missing parent folder: refused.
    EXPECT_FALSE(write_file_durable(dir.path() / "missing" / "unit.json", "new"));

    // A socket in the target's place is not replaced either.
    auto socket_path = dir.path() / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Needs a temporary folder whose path fits in sun_path: snprintf cuts a longer one, and bind
    // would then make the socket under another name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // bind creates the entry in the folder, and closing the descriptor does not remove it, so it
    // is still counted at the end.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(write_file_durable(socket_path, "new"));
    ::close(fd);

    EXPECT_EQ(read_file_nofollow(file, 1 << 20).value(), "old");
    EXPECT_EQ(entries_in(dir.path()), 3u);  // unit.json, folder, sock
}

TEST(DurableFileTest, GroupIsRenamedOnlyWhenEveryWriteSucceeded) {
    os::testing::TempDir dir;
    auto key = dir.path() / "privkey.pem";
    auto cert = dir.path() / "certificate.txt";
    ASSERT_TRUE(write_file_durable(key, "old-key"));
    ASSERT_TRUE(write_file_durable(cert, "old-cert"));

    auto blocked = dir.path() / "blocked";
    fs::create_directory(blocked);
    // The entry that must fail stands last: were each file renamed as soon as it was written, key
    // and cert would already hold the new text.
    const DurableFileContent failing[] = {{key, "new-key"}, {cert, "new-cert"}, {blocked, "x"}};
    EXPECT_FALSE(write_files_durable(failing));
    EXPECT_EQ(read_file_nofollow(key, 1 << 20).value(), "old-key");
    EXPECT_EQ(read_file_nofollow(cert, 1 << 20).value(), "old-cert");
    // The three are key, cert and blocked, so the failed group left no temporary file.
    EXPECT_EQ(entries_in(dir.path()), 3u);

    const DurableFileContent good[] = {{key, "new-key"}, {cert, "new-cert"}};
    EXPECT_TRUE(write_files_durable(good));
    EXPECT_EQ(read_file_nofollow(key, 1 << 20).value(), "new-key");
    EXPECT_EQ(read_file_nofollow(cert, 1 << 20).value(), "new-cert");
}

TEST(DurableFileTest, RemovesLeftoverTemporaryFiles) {
    os::testing::TempDir dir;
    auto file = dir.path() / "cfg.json";
    ASSERT_TRUE(write_file_durable(dir.path() / ".cfg.json.tmp-abc", "torn"));
    ASSERT_TRUE(write_file_durable(dir.path() / "other", "keep"));
    // cfg.json itself is not created in this test; the leftover is found from its name, here a
    // leading dot, the name and ".tmp-" with an ending.
    remove_durable_leftovers(file);
    EXPECT_FALSE(fs::exists(dir.path() / ".cfg.json.tmp-abc"));
    EXPECT_TRUE(fs::exists(dir.path() / "other"));
}

TEST(DurableFileTest, RemovalTakesAFileOrNothingAndRefusesAFolder) {
    os::testing::TempDir dir;
    auto file = dir.path() / "record.json";
    ASSERT_TRUE(write_file_durable(file, "x"));
    EXPECT_TRUE(remove_file_durable(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(remove_file_durable(file));  // already gone: no error
    // A link in the file's place goes, never what it points to.
    auto target = dir.path() / "target";
    ASSERT_TRUE(write_file_durable(target, "keep"));
    fs::create_symlink(target, file);
    EXPECT_TRUE(remove_file_durable(file));
    // symlink_status does not follow the link, so a link still standing would be noticed even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(read_file_nofollow(target, 1 << 20).value(), "keep");
    auto folder = dir.path() / "folder";
    fs::create_directory(folder);
    EXPECT_FALSE(remove_file_durable(folder));
    EXPECT_TRUE(fs::is_directory(folder));
}

// A refusal says why, with the system's code where one caused it.
TEST(DurableFileTest, AFailureCarriesTheSystemsCode) {
    os::testing::TempDir dir;
    auto folder = dir.path() / "folder";
    fs::create_directory(folder);
    struct Case {
        const char* name;
        Result<void> result;
        std::errc code;
    };
    // The calls run while the array is built, after the folder exists, and the loop only inspects
    // the stored results. Both folder cases can share one folder because each call refuses it and
    // leaves it in place.
    const Case cases[] = {
        {"folder in the target's place", write_file_durable(folder, "new"), std::errc::is_a_directory},
        {"missing parent folder", write_file_durable(dir.path() / "missing" / "unit.json", "new"),
         std::errc::no_such_file_or_directory},
        {"removing a folder", remove_file_durable(folder), std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().code, std::make_error_code(c.code)) << c.name;
        // The message is exactly the system's text for the code, with no path added.
        EXPECT_EQ(c.result.error().message, std::make_error_code(c.code).message()) << c.name;
    }
}

}  // namespace
}  // namespace zelk
