#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The device's enrolment stage; 3 is never produced.
enum class OnboardingStatus : std::int32_t {
    Unknown = 0,
    NeedsToken = 1,
    Failed = 2,
    Certified = 4,  // the device counts as enrolled exactly in this state
    Blocked = 5,
    BadToken = 6,
};

// The onboarding reason of an endpoint the service wiped from its account.
inline constexpr std::string_view kWipedReason = "Endpoint was wiped from previous account";

struct OnboardingState {
    OnboardingStatus status = OnboardingStatus::NeedsToken;
    std::string reason;
    bool operator==(const OnboardingState&) const = default;
};

struct AgentIdentity {
    std::int64_t accountId = 0;
    std::string endpointId;
    bool operator==(const AgentIdentity&) const = default;
};

// What the server communicator publishes (row "server_communication_status").
struct ServerCommunicatorStatus {
    bool connected = false;
    std::int64_t lastCommunicationTime = 0;  // seconds since the epoch of the last successful status update
    OnboardingState onboarding_state;
    std::optional<bool> deleted = false;
    std::optional<bool> cert_expired = false;
    std::string agentId;
    std::optional<AgentIdentity> identity;

    // deleted, else cert_expired; an empty member looked at throws std::bad_optional_access.
    bool is_detached_from_account() const { return deleted.value() || cert_expired.value(); }
    // Certified now, or once: deleted, expired or wiped since. Such an endpoint is enrolled again by token.
    bool was_ever_enrolled() const {
        return onboarding_state.status == OnboardingStatus::Certified || deleted.value_or(false) ||
               cert_expired.value_or(false) || identity.has_value() || onboarding_state.reason == kWipedReason;
    }
    bool operator==(const ServerCommunicatorStatus&) const = default;
};

void to_json(nlohmann::json& j, const OnboardingState& v);
void from_json(const nlohmann::json& j, OnboardingState& v);
void to_json(nlohmann::json& j, const AgentIdentity& v);
void from_json(const nlohmann::json& j, AgentIdentity& v);
void to_json(nlohmann::json& j, const ServerCommunicatorStatus& v);
void from_json(const nlohmann::json& j, ServerCommunicatorStatus& v);

}  // namespace zelk
