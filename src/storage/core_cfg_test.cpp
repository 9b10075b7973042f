/*
 * Checks the encrypted configuration unit through real files, and the cipher helpers directly. The
 * fixture gives each test a scratch file and a random key and vector; make_unit() opens that file
 * with whatever key the fixture holds at that moment. Most tests write through one unit, or put
 * raw bytes in place, then open another unit to see what is read back from disk. Damaged content
 * must leave the unit empty and the file untouched.
 */
#include "storage/aes_cbc.h"
#include "storage/core_cfg.h"
#include "storage/persistent_unit_storage.h"

#include "core/crypto/testing/test_pki.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zelk::platform::at {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Unit = PersistentAtomicUnitStorage<CfgObject>;

// Codes 33 to 126 are the printable characters without the space. Quotes and backslashes are among
// them, so random seeds can need JSON escaping too.
std::string random_ascii(std::size_t length) {
    std::random_device rd;
    std::uniform_int_distribution<int> printable(33, 126);
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        s.push_back(static_cast<char>(printable(rd)));
    }
    return s;
}

std::string hex(std::string_view bytes) {
    return to_hex_string(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

class CoreCfgTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.path() / "core_cfg";
    std::string key = random_ascii(32);
    std::string iv = random_ascii(16);

    // The codec copies the key and vector, so changing the fixture's `key` affects only units made
    // afterwards.
    Unit make_unit() { return Unit(file, core_cfg_codec(key, iv)); }
    static CfgObject seeds(std::string upgrade, std::string uninstall) {
        return CfgObject{{std::move(upgrade), std::move(uninstall)}};
    }
};

TEST_F(CoreCfgTest, RoundTripWritesPaddedCiphertextAndSameValueGivesSameFile) {
    {
        auto unit = make_unit();
        EXPECT_FALSE(unit.get().has_value());
        unit.store(seeds("a", "b"));
    }
    auto first = read_file(file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 64u);  // 60 bytes of JSON padded to the next block
    auto plain = aes256_cbc_decrypt(*first, key, iv);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, R"({"anti_tamper_bypass_seeds":{"uninstall":"b","upgrade":"a"}})");

    // A new unit has to take the value from the file, whereas the first one could have answered
    // from memory.
    auto unit = make_unit();
    ASSERT_TRUE(unit.get().has_value());
    EXPECT_EQ(**unit.get(), seeds("a", "b"));
    unit.store(seeds("a", "b"));
    EXPECT_EQ(read_file(file), first);
}

TEST_F(CoreCfgTest, LongSeedsRoundTrip) {
    // Appended in place: g++ 12 at -O2 takes + on a temporary string for an overflow.
    std::string upgrade(5000, 'u');
    // A quote and a backslash each grow to two characters in JSON, so this checks escaping as well
    // as length.
    upgrade.append("\"\\");
    auto value = seeds(std::move(upgrade), random_ascii(3000));
    make_unit().store(value);
    auto unit = make_unit();
    ASSERT_TRUE(unit.get().has_value());
    EXPECT_EQ(**unit.get(), value);
}

