#pragma once

#include "core/redaction.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace zelk {

// The reply envelope of the management service.
struct ServerResponse {
    bool isSuccessful = false;
    std::string error;
};

// Both members are required; a missing one throws the JSON library's error.
inline void from_json(const nlohmann::json& j, ServerResponse& r) {
    j.at("isSuccessful").get_to(r.isSuccessful);
    j.at("error").get_to(r.error);
}

inline void to_json(nlohmann::json& j, const ServerResponse& r) {
    j = nlohmann::json{{"error", r.error}, {"isSuccessful", r.isSuccessful}};
}

// Logs the error text of a refusal: described in the warning "Server returned error: {}" (the service's text may
// quote what it was sent), shown whole, escaped, only at debug. Answers the description.
inline std::string log_server_error(spdlog::logger& logger, std::string_view error) {
    auto described = text_description(error);
    logger.warn("Server returned error: {}", described);
    logger.debug("The service's error: {}", service_text(error));
    return described;
}

}  // namespace zelk
