/*
 * Pins the exact protobuf bytes of the client notification, anti-tamper, client time and DNS relay
 * telemetry records. Most checks are rows of one constant table, which a parameterized test hands
 * one at a time to the shared run_golden helper. The tests after it work on the generated classes
 * directly, covering what comes from setters, has_ accessors, MergeFrom and captured protobuf log
 * output. No test depends on another: records and log captures are locals, and the table is
 * read-only, so they can run in any order.
 */
#include "client_anti_tamper.pb.h"
#include "client_notifications.pb.h"
#include "client_time.pb.h"
#include "dns_relay_telemetry.pb.h"
#include "proto/testing/golden_case.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace zelk::proto_test {
namespace {

namespace pb = google::protobuf;
namespace cn = ::proto::client_notifications;

// The argument is turned into a string and joined to the package prefix, so N(GeoInfo) yields
// "proto.client_notifications.GeoInfo". Since the result is only text, a misspelled message name
// still compiles. The four short macros are undefined right after the table to keep them from
// clashing with later identifiers.
#define N(name) "proto.client_notifications." #name
#define A(name) "proto.client_anti_tamper." #name
#define TM(name) "proto.client_time." #name
#define D(name) "proto.dns_relay_telemetry." #name

// A row gives the message name, input format, input, output bytes, parse outcome, then a text form
// and a diagnostic fragment, either of which may be nullptr. An empty string in the text column
// differs from nullptr: it expects a record that prints as nothing. Output bytes can differ from
// hex input: UpgradeEventData "08 08 10 02" becomes "10 02 08 08", because 8 is not a listed value
// of field 1, so it moves to the unknown fields, written after the known ones. Likewise a bool
// sent as 2 is written back as 1.
const GoldenCase kNotificationCases[] = {
    // Telemetry record.
    {N(EppClientNotifications), In::kText, "account_id: 0", "08 00", Parse::kComplete, nullptr, nullptr},
    {N(EppClientNotifications), In::kText, "process_cpu_time: 1.5", "85 01 00 00 C0 3F", Parse::kComplete,
     nullptr, nullptr},
    {N(EppClientNotifications), In::kHex, "18 07", "18 07", Parse::kComplete, "3: 7", nullptr},
    {N(EppClientNotifications), In::kHex, "12 01 61 12 01 62", "12 01 62", Parse::kComplete, R"(agent_id: "b")",
     nullptr},
    // A proto3 string inside the proto2 record: invalid UTF-8 fails the whole parse...
    {N(EppClientNotifications), In::kHex, "E2 03 08 62 06 6A 04 12 02 C3 28", "", Parse::kFails, nullptr,
     "proto.client_time.ClientTimeInformation.name"},
    // ...while a proto2 string at the same depth is only logged and kept.
    {N(EppClientNotifications), In::kHex, "E2 03 06 62 04 42 02 C3 28", "E2 03 06 62 04 42 02 C3 28",
     Parse::kComplete, nullptr, "proto.client_notifications.ClientEventExtraData.manual_pop"},
    {N(EppClientNotifications), In::kHex, "E2 03 0C 62 0A 82 01 07 0A 05 5A 03 0A 01 FF",
     "E2 03 0C 62 0A 82 01 07 0A 05 5A 03 0A 01 FF", Parse::kComplete, nullptr,
     "proto.dns_relay_telemetry.DnsRelayServerStats.server_address"},

    // Client notification record and events.
    {N(ClientEvent), In::kHex, "", "", Parse::kComplete, "", nullptr},
    {N(ClientEvent), In::kHex, "18 00", "18 00", Parse::kComplete, "3: 0", nullptr},
    {N(ClientEvent), In::kHex, "20 96 01", "20 96 01", Parse::kComplete, "4: 150", nullptr},
    {N(ClientEvent), In::kText, "client_error { } extra_data { } extra_data { reference_id: 1 } extra_data { }",
     "5A 00 62 00 62 02 08 01 62 00", Parse::kComplete, nullptr, nullptr},
    {N(ClientErrors), In::kHex, "08 01", "08 01", Parse::kComplete, "1: 1", nullptr},
    {N(ClientErrors), In::kHex, "18 30", "18 30", Parse::kComplete, "zelkd_errors: UNUSED_PLACEHOLDER_48", nullptr},
    {N(ClientErrors), In::kHex, "18 31", "18 31", Parse::kComplete, "3: 49", nullptr},
    {N(ClientNotifications), In::kHex, "A8 02 92 02", "A8 02 92 02", Parse::kComplete,
     "latest_error: ERR_REG_AUTH_ZELKD_INTERNAL_ISSUE", nullptr},
    {N(ClientNotifications), In::kHex, "A8 02 96 01", "A8 02 96 01", Parse::kComplete, "37: 150", nullptr},
    {N(ClientNotifications), In::kHex, "A8 02 93 02", "A8 02 93 02", Parse::kComplete, "37: 275", nullptr},
    // Two occurrences of an embedded record merge field by field.
    {N(ClientNotifications), In::kHex, "BA 02 04 10 05 18 01 BA 02 02 18 02", "BA 02 04 10 05 18 02",
     Parse::kComplete, nullptr, nullptr},

    // Discovery, pre-flight, steering and cache reports.
    {N(ClientDnsPopDiscoveryResult), In::kHex, "08 05", "08 05", Parse::kComplete, "1: 5", nullptr},
    {N(ClientDnsPopDiscoveryResult), In::kHex, "08 04", "08 04", Parse::kComplete, "resolve_method: MANUAL_NAME",
     nullptr},
    {N(ClientPreflightChecksReport), In::kHex, "18 03 08 02", "08 02 18 03", Parse::kComplete,
     "connectivity_test: TEST_AVOIDED 3: 3", nullptr},
    {N(CandidatePop), In::kText, "rtt_ms: 0", "10 00", Parse::kComplete, nullptr, nullptr},
    {N(CandidatePop), In::kText, "address: 268435456", "08 80 80 80 80 01", Parse::kComplete, nullptr, nullptr},
    {N(ClientSteeringReport), In::kText, "segment_id: 7 final_pops { rtt: 5 } final_pops { rtt: 5 }",
     "08 07 1A 02 20 05 1A 02 20 05", Parse::kComplete, nullptr, nullptr},
    {N(SteeringConfiguration), In::kText, "distance_weight_0_to_100: -1", "28 FF FF FF FF FF FF FF FF FF 01",
     Parse::kComplete, nullptr, nullptr},
    {N(SteeringConfiguration), In::kText, "distance_weight_0_to_100: 150", "28 96 01", Parse::kComplete, nullptr,
     nullptr},
    {N(GeoInfo), In::kText, "latitude: 0", "11 00 00 00 00 00 00 00 00", Parse::kComplete, nullptr, nullptr},
    {N(GeoInfo), In::kText, "latitude: 32", "11 00 00 00 00 00 00 40 40", Parse::kComplete, nullptr, nullptr},
    {N(GeoInfo), In::kHex, "0A 02 C3 28", "0A 02 C3 28", Parse::kComplete, nullptr,
     "proto.client_notifications.GeoInfo.country_code"},
    {N(ClientGeoInfoUpdate), In::kText, "geoinfo_old { } geoinfo_new { }", "0A 00 12 00", Parse::kComplete,
     nullptr, nullptr},
    {N(ClientConnectionCacheReport), In::kHex, "08 02", "08 01", Parse::kComplete, "enabled: true", nullptr},
    {N(ClientConnectionCacheCheck), In::kHex, "08 02 10 04", "10 04 08 02", Parse::kComplete,
     "cached_state: MAYBE_CAPTIVE_PORTAL 1: 2", nullptr},

    // Statistics and upgrade events.
    {N(ClientStatsItem), In::kText, "id: 3 value: 1099511627776", "08 03 10 80 80 80 80 80 20", Parse::kComplete,
     nullptr, nullptr},
    {N(ClientStatsItem), In::kHex, "08 63", "08 63", Parse::kComplete, "id: 99", nullptr},
    {N(UpgradeEventData), In::kHex, "08 08 10 02", "10 02 08 08", Parse::kComplete,
     "upgrade_failure_type: UPGRADE_DOWNLOAD_WIN32_EXCEPTION 1: 8", nullptr},
    {N(UpgradeEventData), In::kText, "upgrade_failure_type: UPGRADE_UNKNOWN_FAILURE", "10 00", Parse::kComplete,
     nullptr, nullptr},
    {N(UpgradeEventData), In::kHex, "22 02 C3 28", "22 02 C3 28", Parse::kComplete, nullptr,
     "proto.client_notifications.UpgradeEventData.upgrade_download_url"},

    // Anti-tamper.
    {A(AntiTamperError), In::kText, "error_code: ERROR_CODE_DRIVER_LOAD_FAILURE os_error_code: 5", "08 03 10 05",
     Parse::kComplete, nullptr, nullptr},
    {A(ClientAntiTamperEvent), In::kText,
     "time_epoch_sec: 1 event_type: EVENT_TYPE_ERROR error { error_code: ERROR_CODE_DRIVER_LOAD_FAILURE }",
     "08 01 10 02 2A 02 08 03", Parse::kComplete, nullptr, nullptr},
    {A(ClientAntiTamperEvent), In::kHex, "", "", Parse::kComplete, "", nullptr},
    {A(ClientAntiTamperEvent), In::kHex, "2A 00 32 00", "32 00", Parse::kComplete, "bypass { }", nullptr},
    {A(ClientAntiTamperEvent), In::kHex, "2A 02 08 03 2A 02 10 05", "2A 04 08 03 10 05", Parse::kComplete,
     "error { error_code: ERROR_CODE_DRIVER_LOAD_FAILURE os_error_code: 5 }", nullptr},
    {A(AntiTamperInfo), In::kText, "recent_system_crash_count: 0", "10 00", Parse::kComplete, nullptr, nullptr},
    {A(ProtectState), In::kHex, "08 07 10 01", "10 01 08 07", Parse::kComplete,
     "actual_protect_level: PROTECT_LEVEL_SILENT 1: 7", nullptr},
    {A(AntiTamperBypass), In::kText, "bypass_duration_sec: 18446744073709551615", "10 FF FF FF FF FF FF FF FF FF 01",
     Parse::kComplete, nullptr, nullptr},
    {A(ClientTamperOperationInfo), In::kHex, "12 02 C3 28", "12 02 C3 28", Parse::kComplete, nullptr,
     "proto.client_anti_tamper.ClientTamperOperationInfo.target_path"},

    // Client time (proto3: open enums, no presence for scalars).
    {TM(ClientTimeInformationSwitch), In::kHex, "08 15", "08 15", Parse::kComplete, "connectTimeIds: 21", nullptr},
    {TM(ClientTimeInformationSwitch), In::kHex, "08 FF FF FF FF FF FF FF FF FF 01",
     "08 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete, "connectTimeIds: -1", nullptr},
    {TM(ClientTimeInformation), In::kText, R"(type: CATEG_UNDEFINED name: "" total_duration_ms: 0)", "",
     Parse::kComplete, nullptr, nullptr},
    {TM(ClientTimeInformationElement), In::kText, "submodule { }", "2A 00", Parse::kComplete, nullptr, nullptr},
    {TM(ClientTimeInformation), In::kText, "list { event_id: 1 } list { event_id: 2 } list { event_id: 3 }",
     "1A 02 08 01 1A 02 08 02 1A 02 08 03", Parse::kComplete, nullptr, nullptr},
    // Invalid UTF-8 three levels down fails the root.
    {TM(ClientTimeInformation), In::kHex, "1A 0C 2A 0A 1A 08 2A 06 1A 04 12 02 C3 28", "", Parse::kFails, nullptr,
     "proto.client_time.ClientTimeInformationElement.event_name"},

    // DNS relay telemetry (proto2).
    {D(DnsRelayServerStats), In::kText, "timeout_queries: 0", "28 00", Parse::kComplete, nullptr, nullptr},
    {D(DnsRelayServerStats), In::kHex, "48 02", "48 01", Parse::kComplete, "is_onprem: true", nullptr},
    {D(DnsRelayTelemetry), In::kHex, "", "", Parse::kComplete, "", nullptr},
    {D(DnsRelayTelemetry), In::kText, "udp_stats { }", "0A 00", Parse::kComplete, nullptr, nullptr},
};

#undef N
#undef A
#undef TM
#undef D

// Holds no state; it only binds the suite name to the GoldenCase parameter type. GoogleTest
// constructs a new fixture object for each row.
class NotificationsGolden : public ::testing::TestWithParam<GoldenCase> {};

// A tag is the field number times eight plus the wire type, itself a varint. To check a row by
// hand, take "A8 02 92 02": A8 02 is 40 + 2*128 = 296 = 37*8 + 0, so field 37 as a varint, and 92
// 02 is 18 + 2*128 = 274, a listed error. The neighbouring row with 93 02 gives 275, which is
// unlisted and therefore prints by number.
TEST_P(NotificationsGolden, MatchesWireForm) { run_golden(GetParam()); }

// With no name generator given, GoogleTest labels rows by index, as in
// Notifications/NotificationsGolden.MatchesWireForm/0. Inserting a row in the middle shifts the
// labels after it, so a test filter that uses an index has to be adjusted.
INSTANTIATE_TEST_SUITE_P(Notifications, NotificationsGolden, ::testing::ValuesIn(kNotificationCases));

// The telemetry record filled the way the telemetry task does: every field it
// owns is set, zero values included, so all of them are on the wire.
TEST(TelemetryRecord, AsTheDaemonFillsIt) {
    // Has to exist before the record is serialized and printed, since the final check relies on it
    // having seen the messages from both steps.
    ProtobufLogCapture logs;
    cn::EppClientNotifications r;
    // Proto2 tracks presence, so setting zero still emits "08 00". Dropping this call would remove
    // those two bytes, even though account_id() would read the same.
    r.set_account_id(0);
    r.set_agent_id("a1b2");
    r.set_connection_state(cn::CONNECTED);
    r.set_protection_state(cn::PROTECTING);
    r.set_os_type("Linux");
    r.set_os_version("12");
    r.set_client_build_num_str("1.0.0.1");
    // The four build parts occupy fields 8 to 11 and appear as "40 01 48 00 50 00 58 01". Minor
    // and patch are zero but present.
    r.set_client_build_number_major(1);
    r.set_client_build_number_minor(0);
    r.set_client_build_number_patch(0);
    r.set_client_build_number_build(1);
    r.set_ctc_db_version(0);
    r.set_atc_db_version(0);
    r.set_mw_db_version(0);
    // Fields 19 and 20 no longer fit a one-byte tag, which ends at field 15. The tag for 19 is
    // 152, written as 98 01, so a false value here costs three bytes: "98 01 00".
    r.set_deleted(false);
    r.set_certificate_expired(false);

    // The whole output is compared, so a setter added above needs its bytes added here. The bytes
    // follow field numbers rather than the order of the setter calls. For example, "12 04 61 31 62
    // 32" is field 2, length 4, "a1b2".
    EXPECT_EQ(to_hex(r.SerializeAsString()),
              "08 00 12 04 61 31 62 32 18 04 20 01 2A 05 4C 69 6E 75 78 32 02 31 32 "
              "3A 07 31 2E 30 2E 30 2E 31 40 01 48 00 50 00 58 01 60 00 68 00 70 00 98 01 00 A0 01 00");

    pb::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string line;
    ASSERT_TRUE(printer.PrintToString(r, &line));
    // Single-line mode separates fields with spaces, so the record must print without a line
    // break.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"(account_id: 0 agent_id: "a1b2" connection_state: CONNECTED protection_state: PROTECTING)"),
              std::string::npos)
        << line;
    // Only fragments of the text are compared, which leaves the fields between them unpinned here.
    // This one shows that false values are printed when they were set explicitly.
    EXPECT_NE(line.find("deleted: false certificate_expired: false"), std::string::npos) << line;
    // The strings set above are plain ASCII, so no UTF-8 complaint may appear.
    EXPECT_TRUE(logs.lines().empty());
}

// C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, which would lie between
// 80 and BF. The proto2 setter accepts the bytes; the complaint comes while serializing, and the
// output still carries both bytes unchanged.
TEST(TelemetryRecord, InvalidUtf8IsLoggedAndKeptOnSerialize) {
    ProtobufLogCapture logs;
    cn::EppClientNotifications r;
    r.set_agent_id(from_hex("C3 28"));
    EXPECT_EQ(to_hex(r.SerializeAsString()), "12 02 C3 28");
    EXPECT_TRUE(logs.contains("proto.client_notifications.EppClientNotifications.agent_id"));
    // Matching this word ties the message to the write path, since the record is never parsed
    // here.
    EXPECT_TRUE(logs.contains("serializing"));
}

// Value 6 is not listed for field 1, so the closed proto2 enum leaves the field unset and keeps
// the number among the unknown fields. The getter then returns the default, which looks like a
// real event; only has_event_type() tells the two apart. Serializing writes the stored 6 back.
TEST(ClientEventRecord, UnsetEventTypeReadsFirstValue) {
    cn::ClientEvent e;
    ASSERT_TRUE(e.ParseFromString(from_hex("08 06")));
    EXPECT_FALSE(e.has_event_type());
    EXPECT_EQ(e.event_type(), cn::CONNECT_ATTEMPT_START_BY_USER);
    EXPECT_EQ(to_hex(e.SerializeAsString()), "08 06");
}

// The target starts with 9 and "a", the source holds 0 and "b". Merging gives 0 and the list "a",
// "b": a scalar is overwritten whenever the source has it present, and repeated records are
// appended.
TEST(DnsRelayRecord, MergeAppendsListsAndTakesPresentZeros) {
    ::proto::dns_relay_telemetry::DnsRelayProtocolStats target;
    target.set_timeout_queries(9);
    target.add_server_stats()->set_server_address("a");
    ::proto::dns_relay_telemetry::DnsRelayProtocolStats source;
    // The explicit call is what marks the zero as present. Without it the merge would skip the
    // field and the target would keep 9.
    source.set_timeout_queries(0);
    source.add_server_stats()->set_server_address("b");
    target.MergeFrom(source);
    EXPECT_EQ(target.timeout_queries(), 0u);
    // Stops the test on a wrong size, because the next line reads index 1.
    ASSERT_EQ(target.server_stats_size(), 2);
    EXPECT_EQ(target.server_stats(1).server_address(), "b");
}

}  // namespace
}  // namespace zelk::proto_test
