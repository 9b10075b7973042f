/*
 * Writes real archives with ZipWriter and reads them back from disk, checking entry names, bytes,
 * log lines and the answer of close(). A fixture supplies a temporary folder and a log capture.
 * Tests that read an archive first finish it, with close() or the destructor, because a zip's
 * directory of entries is written last. Failures fall into two groups: a source that cannot be
 * opened leaves the archive good, while one that breaks in mid-entry makes close() answer false.
 * Two custom stream buffers and a raw header reader cover read errors and the zip64 form.
 */
#include "core/zip/zip_writer.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <streambuf>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::read_zip;
using testing::zip_names;
using Names = std::vector<std::string>;

class ZipWriterTest : public ::testing::Test {
protected:
    // Returns the full path, so a test can hand it straight to the writer. An absolute argument
    // would replace the temporary folder in the join, so pass relative ones. A failed write is
    // recorded but does not stop the test.
    fs::path put(const fs::path& relative, std::string_view content) {
        auto path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(write_file(path, content));
        return path;
    }
    fs::path archive() const { return dir.path() / "out.zip"; }
    // The "logs" folder of the examples: a.txt and old/b.txt.
    fs::path make_logs() {
        put("logs/a.txt", "alpha\n");
        put("logs/old/b.txt", "bravo\n");
        return dir.path() / "logs";
    }

    // Fixture members outlive the locals of a test body, so a ZipWriter still open at the end of a
    // test is destroyed while the folder and the log capture exist.
    testing::TempDir dir;
    testing::LogCapture logs;
};

// A stream that hands out some bytes and then fails as a broken disk would.
class FailingBuffer : public std::streambuf {
public:
    // The get area points into head_, not into the parameter, which is gone after construction.
    // Once the head is used up the stream calls underflow().
    explicit FailingBuffer(std::string head) : head_(std::move(head)) {
        setg(head_.data(), head_.data(), head_.data() + head_.size());
    }

protected:
    // std::istream catches this exception and sets badbit, as its exception mask is empty by
    // default. The writer therefore sees a bad stream, which it must tell apart from a normal end
    // of input.
    int_type underflow() override { throw std::ios_base::failure("device error"); }

private:
    std::string head_;
};

TEST_F(ZipWriterTest, RecursiveWalkNamesEntriesByFolderPath) {
    auto folder = make_logs();
    ZipWriter zip(archive());
    zip.add_directory(folder, true);
    ASSERT_TRUE(zip.close());
    auto entries = read_zip(archive());
    // Checked before the map is filled, since two entries with the same name would collapse into
    // one key there. The map also makes the comparison independent of the order in which the
    // folder is walked.
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, std::string> content;
    for (const auto& e : entries) {
        content[e.name] = e.content;
        EXPECT_EQ(e.method, 8) << e.name;  // deflate
        EXPECT_EQ(e.external_attributes, 0u) << e.name;
    }
    EXPECT_EQ(content, (std::map<std::string, std::string>{{"logs/a.txt", "alpha\n"}, {"logs/old/b.txt", "bravo\n"}}));
}

TEST_F(ZipWriterTest, FlatWalkSkipsSubFolders) {
    auto folder = make_logs();
    ZipWriter zip(archive());
    // The filename() of a path ending in a slash is empty, so the writer cannot take the entry
    // prefix from it directly: the name must still come out as "logs/a.txt", not "/a.txt".
    zip.add_directory(folder.string() + "/", false);  // a trailing slash names the same folder
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(zip_names(archive()), Names{"logs/a.txt"});
}

TEST_F(ZipWriterTest, DeepFolderEntriesCarryEveryLevel) {
    put("top/one/two/c.txt", "charlie");
    put("top/one/d.txt", "delta");
    fs::create_directories(dir.path() / "top/empty");
    ZipWriter zip(archive());
    zip.add_directory(dir.path() / "top", true);
    ASSERT_TRUE(zip.close());
    // An empty folder leaves no trace.
    EXPECT_EQ(zip_names(archive()), (Names{"top/one/d.txt", "top/one/two/c.txt"}));
}

