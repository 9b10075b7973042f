#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace zelk::rt {

// IPv4 address as held in memory (network byte order): the first octet is the lowest byte.
bool is_private_ipv4(std::uint32_t address);
bool is_link_local_ipv6(const std::uint8_t (&address)[16]);
bool is_usable_ipv6(const std::uint8_t (&address)[16]);
// By family: AF_INET or AF_INET6 (this platform's own socket-address layout); anything else is unusable.
bool is_usable_address(const sockaddr_storage& storage);
// Zeroed storage when the text is null or neither an IPv4 nor an IPv6 address.
sockaddr_storage parse_ip_address(const char* text);
sockaddr_storage parse_ip_address(const std::string& text);

std::string encode_base64(const std::string& bytes);
std::string encode_base64(const void* data, std::size_t length);
// Stops at the first '=' or non-alphabet character; no error result.
std::string decode_base64(std::string_view text);
std::wstring decode_base64_wide(std::string_view text);

std::vector<std::string> split_tokens(std::string text, std::string_view delimiters);

std::uint32_t uptime_seconds();
std::uint32_t epoch_seconds();

}  // namespace zelk::rt
