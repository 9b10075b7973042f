#pragma once

#include <nlohmann/json.hpp>

#include <string>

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

}  // namespace zelk
