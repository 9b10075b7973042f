#include "core/crypto/client_certificate.h"

#include "core/data_files.h"

#include "os/files/durable_file.h"
#include "core/logging.h"

#include <openssl/crypto.h>

namespace zelk {

ClientCertificate::ClientCertificate(const std::filesystem::path& key_folder,
                                     const std::filesystem::path& certificate_folder, std::string passphrase)
    : certificate_path((certificate_folder / data_file_name(DataFile::certificate)).string()),
      private_key_path((key_folder / data_file_name(DataFile::private_key)).string()),
      public_key_path((key_folder / data_file_name(DataFile::public_key)).string()),
      key_passphrase(std::move(passphrase)) {}

Result<void> ClientCertificate::store_certificate(const RsaKeyPair& keys, std::string_view certificate,
                                                  bool use_legacy_triple_des) const {
    auto logger = get_logger("ssl-utils");
    if (!keys.public_key || !keys.private_key) {
        SPDLOG_LOGGER_ERROR(logger, "Got null keys");
        return fail("Got null keys");
    }
    if (use_legacy_triple_des) {
        SPDLOG_LOGGER_WARN(logger, "general.use_legacy_triple_des is set but has no effect; the private key is "
                                   "written with AES-256-CBC");
    }
    auto private_pem = privkey_to_encrypted_pem(keys.private_key.get(), key_passphrase);
    if (!private_pem) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing private key to file {}, openssl return value: {}", private_key_path,
                            0);
        return fail("the private key cannot be encrypted");
    }
    auto public_pem = pubkey_to_pem(keys.public_key.get());
    if (!public_pem) {
        SPDLOG_LOGGER_ERROR(logger, "Failed writing public key to file {}, openssl return value: {}", public_key_path,
                            0);
        return fail("the public key cannot be written as PEM");
    }
    auto stored = store_pem_files(*private_pem, *public_pem, certificate);
    OPENSSL_cleanse(private_pem->data(), private_pem->size());
    return stored;
}

Result<void> ClientCertificate::store_pem_files(std::string_view private_pem, std::string_view public_pem,
                                                std::string_view certificate) const {
    auto logger = get_logger("ssl-utils");
    const DurableFileContent files[] = {
        {private_key_path, private_pem}, {public_key_path, public_pem}, {certificate_path, certificate}};
    for (const auto& file : files) {
        remove_durable_leftovers(file.path);  // copies left by an interrupted earlier store
    }
    auto written = write_files_durable(files);
    if (!written) {
        SPDLOG_LOGGER_ERROR(logger, "Can't save certificate in {}", certificate_path);
        SPDLOG_LOGGER_ERROR(logger, "Failed replacing the key pair and certificate: {}", written.error().message);
        return written;
    }
    SPDLOG_LOGGER_INFO(logger, "Saved certificate in {}", certificate_path);
    return {};
}

}  // namespace zelk
