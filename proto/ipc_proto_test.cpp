/*
 * Pins down the wire format of the messages exchanged between the GUI and the daemon, in bytes,
 * names and numbers. A table of golden cases is run row by row through run_golden, and the schema
 * tests compare descriptors with the names, numbers and counts written here. The remaining tests
 * use the generated classes directly, for defaults, failed parses, oneof switching and the size
 * arithmetic of a reply that has to fit MaxIpcMessageSize. Tests that expect a library log message
 * create a ProtobufLogCapture before the call that logs, since it has to be in place by then.
 */
#include "proto/testing/golden_case.h"
#include "ipc.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::proto_test {
namespace {

namespace pb = google::protobuf;
namespace ipc = ::proto::ipc;

// Full names, package included, of the message types that many rows of kIpcCases start with; other
// rows spell the name out.
constexpr const char* kC2s = "proto.ipc.ClientToService";
constexpr const char* kS2c = "proto.ipc.ServiceToClient";
constexpr const char* kState = "proto.ipc.S2cEppState";

// Edge cases of the GUI protocol; the replies are every one the daemon sends.
const GoldenCase kIpcCases[] = {
    // Requests.
    {kC2s, In::kText, "timestamp: 999 cmd: QueryEppState", "08 E7 07 10 01", Parse::kComplete,
     "timestamp: 999 cmd: QueryEppState", nullptr},
    {kC2s, In::kText, R"(cmd: PlatformLogData platformLogData { zipFilePath: "/tmp/logs.zip" FromGui: true })",
     "10 26 EA 01 11 0A 0D 2F 74 6D 70 2F 6C 6F 67 73 2E 7A 69 70 10 01", Parse::kComplete, nullptr, nullptr},
    // An unlisted command number is kept as it came.
    {kC2s, In::kHex, "10 07", "10 07", Parse::kComplete, "cmd: 7", nullptr},
    {kC2s, In::kHex, "10 FF FF FF FF FF FF FF FF FF 01", "10 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete,
     "cmd: -1", nullptr},
    // The last oneof member on the wire wins, even when empty.
    {kC2s, In::kHex, "E2 01 00 F2 01 00", "F2 01 00", Parse::kComplete, "pincode { }", nullptr},
    // Two occurrences of one member merge.
    {kC2s, In::kHex, "EA 01 03 0A 01 61 EA 01 02 10 01", "EA 01 05 0A 01 61 10 01", Parse::kComplete,
     R"(platformLogData { zipFilePath: "a" FromGui: true })", nullptr},
    // Invalid UTF-8 in a member's string fails the whole request.
    {kC2s, In::kHex, "10 26 EA 01 04 0A 02 C3 28", "", Parse::kFails, nullptr,
     "proto.ipc.C2sPlatformLogData.zipFilePath"},
    {kC2s, In::kHex, "", "", Parse::kComplete, "", nullptr},
    // Undeclared field 5 is kept and written after the declared ones.
    {kC2s, In::kHex, "28 01 10 01", "10 01 28 01", Parse::kComplete, "cmd: QueryEppState 5: 1", nullptr},
    {kC2s, In::kText, "pincode { value: 0 }", "F2 01 00", Parse::kComplete, "pincode { }", nullptr},
    // Truncated length.
    {kC2s, In::kHex, "EA 01 05 0A 01", "", Parse::kFails, nullptr, nullptr},

    // Request records.
    {"proto.ipc.C2sBypassReport", In::kText, "timestamps: 1 timestamps: 300", "0A 03 01 AC 02", Parse::kComplete,
     nullptr, nullptr},
    {"proto.ipc.C2sBypassReport", In::kHex, "08 01 08 AC 02", "0A 03 01 AC 02", Parse::kComplete,
     "timestamps: 1 timestamps: 300", nullptr},
    {"proto.ipc.C2sBypassReport", In::kHex, "08 01 0A 02 AC 02", "0A 03 01 AC 02", Parse::kComplete,
     "timestamps: 1 timestamps: 300", nullptr},
    {"proto.ipc.C2sUpgradeHelperStarted", In::kText, "pid: -1", "08 FF FF FF FF FF FF FF FF FF 01",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sUiRegister", In::kText, "uiProcessId: 4294967295", "08 FF FF FF FF 0F", Parse::kComplete,
     nullptr, nullptr},
    {"proto.ipc.C2sUiRegister", In::kHex, "08 87 80 80 80 10", "08 07", Parse::kComplete, "uiProcessId: 7",
     nullptr},
    {"proto.ipc.C2sConnectAtBoot", In::kHex, "08 02", "08 01", Parse::kComplete, "connectAtBoot: true", nullptr},
    {"proto.ipc.C2sConnectAtBoot", In::kText, "connectAtBoot: false", "", Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sVPNAddUserStart", In::kText, R"(device_id: "y" geoid: "x")", "0A 01 78 22 01 79",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sCertificate", In::kText, R"(action: Delete filename: "a.pem")", "08 01 12 05 61 2E 70 65 6D",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sCertificate", In::kText, R"(filename: "")", "12 00", Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sCertificate", In::kHex, "12 01 61 1A 01 62", "1A 01 62", Parse::kComplete,
     R"(certificateName: "b")", nullptr},
    {"proto.ipc.C2sVersion", In::kHex, "08 05", "08 05", Parse::kComplete, "type: 5", nullptr},
    {"proto.ipc.C2sUploadSplitTunnelConfiguration", In::kText, R"(pairs: "" pairs: "x")", "12 00 12 01 78",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.C2sEcho", In::kHex, "0A 02 C3 28", "", Parse::kFails, nullptr, "proto.ipc.C2sEcho.echoMessage"},

    // Protection state: the record sent before any status is stored, alone and in its reply.
    {kState, In::kText,
     "state: AppStateEppStarting realTimeProtection: STARTING behavioralProtection: STARTING "
     "antiTamperProtection: STARTING antiExploitProtection: STARTING EdrProtection: STARTING",
     "08 15 60 01 68 01 90 01 01 D0 01 01 D8 01 01", Parse::kComplete, nullptr, nullptr},
    {kState, In::kText, "accountId: -1", "58 FF FF FF FF FF FF FF FF FF 01", Parse::kComplete, nullptr, nullptr},
    {kState, In::kText, "onDemandProtection { progress: -0 }", "7A 05 1D 00 00 00 80", Parse::kComplete, nullptr,
     nullptr},
    {kState, In::kText, "onDemandProtection { progress: 0 }", "7A 00", Parse::kComplete, nullptr, nullptr},
    {kState, In::kHex, "08 63", "08 63", Parse::kComplete, "state: 99", nullptr},
    {"proto.ipc.QuarantinedFileEntry", In::kText, R"(file_path: "/a" id: "1" quarantined_date: 300)",
     "0A 02 2F 61 12 01 31 18 AC 02", Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.QuarantinedFileEntry", In::kText, R"(file_path: "/a" id: "1" quarantined_date: 0)",
     "0A 02 2F 61 12 01 31", Parse::kComplete, nullptr, nullptr},

    // Every reply the daemon sends.
    {kS2c, In::kText,
     "cmd: VPNStateAndStats vpn_state { state: AppStateEppStarting realTimeProtection: STARTING "
     "behavioralProtection: STARTING antiTamperProtection: STARTING antiExploitProtection: STARTING "
     "EdrProtection: STARTING }",
     "08 0A 12 0F 08 15 60 01 68 01 90 01 01 D0 01 01 D8 01 01", Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, "cmd: CommandParseError", "08 1A", Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, "cmd: GetPlatformLogData begin_upload_logs { from_gui: false }", "08 1C 62 00",
     Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, "cmd: GetPlatformLogData begin_upload_logs { from_gui: true }", "08 1C 62 02 08 01",
     Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, R"(cmd: FinishedUploadLogs finished_upload_logs { reference_id: "FAILED" from_gui: true })",
     "08 1D 5A 0A 0A 06 46 41 49 4C 45 44 10 01", Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, R"(cmd: UserNotification userNotification { message: "Manual scan started" })",
     "08 1E 42 15 0A 13 4D 61 6E 75 61 6C 20 73 63 61 6E 20 73 74 61 72 74 65 64", Parse::kComplete, nullptr,
     nullptr},
    {kS2c, In::kText, R"(cmd: UserNotification userNotification { message: "" })", "08 1E 42 00",
     Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, "cmd: QuarantineFileList quarantine_files_list { }", "08 20 6A 00", Parse::kComplete,
     nullptr, nullptr},
    {kS2c, In::kText, "cmd: RegistrationRequestReceived registration_request_received { processing: true }",
     "08 21 72 02 08 01", Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kText, "cmd: NotSet", "", Parse::kComplete, nullptr, nullptr},
    {kS2c, In::kHex, "08 06", "08 06", Parse::kComplete, "cmd: 6", nullptr},
    {kS2c, In::kHex, "12 00 6A 00", "6A 00", Parse::kComplete, "quarantine_files_list { }", nullptr},

    // Notification records of the shared client.
    {"proto.ipc.S2cNotificationMessageExtra", In::kText, R"(error: "")", "0A 00", Parse::kComplete, nullptr,
     nullptr},
    {"proto.ipc.S2cNotificationMessageExtra", In::kText, "updateProgressStatus: DownloadFailed", "20 02",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.S2cNotificationMessageExtra", In::kHex, "12 01 78 52 00", "52 00", Parse::kComplete,
     "utSession { }", nullptr},
    {"proto.ipc.S2cNotificationMessage", In::kText,
     "sequence_number: 1 type: ConfigurationChanged state: AppStateRunning", "08 01 10 04 18 07",
     Parse::kComplete, nullptr, nullptr},
    {"proto.ipc.S2cUTSessionMessage", In::kText, "reason: -1", "08 FF FF FF FF FF FF FF FF FF 01",
     Parse::kComplete, nullptr, nullptr},
};

class IpcGolden : public ::testing::TestWithParam<GoldenCase> {};

// Traced from the table: in 08 E7 07 10 01, 08 is field 1 as a varint, E7 07 is 0x67 + 7 * 128 =
// 999, and 10 01 is field 2 with value 1. Output need not equal input. 08 87 80 80 80 10 carries
// 2^32 + 7, is cut to 32 bits and comes back as 08 07; a bool sent as 02 comes back as 01;
// repeated numbers sent singly come back packed. A negative int32 or enum takes ten bytes, being
// sign-extended to 64 bits.
TEST_P(IpcGolden, MatchesWireForm) { run_golden(GetParam()); }

// Makes a separate test of each row, named by its index in the table, so one failing row does not
// stop the others. A row inserted in the middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Ipc, IpcGolden, ::testing::ValuesIn(kIpcCases));

struct EnumName {
    const pb::EnumDescriptor* (*descriptor)();
    int number;
    const char* name;
};

// Every enumeration value the daemon reads or writes, by number and name.
const EnumName kDaemonEnums[] = {
    {ipc::ClientToService_Commands_descriptor, 0, "NotSet"},
    {ipc::ClientToService_Commands_descriptor, 1, "QueryEppState"},
    {ipc::ClientToService_Commands_descriptor, 22, "UploadLogs"},
    {ipc::ClientToService_Commands_descriptor, 34, "UiRegister"},
    {ipc::ClientToService_Commands_descriptor, 37, "RegisterAgent"},
    {ipc::ClientToService_Commands_descriptor, 38, "PlatformLogData"},
    {ipc::ClientToService_Commands_descriptor, 39, "StartOnDemandScan"},
    {ipc::ClientToService_Commands_descriptor, 40, "StopOnDemandScan"},
    {ipc::ClientToService_Commands_descriptor, 41, "EnableAntiTamper"},
    {ipc::ClientToService_Commands_descriptor, 42, "DisableAntiTamper"},
    {ipc::ClientToService_Commands_descriptor, 43, "GetQuarantineFiles"},
    {ipc::ClientToService_Commands_descriptor, 44, "UpgradeStart"},
    {ipc::ClientToService_Commands_descriptor, 45, "UninstallStart"},
    {ipc::ServiceToClient_Commands_descriptor, 10, "VPNStateAndStats"},
    {ipc::ServiceToClient_Commands_descriptor, 26, "CommandParseError"},
    {ipc::ServiceToClient_Commands_descriptor, 28, "GetPlatformLogData"},
    {ipc::ServiceToClient_Commands_descriptor, 29, "FinishedUploadLogs"},
    {ipc::ServiceToClient_Commands_descriptor, 30, "UserNotification"},
    {ipc::ServiceToClient_Commands_descriptor, 32, "QuarantineFileList"},
    {ipc::ServiceToClient_Commands_descriptor, 33, "RegistrationRequestReceived"},
    {ipc::AppState_descriptor, 18, "AppStateEppProtected"},
    {ipc::AppState_descriptor, 19, "AppStateEppNotProtected"},
    {ipc::AppState_descriptor, 20, "AppStateEppNeedAttention"},
    {ipc::AppState_descriptor, 21, "AppStateEppStarting"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 0, "UNKNOWN"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 1, "NEEDS_TOKEN"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 2, "REGISTRATION"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 3, "FAILED"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 4, "CERTIFIED"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 5, "BLOCKED"},
    {ipc::S2cEppState_OnboardingStatus_descriptor, 6, "BAD_TOKEN"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 0, "UNKNOWN_STATUS"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 1, "STARTING"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 2, "RUNNING"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 3, "DISABLED"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 4, "CANT_START"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 5, "ERROR"},
    {ipc::S2cEppState_ModuleStatus_descriptor, 6, "PARTIAL"},
    {ipc::S2cEppState_DbState_descriptor, 0, "UNKNOWN_STATE"},
    {ipc::S2cEppState_DbState_descriptor, 1, "UP_TO_DATE"},
    {ipc::S2cEppState_DbState_descriptor, 2, "OUTDATED"},
    {ipc::S2cEppState_DbState_descriptor, 3, "UPDATING"},
    {ipc::S2cEppState_DbState_descriptor, 4, "OFFLINE"},
    {ipc::S2cEppState_DbState_descriptor, 5, "INTERNAL_ERROR"},
    {ipc::Constants_descriptor, 8192, "MaxIpcMessageSize"},
};

// Looks up each row in both directions. By number alone, a renamed value would show but a second
// name for the same number would not; the lookup by name also proves that the name leads back to
// the expected number.
TEST(IpcSchema, DaemonEnumerationsMatchDescriptors) {
    for (const auto& e : kDaemonEnums) {
        const pb::EnumDescriptor* d = e.descriptor();
        const pb::EnumValueDescriptor* by_number = d->FindValueByNumber(e.number);
        // The pointer is used on the next line, hence ASSERT. It leaves the whole test, so rows
        // after a missing value are not checked in that run.
        ASSERT_NE(by_number, nullptr) << d->full_name() << " " << e.number;
        EXPECT_EQ(by_number->name(), e.name) << d->full_name();
        const pb::EnumValueDescriptor* by_name = d->FindValueByName(e.name);
        ASSERT_NE(by_name, nullptr) << e.name;
        EXPECT_EQ(by_name->number(), e.number) << e.name;
    }
    // The generated constants the daemon's code is written against.
    EXPECT_EQ(ipc::ClientToService::GetQuarantineFiles, 43);
    EXPECT_EQ(ipc::ServiceToClient::RegistrationRequestReceived, 33);
    EXPECT_EQ(ipc::AppStateEppStarting, 21);
    EXPECT_EQ(ipc::S2cEppState::STARTING, 1);
    EXPECT_EQ(ipc::MaxIpcMessageSize, 8192);
    // Full value counts: a value lost or added in the schema shows here.
    EXPECT_EQ(ipc::ClientToService_Commands_descriptor()->value_count(), 41);
    // Counts are taken from the descriptors, so they do not include the INT_MIN and INT_MAX
    // sentinels that the C++ generator adds to proto3 enumerations.
    EXPECT_EQ(ipc::ServiceToClient_Commands_descriptor()->value_count(), 32);
    EXPECT_EQ(ipc::AppState_descriptor()->value_count(), 23);
    EXPECT_EQ(ipc::Constants_descriptor()->value_count(), 5);
    EXPECT_EQ(ipc::Constants_descriptor()->FindValueByNumber(113)->name(), "MaxUserAccountNameLength");
}

// The gaps explain the count of 41 above: 0 to 45 makes 46 numbers, less 7, 11, 21, 23 and 28. 46
// and -1 lie just outside. Having no name does not make a number unparseable: proto3 enumerations
// are open, and kIpcCases shows cmd: 7 being read and written back. Code that switches on cmd()
// must therefore expect numbers that IsValid refuses.
TEST(IpcSchema, UnlistedCommandHasNoName) {
    for (int n : {7, 11, 21, 23, 28, 46, -1}) {
        EXPECT_EQ(ipc::ClientToService_Commands_descriptor()->FindValueByNumber(n), nullptr) << n;
        EXPECT_FALSE(ipc::ClientToService_Commands_IsValid(n)) << n;
    }
}

// Field numbers decide the tag bytes, so changing one breaks peers built with the old schema. A
// length-delimited tag is number * 8 + 2: registrationToken gives 28 * 8 + 2 = 226, written E2 01,
// while vpn_state gives 18, written as the single byte 12. Numbers above 15 need a second tag
// byte.
TEST(IpcSchema, BodyMembersCarryTheirNumbers) {
    struct Member {
        const pb::Descriptor* (*descriptor)();
        const char* name;
        int number;
    };
    const Member members[] = {
        {ipc::ClientToService::descriptor, "registrationToken", 28},
        {ipc::ClientToService::descriptor, "platformLogData", 29},
        {ipc::ClientToService::descriptor, "pincode", 30},
        {ipc::ServiceToClient::descriptor, "vpn_state", 2},
        {ipc::ServiceToClient::descriptor, "userNotification", 8},
        {ipc::ServiceToClient::descriptor, "finished_upload_logs", 11},
        {ipc::ServiceToClient::descriptor, "begin_upload_logs", 12},
        {ipc::ServiceToClient::descriptor, "quarantine_files_list", 13},
        {ipc::ServiceToClient::descriptor, "registration_request_received", 14},
    };
    for (const auto& m : members) {
        // Descriptors look fields up by the exact schema spelling, registrationToken, although the
        // generated accessor is the lower-case registrationtoken().
        const pb::FieldDescriptor* f = m.descriptor()->FindFieldByName(m.name);
        ASSERT_NE(f, nullptr) << m.name;
        EXPECT_EQ(f->number(), m.number) << m.name;
        ASSERT_NE(f->containing_oneof(), nullptr) << m.name;
        EXPECT_EQ(f->containing_oneof()->name(), "body");
    }
}

// In 10 25 E2 01 00, 0x25 is 37, RegisterAgent, and E2 01 00 is field 28 with length 0. The tag
// alone makes the member current, so body_case() tells an empty token record from a missing one,
// which reading token() cannot do.
TEST(IpcRequest, AbsentMembersReadAsDefaults) {
    ipc::ClientToService req;
    ASSERT_TRUE(req.ParseFromString(from_hex("10 25 E2 01 00")));  // RegisterAgent, empty token record
    EXPECT_EQ(req.cmd(), ipc::ClientToService::RegisterAgent);
    EXPECT_EQ(req.body_case(), ipc::ClientToService::kRegistrationToken);
    EXPECT_EQ(req.registrationtoken().token(), "");
    EXPECT_FALSE(req.has_pincode());
    // Getters of members that are not current return a shared default instance and leave the oneof
    // alone. Calling the mutable_ form here would instead drop registrationToken and make the
    // other member current.
    EXPECT_EQ(req.pincode().value(), 0u);
    EXPECT_EQ(req.platformlogdata().zipfilepath(), "");
    EXPECT_FALSE(req.platformlogdata().fromgui());

    // Passing null clears the current member and puts nothing in its place, so the oneof ends up
    // unset.
    req.set_allocated_registrationtoken(nullptr);
    EXPECT_EQ(req.body_case(), ipc::ClientToService::BODY_NOT_SET);
}

// 10 26 sets cmd to 38 before the parser reaches the bad string: C3 opens a two-byte UTF-8
// sequence, and 28 is no continuation byte. The parse stops there without undoing what it has
// stored. Callers must go by the return value, because cmd() alone looks like that of a good
// request.
TEST(IpcRequest, FailedParseKeepsWhatPrecededTheFault) {
    ProtobufLogCapture logs;
    ipc::ClientToService req;
    EXPECT_FALSE(req.ParseFromString(from_hex("10 26 EA 01 04 0A 02 C3 28")));
    EXPECT_EQ(req.cmd(), ipc::ClientToService::PlatformLogData);
    // ASSERT guards the indexing below, and the exact count shows that the fault is reported once.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("proto.ipc.C2sPlatformLogData.zipFilePath"), std::string::npos);
    EXPECT_NE(logs.lines()[0].find("parsing"), std::string::npos);
}

// Writing is more lenient than reading. The same two bytes that make a proto3 parse fail are
// logged here and still sent: 42 04 is field 8 with four bytes, and 0A 02 C3 28 is the message
// string. Serialization gives the sender no failure to act on, so text from outside has to be
// valid UTF-8 before it is put in a reply.
TEST(IpcReply, InvalidUtf8IsLoggedAndWrittenOnSerialize) {
    ProtobufLogCapture logs;
    ipc::ServiceToClient reply;
    reply.set_cmd(ipc::ServiceToClient::UserNotification);
    reply.mutable_usernotification()->set_message(from_hex("C3 28"));
    EXPECT_EQ(to_hex(reply.SerializeAsString()), "08 1E 42 04 0A 02 C3 28");
    EXPECT_TRUE(logs.contains("proto.ipc.S2cUserNotification.message"));
    EXPECT_TRUE(logs.contains("serializing"));
}

// mutable_quarantine_files_list() discards the vpn_state filled in just before, so a reply can
// carry one body member and the last one touched is kept. The empty list is still written as 6A
// 00, field 13 with length 0, while cmd is left out because it is zero.
TEST(IpcReply, MakingAnotherMemberCurrentReplacesTheFirst) {
    ipc::ServiceToClient reply;
    reply.mutable_vpn_state()->set_state(ipc::AppStateEppProtected);
    reply.mutable_quarantine_files_list();
    EXPECT_EQ(reply.body_case(), ipc::ServiceToClient::kQuarantineFilesList);
    EXPECT_EQ(to_hex(reply.SerializeAsString()), "6A 00");
}

// Path of n bytes for quarantine entries.
std::string path_of(size_t n) { return "/" + std::string(n - 1, 'q'); }

// With a path of 100 bytes an entry takes 108: 2 + 100 for file_path, 3 for id and 3 for the date,
// since 300 needs a two-byte varint. path_len must be at least 1, as path_of subtracts one from an
// unsigned size.
ipc::QuarantinedFileEntry entry_of(size_t path_len) {
    ipc::QuarantinedFileEntry e;
    e.set_file_path(path_of(path_len));
    e.set_id("1");
    e.set_quarantined_date(300);
    return e;
}

// The sizes the quarantine reply's cut to MaxIpcMessageSize is built on.
TEST(IpcQuarantineReply, SizeArithmeticHoldsAtTheLimit) {
    const size_t limit = static_cast<size_t>(ipc::MaxIpcMessageSize);
    ipc::ServiceToClient reply;
    reply.set_cmd(ipc::ServiceToClient::QuarantineFileList);
    auto* files = reply.mutable_quarantine_files_list()->mutable_files();
    // Two bytes for cmd, 08 20, and two for the empty list, 6A 00.
    EXPECT_EQ(reply.ByteSizeLong(), 4u);

    // Moving a standalone entry in grows the reply by the entry's framed size.
    for (int i = 0; i < 74; ++i) {
        ipc::QuarantinedFileEntry e = entry_of(100);
        // Has to be measured before the move, which leaves e with unspecified contents.
        const size_t entry_size = e.ByteSizeLong();
        const size_t before = reply.ByteSizeLong();
        *files->Add() = std::move(e);
        // Tag, length prefix and content: 1 + 1 + 108 = 110 bytes for these entries.
        const size_t growth = 1 + pb::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(entry_size)) +
                              entry_size;
        // The first entry gives the list 110 bytes, still a one-byte length; the second brings it
        // to 220, and from 128 on the length takes two bytes. It would need a third at 16384,
        // which lies beyond the limit. A size estimate that adds up growth alone would thus come
        // out one byte short.
        const size_t after = reply.ByteSizeLong();
        // The list's own length prefix may gain a byte once.
        EXPECT_TRUE(after == before + growth || after == before + growth + 1) << i;
    }
    // Lengthen paths one byte at a time until the reply is exactly at the limit.
    int i = 0;
    // The 74 entries give 74 * 110 = 8140 bytes, and with the list's tag and length and cmd the
    // reply has 8145, so 47 are still to be added. An entry is lengthened up to 127 bytes and no
    // further, because at 128 its own length prefix would grow too and one step would add two
    // bytes, which could jump over the limit. Entries 0 and 1 take 19 bytes each and entry 2 takes
    // the last 9.
    while (reply.ByteSizeLong() < limit) {
        if (files->Get(i).ByteSizeLong() >= 127) {
            ++i;
        }
        files->Mutable(i)->mutable_file_path()->push_back('q');
    }
    ASSERT_EQ(reply.ByteSizeLong(), limit);

    std::vector<char> buf(limit);
    EXPECT_TRUE(reply.SerializeToArray(buf.data(), static_cast<int>(buf.size())));
    const std::string at_limit(buf.begin(), buf.end());
    EXPECT_EQ(at_limit, reply.SerializeAsString());
    // SerializeToArray compares the needed size with the space given and returns false if it does
    // not fit, so an exact-size buffer works and one byte less is refused.
    EXPECT_FALSE(reply.SerializeToArray(buf.data(), static_cast<int>(limit - 1)));

    // One byte more is over the limit; removing the last entry brings it back under.
    files->Mutable(files->size() - 1)->mutable_file_path()->push_back('q');
    // The last entry is now 109 bytes, or 111 with its frame, so removing it takes the reply from
    // 8193 to 8082. Dropping from the end leaves the earlier entries as they were, which the copy
    // of the first one confirms.
    EXPECT_EQ(reply.ByteSizeLong(), limit + 1);
    const std::string first_entry = files->Get(0).SerializeAsString();
    files->RemoveLast();
    EXPECT_LT(reply.ByteSizeLong(), limit);
    EXPECT_EQ(files->size(), 73);
    EXPECT_EQ(files->Get(0).SerializeAsString(), first_entry);
}

// The library logs the failed check before it throws, so the capture sees the text as well. That
// text quotes the expression inside the generated code, parameter names included, and may change
// with the protobuf release.
TEST(IpcSchema, MergeIntoItselfFailsTheLibraryCheck) {
    ProtobufLogCapture logs;
    ipc::ServiceToClient reply;
    reply.set_cmd(ipc::ServiceToClient::VPNStateAndStats);
    EXPECT_THROW(reply.MergeFrom(reply), pb::FatalException);
    EXPECT_TRUE(logs.contains("CHECK failed: (&from) != (_this): "));
}

}  // namespace
}  // namespace zelk::proto_test
