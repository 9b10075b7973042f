/*
 * Checks the Base32 codec, the HMAC and the code functions against published vectors and at their
 * limits. The decode and encode helpers supply a pre-filled buffer and turn a negative result into
 * "<refused>", so table rows can be compared as plain strings. The tests climb from codec to MAC
 * to single codes to the window check, each layer resting on the one before. Limits are tested by
 * direct calls on small buffers with known filler bytes, which show where writing stopped.
 */
#include "runtime/one_time_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelk::rt {
namespace {

// "12345678901234567890", the shared secret of the RFC 4226 and RFC 6238 SHA-1 test vectors.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string hex(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, matching the way the expected MACs are written.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string decode(const char* text, int size = 64, int* result = nullptr) {
    // At least one element is allocated, so a size of 0 or below still comes with a usable
    // pointer. The filler 0xee differs from the zero terminator the decoder may add.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(size, 1)), 0xee);
    const int n = base32_decode(text, out.data(), size);
    if (result) {
        *result = n;
    }
    // The string is built from the count, not from a terminator, so zero bytes in the decoded data
    // would be kept.
    return n < 0 ? std::string("<refused>") : std::string(out.begin(), out.begin() + n);
}

std::string encode(const std::string& data, int size = 128) {
    std::vector<char> out(static_cast<std::size_t>(std::max(size, 1)), '#');
    const int n = base32_encode(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()),
                                out.data(), size);
    // Taking exactly n characters leaves the terminator and the '#' filler out of the comparison.
    return n < 0 ? std::string("<refused>") : std::string(out.data(), static_cast<std::size_t>(n));
}

TEST(Base32, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // One to six bytes cover every remainder of a five-byte group, and so every number of filling
    // bits. "foob" has 32 bits and needs 7 characters, 35 bits, the last 3 being zero. The 20-byte
    // secret fills 32 characters with nothing left over.
    for (const Case& c : std::vector<Case>{{"f", "MY"},
                                           {"fo", "MZXQ"},
                                           {"foo", "MZXW6"},
                                           {"foob", "MZXW6YQ"},
                                           {"fooba", "MZXW6YTB"},
                                           {"foobar", "MZXW6YTBOI"},
                                           {"12345678901234567890", kRfcSecret}}) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.plain);
    }
}

