/*
 * Checks the runtime helpers mostly with small tables of inputs and expected results, chosen
 * around the edges of address ranges and base64 groups. Two local helpers turn address text into
 * the raw form that the classifiers take, using inet_pton directly so that those checks do not
 * depend on parse_ip_address.
 */
#include "runtime/rt_helpers.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace zelk::rt {
namespace {

std::uint32_t v4(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Returns nothing because ASSERT_EQ leaves the function with a plain return on failure, which
// compiles only in a void function.
void v6(const char* text, std::uint8_t (&out)[16]) {
    ASSERT_EQ(::inet_pton(AF_INET6, text, out), 1) << text;
}

// 172.16 and 172.31 are the inner edges of the middle range, 172.15 and 172.32 the first values
// outside it. Loopback is expected not to count as private.
TEST(RtHelpersTest, PrivateIpv4) {
    for (auto text : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.1.1"}) {
        EXPECT_TRUE(is_private_ipv4(v4(text))) << text;
    }
    for (auto text : {"172.32.0.1", "192.169.0.1", "127.0.0.1", "8.8.8.8", "172.15.0.1"}) {
        EXPECT_FALSE(is_private_ipv4(v4(text))) << text;
    }
}

TEST(RtHelpersTest, Ipv6Classes) {
    struct Case {
        const char* text;
        bool link_local;
        bool usable;
    };
    // febf is the last link-local prefix and fec0 the first one past it. "::1" and the mapped IPv4
    // address start with zero bytes but are not all zero, so they stay usable.
    const Case cases[] = {
        {"fe80::1", true, false}, {"febf::1", true, false}, {"fec0::1", false, true},
        {"::", false, false},     {"::1", false, true},     {"::ffff:10.0.0.1", false, true},
    };
    for (const auto& c : cases) {
        std::uint8_t bytes[16];
        v6(c.text, bytes);
        EXPECT_EQ(is_link_local_ipv6(bytes), c.link_local) << c.text;
        EXPECT_EQ(is_usable_ipv6(bytes), c.usable) << c.text;
    }
}

TEST(RtHelpersTest, ParseAndUsableAddress) {
    struct Case {
        const char* text;
        int family;
        bool usable;
    };
    const Case cases[] = {
        {"192.168.0.1", AF_INET, true}, {"::1", AF_INET6, true},  {"0.0.0.0", AF_INET, false},
        {"169.254.3.4", AF_INET, false}, {"10.0.0.1", AF_INET, true}, {"fe80::2", AF_INET6, false},
        {"localhost", 0, false},         {"", 0, false},
    };
    for (const auto& c : cases) {
        auto storage = parse_ip_address(std::string(c.text));
        EXPECT_EQ(storage.ss_family, c.family) << c.text;
        EXPECT_EQ(is_usable_address(storage), c.usable) << c.text;
    }
    // The cast picks the const char* overload, the one that handles null.
    auto null_storage = parse_ip_address(static_cast<const char*>(nullptr));
    sockaddr_storage zero{};
    EXPECT_EQ(std::memcmp(&null_storage, &zero, sizeof zero), 0);

    auto v4storage = parse_ip_address("192.168.0.1");
    sockaddr_in in{};
    std::memcpy(&in, &v4storage, sizeof in);
    EXPECT_EQ(in.sin_port, 0);
    EXPECT_EQ(in.sin_addr.s_addr, v4("192.168.0.1"));
}

TEST(RtHelpersTest, Base64Table) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The last case passes its length because the string would otherwise end at its leading zero
    // byte. Bytes 00 FF 10 split into 0, 15, 60 and 16, which are "AP8Q".
    const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
                          {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64(c.bytes), c.text);
        EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(decode_base64("YW I="), "a");     // a blank ends the data
    EXPECT_EQ(decode_base64("YWJjZ"), "abc");  // a single last character gives nothing
    // Padding is optional: "ZA" alone is 25 and 0, and 1600 >> 4 = 100, 'd'.
    EXPECT_EQ(decode_base64("YWJjZA"), "abcd");
    EXPECT_EQ(decode_base64("YQ==garbage"), "a");
    EXPECT_EQ(decode_base64("AAAA").size(), 3u);  // zero bytes are kept
}

TEST(RtHelpersTest, Base64Wide) {
    std::wstring wide = L"hi";
    // The extra character is the terminating zero, so this also checks that decoding stops there
    // and leaves it out of the result.
    std::string raw(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(decode_base64_wide(encode_base64(raw)), L"hi");
    // 5 bytes: "A" then a partial character filled with zeros
    EXPECT_EQ(decode_base64_wide(encode_base64(std::string("A\0\0\0B", 5))), std::wstring(L"AB"));
}

TEST(RtHelpersTest, SplitTokens) {
    EXPECT_EQ(split_tokens("a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_tokens(",,,", ","), std::vector<std::string>{});
    EXPECT_EQ(split_tokens("a b;c", " ;"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split_tokens("", ","), std::vector<std::string>{});
}

TEST(RtHelpersTest, Clocks) {
    auto first = uptime_seconds();
    // Holds as long as nothing in this process called uptime_seconds two seconds or more before.
    EXPECT_LE(first, 1u);
    EXPECT_GT(epoch_seconds(), 1'600'000'000u);
}

}  // namespace
}  // namespace zelk::rt
