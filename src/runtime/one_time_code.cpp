/*
 * Turns a Base32 secret and a time-derived counter into a six-digit code, and checks typed codes
 * against a window of counters. totp_check_code calls totp_compute_code for each step; that
 * decodes the secret, runs hmac_sha1 over the counter and cuts 31 bits out of the MAC. Failures
 * travel as return values: a refused or empty decode becomes -1. No state is shared between calls,
 * and totp_compute_code wipes its key and MAC buffers before returning.
 */
#include "runtime/one_time_code.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace zelk::rt {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kMaxEncodeLength = 1 << 28;
constexpr int kMaxSecretLength = 160;
constexpr int kSha1Size = 20;
constexpr int kCodeModulus = 1'000'000;

// 0..31, -2 for a character to skip, -1 for one that is not allowed.
int base32_value(char c) {
    // The digits 0, 1 and 8 are not in the alphabet, so reading them as similar letters cannot
    // clash with a real symbol.
    switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '-':
        return -2;
    case '0':
        return 'O' - 'A';
    case '1':
        return 'L' - 'A';
    case '8':
        return 'B' - 'A';
    default:
        break;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return 26 + (c - '2');
    }
    return -1;
}

}  // namespace

int base32_decode(const char* text, std::uint8_t* out, int size) {
    if (size <= 0 || out == nullptr) {
        return 0;
    }
    int count = 0;
    unsigned buffer = 0;
    int bits = 0;
    // Once the buffer is full the scan ends, so a bad character beyond that point does not give
    // -1.
    for (const char* p = text; p != nullptr && *p != '\0' && count < size; ++p) {
        const int value = base32_value(*p);
        if (value == -2) {
            continue;
        }
        if (value < 0) {
            return -1;
        }
        // At most 7 bits are pending, so this never holds more than 12. "MY" gives 12 and 24: 12 *
        // 32 + 24 = 408, and 408 >> 2 = 102, which is 'f', with two zero bits left over.
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[count++] = static_cast<std::uint8_t>(buffer >> bits);
            buffer &= (1u << bits) - 1;
        }
    }
    if (count < size) {
        out[count] = 0;
    }
    return count;
}

int base32_encode(const std::uint8_t* data, int length, char* out, int size) {
    // This test precedes the null and zero checks, so a bad length gives -1 whatever the pointers
    // are. The upper limit keeps the character count inside an int.
    if (length < 0 || length > kMaxEncodeLength) {
        return -1;
    }
    if (length == 0 || size <= 0 || data == nullptr || out == nullptr) {
        return 0;
    }
    int count = 0;
    unsigned buffer = 0;
    int bits = 0;
    for (int i = 0; i < length && count < size; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5 && count < size) {
            bits -= 5;
            out[count++] = kBase32Alphabet[(buffer >> bits) & 0x1f];
        }
        buffer &= (1u << bits) - 1;
    }
    // With room left, the inner loop has run down to fewer than 5 bits, so the shift below is
    // positive. For 'f' the bits 110 remain and become 11000 = 24, 'Y'.
    if (bits > 0 && count < size) {
        out[count++] = kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
    }
    if (count < size) {
        out[count] = '\0';
    }
    return count;
}

void hmac_sha1(const std::uint8_t* key, int key_length, const std::uint8_t* message, int message_length,
               std::uint8_t* out, int out_length) {
    if (out == nullptr || out_length <= 0) {
        return;
    }
    std::memset(out, 0, static_cast<std::size_t>(out_length));
    static const std::uint8_t kEmpty = 0;
    // Absent input becomes a valid pointer with length 0, so HMAC is not handed a null key or
    // message.
    if (key == nullptr || key_length <= 0) {
        key = &kEmpty;
        key_length = 0;
    }
    if (message == nullptr || message_length < 0) {
        message = &kEmpty;
        message_length = 0;
    }
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_length = 0;
    if (HMAC(EVP_sha1(), key, key_length, message, static_cast<std::size_t>(message_length), mac, &mac_length) ==
        nullptr) {
        return;
    }
    std::memcpy(out, mac, static_cast<std::size_t>(std::min(out_length, static_cast<int>(mac_length))));
    OPENSSL_cleanse(mac, sizeof mac);
}

int totp_compute_code(const char* secret, std::uint64_t counter) {
    if (secret == nullptr) {
        return -1;
    }
    // Looking one character past the limit is enough to tell a too long secret. Blanks and dashes
    // count towards the 160.
    const std::size_t length = strnlen(secret, kMaxSecretLength + 1);
    if (length < 1 || length > static_cast<std::size_t>(kMaxSecretLength)) {
        return -1;
    }
    std::uint8_t key[(kMaxSecretLength + 7) / 8 * 5];
    // Rounding up to whole groups of eight leaves room for the entire secret, so a bad character
    // at its end is still found. 32 characters get 39 / 8 * 5 = 20 bytes.
    const int key_size = static_cast<int>((length + 7) / 8 * 5);
    const int key_length = base32_decode(secret, key, key_size);
    if (key_length < 1) {
        OPENSSL_cleanse(key, sizeof key);
        return -1;
    }
    std::uint8_t message[8];
    // The counter goes in big-endian: counter 1 sets only message[7].
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<std::uint8_t>(counter & 0xff);
        counter >>= 8;
    }
    std::uint8_t mac[kSha1Size];
    hmac_sha1(key, key_length, message, sizeof message, mac, sizeof mac);
    OPENSSL_cleanse(key, sizeof key);

    // The offset is 0..15, so offset + 3 stays within the 20 bytes. A MAC starting cc 93 cf 18 and
    // ending in b0 has offset 0; clearing the top bit gives 0x4c93cf18 = 1284755224, hence code
    // 755224.
    const int offset = mac[kSha1Size - 1] & 0x0f;
    const std::uint32_t truncated = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                    (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                    (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                    static_cast<std::uint32_t>(mac[offset + 3]);
    OPENSSL_cleanse(mac, sizeof mac);
    return static_cast<int>(truncated % kCodeModulus);
}

bool totp_check_code(const char* secret, int code, std::int64_t time, std::int64_t step, std::uint32_t steps_back,
                     std::uint32_t steps_ahead) {
    // A secret that does not decode computes -1; only real codes may be compared.
    if (step <= 0 || code < 0 || code >= kCodeModulus) {
        return false;
    }
    const auto counter = static_cast<std::uint32_t>(time / step);
    // Clamping at 0 keeps the unsigned subtraction from wrapping for early times.
    const std::uint32_t lowest = steps_back > counter ? 0 : counter - steps_back;
    const std::uint32_t highest = counter + steps_ahead;
    if (highest < lowest) {
        return false;
    }
    // Every step of the window is computed and compared, so the time taken does not tell which one matched.
    bool matched = false;
    // The test for the last step comes before the decrement, because lowest may be 0 and an
    // unsigned c would wrap instead of going below it.
    std::uint32_t c = highest;
    while (true) {
        const int candidate = totp_compute_code(secret, c);
        matched |= CRYPTO_memcmp(&candidate, &code, sizeof code) == 0;
        if (c == lowest) {
            break;
        }
        --c;
    }
    return matched;
}

}  // namespace zelk::rt
