#pragma once

#include "storage/status/server_communicator_status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

// How an enrolment ended. NeedsToken belongs to the type but the enrolment client never produces it.
enum class RegistrationState : std::int32_t {
    NeedsToken = 1,
    Failed = 2,
    Completed = 3,
    ConnectionError = 4,
    TokenInvalid = 5,
};

// The outcome of an enrolment, which its caller turns into the stored status.
struct RegistrationResult {
    RegistrationState state = RegistrationState::Failed;
    std::string reason;                     // empty on success
    std::optional<AgentIdentity> identity;  // set once the service handed out the identifiers
    nlohmann::json urls;                    // the region's EppServiceUrls object, or null
    // What warning and error lines say instead of `reason` when the reason quotes the service's text (masked, but
    // still a peer's words); empty when the reason is the daemon's own.
    std::string logged_reason = {};

    const std::string& loggable_reason() const { return logged_reason.empty() ? reason : logged_reason; }
};

// The onboarding status stored for an enrolment outcome: 1->1, 2->2, 3->4, 4->5, 5->6, anything else 0.
constexpr OnboardingStatus onboarding_status_of(RegistrationState state) {
    switch (state) {
        case RegistrationState::NeedsToken:
            return OnboardingStatus::NeedsToken;
        case RegistrationState::Failed:
            return OnboardingStatus::Failed;
        case RegistrationState::Completed:
            return OnboardingStatus::Certified;
        case RegistrationState::ConnectionError:
            return OnboardingStatus::Blocked;
        case RegistrationState::TokenInvalid:
            return OnboardingStatus::BadToken;
    }
    return OnboardingStatus::Unknown;
}

}  // namespace zelk
