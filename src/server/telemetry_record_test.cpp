/*
 * Checks the telemetry record in memory, without service, file or database: each test builds a
 * status and, where needed, snapshots, passes them to the builder or a mapping function and reads
 * the protobuf fields back. status_of supplies a complete status that tests then alter or damage.
 * Tables cover the state mappings and the version split, and the has_ checks tell a field sent as
 * zero from one left out.
 */
#include "server/telemetry_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {
namespace {

// Sets both detach flags, because the builder throws when either is empty. The identity stays
// unset, so the account is 0 unless a test adds one.
ServerCommunicatorStatus status_of(OnboardingStatus onboarding, bool connected = true) {
    ServerCommunicatorStatus status;
    status.onboarding_state.status = onboarding;
    status.connected = connected;
    status.agentId = "agent-7";
    status.deleted = false;
    status.cert_expired = false;
    return status;
}

// The version has three parts on purpose useful to the default case: its fourth number comes out
// as 0. Tests that need other facts change a copy.
const TelemetryFacts kFacts{.os_type = "Linux", .os_version = "Debian GNU/Linux 12 (bookworm)",
                            .agent_version = "1.2.456"};

TEST(TelemetryRecord, ConnectionStateTable) {
    struct Case {
        OnboardingStatus onboarding;
        bool connected;
        telemetry_proto::EppConnectionState expected;
    };
    // NeedsToken appears with both flag values to show that the flag is ignored there, while
    // Certified changes its result with it. The cast values 3 and 99 have no case in the mapping
    // and must come out as unknown.
    const Case cases[] = {
        {OnboardingStatus::NeedsToken, true, telemetry_proto::UNREGISTERED},
        {OnboardingStatus::NeedsToken, false, telemetry_proto::UNREGISTERED},
        {OnboardingStatus::Failed, true, telemetry_proto::REGISTRATION_ERROR},
        {OnboardingStatus::Certified, true, telemetry_proto::CONNECTED},
        {OnboardingStatus::Certified, false, telemetry_proto::COMMUNICATION_ERROR},
        {OnboardingStatus::Unknown, true, telemetry_proto::UNKNOWN_CONNECTION_STATE},
        {static_cast<OnboardingStatus>(3), true, telemetry_proto::UNKNOWN_CONNECTION_STATE},
        {OnboardingStatus::Blocked, true, telemetry_proto::UNKNOWN_CONNECTION_STATE},
        {OnboardingStatus::BadToken, false, telemetry_proto::UNKNOWN_CONNECTION_STATE},
        {static_cast<OnboardingStatus>(99), true, telemetry_proto::UNKNOWN_CONNECTION_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.onboarding));
        // The onboarding value alone would not name the row, since some appear twice.
        SCOPED_TRACE(c.connected);
        const auto status = status_of(c.onboarding, c.connected);
        EXPECT_EQ(telemetry_connection_state(status), c.expected);
        // Checked through the builder as well, so that a correct mapping that never reaches the
        // record is noticed.
        EXPECT_EQ(build_telemetry_record(status, nullptr, nullptr, kFacts).connection_state(), c.expected);
    }
}

TEST(TelemetryRecord, ProtectionStateTable) {
    struct Case {
        std::optional<std::int32_t> protection;  // empty: no snapshot
        telemetry_proto::EppProtectionState expected;
    };
    const Case cases[] = {
        {0, telemetry_proto::NOT_PROTECTING},         {1, telemetry_proto::PROTECTING},
        {2, telemetry_proto::NOT_PROTECTING},         {3, telemetry_proto::ENGINE_ERROR},
        {4, telemetry_proto::ENGINE_ERROR},           {5, telemetry_proto::UNKNOWN_PROTECTION_STATE},
        {1000, telemetry_proto::UNKNOWN_PROTECTION_STATE}, {-1, telemetry_proto::UNKNOWN_PROTECTION_STATE},
        {std::nullopt, telemetry_proto::UNKNOWN_PROTECTION_STATE},
    };
    const auto status = status_of(OnboardingStatus::Certified);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protection ? std::to_string(*c.protection) : "no snapshot");
        // Declared outside the condition because the snapshot pointer below refers to it until the
        // end of the row.
        SecurityTaskStatus security;
        if (c.protection) {
            security.protection_state = *c.protection;
        }
        const SecurityTaskStatus* snapshot = c.protection ? &security : nullptr;
        EXPECT_EQ(telemetry_protection_state(snapshot), c.expected);
        const auto record = build_telemetry_record(status, snapshot, nullptr, kFacts);
        // The unknown state has to be sent as a value, not left out, and reading the field alone
        // would not show the difference.
        ASSERT_TRUE(record.has_protection_state());
        EXPECT_EQ(record.protection_state(), c.expected);
    }
}

TEST(TelemetryRecord, WithoutDatabaseSnapshotOnlyTheSignatureVersionIsSentAsZero) {
    const auto record = build_telemetry_record(status_of(OnboardingStatus::Certified), nullptr, nullptr, kFacts);
    ASSERT_TRUE(record.has_ctc_db_version());
    EXPECT_EQ(record.ctc_db_version(), 0U);
    // An absent field also reads as 0, so only has_ can tell these two from the signature version
    // above.
    EXPECT_FALSE(record.has_atc_db_version());
    EXPECT_FALSE(record.has_mw_db_version());
}

