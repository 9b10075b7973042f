/*
 * Checks that an opened archive stays bound to the file and size seen at the check. Three tests
 * open a file, then grow, replace or shrink it on disk, and compare what the stream yields with
 * the checked content. The last one covers refusals, using a FIFO and a file one byte over a small
 * cap. All run in a temporary folder as the current user, so the owner check passes.
 */
#include "server/gui_log_archive.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators take raw characters, so whitespace and newlines survive and the
// comparison is byte for byte.
std::string read_all(std::istream& stream) {
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Opening in append mode extends the same file in place, so a descriptor opened earlier sees the
// growth.
void append(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

class CheckedGuiArchiveTest : public ::testing::Test {
protected:
    fs::path put(const std::string& content) {
        const fs::path path = dir.path() / "gui.zip";
        EXPECT_TRUE(write_file(path, content));
        return path;
    }
    testing::TempDir dir;
};

TEST_F(CheckedGuiArchiveTest, AnArchiveThatGrowsAfterTheCheckYieldsOnlyWhatWasChecked) {
    // 204817 bytes is not a multiple of the 64 KiB buffer, so the read needs several refills and
    // the last one has to be cut short by the remaining count.
    const std::string checked_bytes(200 * 1024 + 17, 'a');
    const auto path = put(checked_bytes);
    auto opened = CheckedGuiArchive::open({path, ::getuid()});
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& archive = *opened;
    EXPECT_EQ(archive->size(), checked_bytes.size());
    // Written by the user after the daemon looked: far past the cap would be the same.
    append(path, std::string(1024 * 1024, 'b'));
    EXPECT_EQ(read_all(archive->stream()), checked_bytes);
    EXPECT_FALSE(archive->stream().bad());
}

TEST_F(CheckedGuiArchiveTest, ItIsReadFromTheCheckedFileNotWhatThePathNamesLater) {
    const auto path = put("checked");
    auto opened = CheckedGuiArchive::open({path, ::getuid()});
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& archive = *opened;
    // Removing first makes the next write create a new file under the old name, while the open
    // descriptor still refers to the removed one.
    fs::remove(path);
    ASSERT_TRUE(write_file(path, "swapped in after the check"));
    EXPECT_EQ(read_all(archive->stream()), "checked");
}

TEST_F(CheckedGuiArchiveTest, AShrunkArchiveYieldsWhatIsLeft) {
    const auto path = put(std::string(1000, 'x'));
    auto opened = CheckedGuiArchive::open({path, ::getuid()});
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& archive = *opened;
    // The buffer asks for 1000 bytes, gets 10, and the next read returns 0, which ends the stream
    // without an error.
    fs::resize_file(path, 10);
    EXPECT_EQ(read_all(archive->stream()), std::string(10, 'x'));
}

// Links, folders, other owners and missing files are refused as the log bundle's tests show.
TEST_F(CheckedGuiArchiveTest, AFifoIsRefusedWithoutWaitingAndTheCapIsInclusive) {
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.zip").c_str(), 0600), 0);
    const auto fifo = CheckedGuiArchive::open({dir.path() / "fifo.zip", ::getuid()});
    ASSERT_FALSE(fifo);
    EXPECT_THAT(fifo.error().message, ::testing::HasSubstr("is a FIFO, not a regular file"));

    // One file of 101 bytes serves both sides of the limit: a cap of 100 refuses it, a cap of 101
    // takes it whole.
    const auto path = put(std::string(101, 'x'));
    const auto over = CheckedGuiArchive::open({path, ::getuid()}, 100);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "101 bytes exceed the limit of 100");
    const auto at_cap = CheckedGuiArchive::open({path, ::getuid()}, 101);
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_EQ(read_all((*at_cap)->stream()).size(), 101u);
}

}  // namespace
}  // namespace zelk
