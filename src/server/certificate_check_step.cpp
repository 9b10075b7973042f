/*
 * Runs one certificate check from the device's state to a logged outcome. Two guards on the status
 * come first, then the decision is taken at the shared clock's time, and a due renewal is carried
 * out on the spot. The other outcomes are logged and handed back to the caller.
 */
#include "server/certificate_check_step.h"

#include <chrono>

namespace zelk {

CertificateCheckOutcome check_certificate(const CertificateCheckState& certificate,
                                          const ServerCommunicatorStatus& status, Registration& registration,
                                          ServiceClients& clients, const CommunicatorShared& shared) {
    const auto& logger = shared.logger;
    // Comes before the certified check, so a detached device logs this reason whatever its
    // onboarding state is.
    if (status.is_detached_from_account()) {
        logger->info("agent is detached from account, not checking if need to renew certificate");
        return CertificateCheckOutcome::Nothing;
    }
    if (status.onboarding_state.status != OnboardingStatus::Certified) {
        logger->info("agent is not certified, not checking if need to renew certificate");
        return CertificateCheckOutcome::Nothing;
    }
    // The time comes from the shared clock, not straight from the system, so tests can place it at
    // a chosen second.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(shared.clock->system_now().time_since_epoch());
    const auto decision =
        decide_certificate_check(certificate.certificate_file, now.count(), certificate.expire_threshold_sec);
    switch (decision.outcome) {
        case CertificateCheckOutcome::Unreadable:
            logger->error("failed to validate certification");
            break;
        case CertificateCheckOutcome::Expired:
            logger->error("Enetering invalid certificate state");
            break;
        case CertificateCheckOutcome::Unusable:
            logger->error("certificate is invalid");
            break;
        case CertificateCheckOutcome::Nothing:
            logger->info("certificate time remaining is {} seconds, no need to renew", decision.seconds_left);
            break;
        case CertificateCheckOutcome::Renew:
            // The clients reload only after a successful renewal; after a failure they go on with
            // the certificate they have.
            if (registration.renew_certificate()) {
                // The next requests of both clients present the new certificate.
                clients.reload_certificate();
            } else {
                logger->error("failed renewing certificate");
            }
            break;
    }
    // Renew is returned whether the renewal succeeded or failed; the log tells the two apart.
    return decision.outcome;
}

}  // namespace zelk