TEST_F(ZipWriterTest, MissingFileIsLoggedAndArchiveStaysUsable) {
    auto missing = dir.path() / "nope.txt";
    auto present = put("here.txt", "h");
    ZipWriter zip(archive());
    EXPECT_FALSE(zip.try_add_file(missing));
    EXPECT_TRUE(logs.contains(fmt::format("failed to add file '{}' to the zip. reason: {}", missing.string(),
                                          "failed to open file received to zip")));
    // The throwing and the non-throwing form fail alike on a file that does not open. Neither has
    // begun an entry by then, so the archive is not marked incomplete and close() below answers
    // true.
    EXPECT_THROW(zip.add_file(missing), std::runtime_error);
    EXPECT_TRUE(zip.try_add_file(present));
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(zip_names(archive()), Names{"here.txt"});
}

TEST_F(ZipWriterTest, DirectoryOperationsOnARegularFile) {
    auto file = put("plain.txt", "x");
    ZipWriter zip(archive());
    EXPECT_FALSE(zip.try_add_directory(file, true));
    EXPECT_TRUE(logs.contains(
        fmt::format("failed to add directory '{}' to the zip. reason: path is not a directory", file.string())));
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        zip.add_directory(file, false);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "path is not a directory");
    }
    EXPECT_FALSE(zip.try_add_directory(dir.path() / "missing", true));
    ASSERT_TRUE(zip.close());
    EXPECT_TRUE(read_zip(archive()).empty());
    EXPECT_EQ(fs::file_size(archive()), 22u);  // the end record alone
}

TEST_F(ZipWriterTest, ZeroLengthFileAndExplicitName) {
    auto empty = put("empty.log", "");
    auto named = put("original-name.txt", "renamed content");
    ZipWriter zip(archive());
    EXPECT_TRUE(zip.try_add_file(empty));
    EXPECT_TRUE(zip.try_add_file(named, "inside/other.txt"));
    ASSERT_TRUE(zip.close());
    auto entries = read_zip(archive());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "empty.log");
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[0].declared_size, 0u);
    EXPECT_EQ(entries[1].name, "inside/other.txt");
    EXPECT_EQ(entries[1].content, "renamed content");
}

TEST_F(ZipWriterTest, SymbolicLinksInsideTheFolderAreNotFollowed) {
    auto folder = make_logs();
    auto secret = put("outside/secret.txt", "do not ship");
    // If links were followed, the archive would gain "logs/link-to-file.txt" and
    // "logs/link-to-folder/secret.txt". The target lies beside the "logs" folder, so a link is the
    // only way to reach it.
    fs::create_symlink(secret, folder / "link-to-file.txt");
    fs::create_directory_symlink(dir.path() / "outside", folder / "link-to-folder");
    fs::create_symlink(dir.path() / "dangling", folder / "dangling.txt");
    ZipWriter zip(archive());
    EXPECT_TRUE(zip.try_add_directory(folder, true));
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(zip_names(archive()), (Names{"logs/a.txt", "logs/old/b.txt"}));
}

TEST_F(ZipWriterTest, FileThatCannotBeReadIsSkippedWithoutBlocking) {
    auto folder = make_logs();
    // Opening a FIFO for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo((folder / "pipe.log").c_str(), 0600), 0);
    ZipWriter zip(archive());
    // Still true: one file that cannot be added costs only that file, not the folder.
    EXPECT_TRUE(zip.try_add_directory(folder, false));
    EXPECT_TRUE(logs.contains(fmt::format("failed to add file '{}' to the zip. reason: {}",
                                          (folder / "pipe.log").string(), "failed to open file received to zip")));
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(zip_names(archive()), Names{"logs/a.txt"});
}

TEST_F(ZipWriterTest, LeaveOutFilterKeepsEntriesOut) {
    auto folder = make_logs();
    put("logs/secret.key", "k");
    ZipWriter zip(archive());
    zip.add_directory(folder, true, [](const fs::directory_entry& e) { return e.path().extension() == ".key"; });
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(zip_names(archive()), (Names{"logs/a.txt", "logs/old/b.txt"}));
}

