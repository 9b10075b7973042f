#include "core/crypto/ssl_utils.h"

#include "os/files/durable_file.h"
#include "core/logging.h"
#include "core/utils.h"
#include "runtime/rt_helpers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <ctime>
#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace zelk {
namespace {

auto ssl_logger() {
    return get_logger("ssl-utils");
}

unsigned long next_error() {
    return ERR_get_error();
}

std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(length));
}

// Reads a key back from PEM text so that the pair holds two independent objects.
EvpPkeyPtr read_public(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return EvpPkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr read_private(std::string_view pem, const char* passphrase) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    // A null pass phrase must never fall back to a terminal prompt.
    static const char kEmpty[] = "";
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                              const_cast<char*>(passphrase ? passphrase : kEmpty)));
}

}  // namespace

Result<RsaKeyPair> generate_key_rsa_pair() {
    auto logger = ssl_logger();
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    if (!key) {
        SPDLOG_LOGGER_ERROR(logger, "Failed generating openssl RSA key pair - {}", next_error());
        return fail("Failed generating openssl RSA key pair");
    }
    BioPtr pub_bio(BIO_new(BIO_s_mem()));
    BioPtr priv_bio(BIO_new(BIO_s_mem()));
    if (!pub_bio || !priv_bio) {
        SPDLOG_LOGGER_ERROR(logger, "Failed creating new BIO");
        return fail("Failed creating new BIO");
    }
    if (PEM_write_bio_PUBKEY(pub_bio.get(), key.get()) != 1) {
        SPDLOG_LOGGER_ERROR(logger, "Failed storing public key");
        return fail("Failed storing public key");
    }
    if (PEM_write_bio_PKCS8PrivateKey(priv_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        SPDLOG_LOGGER_ERROR(logger, "Failed storing private key");
        return fail("Failed storing private key");
    }
    std::string pub_pem = bio_contents(pub_bio.get());
    std::string priv_pem = bio_contents(priv_bio.get());
    RsaKeyPair pair{read_public(pub_pem), read_private(priv_pem, nullptr)};
    OPENSSL_cleanse(priv_pem.data(), priv_pem.size());
    if (!pair.public_key || !pair.private_key) {
        SPDLOG_LOGGER_ERROR(logger, "Failed reading the keys from the mem buffers");
        return fail("Failed reading the keys from the mem buffers");
    }
    return pair;
}

Result<std::string> privkey_to_encrypted_pem(EVP_PKEY* private_key, std::string_view passphrase) {
    auto logger = ssl_logger();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        SPDLOG_LOGGER_ERROR(logger, "Failed creating bio memory - error {}", next_error());
        return fail("Failed creating bio memory");
    }
    const std::string pass(passphrase);
    int rc = PEM_write_bio_PKCS8PrivateKey(bio.get(), private_key, EVP_aes_256_cbc(), pass.data(),
                                           static_cast<int>(pass.size()), nullptr, nullptr);
    if (rc != 1) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing private key, openssl return value: {}, error {}", rc,
                            next_error());
        return fail("Failed writing private key");
    }
    return bio_contents(bio.get());
}

Result<std::string> pubkey_to_pem(EVP_PKEY* public_key) {
    auto logger = ssl_logger();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        SPDLOG_LOGGER_ERROR(logger, "Failed creating bio memory - error {}", next_error());
        return fail("Failed creating bio memory");
    }
    int rc = public_key ? PEM_write_bio_PUBKEY(bio.get(), public_key) : 0;
    if (rc != 1) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing public key, openssl return value: {}, error {}", rc, next_error());
        return fail("Failed writing public key");
    }
    std::string text = bio_contents(bio.get());
    if (text.empty()) {
        SPDLOG_LOGGER_ERROR(logger, "Failed getting internal buffer of public key BIO, error {}", next_error());
        return fail("Failed getting internal buffer of public key BIO");
    }
    return text;
}

Result<EvpPkeyPtr> pem_to_privkey(std::string_view pem, std::string_view passphrase) {
    auto logger = ssl_logger();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        SPDLOG_LOGGER_ERROR(logger, "Failed creating bio memory - error {}", next_error());
        return fail("Failed creating bio memory");
    }
    const std::string pass(passphrase);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(pass.c_str())));
    if (!key) {
        SPDLOG_LOGGER_ERROR(logger, "Got null private key - {}", next_error());
        return fail("Got null private key");
    }
    return key;
}

