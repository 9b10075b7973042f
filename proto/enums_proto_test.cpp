/*
 * Checks the enumerations of three schemas through the code generated for them: which numbers are
 * declared, under what names, and how many values there are. A table of numbers goes through the
 * IsValid functions, while the other tests read the descriptors, where a value has both a position
 * and a number. The two views support each other: the edges and gaps in the table explain totals
 * in ValueCounts, so a new or dropped value may have to be entered in both.
 */
#include "client_notifications.pb.h"
#include "dtls_commands_v2.pb.h"
#include "enums.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <climits>

namespace zelk::proto_test {
namespace {

namespace pb = google::protobuf;

// One number put to one generated IsValid function. IsValid takes a plain int, so a function
// pointer lets enumerations of different C++ types share one table; enumeration holds text for the
// failure message alone.
struct Validity {
    const char* enumeration;
    bool (*is_valid)(int);
    int number;
    bool valid;
};

// Pastes _IsValid onto the enumeration's name and turns the same name into text: ZK_ROW(proto,
// tls_version, 772, true) becomes {"tls_version", proto::tls_version_IsValid, 772, true}. The
// namespace is an argument of its own, so the text holds the bare name. The number is
// macro-expanded as usual, which lets a row use INT_MIN.
#define ZK_ROW(ns, e, n, v) {#e, ns::e##_IsValid, n, v}

// Sparse and multi-run enumerations, at their edges and in their gaps.
const Validity kValidity[] = {
    ZK_ROW(proto, site_conn_type, 0, true),
    ZK_ROW(proto, site_conn_type, 22, true),
    ZK_ROW(proto, site_conn_type, 23, false),
    ZK_ROW(proto, site_conn_type, 65534, false),
    ZK_ROW(proto, site_conn_type, 65535, true),
    ZK_ROW(proto, http_content_type, 20, true),
    ZK_ROW(proto, http_content_type, 21, false),
    ZK_ROW(proto, http_content_type, 499, false),
    ZK_ROW(proto, http_content_type, 500, true),
    ZK_ROW(proto, password_share_type, -2, false),
    ZK_ROW(proto, password_share_type, -1, true),
    ZK_ROW(proto, password_share_type, 17, true),
    ZK_ROW(proto, password_share_type, 18, false),
    ZK_ROW(proto, ppp_protocol, 33, true),
    ZK_ROW(proto, ppp_protocol, 49703, true),
    ZK_ROW(proto, ppp_protocol, 0, false),
    ZK_ROW(proto, ppp_protocol, 34, false),
    ZK_ROW(proto, ppp_protocol, 49704, false),
    ZK_ROW(proto, tcp_flags, 3, false),
    ZK_ROW(proto, tcp_flags, 128, true),
    ZK_ROW(proto, p0f_quirks, 64, false),
    ZK_ROW(proto, p0f_quirks, 268435456, true),
    ZK_ROW(proto, l2tp_avp_name, 19, true),
    ZK_ROW(proto, l2tp_avp_name, 20, false),
    ZK_ROW(proto, l2tp_avp_name, 21, true),
    ZK_ROW(proto, socket_stability_level, 0, false),
    ZK_ROW(proto, socket_stability_level, 5, true),
    ZK_ROW(proto, stat_monitor_facets, 3, false),
    ZK_ROW(proto, stat_monitor_facets, 5, true),
    ZK_ROW(proto, stat_monitor_facets, 16, true),
    ZK_ROW(proto, stat_monitor_facets, 32, false),
    ZK_ROW(proto, upgrade_status, 0, true),
    ZK_ROW(proto, upgrade_status, 1, false),
    ZK_ROW(proto, upgrade_status, 99, false),
    ZK_ROW(proto, upgrade_status, 142, true),
    ZK_ROW(proto, upgrade_status, 143, false),
    ZK_ROW(proto, outlet_entry_id, 27, true),
    ZK_ROW(proto, outlet_entry_id, 28, false),
    ZK_ROW(proto, media_link_speed, 5000, false),
    ZK_ROW(proto, media_link_speed, 10000, true),
    ZK_ROW(proto, categories, 77, true),
    ZK_ROW(proto, categories, 78, false),
    ZK_ROW(proto, categories, 102, true),
    ZK_ROW(proto, categories, 103, false),
    ZK_ROW(proto, ms_browser_os_version, 1033, true),
    ZK_ROW(proto, ms_browser_os_version, 1035, false),
    ZK_ROW(proto, ms_browser_os_version, 2561, false),
    ZK_ROW(proto, UaGroups, 0, false),
    ZK_ROW(proto, UaGroups, 10000001, false),
    ZK_ROW(proto, UaGroups, 10000005, true),
    ZK_ROW(proto, predefined_network_rules, 100000005, true),
    ZK_ROW(proto, predefined_network_rules, 100000006, false),
    ZK_ROW(proto, ClientOsType, 8, false),
    ZK_ROW(proto, topology, 4, false),
    ZK_ROW(proto, tls_version, 772, true),
    ZK_ROW(proto, tls_version, 773, false),
    ZK_ROW(proto::dtls_cmd_v2, Command_Id, 28, true),
    ZK_ROW(proto::dtls_cmd_v2, Command_Id, 29, false),
    ZK_ROW(proto::dtls_cmd_v2, socket_platform, 15, true),
    ZK_ROW(proto::dtls_cmd_v2, socket_platform, 16, false),
    ZK_ROW(proto::dtls_cmd_v2, vpn_user_reg_result, 48, true),
    ZK_ROW(proto::dtls_cmd_v2, vpn_user_reg_result, 49, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, 0, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, 3, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, 16, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, 128, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, 1073741824, true),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags, INT_MIN, false),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags_high, 16, true),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags_high, 8388608, true),
    ZK_ROW(proto::dtls_cmd_v2, client_capability_flags_high, 16777216, false),
    ZK_ROW(proto::dtls_cmd_v2, client_register_req_flags, 1, true),
    ZK_ROW(proto::dtls_cmd_v2, client_register_req_flags, 2, false),
    ZK_ROW(proto::dtls_cmd_v2, device_posture_property_id, 0, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 93, true),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 94, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 199, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 200, true),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 224, true),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 225, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 268, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 269, true),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 274, true),
    ZK_ROW(proto::client_notifications, ClientErrorCode, 275, false),
    ZK_ROW(proto::client_notifications, ClientErrorCode, -1, false),
    ZK_ROW(proto::client_notifications, ClientErrorRegCode, 24, true),
    ZK_ROW(proto::client_notifications, ClientErrorRegCode, 25, false),
    ZK_ROW(proto::client_notifications, EventType, 0, false),
    ZK_ROW(proto::client_notifications, EventType, 33, true),
    ZK_ROW(proto::client_notifications, ClientStatsId, 0, false),
};