TEST(Base32, DecodeIsLenientAboutCaseBlanksDashesAndLookAlikes) {
    struct Case {
        const char* text;
        const char* same_as;
    };
    // The first three rows vary case and separators; the last three put 0, 8 and 1 where O, B and
    // L are meant.
    for (const Case& c : std::vector<Case>{{"mzxw6ytboi", "MZXW6YTBOI"},
                                           {"MZXW 6YTB-OI", "MZXW6YTBOI"},
                                           {"mz-xw\t6y\r\ntb oi", "MZXW6YTBOI"},
                                           {"MZXW6YTB0I", "MZXW6YTBOI"},
                                           {"MZXW6YT8", "MZXW6YTB"},
                                           {"MZXW6YT1", "MZXW6YTL"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode(c.text), decode(c.same_as));
        // Two refused texts would also compare equal above, so this makes sure the text really
        // decoded.
        EXPECT_NE(decode(c.text), "<refused>");
    }
}

TEST(Base32, DecodeRefusesPaddingAndForeignCharacters) {
    // "MZXW6===" yields all three bytes of "foo" before the first '=', and must still be refused
    // as a whole. The last text is a two-byte UTF-8 letter, whose bytes fall outside every
    // accepted range.
    for (const char* text : {"MZXW6===", "MY======", "MZ_XW", "MZXW6!", "\xc3\xa9"}) {
        int n = 0;
        decode(text, 64, &n);
        EXPECT_EQ(n, -1) << text;
    }
}

TEST(Base32, DecodeStopsWhenTheBufferIsFullAndTerminatesWhenThereIsRoom) {
    std::uint8_t out[4];
    std::memset(out, 0xee, sizeof out);
    // Five characters carry 25 bits, enough for the three bytes, so the rest of the text is not
    // read. The size passed is one less than the array, which leaves out[3] as a guard byte.
    EXPECT_EQ(base32_decode("MZXW6YTBOI", out, 3), 3);
    EXPECT_EQ(std::string(out, out + 3), "foo");
    EXPECT_EQ(out[3], 0xee);  // nothing written past the buffer

    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(base32_decode("MZXQ", out, 4), 2);
    EXPECT_EQ(out[2], 0);  // terminator after the data
    EXPECT_EQ(out[3], 0xee);

    EXPECT_EQ(base32_decode("MZXQ", out, 0), 0);
    EXPECT_EQ(base32_decode("MZXQ", out, -5), 0);
    // The two calls before this one return without touching the buffer, and out[0] still holds 'f'
    // from "MZXQ". The zero checked next can therefore only come from this call.
    EXPECT_EQ(base32_decode("", out, 4), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(Base32, EncodeLimits) {
    char out[8];
    std::memset(out, '#', sizeof out);
    const std::uint8_t data[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    // The fourth character is written with four bits of the third byte still pending; a full
    // buffer means they are not flushed.
    EXPECT_EQ(base32_encode(data, 6, out, 4), 4);  // stops at the full buffer
    EXPECT_EQ(std::string(out, 4), "MZXW");
    EXPECT_EQ(base32_encode(data, 1, out, 8), 2);
    EXPECT_EQ(out[2], '\0');
    // No data and no room both answer 0, whereas a length out of range answers -1.
    EXPECT_EQ(base32_encode(data, 0, out, 8), 0);
    EXPECT_EQ(base32_encode(data, 6, out, 0), 0);
    EXPECT_EQ(base32_encode(data, -1, out, 8), -1);
    // The array has only six bytes, so the length must be refused before any data is read.
    EXPECT_EQ(base32_encode(data, (1 << 28) + 1, out, 8), -1);
}

TEST(HmacSha1, Rfc2202Vectors) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    };
    // Expected values are full 20-byte MACs in hex. The 80-byte keys exceed the 64-byte SHA-1
    // block, so HMAC hashes them before use. In the last row the vectors are empty and data() may
    // be null, which hmac_sha1 must accept.
    const std::vector<Case> cases{
        {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
          0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19},
         std::vector<std::uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<std::uint8_t>(20, 0x0c), bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<std::uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<std::uint8_t>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {{}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},  // empty key and message
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Counting from 1 makes the traced number equal the RFC's own test case number for the
        // first seven rows.
        SCOPED_TRACE(i + 1);
        const Case& c = cases[i];
        std::uint8_t out[20];
        hmac_sha1(c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()),
                  out, sizeof out);
        EXPECT_EQ(hex(out, sizeof out), c.mac);
    }
}

TEST(HmacSha1, OutputBufferIsZeroedAndCut) {
    const auto key = bytes("Jefe");
    const auto data = bytes("what do ya want for nothing?");
    std::uint8_t out[24];
    std::memset(out, 0xee, sizeof out);
    hmac_sha1(key.data(), 4, data.data(), static_cast<int>(data.size()), out, sizeof out);
    // The 20 bytes of the MAC are followed by four zero bytes, not by the 0xee filler.
    EXPECT_EQ(hex(out, sizeof out), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" "00000000");

    std::memset(out, 0xee, sizeof out);
    hmac_sha1(key.data(), 4, data.data(), static_cast<int>(data.size()), out, 4);
    // Five bytes are printed although four were asked for: the closing "ee" is filler and proves
    // that the cut output did not run over.
    EXPECT_EQ(hex(out, 5), "effcdf6aee");

    // A negative key length is an empty key.
    std::uint8_t empty_key_mac[20];
    // The key pointer is real and only its length is negative, so the result must equal the MAC of
    // the empty key and message in the table above.
    hmac_sha1(key.data(), -3, nullptr, 0, empty_key_mac, sizeof empty_key_mac);
    EXPECT_EQ(hex(empty_key_mac, 20), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(Totp, Rfc4226AppendixDCodes) {
    // The index is the counter. The entries for counters 0, 1 and 2 return in the window tests
    // below as the codes of those time steps.
    const int expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
    for (std::uint64_t counter = 0; counter < 10; ++counter) {
        EXPECT_EQ(totp_compute_code(kRfcSecret, counter), expected[counter]) << counter;
    }
}

TEST(Totp, SecretSpellingsGiveTheSameCodes) {
    const int plain = totp_compute_code(kRfcSecret, 7);
    // Fixing the value first keeps the comparisons below from passing when every spelling gives
    // -1.
    ASSERT_EQ(plain, 162583);
    // The grouped spellings have 32 letters and 7 separators, 39 characters in all. The key buffer
    // is then sized at 46 / 8 * 5 = 25 bytes, of which 20 are filled.
    for (const char* spelling : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
                                 "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq"}) {
        EXPECT_EQ(totp_compute_code(spelling, 7), plain) << spelling;
    }
    // Look-alike digits give the codes of the corrected secret.
    EXPECT_EQ(totp_compute_code("GEZDGN8VGY3TQ0JQ", 3), totp_compute_code("GEZDGNBVGY3TQOJQ", 3));
    EXPECT_EQ(totp_compute_code("MZXW6YT1", 3), totp_compute_code("MZXW6YTL", 3));
}

TEST(Totp, SecretsThatAreRefused) {
    // 160 letters 'A' decode to 100 zero bytes, exactly the size of the largest key buffer.
    const std::string longest(160, 'A');
    const std::string too_long(161, 'A');
    EXPECT_GE(totp_compute_code(longest.c_str(), 0), 0);
    EXPECT_EQ(totp_compute_code(too_long.c_str(), 0), -1);
    EXPECT_EQ(totp_compute_code("", 0), -1);
    EXPECT_EQ(totp_compute_code(nullptr, 0), -1);
    // The 20 characters get a 15-byte buffer and the letters fill only 10, so the decoder does
    // reach the '='.
    EXPECT_EQ(totp_compute_code("GEZDGNBVGY3TQOJQ====", 0), -1);
    EXPECT_EQ(totp_compute_code("GEZDGNBV!", 0), -1);
    EXPECT_EQ(totp_compute_code("- -", 0), -1);  // nothing left to decode
    EXPECT_EQ(totp_compute_code("A", 0), -1);    // 5 bits make no byte
}

TEST(Totp, Rfc6238TimesWithSixDigits) {
    struct Case {
        std::int64_t time;
        int code;
    };
    // Codes are plain integers, so leading zeros disappear: 5924 stands for 005924. The RFC lists
    // eight digits, and these are the last six; time 59 is step 1, where 94287082 becomes 287082.
    for (const Case& c : std::vector<Case>{{59, 287082},
                                           {1111111109, 81804},
                                           {1111111111, 50471},
                                           {1234567890, 5924},
                                           {2000000000, 279037},
                                           {20000000000, 353130}}) {
        SCOPED_TRACE(c.time);
        EXPECT_TRUE(totp_check_code(kRfcSecret, c.code, c.time, 30, 0, 0));
        // The remainder keeps the neighbouring code within 0..999999, so the refusal comes from
        // the comparison and not from the range check.
        EXPECT_FALSE(totp_check_code(kRfcSecret, (c.code + 1) % 1000000, c.time, 30, 0, 0));
    }
}

TEST(Totp, WindowOfOneStepEachWay) {
    const std::int64_t now = 1'700'000'015;  // inside step 56666667
    // Step 56666667 starts at 1700000010, so now lies 5 seconds into it.
    const std::uint32_t counter = static_cast<std::uint32_t>(now / 30);
    struct Case {
        std::int64_t offset;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}}) {
        SCOPED_TRACE(c.offset);
        // The offset is signed and 64 bits wide, so the sum is too, and -2 really steps back.
        const int code = totp_compute_code(kRfcSecret, counter + c.offset);
        ASSERT_GE(code, 0);
        // Two steps' codes may coincide by chance; the test secret's do not.
        EXPECT_EQ(totp_check_code(kRfcSecret, code, now, 30, 1, 1), c.accepted);
    }
}

// Going five steps back from step 1 would wrap to 4294967292 in 32 bits and put the lowest step
// above the highest. The clamp to 0 is what lets these codes match.
TEST(Totp, EarlyTimeScansDownToCounterZeroAndStops) {
    // Time 40 is step 1: with five steps back the scan covers steps 1 and 0 only.
    EXPECT_TRUE(totp_check_code(kRfcSecret, 755224, 40, 30, 5, 0));   // step 0
    EXPECT_TRUE(totp_check_code(kRfcSecret, 287082, 40, 30, 5, 0));   // step 1
    EXPECT_FALSE(totp_check_code(kRfcSecret, 359152, 40, 30, 5, 0));  // step 2 lies ahead
    // The code refused just above is accepted once one step ahead is allowed, since the window
    // then covers steps 0 to 2.
    EXPECT_TRUE(totp_check_code(kRfcSecret, 359152, 40, 30, 5, 1));
    // The step counter is 32 bits wide: the top step may not wrap below the bottom one.
    EXPECT_FALSE(totp_check_code(kRfcSecret, 755224, 0xFFFFFFFFLL * 30, 30, 0, 1));
}

TEST(Totp, RefusedInputsNeverMatch) {
    // 287082 is the right code for time 59 with a step of 30, so only the bad step can cause the
    // refusal here and below.
    EXPECT_FALSE(totp_check_code(kRfcSecret, 287082, 59, 0, 1, 1));
    EXPECT_FALSE(totp_check_code(kRfcSecret, 287082, 59, -30, 1, 1));
    // A secret that does not decode computes -1 internally; a typed -1 must not match it.
    EXPECT_FALSE(totp_check_code("====", -1, 59, 30, 1, 1));
    EXPECT_FALSE(totp_check_code("====", 287082, 59, 30, 1, 1));
    EXPECT_FALSE(totp_check_code(kRfcSecret, 1000000, 59, 30, 1, 1));
    // This equals the valid code modulo 1000000; it must be refused, not reduced.
    EXPECT_FALSE(totp_check_code(kRfcSecret, 287082 + 1000000, 59, 30, 1, 1));
}

}  // namespace
}  // namespace zelk::rt
