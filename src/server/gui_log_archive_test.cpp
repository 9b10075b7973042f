#include "server/gui_log_archive.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;

std::string read_all(std::istream& stream) {
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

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
    const std::string checked_bytes(200 * 1024 + 17, 'a');
    const auto path = put(checked_bytes);
    std::string refusal;
    const auto archive = CheckedGuiArchive::open({path, ::getuid()}, &refusal);
    ASSERT_TRUE(archive) << refusal;
    EXPECT_EQ(archive->size(), checked_bytes.size());
    // Written by the user after the daemon looked: far past the cap would be the same.
    append(path, std::string(1024 * 1024, 'b'));
    EXPECT_EQ(read_all(archive->stream()), checked_bytes);
    EXPECT_FALSE(archive->stream().bad());
}

TEST_F(CheckedGuiArchiveTest, ItIsReadFromTheCheckedFileNotWhatThePathNamesLater) {
    const auto path = put("checked");
    std::string refusal;
    const auto archive = CheckedGuiArchive::open({path, ::getuid()}, &refusal);
    ASSERT_TRUE(archive) << refusal;
    fs::remove(path);
    ASSERT_TRUE(write_file(path, "swapped in after the check"));
    EXPECT_EQ(read_all(archive->stream()), "checked");
}

TEST_F(CheckedGuiArchiveTest, AShrunkArchiveYieldsWhatIsLeft) {
    const auto path = put(std::string(1000, 'x'));
    std::string refusal;
    const auto archive = CheckedGuiArchive::open({path, ::getuid()}, &refusal);
    ASSERT_TRUE(archive) << refusal;
    fs::resize_file(path, 10);
    EXPECT_EQ(read_all(archive->stream()), std::string(10, 'x'));
}

// Links, folders, other owners and missing files are refused as the log bundle's tests show.
TEST_F(CheckedGuiArchiveTest, AFifoIsRefusedWithoutWaitingAndTheCapIsInclusive) {
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.zip").c_str(), 0600), 0);
    std::string refusal;
    EXPECT_FALSE(CheckedGuiArchive::open({dir.path() / "fifo.zip", ::getuid()}, &refusal));
    EXPECT_EQ(refusal, "not a regular file");

    const auto path = put(std::string(101, 'x'));
    EXPECT_FALSE(CheckedGuiArchive::open({path, ::getuid()}, &refusal, 100));
    EXPECT_EQ(refusal, "101 bytes exceed the limit of 100");
    const auto at_cap = CheckedGuiArchive::open({path, ::getuid()}, &refusal, 101);
    ASSERT_TRUE(at_cap) << refusal;
    EXPECT_EQ(read_all(at_cap->stream()).size(), 101u);
}

}  // namespace
}  // namespace zelk
