/*
 * Exercises the instance lock on real files in a temporary directory. The tests follow one lock
 * from the first holder through a refused second attempt, a move and the final release, then try
 * paths that must be refused, and last a leftover file with loose permissions. Conflicts are
 * produced inside one process, because each acquire opens the file anew.
 */
#include "os/instance_lock.h"

#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zelk::os {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string content_of(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstIsGone) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.lock";
    // Optional, so that the test can end this holder at a chosen point with reset().
    std::optional<InstanceLock> first;
    {
        auto taken = InstanceLock::acquire(path);
        ASSERT_TRUE(taken) << taken.error().message;
        first.emplace(std::move(*taken));
    }
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(content_of(path), pid + "\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another open file description of the same file conflicts, as another process's would.
    auto second = InstanceLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "another daemon already runs on this data directory (process " + pid + "): " + path.string() +
                  " is locked");
    // The lock attempt does not wait: a conflict comes back as EWOULDBLOCK, which on Linux is the
    // same number as EAGAIN, the errc named here.
    EXPECT_EQ(second.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(content_of(path), pid + "\n");  // the refused one wrote nothing

    // A moved lock is still held; the last owner's end releases it.
    InstanceLock moved = std::move(*first);
    // Destroys the moved-from lock, whose descriptor is already -1, so no close happens and the
    // lock stays with the new owner.
    first.reset();
    EXPECT_FALSE(InstanceLock::acquire(path));
    { InstanceLock gone = std::move(moved); }
    // Succeeds only because the inner scope above closed the last descriptor. The temporary result
    // gives the lock up again at the end of the statement.
    EXPECT_TRUE(InstanceLock::acquire(path));
}

TEST(InstanceLock, RefusesWhatIsNotAPlainFileOfItsOwn) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "target";
    struct Case {
        const char* name;
        fs::path path;
        // The message after the quoted path. An entry that starts with a colon is joined without a
        // space.
        std::string error_end;
        int system_error;  // the errno the failure carries; 0: none, the refusal is our own
    } cases[] = {
        {"symbolic link", dir.path() / "link.lock", "is a symbolic link; refusing to trust it", ELOOP},
        {"dangling symbolic link", dir.path() / "dangling.lock", "is a symbolic link; refusing to trust it", ELOOP},
        {"folder", dir.path() / "folder.lock", "is a folder, not a regular file", EPROTOTYPE},
        {"named pipe", dir.path() / "fifo.lock", "is a FIFO, not a regular file", EPROTOTYPE},
        {"missing data directory", dir.path() / "missing" / "daemon.lock", ": no such file", ENOENT},
        {"second name", dir.path() / "second.lock", "has 1 other name(s) (hard links); refusing a private file that "
         "another name reaches", EMLINK},
    };
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir.path() / "link.lock");
    // The link's target does not exist; an open with O_CREAT that followed the link would create
    // it.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.lock");
    fs::create_directory(dir.path() / "folder.lock");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
    // Gives the target a second name, so its link count is 2 and the message speaks of 1 other
    // name.
    fs::create_hard_link(target, dir.path() / "second.lock");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = InstanceLock::acquire(c.path);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message, "cannot take the instance lock: '" + c.path.string() + "'" +
                                            (c.error_end.starts_with(":") ? "" : " ") + c.error_end);
        EXPECT_EQ(lock.error().code.value(), c.system_error);
    }
    // Nothing was made or changed through a link.
    EXPECT_EQ(content_of(target), "keep");
    // Neither the dangling link's target nor the missing parent folder may appear as a side effect
    // of the failed attempts.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(InstanceLock, TightensALooseFileOfItsOwn) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.lock";
    std::ofstream(path) << "12345\n";
    // Set explicitly after creation, since the umask would otherwise decide which bits the new
    // file gets.
    fs::permissions(path, fs::perms(0666));
    auto lock = InstanceLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The old content must be cut off before the id is written. Without that, process 42 writing
    // over "12345" and its newline would leave the digits 45 on a second line.
    EXPECT_EQ(content_of(path), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace zelk::os
