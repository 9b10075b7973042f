#include "core/http/tls_material.h"

#include "core/crypto/openssl_handles.h"
#include "core/logging.h"
#include "os/files/nofollow.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

// Which file a path names and in what version: a replacement by rename gives a new inode, a rewrite a new time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static std::optional<FileStamp> of(const std::string& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            return std::nullopt;
        }
        return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The client's key and certificate are the daemon's own files: read without following a link in their place and
// refused with a second name, so that nobody can point the root daemon's identity at a file of their choice. Every
// copy of the content (a private key) is wiped, read or not.
Result<BioPtr> read_identity_file(const std::string& path) {
    constexpr std::size_t kLimit = 1024 * 1024;
    auto content = read_file_nofollow(path, kLimit, Sharing::private_file, Wipe::yes);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    // A memory BIO that owns a copy.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && BIO_write(bio.get(), content->data(), static_cast<int>(content->size())) != static_cast<int>(content->size())) {
        bio.reset();
    }
    wipe_text(*content);
    if (!bio) {
        return fail("out of memory");
    }
    return bio;
}

int passphrase_callback(char* buffer, int size, int, void* user) {
    const auto* passphrase = static_cast<const std::string*>(user);
    if (size <= 0 || passphrase->size() > static_cast<size_t>(size)) {
        return -1;
    }
    std::memcpy(buffer, passphrase->data(), passphrase->size());
    return static_cast<int>(passphrase->size());
}

}  // namespace

struct TlsMaterial::Loaded {
    // The identity, with the stamps of the files it came from.
    X509Ptr certificate;
    std::vector<X509Ptr> chain;
    EvpPkeyPtr key;
    std::optional<FileStamp> certificate_stamp;
    std::optional<FileStamp> key_stamp;
    // The trust store, shared by every connection of this client.
    X509StorePtr store;
    std::optional<FileStamp> store_stamp;
};

TlsMaterial::TlsMaterial(std::optional<Identity> identity, std::optional<std::string> ca_bundle, bool verify_peer)
    : identity_(std::move(identity)),
      ca_bundle_(ca_bundle && !ca_bundle->empty() ? std::move(ca_bundle) : std::nullopt),
      verify_peer_(verify_peer),
      loaded_(std::make_unique<Loaded>()) {}

TlsMaterial::~TlsMaterial() = default;

void TlsMaterial::attach(CURL* curl) {
    if (!identity_ && !ca_bundle_) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TlsMaterial::on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    if (ca_bundle_) {
        // The bundle comes from the hook; libcurl must not add its built-in one.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
}

void TlsMaterial::reload() {
    std::lock_guard lock(mutex_);
    loaded_ = std::make_unique<Loaded>();
}

CURLcode TlsMaterial::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    // Nothing may be thrown through libcurl: the reason goes to the log and the handshake fails.
    try {
        return static_cast<TlsMaterial*>(self)->apply(ssl_ctx);
    } catch (const std::exception& error) {
        try {
            SPDLOG_LOGGER_ERROR(get_logger("http"), "cannot set up TLS for a connection: {}", error.what());
        } catch (...) {
        }
        return CURLE_OUT_OF_MEMORY;
    } catch (...) {
        return CURLE_OUT_OF_MEMORY;
    }
}

CURLcode TlsMaterial::apply(void* raw_ctx) {
    auto* ctx = static_cast<SSL_CTX*>(raw_ctx);
    auto logger = get_logger("http");
    std::lock_guard lock(mutex_);
    Loaded& loaded = *loaded_;

    if (identity_) {
        const auto certificate_stamp = FileStamp::of(identity_->certificate_path);
        const auto key_stamp = FileStamp::of(identity_->private_key_path);
        if (!loaded.key || !certificate_stamp || !key_stamp || certificate_stamp != loaded.certificate_stamp ||
            key_stamp != loaded.key_stamp) {
            loaded.certificate.reset();
            loaded.chain.clear();
            loaded.key.reset();
            auto certificate_file = read_identity_file(identity_->certificate_path);
            X509Ptr certificate(certificate_file
                                    ? PEM_read_bio_X509_AUX(certificate_file->get(), nullptr, nullptr, nullptr)
                                    : nullptr);
            if (!certificate) {
                SPDLOG_LOGGER_WARN(logger, "cannot read the client certificate {}: {}", identity_->certificate_path,
                                   certificate_file ? openssl_error_text() : certificate_file.error().message);
                return CURLE_SSL_CERTPROBLEM;
            }
            std::vector<X509Ptr> chain;
            while (X509Ptr next{PEM_read_bio_X509(certificate_file->get(), nullptr, nullptr, nullptr)}) {
                chain.push_back(std::move(next));
            }
            ERR_clear_error();  // the end of the file reads as an error
            auto key_file = read_identity_file(identity_->private_key_path);
            std::string passphrase = identity_->passphrase;
            EvpPkeyPtr key(key_file ? PEM_read_bio_PrivateKey(key_file->get(), nullptr, passphrase_callback, &passphrase)
                                    : nullptr);
            OPENSSL_cleanse(passphrase.data(), passphrase.size());
            if (!key) {
                SPDLOG_LOGGER_WARN(logger, "cannot read the private key {}: {}", identity_->private_key_path,
                                   key_file ? openssl_error_text() : key_file.error().message);
                return CURLE_SSL_CERTPROBLEM;
            }
            if (X509_check_private_key(certificate.get(), key.get()) != 1) {
                SPDLOG_LOGGER_WARN(logger, "the private key {} does not belong to the certificate {}",
                                   identity_->private_key_path, identity_->certificate_path);
                ERR_clear_error();
                return CURLE_SSL_CERTPROBLEM;
            }
            loaded.certificate = std::move(certificate);
            loaded.chain = std::move(chain);
            loaded.key = std::move(key);
            loaded.certificate_stamp = certificate_stamp;
            loaded.key_stamp = key_stamp;
        }
        if (SSL_CTX_use_certificate(ctx, loaded.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, loaded.key.get()) != 1) {
            SPDLOG_LOGGER_WARN(logger, "cannot use the client certificate: {}", openssl_error_text());
            return CURLE_SSL_CERTPROBLEM;
        }
        for (const auto& link : loaded.chain) {
            if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
                SPDLOG_LOGGER_WARN(logger, "cannot use a chain certificate: {}", openssl_error_text());
                return CURLE_SSL_CERTPROBLEM;
            }
        }
    }

    if (ca_bundle_) {
        const auto stamp = FileStamp::of(*ca_bundle_);
        if (!loaded.store || !stamp || stamp != loaded.store_stamp) {
            loaded.store.reset();
            X509StorePtr store(X509_STORE_new());
            if (!store) {
                return CURLE_OUT_OF_MEMORY;
            }
            if (X509_STORE_load_file(store.get(), ca_bundle_->c_str()) != 1) {
                const auto detail = openssl_error_text();
                if (verify_peer_) {
                    SPDLOG_LOGGER_WARN(logger, "cannot read the CA bundle {}: {}", *ca_bundle_, detail);
                    return CURLE_SSL_CACERT_BADFILE;
                }
                return CURLE_OK;  // nothing is verified, so nothing needs the bundle
            }
            // What libcurl sets on its own store: a trusted intermediate ends the chain, trusted certificates first.
            X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
            loaded.store = std::move(store);
            loaded.store_stamp = stamp;
        }
        SSL_CTX_set1_cert_store(ctx, loaded.store.get());
    }
    return CURLE_OK;
}

}  // namespace zelk
