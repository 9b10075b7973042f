#pragma once

// Settings resolved in three layers: the local settings file "config.ini", then the global configuration that
// the management service sent with the scan configuration, then the default: the key table's (setting_keys.h)
// when the caller names the key alone, else the caller's. Every resolution is logged on "prog-cfg" with the
// layer it came from.

#include "core/settings/setting_keys.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct Cfg;

using LocalSettings = boost::property_tree::ptree;

// What tasks receive. Not owned through this interface, hence no virtual destructor.
class IConfiguration {
public:
    virtual int get_int(const std::string& key, int default_value) const = 0;
    virtual bool get_bool(const std::string& key, bool default_value) const = 0;
    virtual std::string get_string(const std::string& key, std::string default_value) const = 0;
    virtual std::string get_string(const std::string& key, const char* default_value) const = 0;

    // With the key table's default.
    int get_int(IntSetting key) const;
    bool get_bool(BoolSetting key) const;
    std::string get_string(StringSetting key) const;

protected:
    IConfiguration() = default;
    IConfiguration(const IConfiguration&) = default;
    IConfiguration& operator=(const IConfiguration&) = default;
    ~IConfiguration() = default;
};

// Reads "<data_dir>/config.ini" through a descriptor opened with O_NOFOLLOW. A symbolic link in its place, a
// missing file or one the INI reader rejects gives an empty tree, with a log line.
LocalSettings epp_setup_base_config(const std::filesystem::path& data_dir,
                                    const std::shared_ptr<spdlog::logger>& logger);

// The same, and why a file that is there could not be used: a link in its place, not a regular file, too large,
// unreadable, or rejected by the INI reader (syntax, a duplicate section or name). A missing file is no problem:
// the file is optional. The INI format knows comments only as whole lines (";" or "#" first): "env=local ; x"
// is the value "local ; x".
struct BaseConfig {
    LocalSettings tree;
    std::optional<std::string> problem;
};
BaseConfig read_base_config(const std::filesystem::path& data_dir, const std::shared_ptr<spdlog::logger>& logger);

// The sections and keys of a local settings tree that the key table (setting_keys.h) does not know, in file
// order: "[section]" for a section none of whose keys it knows, "section.name" for an unknown name in a known
// section, the name alone for one outside any section.
std::vector<std::string> unknown_local_settings(const LocalSettings& tree);

// The known settings of the local settings tree whose value is not of the setting's type, each with the type it
// needs ("general.telemetry_timeout_sec (an integer)"): their defaults are used.
std::vector<std::string> mistyped_local_settings(const LocalSettings& tree);

// The local value alone, or the default; no log line. For "general.env" before the global layer is known.
std::string get_base_config_string(const LocalSettings& tree, const std::string& key, const char* default_value);
std::string get_base_config_string(const LocalSettings& tree, StringSetting key);
// The same for a boolean ("true"/"false" or "1"/"0"; anything else gives the default).
bool get_base_config_bool(const LocalSettings& tree, BoolSetting key);

// The global layer of a stored configuration: its `globalConfiguration`, absent without one.
std::optional<nlohmann::json> global_configuration_of(const std::shared_ptr<const Cfg>& cfg);

class EppConfiguration final : public IConfiguration {
public:
    EppConfiguration(LocalSettings local, std::optional<nlohmann::json> global);
    EppConfiguration(const EppConfiguration&) = default;
    EppConfiguration& operator=(const EppConfiguration&) = default;
    ~EppConfiguration() = default;

    int get_int(const std::string& key, int default_value) const override;
    bool get_bool(const std::string& key, bool default_value) const override;
    std::string get_string(const std::string& key, std::string default_value) const override;
    std::string get_string(const std::string& key, const char* default_value) const override;
    using IConfiguration::get_bool;
    using IConfiguration::get_int;
    using IConfiguration::get_string;

    const LocalSettings& local_settings() const { return local_; }
    const std::optional<nlohmann::json>& global_configuration() const { return global_; }

private:
    template <typename T>
    T get_impl(const std::string& key, T default_value) const;

    LocalSettings local_;
    std::optional<nlohmann::json> global_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zelk
