#include "storage/status/self_update_task_status.h"

#include <nlohmann/json.hpp>

namespace zelk {

void to_json(nlohmann::json& j, const SelfUpdateTaskStatus& v) {
    j = nlohmann::json{{"last_update_time", v.last_update_time}};
}

void from_json(const nlohmann::json& j, SelfUpdateTaskStatus& v) {
    j.at("last_update_time").get_to(v.last_update_time);
}

}  // namespace zelk