Result<void> write_rsa_keys_to_file(EVP_PKEY* public_key, EVP_PKEY* private_key,
                                    const std::filesystem::path& public_key_path,
                                    const std::filesystem::path& private_key_path, std::string_view passphrase) {
    auto logger = ssl_logger();
    auto private_pem = privkey_to_encrypted_pem(private_key, passphrase);
    if (!private_pem) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing private key to file {}, openssl return value: {}",
                            private_key_path.string(), 0);
        return fail("Failed writing private key to file " + private_key_path.string());
    }
    auto public_pem = pubkey_to_pem(public_key);
    if (!public_pem) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing public key to file {}, openssl return value: {}",
                            public_key_path.string(), 0);
        return fail("Failed writing public key to file " + public_key_path.string());
    }
    const DurableFileContent files[] = {{private_key_path, *private_pem}, {public_key_path, *public_pem}};
    if (auto written = write_files_durable(files); !written) {
        SPDLOG_LOGGER_ERROR(logger, "Failed opening {} for write, errno was {}", private_key_path.string(),
                            written.error().code.value());
        return fail("Failed opening " + private_key_path.string() + " for write: " + written.error().message,
                    written.error().code);
    }
    return {};
}

CertificateValidity validate_certificate_from_file(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> now_unix_seconds) {
    auto logger = ssl_logger();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        SPDLOG_LOGGER_ERROR(logger, "Certificate file doesn't exist");
        return {0, CertificateStatus::Invalid, true};
    }
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        SPDLOG_LOGGER_ERROR(logger, "Failed reading certificate for validation - {}", next_error());
        return {0, CertificateStatus::Invalid, false};
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        SPDLOG_LOGGER_ERROR(logger, "Failed constructing an X509 object - {}", next_error());
        return {0, CertificateStatus::Invalid, true};
    }
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    if (not_before == nullptr || not_after == nullptr) {
        SPDLOG_LOGGER_ERROR(logger, "One of the validity date fields is absent in the certificate - {}",
                            next_error());
        return {0, CertificateStatus::Invalid, true};
    }
    std::time_t now = static_cast<std::time_t>(now_unix_seconds.value_or(unix_time_seconds()));
    int before_cmp = X509_cmp_time(not_before, &now);
    int after_cmp = X509_cmp_time(not_after, &now);
    if (before_cmp == 0 || after_cmp == 0) {
        SPDLOG_LOGGER_ERROR(logger, "Failed comparing validity time of certificate - {}", next_error());
        return {0, CertificateStatus::Invalid, true};
    }
    if (before_cmp > 0) {
        SPDLOG_LOGGER_WARN(logger, "Certificate not valid yet");
        return {0, CertificateStatus::Invalid, true};
    }
    // X509_cmp_time answers -1 also for an end equal to now, which still counts as valid (0 seconds left).
    int days = 0;
    int seconds = 0;
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now_time(ASN1_TIME_set(nullptr, now), ASN1_TIME_free);
    if (!now_time || ASN1_TIME_diff(&days, &seconds, now_time.get(), not_after) != 1) {
        SPDLOG_LOGGER_ERROR(logger, "Failed comparing validity time of certificate - {}", next_error());
        return {0, CertificateStatus::Invalid, true};
    }
    if (after_cmp < 0 && (days < 0 || seconds < 0)) {
        SPDLOG_LOGGER_WARN(logger, "Certificate has expired");
        return {0, CertificateStatus::Expired, true};
    }
    return {static_cast<std::int64_t>(days) * 86400 + seconds, CertificateStatus::Valid, true};
}

CertificateValidity validate_certificate_file(const std::filesystem::path& path) {
    return validate_certificate_from_file(path);
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string sha256_to_hex(const Sha256Digest& digest) {
    return hex_encode(digest.data(), digest.size());
}

std::string bytes_to_hex_string(const Sha256Digest& digest) {
    return sha256_to_hex(digest);
}

Sha256Digest hex_to_sha256(std::string_view hex) {
    if (hex.size() != 64) {
        throw std::runtime_error(fmt::format("Hash string has an invalid length {}, hash value: {}", hex.size(), hex));
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = digit(hex[2 * i]);
        int low = digit(hex[2 * i + 1]);
        if (high < 0) {
            digest[i] = 0;
        } else if (low < 0) {
            digest[i] = static_cast<std::uint8_t>(high);
        } else {
            digest[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
    }
    return digest;
}

std::string base64_encode(std::string_view bytes) { return rt::encode_base64(bytes.data(), bytes.size()); }

std::string base64_decode(std::string_view text) {
    // Strict front of the runtime's lenient decoder: anything that is not whole Base64 decodes to nothing.
    if (text.empty() || !is_base64(text)) {
        return {};
    }
    return rt::decode_base64(text);
}

bool is_base64(std::string_view text) {
    // Groups of four alphabet characters, the last one padded with one or two '='. Checked in one pass: a regular
    // expression recurses once per group and overflows the stack on a text of a few hundred kilobytes.
    if (text.size() % 4 != 0) {
        return false;
    }
    const auto in_alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), in_alphabet);
}

CertificateThumbprint certificate_thumbprint() { return {"temp_thumb_print", 0}; }

}  // namespace zelk
