#include "storage/events/action_status_update.h"

namespace zelk {

void to_json(nlohmann::json& j, const ActionStatusUpdate& update) {
    j = nlohmann::json::object();
    j["stage"] = update.stage;
    j["message"] = update.message;
    j["timestamp"] = update.timestamp;
}

}  // namespace zelk
