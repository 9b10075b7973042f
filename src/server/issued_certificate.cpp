/*
 * Decides whether a PEM certificate may be used with a given public key at a given time. It parses
 * the text, compares the keys, then checks the validity dates, and the first failed step gives the
 * reason. A certificate that is both expired and for another key is therefore reported as the
 * latter.
 */
#include "server/issued_certificate.h"

#include "core/crypto/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace zelk {

Result<void> check_issued_certificate(std::string_view pem, EVP_PKEY* public_key,
                                      std::chrono::system_clock::time_point now) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return fail("cannot read the certificate text");
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        return fail("not a PEM X.509 certificate");
    }
    // Borrowed from cert, like the two dates below, so none of them is freed here and cert must
    // outlive them.
    EVP_PKEY* certified_key = X509_get0_pubkey(cert.get());
    if (certified_key == nullptr || public_key == nullptr || EVP_PKEY_eq(certified_key, public_key) != 1) {
        return fail("issued for another key");
    }
    std::time_t at = std::chrono::system_clock::to_time_t(now);
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    if (not_before == nullptr || not_after == nullptr) {
        return fail("a validity date is missing");
    }
    // X509_cmp_time: -1 when the certificate's time is before `at`, 1 after, 0 on error.
    const int from = X509_cmp_time(not_before, &at);
    const int until = X509_cmp_time(not_after, &at);
    if (from == 0 || until == 0) {
        return fail("its validity dates cannot be read");
    }
    if (from > 0) {
        return fail("not valid yet");
    }
    if (until < 0) {
        return fail("expired");
    }
    return {};
}

}  // namespace zelk
