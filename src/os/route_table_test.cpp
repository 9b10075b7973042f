/*
 * Checks the route parser and address formatting on a fixed table, then reads the real table of
 * the running machine. The expected addresses assume a little-endian host.
 */
#include "os/route_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::os {
namespace {

TEST(RouteTable, ParsesFieldsAndSkipsHeaderShortAndMalformedLines) {
    std::istringstream in(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "enp0s3\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "enp0s3\t0001A8C0\n"
        "\n"
        "wlan0\tZZ000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "enp0s3\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
    const auto routes = parse_ipv4_routes(in);
    // Of six lines, the header, the two-field line, the empty line and the one with ZZ000000 as
    // destination are dropped, which leaves the first and last enp0s3 lines.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interface_name, "enp0s3");
    EXPECT_EQ(routes[0].destination, 0u);
    EXPECT_EQ(ipv4_to_text(routes[0].gateway), "192.168.1.1");
    EXPECT_EQ(routes[0].flags, 3u);
    EXPECT_EQ(ipv4_to_text(routes[1].destination), "192.168.1.0");
    EXPECT_EQ(ipv4_to_text(routes[1].mask), "255.255.255.0");
}

TEST(RouteTable, ReadsTheKernelTable) {
    const auto routes = read_ipv4_routes();
    ASSERT_TRUE(routes.has_value());  // present on every Linux machine, possibly empty
}

}  // namespace
}  // namespace zelk::os
