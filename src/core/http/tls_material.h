#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

// The client certificate, its private key and the CA bundle of one HTTPS client, read from their files once and
// again only when a file was replaced, then handed to every new TLS connection through libcurl's SSL context hook.
// Given the file names, libcurl would decode every file and decrypt the key (a key derivation) for each request,
// which is most of what an idle status report costs.
class TlsMaterial {
public:
    struct Identity {
        std::string certificate_path;  // PEM: the certificate, then any chain certificates
        std::string private_key_path;  // PEM, encrypted with the passphrase
        std::string passphrase;
    };

    // `verify_peer` false: an unusable bundle is ignored, as libcurl does when it does not verify.
    TlsMaterial(std::optional<Identity> identity, std::optional<std::string> ca_bundle, bool verify_peer);
    ~TlsMaterial();
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    // Sets the hook and its data on a handle, and keeps libcurl from loading a bundle of its own when this
    // material brings one. Without an identity and a bundle it sets nothing.
    void attach(CURL* curl);
    // Forgets what was read; the next connection reads the files again.
    void reload();

private:
    struct Loaded;
    static CURLcode on_ssl_ctx(CURL* curl, void* ssl_ctx, void* self);
    // Answers what libcurl would for the same files: CURLE_SSL_CERTPROBLEM for an unusable certificate or key,
    // CURLE_SSL_CACERT_BADFILE for an unusable bundle.
    CURLcode apply(void* ssl_ctx);

    const std::optional<Identity> identity_;
    const std::optional<std::string> ca_bundle_;
    const bool verify_peer_;
    std::mutex mutex_;
    std::unique_ptr<Loaded> loaded_;
};

}  // namespace zelk
