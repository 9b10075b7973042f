/*
 * Tests the file, text, JSON and clock helpers against real files in temporary folders and the
 * running clocks. TrimTest is a fixture that fills a folder with files of known age and plain
 * folders, so that each trimming test can tell by name which entries had to go. Where a helper is
 * expected to log, a LogCapture is searched for the message.
 */
#include "core/utils.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace zelk {
namespace {

namespace fs = std::filesystem;

TEST(UtilsTest, ReadAndWriteWholeFiles) {
    testing::TempDir dir;
    auto empty = dir.path() / "empty";
    ASSERT_TRUE(write_file(empty, ""));
    auto content = read_file(empty);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, "");
    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    EXPECT_FALSE(read_file(dir.path()).has_value());  // a folder in the file's place
    EXPECT_FALSE(write_file(dir.path() / "no-such-folder" / "f", "x"));

    // The length is given because the text holds a zero byte: without it the string would end
    // after "a". The zero and 0xff show that content passes through unchanged.
    std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(write_file(dir.path() / "bin", binary));
    EXPECT_EQ(read_file(dir.path() / "bin").value(), binary);
}

// Linux's /dev/full opens normally but refuses written data for lack of space, so this reaches the
// failure after the open succeeded.
TEST(UtilsTest, WriteFileToFullDeviceFails) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    EXPECT_FALSE(write_file("/dev/full", std::string(1 << 16, 'x')));
}

TEST(UtilsTest, FileSizeOfRegularFilesOnly) {
    testing::TempDir dir;
    testing::LogCapture logs;
    ASSERT_TRUE(write_file(dir.path() / "f", "12345"));
    // Comparing the optional itself makes an empty answer a plain test failure instead of a read
    // of a missing value.
    EXPECT_EQ(get_file_size(dir.path() / "f"), 5u);
    EXPECT_FALSE(get_file_size(dir.path()).has_value());
    EXPECT_FALSE(get_file_size(dir.path() / "missing").has_value());
    EXPECT_TRUE(logs.contains("file " + (dir.path() / "missing").string() + " does not exist, cannot get file size"));
}

TEST(UtilsTest, OpenCFileReportsErrno) {
    testing::TempDir dir;
    auto [ok, ok_err] = open_c_file(dir.path() / "f", "wb");
    // Stops the test on a null stream, which must not reach fclose below.
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok_err, 0);
    std::fclose(ok);
    auto [bad, bad_err] = open_c_file(dir.path() / "missing" / "f", "wb");
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(bad_err, ENOENT);
}

class TrimTest : public ::testing::Test {
protected:
    // Files get set times one minute apart, because files written in quick succession could share
    // a time and leave the order of removal open. Folders need no age, since trimming does not
    // sort them. A failed ASSERT leaves only this helper, not the calling test.
    void make_files(int files, int folders) {
        auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
        for (int i = 0; i < files; ++i) {
            auto p = dir.path() / ("f" + std::to_string(i));
            ASSERT_TRUE(write_file(p, "x"));
            fs::last_write_time(p, base + std::chrono::minutes(i));  // f0 is the oldest
        }
        for (int i = 0; i < folders; ++i) {
            fs::create_directory(dir.path() / ("d" + std::to_string(i)));
        }
    }
    bool exists(const std::string& name) { return fs::exists(dir.path() / name); }
    testing::TempDir dir;
    testing::LogCapture logs;
};

// 12 - 10 = 2 files go, so f2 is the first that must survive.
TEST_F(TrimTest, TwelveFilesLimitTen) {
    make_files(12, 0);
    trim_oldest_files_in_directory(dir.path(), 10);
    EXPECT_FALSE(exists("f0"));
    EXPECT_FALSE(exists("f1"));
    EXPECT_TRUE(exists("f2"));
    EXPECT_TRUE(logs.contains("Deleted old file " + (dir.path() / "f0").string()));
}

