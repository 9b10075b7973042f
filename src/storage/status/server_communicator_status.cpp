#include "storage/status/server_communicator_status.h"

#include "core/json_fields.h"

namespace zelk {

using namespace json_fields;

void to_json(nlohmann::json& j, const OnboardingState& v) {
    j = nlohmann::json{{"status", enum_value(v.status)}, {"reason", v.reason}};
}

void from_json(const nlohmann::json& j, OnboardingState& v) {
    read_enum(j, "status", v.status);
    read_required(j, "reason", v.reason);
}

void to_json(nlohmann::json& j, const AgentIdentity& v) {
    j = nlohmann::json{{"accountId", v.accountId}, {"endpointId", v.endpointId}};
}

void from_json(const nlohmann::json& j, AgentIdentity& v) {
    read_required(j, "accountId", v.accountId);
    read_required(j, "endpointId", v.endpointId);
}

void to_json(nlohmann::json& j, const ServerCommunicatorStatus& v) {
    j = nlohmann::json{{"connected", v.connected},
                       {"lastCommunicationTime", v.lastCommunicationTime},
                       {"onboarding_state", v.onboarding_state},
                       {"agentId", v.agentId},
                       {"identity", optional_value(v.identity)},
                       {"deleted", optional_value(v.deleted)},
                       {"cert_expired", optional_value(v.cert_expired)}};
}

void from_json(const nlohmann::json& j, ServerCommunicatorStatus& v) {
    read_required(j, "connected", v.connected);
    read_required(j, "lastCommunicationTime", v.lastCommunicationTime);
    read_required(j, "onboarding_state", v.onboarding_state);
    read_required(j, "agentId", v.agentId);
    read_required_nullable(j, "identity", v.identity);
    read_when_present(j, "deleted", v.deleted);
    read_when_present(j, "cert_expired", v.cert_expired);
}

}  // namespace zelk