#undef ZK_ROW

// IsValid accepts declared numbers alone, so rows can sit on both sides of a gap: ClientErrorCode
// accepts 93 and 200 but refuses 94 and 199. For flag enumerations a combination is therefore not
// valid: client_capability_flags refuses 3, which is two bits at once, and also 0. IsValid cannot
// be used to check a mask of several flags.
TEST(SchemaEnumerations, ValidityTests) {
    for (const auto& row : kValidity) {
        EXPECT_EQ(row.is_valid(row.number), row.valid) << row.enumeration << " " << row.number;
    }
}

TEST(SchemaEnumerations, AliasesAndNamesLookUp) {
    // Two names share number 0 here. A lookup by number returns the name declared first,
    // big_endian, while a lookup by name finds either. Swapping the two declarations would change
    // the name found but not the wire value. The same holds for 10000 in media_link_speed.
    const pb::EnumDescriptor* order = proto::byte_order_descriptor();
    EXPECT_EQ(order->FindValueByNumber(0)->name(), "big_endian");
    EXPECT_EQ(order->FindValueByName("network_order")->number(), 0);
    const pb::EnumDescriptor* speed = proto::media_link_speed_descriptor();
    EXPECT_EQ(speed->FindValueByNumber(10000)->name(), "ETH_LINK_SPEED_10000");
    EXPECT_EQ(speed->FindValueByName("ETH_LINK_SPEED_10G")->number(), 10000);
    // Names are case-sensitive. Both enumerations are in one package, and proto puts value names
    // in the scope around the enumeration, so unknown and UNKNOWN can stand side by side because
    // they differ in case.
    EXPECT_EQ(proto::dtls_cmd_v2::certificate_err_codes_descriptor()->FindValueByNumber(6)->name(), "unknown");
    EXPECT_EQ(proto::dtls_cmd_v2::disconnect_reason_descriptor()->FindValueByNumber(0)->name(), "UNKNOWN");
    // The enumeration named after a C++ keyword keeps its schema name.
    EXPECT_EQ(proto::operator__descriptor()->name(), "operator");
    EXPECT_EQ(proto::OP_LAST, 62);
    // First declared values are what unset fields read.
    EXPECT_EQ(proto::ppp_chap_auth_protocols_descriptor()->value(0)->number(), proto::CHAP_WITH_MD5);
    // In proto2 the first value need not be zero: UaGroups has no value 0, and password_share_type
    // starts at -1, so an unset field of that type reads as -1 unless the schema gives it another
    // default.
    EXPECT_EQ(proto::UaGroups_descriptor()->value(0)->number(), proto::PENDING);
    EXPECT_EQ(proto::password_share_type_descriptor()->value(0)->number(), -1);
}

