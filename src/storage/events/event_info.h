#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utils.h"

namespace zelk {

// Type ids of the events; the numbers are stored and uploaded, never renumber them.
enum class EventType : std::int32_t {
    OnAccessMalware = 0,
    SelfUpdateStarted = 4,
    FileQuarantined = 7,
    OnDemandScanStarted = 8,
    OnDemandScanEnded = 9,
    OnDemandMalware = 10,
    NewEndpointActionReceived = 11,
    EndpointActionUpdateStatus = 12,
    String = 13,
    MSDefender = 14,
    SelfUpdateFailed = 16,
    SelfUpdateSucceeded = 17,
    SystemStartup = 18,
    SystemStartupAfterCrash = 19,
    SystemStop = 20,
    SystemShutdown = 21,
    SystemSleep = 22,
    SystemWakeup = 23,
    // A malware event that lost the priority hold-back to another event of its file.
    Uninteresting = 24,
    SlowCstInit = 25,
    CoreDumpDetected = 26,
    SelfUpdateNotSigned = 27,
    GenericEPSDK = 28,
    AntiTamperPincodeInvalid = 31,
    AntiTamperPincodeValid = 32,
    AntiTamperPincodeThrottled = 33,
    BrightWallInitFailed = 34,
};

// Whether the id names one of the types above.
bool known_event_type(std::int32_t type_id);

// A fact the daemon reports to the management service and, for some, to the user.
// Held through std::shared_ptr; once shared it is only read, except for the hold-back's id rewrite.
class EventInfo {
public:
    explicit EventInfo(EventType type) : type_(type), time_(system_now()) {}
    virtual ~EventInfo() = default;

    EventInfo(const EventInfo&) = delete;
    EventInfo& operator=(const EventInfo&) = delete;

    // Text of the user notification; empty unless a class says otherwise.
    virtual std::string notification_text() const { return {}; }
    // The event's JSON object: "eventType", "timeEpoch" and the class's payload members.
    virtual nlohmann::json to_json() const = 0;
    virtual bool should_send_to_gui() const { return true; }

    EventType type() const { return type_; }
    std::int32_t type_id() const { return static_cast<std::int32_t>(type_); }
    void set_type(EventType type) { type_ = type; }

    SystemTimePoint time() const { return time_; }
    // Microseconds since the Unix epoch.
    std::int64_t time_micro() const { return time_.time_since_epoch().count(); }
    void update_time() { time_ = system_now(); }

    // The event's entry in the event journal, when it was read back from there: its identity until the server
    // communicator has stored it.
    std::optional<std::int64_t> journal_id() const { return journal_id_; }

protected:
    // An event made again from what was stored of it: its own type and time.
    EventInfo(EventType type, SystemTimePoint time, std::int64_t journal_id)
        : type_(type), time_(time), journal_id_(journal_id) {}

    // The members every event writes.
    nlohmann::json base_json() const;

private:
    EventType type_;
    SystemTimePoint time_;
    std::optional<std::int64_t> journal_id_;
};

// An event whose payload is one record written under "eventData".
template <typename T>
class EventInfoWithData : public EventInfo {
public:
    EventInfoWithData(EventType type, T&& data) : EventInfo(type), data_(std::move(data)) {}

    nlohmann::json to_json() const override {
        nlohmann::json j = base_json();
        j["eventData"] = data_;
        return j;
    }

    const T& data() const { return data_; }

private:
    T data_;
};

}  // namespace zelk
