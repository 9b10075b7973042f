/*
 * Turns the core configuration into encrypted JSON and back. The codec's two functions call
 * encrypt_core_cfg() and decrypt_core_cfg() with one key and vector, so what it writes it can also
 * read. Cipher errors, which arrive as results, become exceptions here, the same way JSON errors
 * leave these functions.
 */
#include "storage/core_cfg.h"

#include "storage/aes_cbc.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace zelk::platform::at {

std::string encrypt_core_cfg(const CfgObject& value, std::string_view key, std::string_view iv) {
    // The JSON library sorts object keys, so equal values give equal text and, under the same key
    // and vector, equal ciphertext.
    nlohmann::json j = {{"anti_tamper_bypass_seeds",
                         {{"upgrade", value.anti_tamper_bypass_seeds.upgrade},
                          {"uninstall", value.anti_tamper_bypass_seeds.uninstall}}}};
    // Strict dump: a seed is a secret, and a silently replaced byte would store a wrong one.
    std::string plaintext = j.dump();
    auto result = aes256_cbc_encrypt(plaintext, key, iv);
    if (!result) {
        throw std::runtime_error("failed to encrypt core config object: " + result.error().message);
    }
    return std::move(*result);
}

CfgObject decrypt_core_cfg(std::string_view bytes, std::string_view key, std::string_view iv) {
    auto result = aes256_cbc_decrypt(bytes, key, iv);
    if (!result) {
        throw std::runtime_error("failed to decrypt an encrypted base64 blob: " + result.error().message);
    }
    auto j = parse_stored_json(*result);
    // at() throws on a missing key and get() on a value that is not a string, so an incomplete
    // object is never returned with empty seeds in place of the missing ones.
    const auto& seeds = j.at("anti_tamper_bypass_seeds");
    CfgObject value;
    value.anti_tamper_bypass_seeds.upgrade = seeds.at("upgrade").get<std::string>();
    value.anti_tamper_bypass_seeds.uninstall = seeds.at("uninstall").get<std::string>();
    return value;
}

ContentCodec<CfgObject> core_cfg_codec(std::string key, std::string iv) {
    // Both lambdas, and any copies of the codec, share this one constant pair, which lives as long
    // as the last of them.
    auto secret = std::make_shared<const std::pair<std::string, std::string>>(std::move(key), std::move(iv));
    return {
        [secret](const CfgObject& value) { return encrypt_core_cfg(value, secret->first, secret->second); },
        [secret](std::string_view bytes) { return decrypt_core_cfg(bytes, secret->first, secret->second); },
    };
}

}  // namespace zelk::platform::at
