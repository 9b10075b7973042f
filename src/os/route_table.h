#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace zelk::os {

// One IPv4 route of the kernel's table; addresses as held in memory (network byte order).
struct Ipv4Route {
    std::string interface_name;
    std::uint32_t destination = 0;
    std::uint32_t gateway = 0;
    std::uint32_t flags = 0;
    std::uint32_t mask = 0;
};

// Parses the text form of /proc/net/route in table order. The header line and lines that are too
// short or hold a field that is not hexadecimal are skipped.
std::vector<Ipv4Route> parse_ipv4_routes(std::istream& in);

// The routes of /proc/net/route; nothing when it cannot be read.
std::optional<std::vector<Ipv4Route>> read_ipv4_routes();

// Dotted-decimal text of an address in network byte order.
std::string ipv4_to_text(std::uint32_t address);

}  // namespace zelk::os
