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

using S = ServerCommunicatorStatus;
constexpr std::array kServerCommunicatorStatus{
    field<&S::connected>("connected"),
    field<&S::lastCommunicationTime>("lastCommunicationTime"),
    field<&S::onboarding_state>("onboarding_state"),
    field<&S::agentId>("agentId"),
    field<&S::identity, Rule::NullForEmpty>("identity"),
    field<&S::deleted, Rule::Optional>("deleted"),
    field<&S::cert_expired, Rule::Optional>("cert_expired"),
};

}  // namespace

ZELK_JSON_RECORD(OnboardingState, kOnboardingState)
ZELK_JSON_RECORD(AgentIdentity, kAgentIdentity)
ZELK_JSON_RECORD(ServerCommunicatorStatus, kServerCommunicatorStatus)

}  // namespace zelk
