/*
 * Maps the result of a certificate validation to the action it calls for. A validation that did
 * not complete is sorted out first, as its status is not consulted then.
 */
#include "server/certificate_check.h"

#include "core/crypto/ssl_utils.h"

namespace zelk {

CertificateCheckDecision decide_certificate_check(const std::filesystem::path& certificate_file,
                                                  std::int64_t now_unix_seconds, std::int64_t threshold_seconds) {
    const auto validity = validate_certificate_from_file(certificate_file, now_unix_seconds);
    if (!validity.completed) {
        return {CertificateCheckOutcome::Unreadable, 0};
    }
    switch (validity.status) {
        case CertificateStatus::Expired:
            return {CertificateCheckOutcome::Expired, 0};
        case CertificateStatus::Valid:
            // The comparison is strict: with a threshold of 7776000, exactly 7776000 seconds left
            // means Renew and 7776001 means Nothing.
            return {validity.seconds_left > threshold_seconds ? CertificateCheckOutcome::Nothing
                                                              : CertificateCheckOutcome::Renew,
                    validity.seconds_left};
        case CertificateStatus::Invalid:
            break;
    }
    return {CertificateCheckOutcome::Unusable, 0};
}

}  // namespace zelk