TEST_F(CoreCfgTest, FileMadeByOpensslDecryptsAndMatchesOurCiphertext) {
    const std::string openssl = "/usr/bin/openssl";
    if (access(openssl.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no openssl tool";
    }
    auto plain = dir.path() / "plain.json";
    // The text must match what the JSON dump gives, without spaces and with "uninstall" first, or
    // the byte comparison at the end would fail.
    ASSERT_TRUE(write_file(plain, R"({"anti_tamper_bypass_seeds":{"uninstall":"seed-un","upgrade":"seed-up"}})"));
    // With -K and -iv the tool takes the raw key and vector in hex, so it derives nothing from a
    // password and writes no salt header: the file is bare ciphertext like ours.
    ASSERT_EQ(testing::run_process({openssl, "enc", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-in", plain.string(), "-out",
                   file.string()}),
              0);
    auto made_by_tool = read_file(file);

    auto unit = make_unit();
    ASSERT_TRUE(unit.get().has_value());
    EXPECT_EQ(**unit.get(), seeds("seed-up", "seed-un"));
    unit.store(seeds("seed-up", "seed-un"));
    EXPECT_EQ(read_file(file), made_by_tool);
}

TEST_F(CoreCfgTest, UnreadableFilesGiveWarningAndEmptyUnit) {
    auto encrypt = [&](std::string_view text) { return *aes256_cbc_encrypt(text, key, iv); };
    // A block whose last byte is not a valid padding length.
    std::string bad_padding = encrypt("0123456789abcde\x11").substr(0, 16);
    struct Case {
        std::string content;
        std::string reason;
    };
    // The first three fail in the cipher: 17 bytes are not whole blocks, empty content has no last
    // block, and the third ends in 0x11, which is 17 and above the largest padding of 16. The
    // others decrypt well and fail in the JSON steps. "upgrade" is read before "uninstall", which
    // decides the error reported.
    std::vector<Case> cases = {
        {std::string(17, 'x'), "failed to decrypt an encrypted base64 blob: Failed to finalize the decryption"},
        {"", "failed to decrypt an encrypted base64 blob: Failed to finalize the decryption"},
        {bad_padding, "failed to decrypt an encrypted base64 blob: Failed to finalize the decryption"},
        {encrypt(R"({"other":1})"), "[json.exception.out_of_range.403] key 'anti_tamper_bypass_seeds' not found"},
        {encrypt(R"({"anti_tamper_bypass_seeds":{"upgrade":1,"uninstall":"x"}})"),
         "[json.exception.type_error.302] type must be string, but is number"},
        {encrypt(R"({"anti_tamper_bypass_seeds":{"upgrade":"x"}})"),
         "[json.exception.out_of_range.403] key 'uninstall' not found"},
        {encrypt("not json"), "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(write_file(file, c.content));
        // Capturing starts before the unit is made, so a warning given during construction is
        // caught too.
        LogCapture logs;
        auto unit = make_unit();
        EXPECT_FALSE(unit.get().has_value());
        EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from '" +
                                            file.string() + "': " + c.reason));
        // A failed read must not replace or clear the file.
        EXPECT_EQ(read_file(file), c.content);
    }
}

TEST_F(CoreCfgTest, WrongKeyGivesEmptyUnit) {
    make_unit().store(seeds("a", "b"));
    key = random_ascii(32);
    LogCapture logs;
    auto unit = make_unit();
    EXPECT_FALSE(unit.get().has_value());
    // The reason is left out of the check because it can vary: a wrong key mostly breaks the
    // padding, but now and then the padding looks valid and the JSON parser fails instead.
    EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from"));
}

TEST_F(CoreCfgTest, KeyOfWrongLengthFailsStoreBeforeWriting) {
    make_unit().store(seeds("a", "b"));
    auto before = read_file(file);
    key = "short";
    // Making the unit does not throw, although the short key cannot decrypt the existing file
    // either; the error reaches the caller only from store().
    auto unit = make_unit();
    try {
        unit.store(seeds("c", "d"));
        ADD_FAILURE() << "store succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to encrypt core config object: Failed to init the encryption");
    }
    // Encryption comes before the file is opened for writing, so the earlier content survives a
    // failed store.
    EXPECT_EQ(read_file(file), before);
}

TEST(AesCbc, CiphertextIsNextMultipleOfBlockAbovePlaintext) {
    std::string key(32, 'k');
    std::string iv(16, 'i');
    // Lengths on both sides of block borders. Padding is always added, so 0 bytes give 16, 15 give
    // 16, 16 give 32 and 300 give 304.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 300u}) {
        auto result = aes256_cbc_encrypt(std::string(n, 'p'), key, iv);
        ASSERT_TRUE(result.has_value()) << n;
        EXPECT_EQ(result->size(), (n / 16 + 1) * 16) << n;
        EXPECT_EQ(aes256_cbc_decrypt(*result, key, iv), std::string(n, 'p'));
    }
    // The input is one whole block and the key is valid, so only the 5-byte vector can cause the
    // init error.
    auto bad_iv = aes256_cbc_decrypt(std::string(16, 'c'), key, "short");
    ASSERT_FALSE(bad_iv.has_value());
    EXPECT_EQ(bad_iv.error().message, "Failed to init the decryption");
}

}  // namespace
}  // namespace zelk::platform::at
