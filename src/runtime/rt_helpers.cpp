#include "runtime/rt_helpers.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

namespace zelk::rt {
namespace {

}  // namespace

bool is_private_ipv4(std::uint32_t address) {
    const auto a = static_cast<std::uint8_t>(address & 0xFF);
    const auto b = static_cast<std::uint8_t>((address >> 8) & 0xFF);
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

bool is_link_local_ipv6(const std::uint8_t (&address)[16]) {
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