// Slot 0 feeds the atc version and slot 2 the ctc version; slot 4 is left empty and feeds the mw
// version. Writing to dbs[2] directly relies on a default status having at least three slots.
TEST(TelemetryRecord, DatabaseVersionsComeFromTheirSlots) {
    DbUpdaterStatus dus;
    MalwareDbStatus behavioural;
    behavioural.version = 11;
    MalwareDbStatus signatures;
    signatures.version = 0xFFFFFFFFFFFFFFFFULL;  // the full 64 bits survive
    dus.dbs[0] = behavioural;
    dus.dbs[2] = signatures;
    const auto record = build_telemetry_record(status_of(OnboardingStatus::Certified), nullptr, &dus, kFacts);
    EXPECT_EQ(record.ctc_db_version(), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(record.atc_db_version(), 11U);
    ASSERT_TRUE(record.has_mw_db_version());  // empty slot: 0, still sent
    EXPECT_EQ(record.mw_db_version(), 0U);

    // A stored record with fewer slots is read with bounds checks.
    DbUpdaterStatus short_dus;
    // Only slot 0 is left, so the builder's reads of slots 2 and 4 lie past the end and must give
    // 0.
    short_dus.dbs.resize(1);
    short_dus.dbs[0] = behavioural;
    const auto short_record =
        build_telemetry_record(status_of(OnboardingStatus::Certified), nullptr, &short_dus, kFacts);
    EXPECT_EQ(short_record.atc_db_version(), 11U);
    EXPECT_EQ(short_record.ctc_db_version(), 0U);
    EXPECT_TRUE(short_record.has_mw_db_version());
    EXPECT_EQ(short_record.mw_db_version(), 0U);
}

TEST(TelemetryRecord, AccountIdentifierKeepsItsLow32Bits) {
    auto status = status_of(OnboardingStatus::Certified);
    EXPECT_EQ(build_telemetry_record(status, nullptr, nullptr, kFacts).account_id(), 0U);  // no identity

    status.identity = AgentIdentity{.accountId = 4242, .endpointId = "e-1"};
    EXPECT_EQ(build_telemetry_record(status, nullptr, nullptr, kFacts).account_id(), 4242U);

    // 2^32 + 17 = 4294967313 loses its upper half on conversion and leaves 17.
    status.identity->accountId = (std::int64_t{1} << 32) + 17;
    EXPECT_EQ(build_telemetry_record(status, nullptr, nullptr, kFacts).account_id(), 17U);

    // 4294967295 is the largest account that passes through unchanged.
    status.identity->accountId = 0xFFFFFFFFLL;
    EXPECT_EQ(build_telemetry_record(status, nullptr, nullptr, kFacts).account_id(), 0xFFFFFFFFU);
}

TEST(TelemetryRecord, VersionSplitsIntoFourNumbers) {
    struct Case {
        std::string version;
        std::uint32_t major, minor, patch, build;
    };
    // The rows cover three parts, exactly four, too few, too many and none: "7" is filled up with
    // zeros, and the 5 of "1.2.3.4.5" is dropped.
    const Case cases[] = {
        {"1.2.456", 1, 2, 456, 0},
        {"3.14.159.2653", 3, 14, 159, 2653},
        {"7", 7, 0, 0, 0},
        {"1.2.3.4.5", 1, 2, 3, 4},
        {"", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TelemetryFacts facts = kFacts;
        facts.agent_version = c.version;
        const auto record = build_telemetry_record(status_of(OnboardingStatus::Certified), nullptr, nullptr, facts);
        // The text keeps the version whole, even where the numbers lose a fifth part.
        EXPECT_EQ(record.client_build_num_str(), c.version);
        EXPECT_EQ(record.client_build_number_major(), c.major);
        EXPECT_EQ(record.client_build_number_minor(), c.minor);
        EXPECT_EQ(record.client_build_number_patch(), c.patch);
        // The fourth number is sent even when it is 0.
        ASSERT_TRUE(record.has_client_build_number_build());
        EXPECT_EQ(record.client_build_number_build(), c.build);
    }
}

TEST(TelemetryRecord, CarriesStatusAndMachineFactsAndNothingElse) {
    auto status = status_of(OnboardingStatus::Certified);
    // The two flags get different values, so that swapping them in the builder would show.
    status.deleted = true;
    status.cert_expired = false;
    const auto record = build_telemetry_record(status, nullptr, nullptr, kFacts);
    EXPECT_EQ(record.agent_id(), "agent-7");
    EXPECT_EQ(record.os_type(), "Linux");
    EXPECT_EQ(record.os_version(), "Debian GNU/Linux 12 (bookworm)");
    ASSERT_TRUE(record.has_deleted());
    EXPECT_TRUE(record.deleted());
    ASSERT_TRUE(record.has_certificate_expired());
    EXPECT_FALSE(record.certificate_expired());
    // These fields exist in the message but the builder does not set them, so they must stay off
    // the wire.
    EXPECT_FALSE(record.has_certification_state());
    EXPECT_FALSE(record.has_process_cpu_time());
    EXPECT_FALSE(record.has_process_private_bytes());
    EXPECT_FALSE(record.has_process_virtual_bytes());
    EXPECT_EQ(record.events_size(), 0);
}

// Empties one flag at a time. The first is set again before the second is emptied, so the second
// exception can come only from cert_expired.
TEST(TelemetryRecord, StatusWithoutDetachFlagsIsRefused) {
    auto status = status_of(OnboardingStatus::Certified);
    status.deleted.reset();
    EXPECT_THROW(build_telemetry_record(status, nullptr, nullptr, kFacts), std::bad_optional_access);
    status.deleted = false;
    status.cert_expired.reset();
    EXPECT_THROW(build_telemetry_record(status, nullptr, nullptr, kFacts), std::bad_optional_access);
}

}  // namespace
}  // namespace zelk
