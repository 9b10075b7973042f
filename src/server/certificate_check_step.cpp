#include "server/certificate_check_step.h"

#include "server/certificate_check.h"
#include "server/status_update.h"

#include <chrono>

namespace zelk {

void check_certificate(ServerCommunicatorContext& ctx, ITaskOperations& ops) {
    if (ctx.status.is_detached_from_account()) {
        ctx.logger->info("agent is detached from account, not checking if need to renew certificate");
        return;
    }
    if (ctx.status.onboarding_state.status != OnboardingStatus::Certified) {
        ctx.logger->info("agent is not certified, not checking if need to renew certificate");
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->system_now().time_since_epoch());
    const auto decision = decide_certificate_check(ctx.certificate_file, now.count(), ctx.cert_expire_threshold_sec);
    switch (decision.outcome) {
        case CertificateCheckOutcome::Unreadable:
            ctx.logger->error("failed to validate certification");
            return;
        case CertificateCheckOutcome::Expired:
            ctx.logger->error("Enetering invalid certificate state");
            ctx.status.cert_expired = true;
            ctx.status.onboarding_state = {OnboardingStatus::NeedsToken, "Client certificate of endpoint is invalid"};
            enter_cert_expired_state(ctx, ops);
            ctx.logger->error("certificate is invalid");
            return;
        case CertificateCheckOutcome::Unusable:
            ctx.logger->error("certificate is invalid");
            return;
        case CertificateCheckOutcome::Nothing:
            ctx.logger->info("certificate time remaining is {} seconds, no need to renew", decision.seconds_left);
            return;
        case CertificateCheckOutcome::Renew:
            if (ctx.registration->renew_certificate()) {
                // The next requests of both clients present the new certificate.
                ctx.config_client->reload_certificate();
                ctx.online_client->reload_certificate();
            } else {
                ctx.logger->error("failed renewing certificate");
            }
            return;
    }
}

}  // namespace zelk
