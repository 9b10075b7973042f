/*
 * Pins the bytes, parse outcome and diagnostics of the tunnel command messages, which use proto2
 * rules. The table mixes well-formed input with unlisted enum values, wrong wire types, missing
 * required fields and a truncated record, and each row runs as its own test through run_golden.
 * Two further tests use the generated classes directly, for the values that unset enum fields read
 * as and for merging. They share nothing with the table, so a schema change may need updates in
 * both places.
 */
#include "dtls_commands_v2.pb.h"
#include "proto/testing/golden_case.h"

#include <gtest/gtest.h>

namespace zelk::proto_test {
namespace {

namespace dtls = ::proto::dtls_cmd_v2;

// Builds the full message name from the bare one, so T(Command) becomes
// "proto.dtls_cmd_v2.Command". Rows that expect a UTF-8 message spell out the whole path instead,
// because it also names the field.
#define T(name) "proto.dtls_cmd_v2." #name

// Three rows share this text, and they reach it in two ways. "10 00 1D 00 00 00 00" simply has no
// field 1. In "08 1D 10 01 1D 01 00 00 00" field 1 is there with value 29, but that is not a
// listed command, so it is stored as unknown and the required field still counts as missing. On
// output the unknown pair "08 1D" moves behind the known fields, which is why the expected bytes
// differ from the input.
constexpr const char* kMissingCommandId = "missing required fields: command_id";

// Edge cases of the tunnel command schema (proto2: presence, closed enums, required fields).
const GoldenCase kDtlsCases[] = {
    // Envelope.
    {T(Command), In::kText, "command_id: get_stats command_type: response correlation_id: 16909060",
     "08 03 10 01 1D 04 03 02 01", Parse::kComplete, nullptr, nullptr},
    {T(Command), In::kText, R"(command_id: echo command_type: request correlation_id: 7 command_payload: "\n\002ab")",
     "08 00 10 00 1D 07 00 00 00 52 04 0A 02 61 62", Parse::kComplete, nullptr, nullptr},
    {T(Command), In::kText, R"(command_id: echo command_type: request correlation_id: 0 command_payload: "")",
     "08 00 10 00 1D 00 00 00 00 52 00", Parse::kComplete, nullptr, nullptr},
    // An unlisted command goes to the unknown fields and leaves the record incomplete.
    {T(Command), In::kHex, "08 1D 10 01 1D 01 00 00 00", "10 01 1D 01 00 00 00 08 1D", Parse::kPartial,
     "command_type: response correlation_id: 1 1: 29", kMissingCommandId},
    {T(Command), In::kHex, "08 FF FF FF FF FF FF FF FF FF 01 10 01 1D 01 00 00 00",
     "10 01 1D 01 00 00 00 08 FF FF FF FF FF FF FF FF FF 01", Parse::kPartial, nullptr, kMissingCommandId},
    {T(Command), In::kHex, "08 00 10 02 1D 01 00 00 00", "08 00 1D 01 00 00 00 10 02", Parse::kPartial, nullptr,
     "missing required fields: command_type"},
    // A varint wider than 32 bits is cut to its low bits.
    {T(Command), In::kHex, "08 83 80 80 80 10 10 01 1D 01 00 00 00", "08 03 10 01 1D 01 00 00 00",
     Parse::kComplete, nullptr, nullptr},
    {T(Command), In::kHex, "10 00 1D 00 00 00 00", "10 00 1D 00 00 00 00", Parse::kPartial,
     "command_type: request correlation_id: 0", kMissingCommandId},
    // correlation_id as a varint is another wire type: unknown field, record incomplete.
    {T(Command), In::kHex, "08 03 10 01 18 05", "08 03 10 01 18 05", Parse::kPartial, nullptr,
     "missing required fields: correlation_id"},
    {T(Command), In::kHex, "08 03 10 01 1D 01 00 00 00 52 02 FF FF", "08 03 10 01 1D 01 00 00 00 52 02 FF FF",
     Parse::kComplete, nullptr, nullptr},

    // Link, echo, statistics and upgrade records.
    {T(BypassActivityEntry), In::kText, "ip: 16909060 ip_appearences_counter: 3", "08 84 86 88 08 10 03",
     Parse::kComplete, nullptr, nullptr},
    {T(dtls_jitter_stats), In::kText, "jitter: 1.5", "09 00 00 00 00 00 00 F8 3F", Parse::kComplete, nullptr,
     nullptr},
    {T(dtls_jitter_stats), In::kText, "jitter: 0", "09 00 00 00 00 00 00 00 00", Parse::kComplete, nullptr,
     nullptr},
    {T(GetStatsReq), In::kText, "time: 1 upstream_jitter_stats { ofo_packets: 2 }", "08 01 22 02 18 02",
     Parse::kComplete, nullptr, nullptr},
    {T(GetStatsResp), In::kHex, "88 01 02", "88 01 01", Parse::kComplete, "sla_valid_window_latency: true",
     nullptr},
    {T(GetStatsResp), In::kHex, "22 02 08 05 22 02 10 07", "22 04 08 05 10 07", Parse::kComplete,
     "fec_stats { fec_decode_missing_symbols: 5 fec_decode_recovered_symbols: 7 }", nullptr},
    {T(conn_info), In::kHex, "", "", Parse::kComplete, "", nullptr},
    {T(conn_info), In::kText, "dest_type: domain", "40 03", Parse::kComplete, nullptr, nullptr},
    {T(conn_info), In::kHex, "40 00", "40 00", Parse::kComplete, "8: 0", nullptr},
    {T(EchoReq), In::kHex, "0A 00", "0A 00", Parse::kComplete, R"(payload: "")", nullptr},
    {T(LinkRevision), In::kText, "running_number: 300", "08 AC 02", Parse::kComplete, nullptr, nullptr},
    {T(LinkRevision), In::kHex, "", "", Parse::kPartial, "", "missing required fields: running_number"},
    // proto2 text: invalid UTF-8 is logged, kept and written back.
    {T(UpgradeReq), In::kHex, "0A 02 C3 28", "0A 02 C3 28", Parse::kComplete, nullptr,
     "proto.dtls_cmd_v2.UpgradeReq.full_url"},

    // Registration and information.
    {T(RegisterReq), In::kText, "link_revision { running_number: 5 }", "BA 01 02 08 05", Parse::kComplete,
     nullptr, nullptr},
    // Completeness reaches into embedded records.
    {T(RegisterReq), In::kHex, "BA 01 00", "BA 01 00", Parse::kPartial, "link_revision { }",
     "missing required fields: link_revision.running_number"},
    {T(RegisterReq), In::kHex, "78 00 08 01", "08 01 78 00", Parse::kComplete, "device_id: 1 15: 0", nullptr},
    {T(RegisterReq), In::kHex, "58 10", "58 10", Parse::kComplete, "11: 16", nullptr},
    {T(RegisterReq), In::kText, R"(serial: "x")", "82 01 01 78", Parse::kComplete, nullptr, nullptr},
    {T(RegisterReq), In::kText, "outlet_id: wan_2", "C8 01 02", Parse::kComplete, nullptr, nullptr},
    {T(RegisterReq), In::kText, "platfrom: socket_platform_15", "58 0F", Parse::kComplete, nullptr, nullptr},
    // Repeated numbers: written unpacked, read packed too.
    {T(RegisterResp), In::kText, "site_ids_obsolete: 1 site_ids_obsolete: 2", "18 01 18 02", Parse::kComplete,
     nullptr, nullptr},
    {T(RegisterResp), In::kHex, "1A 02 01 02", "18 01 18 02", Parse::kComplete,
     "site_ids_obsolete: 1 site_ids_obsolete: 2", nullptr},
    {T(GetInfoReq), In::kText, "device_id: 1 net_ifc_attr { physical_port: 2 }", "08 01 12 02 10 02",
     Parse::kComplete, nullptr, nullptr},
    {T(GetInfoResp), In::kText, R"(pop_name: "x" pop_id: 7)", "0A 01 78 10 07", Parse::kComplete, nullptr,
     nullptr},

    // Tunnel control.
    {T(PmtudTestResp), In::kText, "mtu: 1500", "0D DC 05 00 00", Parse::kComplete, nullptr, nullptr},
    {T(ChangeZelkSrvRange), In::kText, "account_srv_from: 1 account_srv_to: 300", "08 01 10 AC 02",
     Parse::kComplete, nullptr, nullptr},
    {T(ChangeZelkSrvRange), In::kText, "account_srv_from: 1", "08 01", Parse::kPartial, nullptr, nullptr},
    {T(ChangeZelkSrvRange), In::kHex, "08 01", "08 01", Parse::kPartial, "account_srv_from: 1",
     "missing required fields: account_srv_to"},
    {T(MtuUpdateReq), In::kText, "network_mtu: 0", "08 00", Parse::kComplete, nullptr, nullptr},
    {T(BindMultiTunnelReq), In::kHex, "28 15 30 01", "30 01 28 15", Parse::kComplete, "active: true 5: 21",
     nullptr},
    {T(BindMultiTunnelReq), In::kHex, "48 1B", "48 1B", Parse::kComplete, "outlet_id: wan_16", nullptr},
    {T(BindMultiTunnelReq), In::kHex, "48 1C", "48 1C", Parse::kComplete, "9: 28", nullptr},
    {T(BindMultiTunnelReq), In::kText, "multi_tunnel_id: 18446744073709551615",
     "08 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete, nullptr, nullptr},
    {T(SystemCmdReq), In::kHex, "12 02 C3 28", "12 02 C3 28", Parse::kComplete, nullptr,
     "proto.dtls_cmd_v2.SystemCmdReq.cmd"},
    // Byte fields are never checked as text.
    {T(PmtudTestReq), In::kHex, "12 02 C3 28", "12 02 C3 28", Parse::kComplete, nullptr, nullptr},

    // VPN client registration and certificates.
    {T(RegisterVpnClientResp), In::kText, "worker_id: -1", "70 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete,
     nullptr, nullptr},
    {T(RegisterVpnClientResp), In::kText, R"(dns_domains: "a" dns_domains: "b")", "3A 01 61 3A 01 62",
     Parse::kComplete, nullptr, nullptr},
    {T(RegisterVpnClientResp), In::kHex, "28 30", "28 30", Parse::kComplete, "result: UNUSED_PLACEHOLDER_48",
     nullptr},
    {T(RegisterVpnClientResp), In::kHex, "28 31", "28 31", Parse::kComplete, "5: 49", nullptr},
    {T(RegisterVpnClientResp), In::kHex, "3A 01 61 3A 02 C3 28", "3A 01 61 3A 02 C3 28", Parse::kComplete,
     nullptr, "proto.dtls_cmd_v2.RegisterVpnClientResp.dns_domains"},
    {T(RegisterVpnClientReq), In::kText, "capabilities: 1", "80 01 01", Parse::kComplete, nullptr, nullptr},
    {T(RegisterVpnClientReq), In::kHex, "88 01 03", "88 01 03", Parse::kComplete, "17: 3", nullptr},
    {T(RegisterVpnClientReq), In::kHex, "5A 02 C3 28", "5A 02 C3 28", Parse::kComplete, nullptr, nullptr},
    {T(CertificateVpnClientReq), In::kHex, "20 07", "20 07", Parse::kComplete, "4: 7", nullptr},

    // Device posture.
    {T(DevicePostureProperty), In::kText, R"(id: encrypted_partition value: "1")", "08 02 12 01 31",
     Parse::kComplete, nullptr, nullptr},
    {T(DevicePostureProperty), In::kHex, "12 00", "12 00", Parse::kPartial, R"(value: "")",
     "missing required fields: id"},
    {T(DevicePostureProperty), In::kHex, "08 03 12 00", "12 00 08 03", Parse::kPartial, nullptr,
     "missing required fields: id"},
    {T(DevicePosturePolicyResp), In::kHex, "2A 03 01 0E 02", "28 01 28 02 28 0E", Parse::kComplete,
     "product_type: antimalware product_type: disk_encryption 5: 14", nullptr},
    {T(DetectedNetworksReport), In::kText, "revision: 7 detectedNetworkIds: 1 detectedNetworkIds: 2",
     "08 07 10 01 10 02", Parse::kComplete, nullptr, nullptr},
    {T(DetectedNetworksReport), In::kHex, "08 07 12 02 01 02", "08 07 10 01 10 02", Parse::kComplete, nullptr,
     nullptr},
    {T(DetectedNetworksReport), In::kHex, "10 01 12 02 02 03", "10 01 10 02 10 03", Parse::kComplete, nullptr,
     nullptr},
    {T(DevicePostureProduct), In::kText, "attributes: 4294967295", "28 FF FF FF FF 0F", Parse::kComplete, nullptr,
     nullptr},
    {T(DeviceDomainJoined), In::kText, R"(on_prem_AD { domain_flat: "CORP" })", "0A 06 0A 04 43 4F 52 50",
     Parse::kComplete, nullptr, nullptr},
    {T(DeviceDomainJoined), In::kText, "azure_AD { }", "12 00", Parse::kComplete, nullptr, nullptr},
    {T(DeviceAzureADJoined), In::kHex, "0A 02 C3 28", "0A 02 C3 28", Parse::kComplete, nullptr,
     "proto.dtls_cmd_v2.DeviceAzureADJoined.tenant_id"},
    // A report is complete only when every property of every product is.
    {T(DevicePostureReportReq), In::kHex, "1A 04 22 02 08 01", "1A 04 22 02 08 01", Parse::kPartial, nullptr,
     "missing required fields: products[0].properties[0].value"},
    {T(DevicePostureReportReq), In::kHex, "1A 06 22 04 08 01 12 00", "1A 06 22 04 08 01 12 00", Parse::kComplete,
     R"(products { properties { id: version value: "" } })", nullptr},

    // Posture report, MFA, disconnect and stability.
    {T(DevicePostureReportReq), In::kText, "posture_config_version: 3 capabilities: 1 os_type: OS_MAC",
     "10 05 28 01 40 03", Parse::kComplete, nullptr, nullptr},
    {T(ReportStabilityLevel), In::kHex, "", "", Parse::kComplete, "", nullptr},
    {T(ReportStabilityLevel), In::kText, "stability_level: DEFCON_ALFA", "08 01", Parse::kComplete, nullptr,
     nullptr},
    {T(ReportStabilityLevel), In::kHex, "08 00", "08 00", Parse::kComplete, "1: 0", nullptr},
    {T(ReportStabilityLevel), In::kHex, "08 06", "08 06", Parse::kComplete, "1: 6", nullptr},
    {T(ReportStabilityLevel), In::kHex, "08 03", "08 03", Parse::kComplete, "stability_level: DEFCON_CHARLIE",
     nullptr},
    {T(HandleMfaPinCodeReq), In::kText, "pin_code: 123456", "08 C0 C4 07", Parse::kComplete, nullptr, nullptr},
    {T(HandleMfaPinCodeReq), In::kHex, "08 81 80 80 80 10", "08 01", Parse::kComplete, "pin_code: 1", nullptr},
    {T(HandleMfaPinCodeRes), In::kHex, "08 02", "08 01", Parse::kComplete, "pin_code_valid: true", nullptr},
    {T(DisconnectReq), In::kText, "reason: POSTURE_ERROR grace_time: true", "08 09 38 01", Parse::kComplete,
     nullptr, nullptr},
    {T(DisconnectReq), In::kText, "time_to_expire_sec: -1", "10 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete,
     nullptr, nullptr},
    {T(DisconnectReq), In::kHex, "08 0E 38 01", "38 01 08 0E", Parse::kComplete, "grace_time: true 1: 14",
     nullptr},
    {T(DevicePostureReportResp), In::kHex, "12 02 C3 28", "12 02 C3 28", Parse::kComplete, nullptr,
     "proto.dtls_cmd_v2.DevicePostureReportResp.result_msg"},

    // Configuration, bypass, statistics and user notification.
    {T(ConfigurationUpdateReq), In::kText, "never_off_enabled_linux: true never_off_enabled: true", "08 01 48 01",
     Parse::kComplete, nullptr, nullptr},
    {T(ConfigurationUpdateReq), In::kText, "connect_on_boot: false", "18 00", Parse::kComplete, nullptr, nullptr},
    {T(AlwaysOnBypassRequest), In::kText, "bypass_timestamp: 1 bypass_method: USER_CONTROLLED bypass_duration_sec: 300",
     "08 01 10 01 18 AC 02", Parse::kComplete, nullptr, nullptr},
    {T(AlwaysOnBypassRequest), In::kHex, "10 03 18 05", "18 05 10 03", Parse::kComplete,
     "bypass_duration_sec: 5 2: 3", nullptr},
    {T(ReportNeverOffBypassReq), In::kHex, "0A 02 01 02", "08 01 08 02", Parse::kComplete,
     "timestamps: 1 timestamps: 2", nullptr},
    {T(ReportNeverOffBypassReq), In::kHex, "08 07 0A 01 08", "08 07 08 08", Parse::kComplete,
     "timestamps: 7 timestamps: 8", nullptr},
    {T(ReportNeverOffBypassReq), In::kText, "timestamps: 5 bypass_requests { }", "08 05 12 00", Parse::kComplete,
     nullptr, nullptr},
    {T(VpnStats), In::kText, "client_stats { incoming_seq: 1 }", "12 02 08 01", Parse::kComplete, nullptr,
     nullptr},
    {T(VpnStats), In::kHex, "0A 00", "0A 00", Parse::kComplete, "zelkd_stats { }", nullptr},
    {T(SeqTrackerStats), In::kText, "ofo_seq: 18446744073709551615", "18 FF FF FF FF FF FF FF FF FF 01",
     Parse::kComplete, nullptr, nullptr},
    {T(UserNotification), In::kText, R"(body: "b" title: "t")", "0A 01 74 12 01 62", Parse::kComplete, nullptr,
     nullptr},
    {T(UserNotification), In::kHex, "0A 02 C3 28", "0A 02 C3 28", Parse::kComplete, nullptr,
     "proto.dtls_cmd_v2.UserNotification.title"},
    // Truncated embedded record fails the outer parse.
    {T(GetStatsResp), In::kHex, "22 04 08 05", "", Parse::kFails, nullptr, nullptr},
};

#undef T

// Stateless, and separate from the notification fixture so that these rows appear under their own
// suite name.
class DtlsGolden : public ::testing::TestWithParam<GoldenCase> {};

// Some rows are easier to check with the arithmetic at hand. In the Command row starting "08 83 80
// 80 80 10", the varint is 3 + 16*2^28 = 2^32 + 3; its low 32 bits are 3, so it reads as get_stats
// and is written back as "08 03". correlation_id is a fixed 32-bit field stored low byte first, so
// 16909060, which is 0x01020304, appears as "04 03 02 01". Negative int32 and enum values are
// extended to 64 bits, so -1 takes ten bytes.
TEST_P(DtlsGolden, MatchesWireForm) { run_golden(GetParam()); }

// Each row becomes a separately reported test, so one mismatch does not hide the results of later
// rows. Embedded records need their lengths kept in step when a row is edited: "1A 04 22 02 08 01"
// holds a product of 4 bytes with a property of 2. Adding the empty value "12 00" raises both
// lengths by two, giving "1A 06 22 04 08 01 12 00", and makes the report complete.
INSTANTIATE_TEST_SUITE_P(Dtls, DtlsGolden, ::testing::ValuesIn(kDtlsCases));

// An unset proto2 enum field reads as its default, which is the first value listed unless the
// schema names another. Reordering an enum's values can therefore change what callers see for an
// absent field without changing a single byte on the wire. The expectations here catch that, which
// the table rows would not.
TEST(DtlsSchema, UnsetEnumFieldsReadTheirFirstValue) {
    dtls::RegisterReq req;
    // Presence is checked before the value because the getter alone cannot show it: a peer that
    // really sent DEFCON_ALFA would read the same. That value is 1 on the wire, as a table row
    // shows, so the default of an enum need not be zero.
    EXPECT_FALSE(req.has_stability_level());
    EXPECT_EQ(req.stability_level(), ::proto::DEFCON_ALFA);
    dtls::conn_info info;
    // Zero is not a listed dest_type; the table keeps "40 00" as the unknown pair "8: 0". The
    // default is therefore a non-zero member, and code must not treat an absent dest_type as 0.
    EXPECT_EQ(info.dest_type(), ::proto::preferredIP);
    dtls::DevicePostureProperty prop;
    // id is a required field, yet reading it while unset returns a value and raises no error. Only
    // the completeness check reveals the gap, which the table covers with "missing required
    // fields: id".
    EXPECT_EQ(prop.id(), dtls::version);
    // A temporary is enough here, since it lives until the end of the full expression and the enum
    // is returned by value.
    EXPECT_EQ(dtls::DisconnectReq().reason(), dtls::UNKNOWN);
    // An absent status reads as no_error, so a caller has to test has_status() before taking this
    // as success. The same reading results from an unlisted number: the table keeps "20 07" as
    // unknown, which leaves the field unset.
    EXPECT_EQ(dtls::CertificateVpnClientReq().status(), dtls::no_error);
}

// Both records start with the domains "a", "b"; the target has pop_id 9 and the source 0. After
// the merge the target holds "a", "b", "a", "b" and pop_id 0. Repeated fields are concatenated
// with no removal of duplicates, so merging the same response twice doubles its lists, while a
// present scalar replaces the old one even when it is zero.
TEST(DtlsSchema, MergingAppendsListsAndTakesPresentZeros) {
    dtls::RegisterVpnClientResp a;
    // Each entry is "3A 01" plus one character: 3A is 7*8 + 2, so field 7 with a length, and 01 is
    // that length. The assertion ends the test if parsing fails, as the later checks need both
    // entries.
    ASSERT_TRUE(a.ParseFromString(from_hex("3A 01 61 3A 01 62")));
    // A message copy is deep, so the setters below affect one record each. A second object is also
    // needed because protobuf does not allow a message to be merged into itself.
    dtls::RegisterVpnClientResp b = a;
    // Marks pop_id as present with value zero. If this were left out, the merge would find no
    // pop_id in b and the 9 in a would survive.
    b.set_pop_id(0);
    a.set_pop_id(9);
    a.MergeFrom(b);
    // Guards the read of index 2 below, which is valid only if the lists were appended and not
    // replaced.
    ASSERT_EQ(a.dns_domains_size(), 4);
    // Index 2 is the first appended entry, so this shows that the target's own entries stay in
    // front and the source's follow in their order.
    EXPECT_EQ(a.dns_domains(2), "a");
    EXPECT_EQ(a.pop_id(), 0u);
}

}  // namespace
}  // namespace zelk::proto_test
