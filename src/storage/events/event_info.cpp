#include "storage/events/event_info.h"

namespace zelk {

nlohmann::json EventInfo::base_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["eventType"] = static_cast<std::int32_t>(type_);
    j["timeEpoch"] = static_cast<std::uint64_t>(time_micro());
    return j;
}

bool known_event_type(std::int32_t type_id) {
    switch (static_cast<EventType>(type_id)) {
        case EventType::OnAccessMalware:
        case EventType::SelfUpdateStarted:
        case EventType::FileQuarantined:
        case EventType::OnDemandScanStarted:
        case EventType::OnDemandScanEnded:
        case EventType::OnDemandMalware:
        case EventType::NewEndpointActionReceived:
        case EventType::EndpointActionUpdateStatus:
        case EventType::String:
        case EventType::MSDefender:
        case EventType::SelfUpdateFailed:
        case EventType::SelfUpdateSucceeded:
        case EventType::SystemStartup:
        case EventType::SystemStartupAfterCrash:
        case EventType::SystemStop:
        case EventType::SystemShutdown:
        case EventType::SystemSleep:
        case EventType::SystemWakeup:
        case EventType::Uninteresting:
        case EventType::SlowCstInit:
        case EventType::CoreDumpDetected:
        case EventType::SelfUpdateNotSigned:
        case EventType::GenericEPSDK:
        case EventType::AntiTamperPincodeInvalid:
        case EventType::AntiTamperPincodeValid:
        case EventType::AntiTamperPincodeThrottled:
        case EventType::BrightWallInitFailed:
            return true;
    }
    return false;
}

}  // namespace zelk
