/*
 * Turns the stored communicator, security and database statuses and the machine facts into one
 * protobuf record. build_telemetry_record calls the two mapping functions, which also work alone;
 * nothing here keeps state between calls. The security and database snapshots may be null, which
 * the record shows as an unknown state or as absent versions.
 */
#include "server/telemetry_record.h"

#include "core/version.h"

#include <cstddef>
#include <cstdint>

namespace zelk {
namespace {

// An empty slot gives 0, which the record cannot tell from a stored version 0.
std::uint64_t slot_version(const DbUpdaterStatus& dus, std::size_t index) {
    const auto& slot = dus.slot(index);
    return slot ? slot->version : 0;
}

}  // namespace

// The connected flag counts only for a certified device; a status without a case of its own, such
// as Blocked or BadToken, becomes unknown.
telemetry_proto::EppConnectionState telemetry_connection_state(const ServerCommunicatorStatus& status) {
    switch (status.onboarding_state.status) {
        case OnboardingStatus::NeedsToken:
            return telemetry_proto::UNREGISTERED;
        case OnboardingStatus::Failed:
            return telemetry_proto::REGISTRATION_ERROR;
        case OnboardingStatus::Certified:
            return status.connected ? telemetry_proto::CONNECTED : telemetry_proto::COMMUNICATION_ERROR;
        default:
            return telemetry_proto::UNKNOWN_CONNECTION_STATE;
    }
}

telemetry_proto::EppProtectionState telemetry_protection_state(const SecurityTaskStatus* security) {
    if (security == nullptr) {
        return telemetry_proto::UNKNOWN_PROTECTION_STATE;
    }
    switch (security->protection_state) {
        case 0:
        case 2:
            return telemetry_proto::NOT_PROTECTING;
        case 1:
            return telemetry_proto::PROTECTING;
        case 3:
        case 4:
            return telemetry_proto::ENGINE_ERROR;
        default:
            return telemetry_proto::UNKNOWN_PROTECTION_STATE;
    }
}

telemetry_proto::EppClientNotifications build_telemetry_record(const ServerCommunicatorStatus& status,
                                                               const SecurityTaskStatus* security,
                                                               const DbUpdaterStatus* dus,
                                                               const TelemetryFacts& facts) {
    telemetry_proto::EppClientNotifications record;
    record.set_agent_id(status.agentId);
    // The collector's field is 32 bits wide: it receives the low 32 bits of the account.
    record.set_account_id(status.identity ? static_cast<std::uint32_t>(status.identity->accountId) : 0U);
    record.set_connection_state(telemetry_connection_state(status));
    record.set_protection_state(telemetry_protection_state(security));
    record.set_os_type(facts.os_type);
    record.set_os_version(facts.os_version);
    record.set_client_build_num_str(facts.agent_version);

    // Missing parts become 0 and parts past the fourth are ignored: "1.2.456" gives 1, 2, 456, 0.
    const Version version(facts.agent_version);
    const auto& parts = version.parts();
    const auto part = [&parts](std::size_t index) {
        return index < parts.size() ? static_cast<std::uint32_t>(parts[index]) : 0U;
    };
    record.set_client_build_number_major(part(0));
    record.set_client_build_number_minor(part(1));
    record.set_client_build_number_patch(part(2));
    record.set_client_build_number_build(part(3));

    if (dus != nullptr) {
        // The indexes are fixed positions in the stored slots; reordering those would silently
        // swap the versions.
        record.set_ctc_db_version(slot_version(*dus, 2));
        record.set_atc_db_version(slot_version(*dus, 0));
        record.set_mw_db_version(slot_version(*dus, 4));
    } else {
        // Only this version is sent as 0 without a snapshot; the other two stay unset.
        record.set_ctc_db_version(0);
    }

    record.set_deleted(status.deleted.value());
    record.set_certificate_expired(status.cert_expired.value());
    return record;
}

}  // namespace zelk
