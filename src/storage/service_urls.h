#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace zelk {

// Base addresses of the management service endpoints (row "service_urls"); no trailing slash.
struct EppServiceUrls {
    std::string registrationServiceUrl;
    std::string certifiedRegistrationServiceUrl;
    std::string configServiceUrl;
    std::string onlineServiceUrl;
    std::string clientUpgradeServiceUrl;
    std::string logUploadServiceUrl;
    std::string telemetryServiceUrl;  // empty: no telemetry
    bool operator==(const EppServiceUrls&) const = default;
};

// All seven members are required strings: a record is read whole or not at all.
void to_json(nlohmann::json& j, const EppServiceUrls& v);
void from_json(const nlohmann::json& j, EppServiceUrls& v);

}  // namespace zelk