TEST(SchemaEnumerations, ValuesWithoutGivenNamesArePrefixed) {
    const pb::EnumDescriptor* conn = proto::site_conn_type_descriptor();
    // The 24 values are 0 to 22, which makes 23, plus 65535. The count is an ASSERT because
    // value() takes an index that must lie below value_count().
    ASSERT_EQ(conn->value_count(), 24);
    for (int n = 0; n <= 22; ++n) {
        EXPECT_EQ(conn->value(n)->number(), n);
        EXPECT_EQ(conn->value(n)->name(), "site_conn_type_" + std::to_string(n));
    }
    // Index and number part here: the last value sits at index 23 but has the number 65535.
    EXPECT_EQ(conn->value(23)->number(), 65535);
    EXPECT_EQ(conn->value(23)->name(), "site_conn_type_undefined");

    const pb::EnumDescriptor* platform = proto::dtls_cmd_v2::socket_platform_descriptor();
    ASSERT_EQ(platform->value_count(), 16);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(platform->value(n)->name(), "socket_platform_" + std::to_string(n));
    }
}

struct ValueCount {
    const pb::EnumDescriptor* (*descriptor)();
    int count;
};

TEST(SchemaEnumerations, ValueCounts) {
    namespace d = proto::dtls_cmd_v2;
    namespace n = proto::client_notifications;
    // value_count() counts declared names, so an alias such as ETH_LINK_SPEED_10G adds to it. Some
    // totals can be worked out from kValidity: ClientErrorCode has 0 to 93, 200 to 224 and 269 to
    // 274, which is 94 + 25 + 6 = 125. client_capability_flags has 29: bits 0 to 30 make 31, less
    // the undeclared 16 and 128.
    const ValueCount counts[] = {
        {d::Command_Id_descriptor, 29},
        {d::vpn_user_reg_result_descriptor, 49},
        {d::disconnect_reason_descriptor, 14},
        {d::client_capability_flags_descriptor, 29},
        {d::client_capability_flags_high_descriptor, 24},
        {d::certificate_err_codes_descriptor, 7},
        {n::ClientErrorCode_descriptor, 125},
        {n::ClientErrorRegCode_descriptor, 25},
        {n::EventType_descriptor, 33},
        {proto::categories_descriptor, 102},
        {proto::upgrade_status_descriptor, 44},
        {proto::l2tp_avp_name_descriptor, 39},
        {proto::p0f_quirks_descriptor, 17},
        {proto::media_link_speed_descriptor, 8},
        {proto::outlet_entry_id_descriptor, 28},
        {proto::conn_reason_descriptor, 21},
        {proto::operator__descriptor, 35},
    };
    for (const auto& c : counts) {
        EXPECT_EQ(c.descriptor()->value_count(), c.count) << c.descriptor()->full_name();
    }
}

}  // namespace
}  // namespace zelk::proto_test
