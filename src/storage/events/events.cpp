/*
 * Builds the JSON form of the agent's events and, for some of them, the sentence shown to the
 * user. A constructor hands its event type to the EventInfo base and stores its arguments by copy
 * or move, so an event doesn't depend on the caller's buffers afterwards. Each member to_json
 * starts from base_json(), which supplies the shared members, and adds its own keys on top. Nested
 * structs go through the free to_json functions at the top, which the JSON library calls when a
 * struct is assigned to a JSON value.
 */
#include "storage/events/events.h"

#include <fmt/format.h>

namespace zelk {

// Has to stay in the namespace of its struct: nlohmann/json finds it by argument-dependent lookup,
// which is what lets an action be assigned straight to a JSON member further down.
void to_json(nlohmann::json& j, const EndpointActionDescription& action) {
    j = nlohmann::json::object();
    j["id"] = action.id;
    j["type"] = action.type;
    // params is already JSON, so it nests with its own structure and isn't encoded as a string.
    j["params"] = action.params;
}

void to_json(nlohmann::json& j, const CstInitStatistics& stats) {
    j = nlohmann::json::object();
    j["wall_time_seconds"] = stats.wall_time_seconds;
    // Starting from an explicit array makes an empty sample list come out as [] instead of null.
    auto samples = nlohmann::json::array();
    for (const auto& [process, system] : stats.cpu_time) {
        // Each pair becomes one object: (0.5, 1.25) gives process_cpu_time 0.5 and system_cpu_time
        // 1.25. Widening float to double is exact, so a value such as 0.1f shows its float
        // rounding in the output.
        samples.push_back({{"process_cpu_time", static_cast<double>(process)},
                           {"system_cpu_time", static_cast<double>(system)}});
    }
    j["cpu_time"] = std::move(samples);
}

void to_json(nlohmann::json& j, const EpsdkEventRecord& record) {
    j = nlohmann::json::object();
    j["platform"] = record.platform;
    // Embedded as a JSON value, not as text; a record that nobody has filled gives null here.
    j["rawJSON"] = record.raw_json;
}

SelfUpdateStartedEventInfo::SelfUpdateStartedEventInfo(const std::string& new_version,
                                                       const std::string& prev_version)
    : EventInfo(EventType::SelfUpdateStarted), new_version_(new_version), prev_version_(prev_version) {}

std::string SelfUpdateStartedEventInfo::notification_text() const {
    return "Zelk Endpoint Protection is updating";
}

nlohmann::json SelfUpdateStartedEventInfo::to_json() const {
    auto j = base_json();
    // The keys here are new_version and prev_version, while the failed and succeeded events write
    // new_ver and prev_ver. Code that reads the events has to know both spellings.
    j["new_version"] = new_version_;
    j["prev_version"] = prev_version_;
    return j;
}

SelfUpdateNotSignedEventInfo::SelfUpdateNotSignedEventInfo(const std::string& path)
    : EventInfo(EventType::SelfUpdateNotSigned), path_(path) {}

nlohmann::json SelfUpdateNotSignedEventInfo::to_json() const {
    auto j = base_json();
    j["path"] = path_;
    return j;
}

FileQuarantinedEventInfo::FileQuarantinedEventInfo() : EventInfo(EventType::FileQuarantined) {}

std::string FileQuarantinedEventInfo::notification_text() const {
    return fmt::format("Quarantined file: `{}`", file_.path);
}

nlohmann::json FileQuarantinedEventInfo::to_json() const {
    auto j = base_json();
    j["file"] = file_;
    return j;
}

// The view is copied into a string, so the caller's text may go away once the constructor returns.
OnDemandScanStartedEventInfo::OnDemandScanStartedEventInfo(std::string_view scan_id)
    : EventInfo(EventType::OnDemandScanStarted), scan_id_(scan_id) {}

std::string OnDemandScanStartedEventInfo::notification_text() const {
    return "Manual scan started";
}

nlohmann::json OnDemandScanStartedEventInfo::to_json() const {
    auto j = base_json();
    j["scan_id"] = scan_id_;
    return j;
}

OnDemandScanEndedEventInfo::OnDemandScanEndedEventInfo(std::string_view scan_id, std::int32_t scan_duration_ms,
                                                       std::int32_t scanned_items, std::int32_t infected_items)
    : EventInfo(EventType::OnDemandScanEnded),
      scan_id_(scan_id),
      scan_duration_ms_(scan_duration_ms),
      scanned_items_(scanned_items),
      infected_items_(infected_items) {}

std::string OnDemandScanEndedEventInfo::notification_text() const {
    // Integer division splits the total: 61001 ms gives 61001 / 60000 = 1 minute, 61 % 60 = 1
    // second and 61001 % 1000 = 1 millisecond. Minutes aren't carried into hours, so 3600000 ms
    // reads as 60 minutes.
    const std::int32_t minutes = scan_duration_ms_ / 60000;
    const std::int32_t seconds = (scan_duration_ms_ / 1000) % 60;
    const std::int32_t milliseconds = scan_duration_ms_ % 1000;
    return fmt::format(
        "Manual scan ended: Scanned {} items, found {} infected items, duration: {} minutes {} seconds and {} "
        "milliseconds",
        scanned_items_, infected_items_, minutes, seconds, milliseconds);
}

nlohmann::json OnDemandScanEndedEventInfo::to_json() const {
    auto j = base_json();
    j["scan_id"] = scan_id_;
    // The payload keeps the undivided milliseconds; the split into minutes and seconds exists only
    // in the notification.
    j["scan_duration_ms"] = scan_duration_ms_;
    j["scanned_items"] = scanned_items_;
    j["infected_items"] = infected_items_;
    return j;
}

NewEndpointActionReceivedEventInfo::NewEndpointActionReceivedEventInfo(const EndpointActionDescription& action)
    : EventInfo(EventType::NewEndpointActionReceived), action_(action) {}

nlohmann::json NewEndpointActionReceivedEventInfo::to_json() const {
    auto j = base_json();
    j["action"] = action_;
    return j;
}

EndpointActionUpdateStatusEventInfo::EndpointActionUpdateStatusEventInfo(const ActionStatusUpdate& status)
    : EventInfo(EventType::EndpointActionUpdateStatus), status_(status) {}

nlohmann::json EndpointActionUpdateStatusEventInfo::to_json() const {
    auto j = base_json();
    j["status"] = status_;
    return j;
}

// Copies exactly length bytes, so msg needs no terminator and embedded zero bytes are kept. The
// caller must guarantee that length bytes are readable.
StringEvent::StringEvent(const char* msg, std::size_t length) : EventInfo(EventType::String), msg_(msg, length) {}

std::string StringEvent::notification_text() const {
    return msg_;
}

nlohmann::json StringEvent::to_json() const {
    auto j = base_json();
    j["msg"] = msg_;
    return j;
}

// Copies from a buffer that the caller keeps; the overload below takes over an existing string
// instead.
MSDefenderEvent::MSDefenderEvent(const char* raw_event, std::size_t length)
    : EventInfo(EventType::MSDefender), raw_event_(raw_event, length) {}

MSDefenderEvent::MSDefenderEvent(std::string&& raw_event)
    : EventInfo(EventType::MSDefender), raw_event_(std::move(raw_event)) {}

nlohmann::json MSDefenderEvent::to_json() const {
    auto j = base_json();
    // Stored as one JSON string and not parsed, so an event text that is itself JSON appears
    // escaped in the output.
    j["raw_event"] = raw_event_;
    return j;
}

// length belongs to curr_version alone: "1.5x" with length 3 is stored as "1.5". The first two
// strings are moved from, so the caller must not rely on their contents afterwards.
SelfUpdateFailedEvent::SelfUpdateFailedEvent(std::string&& new_ver, std::string&& prev_ver,
                                             const char* curr_version, std::size_t length)
    : EventInfo(EventType::SelfUpdateFailed),
      new_ver_(std::move(new_ver)),
      prev_ver_(std::move(prev_ver)),
      curr_version_(curr_version, length) {}

std::string SelfUpdateFailedEvent::notification_text() const {
    return "Zelk Endpoint Protection failed to update";
}

nlohmann::json SelfUpdateFailedEvent::to_json() const {
    auto j = base_json();
    j["new_ver"] = new_ver_;
    j["prev_ver"] = prev_ver_;
    j["curr_version"] = curr_version_;
    return j;
}

SelfUpdateSucceededEvent::SelfUpdateSucceededEvent(std::string&& new_ver, std::string&& prev_ver)
    : EventInfo(EventType::SelfUpdateSucceeded), new_ver_(std::move(new_ver)), prev_ver_(std::move(prev_ver)) {}

std::string SelfUpdateSucceededEvent::notification_text() const {
    return "Zelk Endpoint Protection updated successfully";
}

nlohmann::json SelfUpdateSucceededEvent::to_json() const {
    auto j = base_json();
    j["new_ver"] = new_ver_;
    j["prev_ver"] = prev_ver_;
    return j;
}

SystemStartupAfterCrashEvent::SystemStartupAfterCrashEvent(bool has_crash_dump)
    : EventInfo(EventType::SystemStartupAfterCrash), has_crash_dump_(has_crash_dump) {}

nlohmann::json SystemStartupAfterCrashEvent::to_json() const {
    auto j = base_json();
    j["has_crash_dump"] = has_crash_dump_;
    return j;
}

SystemWakeupEvent::SystemWakeupEvent(bool user_initiated)
    : EventInfo(EventType::SystemWakeup), user_initiated_(user_initiated) {}

nlohmann::json SystemWakeupEvent::to_json() const {
    auto j = base_json();
    j["user_initiated"] = user_initiated_;
    return j;
}

SlowCstInitEvent::SlowCstInitEvent(const CstInitStatistics& statistics)
    : EventInfo(EventType::SlowCstInit), statistics_(statistics) {}

nlohmann::json SlowCstInitEvent::to_json() const {
    auto j = base_json();
    j["cst_init_statistics"] = statistics_;
    return j;
}

// The operating-system name of this build is reported as "Linux" everywhere.
GenericEPSDKEvent::GenericEPSDKEvent() : EventInfo(EventType::GenericEPSDK), record_{"Linux", nullptr} {}

nlohmann::json GenericEPSDKEvent::to_json() const {
    auto j = base_json();
    // The whole record sits under this one key, so the engine's own JSON is reached through
    // on_access_placeholder and then rawJSON.
    j["on_access_placeholder"] = record_;
    return j;
}

BrightWallInitFailedEvent::BrightWallInitFailedEvent(std::int32_t error_code,
                                                     const std::optional<std::string>& error_message)
    : EventInfo(EventType::BrightWallInitFailed), error_code_(error_code), error_message_(error_message) {}

nlohmann::json BrightWallInitFailedEvent::to_json() const {
    auto j = base_json();
    j["error_code"] = error_code_;
    // The key is written in both cases, so a reader can tell a missing message (null) from an
    // empty one. Both branches are wrapped in nlohmann::json because the conditional operator
    // needs a common type.
    j["error_message"] = error_message_ ? nlohmann::json(*error_message_) : nlohmann::json(nullptr);
    return j;
}

}  // namespace zelk
