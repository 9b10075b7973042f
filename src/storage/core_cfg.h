#pragma once

#include "storage/storage_codec.h"

#include <string>
#include <string_view>

namespace zelk::platform::at {

struct AntiTamperBypassSeeds {
    std::string upgrade;
    std::string uninstall;
    bool operator==(const AntiTamperBypassSeeds&) const = default;
};

// The anti-tamper core configuration, the one unit kept encrypted on disk ("core_cfg").
// It deliberately has no to_json/from_json: its only stored form is the ciphertext below.
struct CfgObject {
    AntiTamperBypassSeeds anti_tamper_bypass_seeds;
    bool operator==(const CfgObject&) const = default;
};

// The key (32 bytes) and vector (16 bytes) come from the secrets file of the data directory.
// Throws std::runtime_error "failed to encrypt core config object: ..." on a cipher failure.
std::string encrypt_core_cfg(const CfgObject& value, std::string_view key, std::string_view iv);
// Throws std::runtime_error "failed to decrypt an encrypted base64 blob: ..." on a cipher failure;
// JSON errors of the plaintext propagate as the JSON library's exceptions.
CfgObject decrypt_core_cfg(std::string_view bytes, std::string_view key, std::string_view iv);

// The codec of the "core_cfg" file unit, holding its own copy of the key and vector.
ContentCodec<CfgObject> core_cfg_codec(std::string key, std::string iv);

}  // namespace zelk::platform::at
