/*
 * Checks the descriptor helpers on a real file, with whole writes, access at offsets and a bounded
 * read, and checks that wiping empties a string.
 */
#include "os/files/file_io.h"

#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace zelk {
namespace {

TEST(FileIoTest, WholeWritesAndReadsAtOffsets) {
    os::testing::TempDir dir;
    const int fd = ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string big(100000, 'a');
    ASSERT_TRUE(write_all(fd, big));
    // Replaces the last two a's and adds one byte, making the file 100001 bytes long.
    ASSERT_TRUE(pwrite_all(fd, "XYZ", 99998));
    std::string tail(4, '\0');
    ASSERT_TRUE(pread_exact(fd, tail.data(), 4, 99997));
    EXPECT_EQ(tail, "aXYZ");
    // Past the end: refused, not a short read taken for whole.
    const auto beyond = pread_exact(fd, tail.data(), 4, 99999);
    // Only two of the four bytes exist from 99999 on.
    EXPECT_FALSE(beyond);
    // write_all left the offset at 100000 and the calls with an offset did not move it.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const auto all = read_all(fd, 100001, Wipe::yes);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 100001u);
    EXPECT_EQ(all->substr(99997), "aXYZ");
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd, 100000).error().code, std::errc::file_too_large);
    ::close(fd);
}

TEST(FileIoTest, WipeEmptiesTheText) {
    std::string secret = "private key";
    wipe_text(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace zelk
