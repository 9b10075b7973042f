#pragma once

#include <cstdint>
#include <filesystem>

namespace zelk {

// What the periodic look at the client certificate calls for.
enum class CertificateCheckOutcome {
    Nothing,     // valid for longer than the threshold
    Renew,       // valid, with at most the threshold left
    Expired,     // past its end: the endpoint enters the certificate-expired state
    Unusable,    // missing, not a certificate, without comparable dates, or not valid yet: only logged
    Unreadable,  // the file exists but cannot be read: only logged
};

struct CertificateCheckDecision {
    CertificateCheckOutcome outcome = CertificateCheckOutcome::Unusable;
    std::int64_t seconds_left = 0;  // meaningful for Nothing and Renew
};

// Looks at the certificate file at `now_unix_seconds`; changes nothing.
CertificateCheckDecision decide_certificate_check(const std::filesystem::path& certificate_file,
                                                  std::int64_t now_unix_seconds, std::int64_t threshold_seconds);

}  // namespace zelk
