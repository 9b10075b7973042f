#pragma once

#include "core/crypto/ssl_utils.h"
#include "core/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zelk {

// Where the device's certificate and key files lie and which pass phrase protects the private key.
// The pass phrase comes from the secrets file (load_or_create_secrets); it is never logged.
struct ClientCertificate {
    std::string certificate_path;
    std::string private_key_path;
    std::string public_key_path;
    std::string key_passphrase;

    ClientCertificate(const std::filesystem::path& key_folder, const std::filesystem::path& certificate_folder,
                      std::string passphrase);

    // Replaces the key pair and the certificate together: all three files are written first and only
    // then renamed into place, so a failure leaves the previous identity whole. The legacy flag selects
    // nothing (keys are always AES-256-CBC); it only draws a warning when set.
    Result<void> store_certificate(const RsaKeyPair& keys, std::string_view certificate,
                                   bool use_legacy_triple_des) const;
    // The same with the keys in their file form (the private key already encrypted under the pass phrase).
    Result<void> store_pem_files(std::string_view private_pem, std::string_view public_pem,
                                 std::string_view certificate) const;
};

}  // namespace zelk
