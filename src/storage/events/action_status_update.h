#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

// The stage report of one endpoint action; the action id addresses it and is not part of the JSON.
struct ActionStatusUpdate {
    std::string action_id;
    std::string stage;
    std::string message;
    std::int64_t timestamp = 0;
};

// {"stage", "message", "timestamp"}.
void to_json(nlohmann::json& j, const ActionStatusUpdate& update);

}  // namespace zelk
