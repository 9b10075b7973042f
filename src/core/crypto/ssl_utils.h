#pragma once

#include "core/crypto/openssl_handles.h"
#include "core/error.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Key, certificate and digest helpers of the device identity; they log on "ssl-utils".
namespace zelk {

// Two separately owned key objects: the public half alone and the whole private key.
struct RsaKeyPair {
    EvpPkeyPtr public_key;
    EvpPkeyPtr private_key;
};

enum class CertificateStatus : std::int32_t { Valid = 0, Expired = 1, Invalid = 2 };

struct CertificateValidity {
    std::int64_t seconds_left = 0;  // 0 unless status is Valid
    CertificateStatus status = CertificateStatus::Invalid;
    bool completed = true;  // false only when the file exists but could not be opened
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// RSA-2048, exponent 65537; the failing step when it fails (logged too).
Result<RsaKeyPair> generate_key_rsa_pair();

// Encrypted PKCS#8 PEM (AES-256-CBC under the pass phrase) of a private key; the failing step when it fails.
Result<std::string> privkey_to_encrypted_pem(EVP_PKEY* private_key, std::string_view passphrase);

// SubjectPublicKeyInfo PEM of a key; the failing step when it fails.
Result<std::string> pubkey_to_pem(EVP_PKEY* public_key);

// Reads a (possibly encrypted) private key; fails for instance with a wrong pass phrase.
Result<EvpPkeyPtr> pem_to_privkey(std::string_view pem, std::string_view passphrase);

// Writes both key files as one durable group: either both are replaced or neither.
Result<void> write_rsa_keys_to_file(EVP_PKEY* public_key, EVP_PKEY* private_key,
                                    const std::filesystem::path& public_key_path,
                                    const std::filesystem::path& private_key_path, std::string_view passphrase);

// Remaining validity of the PEM certificate in a file. `now_unix_seconds` defaults to the system clock.
CertificateValidity validate_certificate_from_file(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> now_unix_seconds = std::nullopt);
CertificateValidity validate_certificate_file(const std::filesystem::path& path);

Sha256Digest sha256(std::string_view bytes);
std::string sha256_to_hex(const Sha256Digest& digest);
std::string bytes_to_hex_string(const Sha256Digest& digest);
// Throws std::runtime_error "Hash string has an invalid length {}, hash value: {}" unless 64 characters.
Sha256Digest hex_to_sha256(std::string_view hex);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// The exact decoded bytes (zero bytes inside are kept); empty for text that is not Base64.
std::string base64_decode(std::string_view text);
bool is_base64(std::string_view text);

struct CertificateThumbprint {
    std::string thumbprint;
    int code = 0;
};

// A placeholder kept for the interface: always "temp_thumb_print" with code 0. Nothing calls it.
CertificateThumbprint certificate_thumbprint();

}  // namespace zelk