// 9 + 3 = 12 entries, two over the limit: the folders push f0 and f1 out although there are fewer
// than ten files.
TEST_F(TrimTest, FoldersCountButStay) {
    make_files(9, 3);
    trim_oldest_files_in_directory(dir.path(), 10);
    EXPECT_FALSE(exists("f0"));
    EXPECT_FALSE(exists("f1"));
    EXPECT_TRUE(exists("f2"));
    EXPECT_TRUE(exists("d0"));
}

// 6 entries against a limit of 2 makes four too many, but there is only one file to remove, so the
// folder stays over its limit.
TEST_F(TrimTest, NeverMoreThanTheFilesThereAre) {
    make_files(1, 5);
    trim_oldest_files_in_directory(dir.path(), 2);
    EXPECT_FALSE(exists("f0"));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(exists("d" + std::to_string(i)));
    }
}

TEST(UtilsTest, TextHelpers) {
    const unsigned char bytes[] = {0x00, 0xAB};
    EXPECT_EQ(to_hex_string(bytes, 2), "00AB");
    EXPECT_EQ(to_hex_string(bytes, 0), "");
    // The expected bytes start with a zero, hence the explicit length of 2.
    EXPECT_EQ(hex_decode("00ab"), std::string("\x00\xab", 2));
    EXPECT_EQ(hex_decode("00AB"), std::string("\x00\xab", 2));
    EXPECT_EQ(hex_decode(""), std::string());
    // All 256 values, so that the round trip covers both digits of each byte, zero and the bytes
    // that are negative as a signed char.
    const std::string every_byte = [] {
        std::string all;
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
        return all;
    }();
    EXPECT_EQ(hex_decode(hex_encode(every_byte.data(), every_byte.size())), every_byte);
    // Odd lengths, a bad low digit, a bad high digit, a leading space (length 3, so odd as well)
    // and a "0x" prefix, which has an even length but fails on the x.
    for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
    EXPECT_EQ(int_to_hex_string(-1), "ffffffff");
    EXPECT_EQ(int_to_hex_string(255), "ff");
    EXPECT_EQ(int_to_hex_string(0), "0");
    EXPECT_EQ(to_lower("AbC", 3), "abc");
    EXPECT_TRUE(is_slash("/x"));
    EXPECT_FALSE(is_slash(""));
    EXPECT_FALSE(is_slash("x/"));
    EXPECT_EQ(enabled_json_string(true), R"({"enabled":true})");
    nlohmann::json j = {{"a", 1}};
    set_enabled_flag(j, false);
    EXPECT_EQ(dump_json(j), R"({"a":1,"enabled":false})");
}

TEST(UtilsTest, DumpJsonReplacesInvalidUtf8) {
    // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes its own replacement character, the
    // three bytes EF BF BD.
    nlohmann::json j = {{"path", std::string("/tmp/\xff\xfe.txt")}};
    std::string out;
    ASSERT_NO_THROW(out = dump_json(j));
    EXPECT_EQ(out, "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

TEST(UtilsTest, ClockReadings) {
    // The two readings are taken at different moments and both drop fractions, so they may differ
    // by a second even when correct.
    EXPECT_NEAR(static_cast<double>(unix_time_milliseconds() / 1000), static_cast<double>(unix_time_seconds()), 2.0);
    std::chrono::steady_clock::time_point t;
    steady_now(t);
    EXPECT_GE(steady_elapsed(t), 0);
    // The bound fits microseconds only: a current time counted in seconds or milliseconds would
    // fall far below it.
    EXPECT_GT(system_now().time_since_epoch().count(), 1'600'000'000'000'000LL);
    EXPECT_TRUE(std::regex_match(get_local_time_iso8601(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4})")));
    testing::TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "f", "x"));
    // The tolerance leaves room for the conversion between the file clock and the system clock and
    // for a slow run.
    EXPECT_NEAR(static_cast<double>(file_last_write_unix_seconds(dir.path() / "f")),
                static_cast<double>(unix_time_seconds()), 5.0);
    EXPECT_THROW(file_last_write_unix_seconds(dir.path() / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace zelk
