/*
 * Turns the kernel's text table of IPv4 routes into structs and formats their addresses.
 * read_ipv4_routes() opens the file and leaves the parsing to parse_ipv4_routes(), which takes any
 * stream and so can be tested with fixed text.
 */
#include "os/route_table.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace zelk::os {
namespace {

// Eight hex digits fill 32 bits, so longer fields are refused. The whole field must be consumed:
// "12G" stops at the G and fails.
bool parse_hex(const std::string& field, std::uint32_t& out) {
    if (field.empty() || field.size() > 8) {
        return false;
    }
    const char* end = field.data() + field.size();
    auto [p, ec] = std::from_chars(field.data(), end, out, 16);
    return ec == std::errc() && p == end;
}

}  // namespace

std::vector<Ipv4Route> parse_ipv4_routes(std::istream& in) {
    std::vector<Ipv4Route> routes;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) {
            f.push_back(w);
        }
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (f.size() < 8 || f[0] == "Iface") {
            continue;
        }
        Ipv4Route r;
        r.interface_name = f[0];
        if (!parse_hex(f[1], r.destination) || !parse_hex(f[2], r.gateway) || !parse_hex(f[3], r.flags) ||
            !parse_hex(f[7], r.mask)) {
            continue;
        }
        routes.push_back(std::move(r));
    }
    return routes;
}

std::optional<std::vector<Ipv4Route>> read_ipv4_routes() {
    std::ifstream in("/proc/net/route");
    if (!in) {
        return std::nullopt;
    }
    return parse_ipv4_routes(in);
}

std::string ipv4_to_text(std::uint32_t address) {
    in_addr a{};
    // No byte swap is needed: on a little-endian machine 0101A8C0 is stored as C0 A8 01 01, which
    // reads 192.168.1.1.
    a.s_addr = address;
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) {
        return {};
    }
    return buf;
}

}  // namespace zelk::os
