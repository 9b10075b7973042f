#pragma once

#include "core/settings/epp_configuration.h"

#include <any>
#include <array>
#include <map>
#include <string>
#include <string_view>

namespace zelk {

// Values that depend on the environment ("general.env"). Each value holds a bool, an int or a std::string.
class EnvironmentSettings {
public:
    using Entries = std::map<std::string, std::any, std::less<>>;

    // The table, built once and only read afterwards.
    static const std::map<std::string, Entries, std::less<>>& table();
};

// The environments, each with its entry in the table ("default" is the fallback entry, not an environment).
inline constexpr std::array<std::string_view, 6> kEnvironments = {"prod", "sta", "ci", "dev", "test", "local"};

bool is_known_environment(std::string_view env);

// The value of `key` for the configured environment, or for "default" when that environment has no value for
// it. Throws std::bad_any_cast when "default" has none either or the value is not a T.
// Instantiated for bool, int and std::string.
template <typename T>
T get_env_config(const IConfiguration& config, const std::string& key);

}  // namespace zelk
