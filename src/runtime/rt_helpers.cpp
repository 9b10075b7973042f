/*
 * Classifies and parses IP addresses, converts bytes to and from base64, splits delimited text and
 * reads two clocks in whole seconds. The functions keep no state between calls apart from two
 * function-local statics, the reverse base64 table and the starting point of the uptime count.
 * parse_ip_address and is_usable_address are made to be chained: a failed parse leaves the family
 * at zero, which the usability check rejects. Bad input is answered with an empty, shortened or
 * zeroed result, not with an error.
 */
#include "runtime/rt_helpers.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

namespace zelk::rt {
namespace {

// A character's position is its 6-bit value. The encoder indexes this string and decode_table
// inverts it, so both directions follow from this one order.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::array<int, 256>& decode_table() {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        // Zero cannot mark a missing entry because it is the value of 'A'. '=' also stays at -1,
        // which is how padding ends decoding.
        t.fill(-1);
        for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
            t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
        }
        return t;
    }();
    return table;
}

}  // namespace

bool is_private_ipv4(std::uint32_t address) {
    const auto a = static_cast<std::uint8_t>(address & 0xFF);
    const auto b = static_cast<std::uint8_t>((address >> 8) & 0xFF);
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

bool is_link_local_ipv6(const std::uint8_t (&address)[16]) {
    // The prefix is ten bits long, so only the top two bits of the second byte count: 0xBF & 0xC0
    // gives 0x80 and matches, 0xC0 does not.
    return address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

bool is_usable_ipv6(const std::uint8_t (&address)[16]) {
    bool all_zero = true;
    for (auto byte : address) {
        all_zero = all_zero && byte == 0;
    }
    return !all_zero && !is_link_local_ipv6(address);
}

bool is_usable_address(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        const std::uint32_t addr = in.sin_addr.s_addr;
        const auto a = static_cast<std::uint8_t>(addr & 0xFF);
        const auto b = static_cast<std::uint8_t>((addr >> 8) & 0xFF);
        return addr != 0 && !(a == 169 && b == 254);
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        std::uint8_t bytes[16];
        std::memcpy(bytes, &in6.sin6_addr, 16);
        return is_usable_ipv6(bytes);
    }
    return false;
}

sockaddr_storage parse_ip_address(const char* text) {
    sockaddr_storage storage{};
    if (text == nullptr) {
        return storage;
    }
    sockaddr_in in{};
    // inet_pton returns 1 only for a complete numeric address, so host names fall through both
    // attempts. The family is set only after success, and the port stays zero.
    if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        std::memcpy(&storage, &in, sizeof in);
        return storage;
    }
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        std::memcpy(&storage, &in6, sizeof in6);
    }
    return storage;
}

sockaddr_storage parse_ip_address(const std::string& text) {
    return parse_ip_address(text.c_str());
}

std::string encode_base64(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < length; i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const std::size_t rest = length - i;
    if (rest > 0) {
        // One or two bytes are left, and the missing low bits stay zero. "ab" gives 0x616200,
        // whose first three 6-bit values are 24, 22 and 8, hence "YWI=".
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) {
            v |= bytes[i + 1] << 8;
        }
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string encode_base64(const std::string& bytes) {
    return encode_base64(bytes.data(), bytes.size());
}

std::string decode_base64(std::string_view text) {
    const auto& table = decode_table();
    std::string out;
    std::uint32_t accumulator = 0;
    int count = 0;
    for (char c : text) {
        // Without the unsigned cast a byte above 127 could become a negative index where char is
        // signed.
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) {
            break;  // '=' or any character outside the alphabet ends the data
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((accumulator >> 16) & 0xFF));
            out.push_back(static_cast<char>((accumulator >> 8) & 0xFF));
            out.push_back(static_cast<char>(accumulator & 0xFF));
            accumulator = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, of which the low 4 are filler: "YQ" is 24 and 16, so
    // 1552 >> 4 = 97, 'a'. Three hold 18 bits with 2 of filler. A single one has too few bits for
    // a byte and is dropped.
    if (count == 2) {
        out.push_back(static_cast<char>((accumulator >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((accumulator >> 10) & 0xFF));
        out.push_back(static_cast<char>((accumulator >> 2) & 0xFF));
    }
    return out;
}

std::wstring decode_base64_wide(std::string_view text) {
    std::string bytes = decode_base64(text);
    // Filling up to a whole wchar_t keeps the last memcpy below inside the buffer. The bytes are
    // taken in this platform's own wchar_t size and byte order.
    while (bytes.size() % sizeof(wchar_t) != 0) {
        bytes.push_back('\0');
    }
    std::wstring out;
    for (std::size_t i = 0; i < bytes.size(); i += sizeof(wchar_t)) {
        wchar_t c{};
        std::memcpy(&c, bytes.data() + i, sizeof c);
        if (c == 0) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

// Runs of delimiters count as one and empty tokens never appear: "a,,b," with "," gives "a" and
// "b". With no delimiters at all, a non-empty text comes back as one token.
std::vector<std::string> split_tokens(std::string text, std::string_view delimiters) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto begin = text.find_first_not_of(delimiters, pos);
        if (begin == std::string::npos) {
            break;
        }
        auto end = text.find_first_of(delimiters, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        tokens.emplace_back(text.substr(begin, end - begin));
        pos = end;
    }
    return tokens;
}

std::uint32_t uptime_seconds() {
    // Set during the first call, so the count runs from that call and not from the start of the
    // process.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

std::uint32_t epoch_seconds() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace zelk::rt
