/*
 * Pins down two functions the self-update task calls when it looks for an update: one builds the
 * query path for the upgrade service, the other takes a file name out of the offered url. Both are
 * called with plain values, and no server or scheduler runs here.
 */
#include "selfupdate/installer_address.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(InstallerAddressTest, QueryValuesArePercentEncoded) {
    // 4294967395 is 2^32 + 99, so an account id cut to 32 bits would come out as 99 and fail here.
    // An empty rolled_back_from keeps its key with nothing after it.
    EXPECT_EQ(upgrade_check_path({.account_id = 4294967395,
                                  .user = "ep 1&x=y",
                                  .type = "WINDOWS_EPP",
                                  .current_version = "1.2.3",
                                  .rolled_back_from = ""}),
              "getClientVersionByAccId?accountId=4294967395&user=ep%201%26x%3Dy&type=WINDOWS_EPP&currentVer=1.2.3"
              "&uniState=1&rolledBackFrom=");
    EXPECT_EQ(upgrade_check_path({.account_id = -1, .user = "a/b?c#d", .type = "T", .current_version = "v",
                                  .rolled_back_from = "2.0 beta"}),
              "getClientVersionByAccId?accountId=-1&user=a%2Fb%3Fc%23d&type=T&currentVer=v&uniState=1"
              "&rolledBackFrom=2.0%20beta");
}

TEST(InstallerAddressTest, AddressTable) {
    struct Case {
        const char* url;
        InstallerAddressError error;
        const char* name;
    };
    // A slash inside the query does not count: agent.zip?sig=a/b#frag still yields agent.zip.
    // Percent escapes stay undecoded, so agent%2F..zip is one name. Plain http passes for the two
    // loopback hosts alone.
    const Case cases[] = {
        {"https://host/dl/agent-1.3.zip", InstallerAddressError::None, "agent-1.3.zip"},
        {"https://host/dl/agent.zip?sig=a/b#frag", InstallerAddressError::None, "agent.zip"},
        {"https://host/dl/agent%2F..zip", InstallerAddressError::None, "agent%2F..zip"},
        {"http://127.0.0.1:8443/agent.zip", InstallerAddressError::None, "agent.zip"},
        {"http://localhost/agent.zip", InstallerAddressError::None, "agent.zip"},
        {"", InstallerAddressError::NoSlash, ""},
        {"agent.zip", InstallerAddressError::NoSlash, ""},
        {"http://example.com/agent.zip", InstallerAddressError::NotHttps, ""},
        {"ftp://host/agent.zip", InstallerAddressError::NotHttps, ""},
        {"file:///tmp/agent.zip", InstallerAddressError::NotHttps, ""},
        {"/tmp/agent.zip", InstallerAddressError::NotHttps, ""},
        {"https://host/dl/", InstallerAddressError::NotSimpleName, ""},
        {"https://host", InstallerAddressError::NotSimpleName, ""},
        {"https://host/dl/..", InstallerAddressError::NotSimpleName, ""},
        {"https://host/dl/.", InstallerAddressError::NotSimpleName, ""},
    };
    for (const auto& c : cases) {
        const auto found = parse_installer_address(c.url);
        EXPECT_EQ(found.error, c.error) << c.url;
        // The empty name is a filler in refused rows, so file_name is compared for accepted urls
        // alone.
        if (c.error == InstallerAddressError::None) {
            EXPECT_EQ(found.file_name, c.name) << c.url;
        }
    }
}

}  // namespace
}  // namespace zelk
