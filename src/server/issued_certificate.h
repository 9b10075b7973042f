#pragma once

#include "core/error.h"

#include <openssl/evp.h>

#include <chrono>
#include <string_view>

namespace zelk {

// Whether a certificate that the service issued for `public_key` can become the device's identity at `now`, or why
// not: it must be a PEM X.509 certificate, carry exactly that public key and be within its dates.
Result<void> check_issued_certificate(std::string_view pem, EVP_PKEY* public_key,
                                      std::chrono::system_clock::time_point now);

}  // namespace zelk
