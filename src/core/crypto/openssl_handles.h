#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

// Owning pointers for OpenSSL objects, each released with the library's own function.
namespace zelk {

template <typename T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* object) const noexcept { Free(object); }
};
template <typename T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using X509StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;

// The text of the oldest queued OpenSSL error, or `if_none`; empties the thread's error queue.
std::string openssl_error_text(const char* if_none = "unknown error");

}  // namespace zelk
