#include "core/settings/setting_keys.h"

#include "core/logging.h"

#include <algorithm>
#include <cctype>

namespace zelk {

const SettingKey* find_setting_key(std::string_view key) {
    const auto it = std::find_if(kSettingKeys.begin(), kSettingKeys.end(),
                                 [&](const SettingKey& entry) { return entry.key == key; });
    return it == kSettingKeys.end() ? nullptr : &*it;
}

bool is_local_only_setting(std::string_view key) {
    return key == "general.ssl_verify_peer" || key == "general.upgrade_skip_certificate_validation" ||
           key == "general.local_region_lookup_url" || key.starts_with("mockers.");
}

bool is_secret_setting(std::string_view key) {
    // Split into words at '.', '_' and '-' and look for a word that names a secret.
    std::string word;
    auto names_secret = [](const std::string& w) {
        return w == "seed" || w == "secret" || w == "password" || w == "passphrase" || w == "passwd" ||
               w == "key" || w == "iv" || w == "token";
    };
    for (char c : key) {
        if (c == '.' || c == '_' || c == '-') {
            if (names_secret(word)) {
                return true;
            }
            word.clear();
        } else {
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return names_secret(word);
}

int clamp_timer_period(std::string_view key, int value) {
    if (value >= 1) {
        return value;
    }
    SPDLOG_LOGGER_WARN(get_logger("prog-cfg"), "'{}' = {} is below the shortest timer period; using 1", key, value);
    return 1;
}

}  // namespace zelk