TEST_F(ZipWriterTest, CloseTwiceWarnsOnceAndKeepsTheArchive) {
    put("a.txt", "alpha");
    {
        ZipWriter zip(archive());
        zip.add_file(dir.path() / "a.txt");
        EXPECT_TRUE(zip.close());
        EXPECT_TRUE(zip.close());
    }  // the destructor does not close again
    // The second close() logs the one warning. A destructor that called close() again would raise
    // the count to 2.
    EXPECT_EQ(logs.count("tried to close an already closed zip file"), 1u);
    EXPECT_EQ(zip_names(archive()), Names{"a.txt"});
}

TEST_F(ZipWriterTest, DestructorFinishesAnOpenArchive) {
    put("a.txt", "alpha");
    {
        ZipWriter zip(archive());
        zip.add_file(dir.path() / "a.txt");
    }
    EXPECT_EQ(zip_names(archive()), Names{"a.txt"});
}

TEST_F(ZipWriterTest, StreamEntryReadsAcrossChunks) {
    std::string text;
    // Each line is 47 characters plus the digits of its number, 253890 bytes in all: 30 full
    // chunks of 8192 and a last one of 8130. The running number makes a lost, repeated or swapped
    // chunk show up in the comparison.
    for (int i = 0; i < 5000; ++i) {
        text += fmt::format("line {} of a log that spans several 8 KiB chunks\n", i);
    }
    std::istringstream stream(text);
    ZipWriter zip(archive());
    zip.add_stream(stream, "stream.txt");
    ASSERT_TRUE(zip.close());
    auto entries = read_zip(archive());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, text);
}

TEST_F(ZipWriterTest, ReadErrorInsideAStreamFailsTheArchive) {
    FailingBuffer buffer(std::string(100, 'x'));
    std::istream stream(&buffer);
    ZipWriter zip(archive());
    try {
        zip.add_stream(stream, "broken.txt");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to read file received to zip");
    }
    // The entry was already begun when the read failed, so its damage cannot be undone and close()
    // has to report it, even though the caller caught the exception.
    EXPECT_FALSE(zip.close());
    EXPECT_TRUE(logs.contains("zip file is incomplete: an entry failed while it was written"));
}

TEST_F(ZipWriterTest, ReadErrorInsideAFileFailsTheArchive) {
    // A regular file whose first read fails with EIO.
    const fs::path unreadable = "/proc/self/mem";
    ZipWriter zip(archive());
    put("a.txt", "alpha");
    EXPECT_TRUE(zip.try_add_file(dir.path() / "a.txt"));
    // Unlike a missing file, this one opens, so the failure comes inside the entry. The good entry
    // before it does not rescue the archive.
    EXPECT_FALSE(zip.try_add_file(unreadable, "mem"));
    EXPECT_TRUE(logs.contains(fmt::format("failed to add file '{}' to the zip. reason: {}", unreadable.string(),
                                          "failed to read file received to zip")));
    EXPECT_FALSE(zip.close());
}

