/*
 * Checks which gateway is picked from a routing table, by feeding hand-built tables in the
 * /proc/net/route layout to the stream overload of getDefaultGateway. Each case pairs a table with
 * the expected address, or with nullopt when no route qualifies. One further test runs against the
 * real kernel table of the host.
 */
#include "clientshared/device_utils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::cs {
namespace {

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one table row. Addresses are hex with the lowest byte first, so the octets read from
// right to left: "FE01A8C0" is C0.A8.01.FE, which is 192.168.1.254.
std::string route(const char* iface, const char* dest, const char* gw, const char* flags = "0003",
                  const char* mask = "00000000") {
    return std::string(iface) + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t100\t" + mask + "\t0\t0\t0\n";
}

struct GatewayCase {
    const char* name;
    std::string table;
    std::optional<std::string> expected;
};

class DefaultGateway : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(DefaultGateway, FromFixture) {
    std::istringstream in(GetParam().table);
    EXPECT_EQ(DeviceUtils::getDefaultGateway(in), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DefaultGateway,
    ::testing::Values(
        GatewayCase{"Empty", "", std::nullopt},
        GatewayCase{"HeaderOnly", kHeader, std::nullopt},
        GatewayCase{"TunnelOnly", std::string(kHeader) + route("tun0", "00000000", "0100080A"), std::nullopt},
        GatewayCase{"OtherInterfacesOnly",
                    std::string(kHeader) + route("wlan0", "00000000", "0101A8C0") + route("eth0", "00000000", "0102A8C0"),
                    std::nullopt},
        GatewayCase{"TunnelFirstThenEn",
                    std::string(kHeader) + route("tun0", "00000000", "0100080A") + route("enp0s3", "00000000", "FE01A8C0"),
                    "192.168.1.254"},
        GatewayCase{"TwoEnRoutesFirstWins",
                    std::string(kHeader) + route("ens33", "00000000", "0202A8C0") + route("enp0s3", "00000000", "0101A8C0"),
                    "192.168.2.2"},
        GatewayCase{"NonDefaultDestinationNeverTaken",
                    std::string(kHeader) + route("enp0s3", "0001A8C0", "0101A8C0", "0003", "00000000"), std::nullopt},
        GatewayCase{"AllZeroGateway", std::string(kHeader) + route("enp0s3", "00000000", "00000000", "0001"), "0.0.0.0"},
        GatewayCase{"ShortAndBlankLinesSkipped",
                    std::string(kHeader).append("enp0s3\t00000000\t0101A8C0\n\n   \n") +
                        route("eno1", "00000000", "0A0A0A0A"),
                    "10.10.10.10"},
        GatewayCase{"NoHeader", route("enx001122", "00000000", "0101A8C0"), "192.168.1.1"}),
    [](const auto& p) { return std::string(p.param.name); });

// The answer depends on the host, so having no gateway also passes; only an empty text would fail.
TEST(DefaultGatewayLive, AnswersFromTheKernelTableWithoutFailing) {
    const auto gw = DeviceUtils::getDefaultGateway();
    if (gw) {
        EXPECT_FALSE(gw->empty());
    }
}

}  // namespace
}  // namespace zelk::cs
