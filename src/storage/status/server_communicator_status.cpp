/*
 * Defines the JSON form of the server connection record and of the two structs nested in it,
 * through field tables bound to the types by the macros at the end.
 */
#include "storage/status/server_communicator_status.h"

#include "core/json_fields.h"

#include <array>

namespace zelk {

using namespace json_fields;

namespace {

constexpr std::array kOnboardingState{
    field<&OnboardingState::status>("status"),
    field<&OnboardingState::reason>("reason"),
};

constexpr std::array kAgentIdentity{
    field<&AgentIdentity::accountId>("accountId"),
    field<&AgentIdentity::endpointId>("endpointId"),
};

using CommStatus = ServerCommunicatorStatus;
// For deleted and cert_expired a missing key and a null differ: without the key the default false
// stays, while null empties the member, and is_detached_from_account may then throw.
constexpr std::array kServerCommunicatorStatus{
    field<&CommStatus::connected>("connected"),
    field<&CommStatus::lastCommunicationTime>("lastCommunicationTime"),
    field<&CommStatus::onboarding_state>("onboarding_state"),
    field<&CommStatus::agentId>("agentId"),
    field<&CommStatus::identity, Rule::NullForEmpty>("identity"),
    field<&CommStatus::deleted, Rule::Optional>("deleted"),
    field<&CommStatus::cert_expired, Rule::Optional>("cert_expired"),
};

}  // namespace

ZELK_JSON_RECORD(OnboardingState, kOnboardingState)
ZELK_JSON_RECORD(AgentIdentity, kAgentIdentity)
ZELK_JSON_RECORD(ServerCommunicatorStatus, kServerCommunicatorStatus)

}  // namespace zelk