TEST_F(ZipWriterTest, FailedCloseIsReported) {
    // Every write to /dev/full fails with ENOSPC once the buffer is flushed, also for root.
    ZipWriter zip("/dev/full");
    std::istringstream stream("small");
    // Buffering decides whether the full device is noticed here or only in close(), so a throw is
    // accepted but not required. The log check below is loose for the same reason.
    try {
        zip.add_stream(stream, "a.txt");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(zip.close());
    EXPECT_TRUE(logs.contains_substring("zip file"));
}

TEST_F(ZipWriterTest, CreateFailsInAMissingFolder) {
    try {
        ZipWriter zip(dir.path() / "missing" / "out.zip");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to create zip file");
    }
}

TEST_F(ZipWriterTest, CreateReplacesAnExistingFileAndAddModeAppends) {
    put("old.zip", "this is not a zip");
    put("a.txt", "alpha");
    put("b.txt", "bravo");
    {
        ZipWriter zip(dir.path() / "old.zip");
        zip.add_file(dir.path() / "a.txt");
        ASSERT_TRUE(zip.close());
    }
    {
        // Add mode must keep a.txt from the first round, whereas the plain constructor above
        // discarded the old content.
        ZipWriter zip(dir.path() / "old.zip", ZipWriter::AddToExisting{});
        zip.add_file(dir.path() / "b.txt");
        ASSERT_TRUE(zip.close());
    }
    EXPECT_EQ(zip_names(dir.path() / "old.zip"), (Names{"a.txt", "b.txt"}));
    EXPECT_THROW(ZipWriter(dir.path() / "a.txt", ZipWriter::AddToExisting{}), std::runtime_error);
}

TEST(ZipEntrySize, Zip64FromTheSizeWhoseDeflatedFormMayReach4GiB) {
    struct Row {
        std::uint64_t size;
        bool zip64;
    };
    // The limit lies between 4 GiB less 2 MiB and 4 GiB less 1 MiB. Data that does not compress
    // grows by about 5 bytes per 16 KiB block, some 1.25 MiB at this size: the first still fits
    // below 4 GiB, the second does not.
    for (const Row& row : {Row{0, false}, Row{1 << 20, false}, Row{0xFFE00000ULL, false}, Row{0xFFF00000ULL, true},
                           Row{0xFFFFFFFFULL, true}, Row{0x100000000ULL, true}, Row{0x500000000ULL, true}}) {
        EXPECT_EQ(zip_entry_needs_zip64(row.size), row.zip64) << row.size;
    }
}

// Local file header at `offset`: answers the length of its extra field and whether it holds a zip64 record.
std::pair<std::uint16_t, bool> local_extra(const fs::path& archive, std::uint64_t offset) {
    std::ifstream in(archive, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    unsigned char header[30] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // The fixed part of a local header is 30 bytes, with the name length at offset 26 and the
    // extra length at 28, low byte first. For "a.txt" the bytes 5 and 0 give 5.
    const std::uint16_t name_length = static_cast<std::uint16_t>(header[26] | header[27] << 8);
    const std::uint16_t extra_length = static_cast<std::uint16_t>(header[28] | header[29] << 8);
    std::string extra(extra_length, '\0');
    // The name sits between the fixed part and the extra field, so it is skipped.
    in.seekg(name_length, std::ios::cur);
    in.read(extra.data(), extra_length);
    // A record starts with a two-byte id and a two-byte length, hence the minimum of 4, which also
    // guards the indexing. Id 1 is zip64; only the first record is looked at.
    return {extra_length, extra_length >= 4 && extra[0] == 1 && extra[1] == 0};
}

TEST_F(ZipWriterTest, SmallEntryCarriesNoExtraField) {
    put("a.txt", "alpha");
    ZipWriter zip(archive());
    zip.add_file(dir.path() / "a.txt");
    ASSERT_TRUE(zip.close());
    EXPECT_EQ(local_extra(archive(), 0), (std::pair<std::uint16_t, bool>{0, false}));
}

// A stream that cannot seek, so its size is unknown up front.
class UnseekableBuffer : public std::stringbuf {
public:
    explicit UnseekableBuffer(const std::string& text) : std::stringbuf(text) {}

protected:
    // Both overrides are needed: tellg() and relative seeks go through seekoff, absolute ones
    // through seekpos. Plain reading uses neither and still works.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

TEST_F(ZipWriterTest, StreamOfUnknownSizeUsesZip64AndReadsBack) {
    // A real entry of 4 GiB takes minutes under the sanitizers on a shared machine; the zip64 form is the same.
    UnseekableBuffer buffer("streamed without a known size");
    std::istream stream(&buffer);
    put("after.txt", "after");
    ZipWriter zip(archive());
    zip.add_stream(stream, "stream.txt");
    zip.add_file(dir.path() / "after.txt");
    ASSERT_TRUE(zip.close());
    // The local header precedes the data, so room for 64-bit sizes must be reserved before the
    // length is known, even though only 29 bytes follow.
    EXPECT_TRUE(local_extra(archive(), 0).second);
    auto entries = read_zip(archive());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "stream.txt");
    EXPECT_EQ(entries[0].content, "streamed without a known size");
    // Reading the next entry correctly shows that the zip64 entry before it did not upset the
    // offsets.
    EXPECT_EQ(entries[1].content, "after");
}

}  // namespace
}  // namespace zelk
