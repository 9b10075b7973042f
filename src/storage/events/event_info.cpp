#include "storage/events/event_info.h"

namespace zelk {

nlohmann::json EventInfo::base_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["eventType"] = static_cast<std::int32_t>(type_);
    j["timeEpoch"] = static_cast<std::uint64_t>(time_micro());
    return j;
}

}  // namespace zelk
