#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Why a certificate that the service issued for `public_key` cannot become the device's identity at `now`, or
// nothing when it can: it must be a PEM X.509 certificate, carry exactly that public key and be within its dates.
std::optional<std::string> unusable_certificate_reason(std::string_view pem, EVP_PKEY* public_key,
                                                       std::chrono::system_clock::time_point now);

}  // namespace zelk
