/*
 * Gives each kind of agent event its own class over EventInfo, which holds the type and the
 * creation time. A caller builds an event with its payload and then works through the base
 * interface: to_json gives the record, notification_text the sentence for the user, and
 * should_send_to_gui whether the GUI gets it. Classes that override the last one return false; the
 * others keep the base answer. Events without data share two small templates that differ only in
 * that answer. Payloads are private and set at construction, except that GenericEPSDKEvent hands
 * out a writable reference to its record.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/events/action_status_update.h"
#include "storage/events/event_info.h"
#include "storage/status/security_task_status.h"

namespace zelk {

// An endpoint action as received from the management service.
struct EndpointActionDescription {
    std::string id;
    std::string type;
    // Free-form JSON with no fixed schema here; null when default-constructed.
    nlohmann::json params;
};

// Engine start-up statistics: wall time and (process, system) CPU-time samples.
struct CstInitStatistics {
    // Whole seconds, unlike the fractional CPU samples below.
    std::uint64_t wall_time_seconds = 0;
    // first is process time and second is system time. Both are float, so swapping them would
    // still compile and would exchange the two JSON values.
    std::vector<std::pair<float, float>> cpu_time;
};

// One engine product event as received.
struct EpsdkEventRecord {
    std::string platform;
    nlohmann::json raw_json;
};

// Declared in the structs' own namespace so that nlohmann/json finds them in any source file that
// includes this header. Moving them out of zelk would break the assignment of these structs to a
// JSON value.
void to_json(nlohmann::json& j, const EndpointActionDescription& action);
void to_json(nlohmann::json& j, const CstInitStatistics& stats);
void to_json(nlohmann::json& j, const EpsdkEventRecord& record);

class SelfUpdateStartedEventInfo final : public EventInfo {
public:
    SelfUpdateStartedEventInfo(const std::string& new_version, const std::string& prev_version);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string new_version_;
    std::string prev_version_;
};

// Overrides neither notification_text nor should_send_to_gui, so the base decides both; the tests
// expect an empty text and true.
class SelfUpdateNotSignedEventInfo final : public EventInfo {
public:
    explicit SelfUpdateNotSignedEventInfo(const std::string& path);
    nlohmann::json to_json() const override;

private:
    std::string path_;
};

class FileQuarantinedEventInfo final : public EventInfo {
public:
    FileQuarantinedEventInfo();
    std::string notification_text() const override;
    nlohmann::json to_json() const override;
    // Withholds the event from the GUI although it has a notification text. The two answers are
    // independent, so having a text doesn't mean that it is shown.
    bool should_send_to_gui() const override { return false; }

    // The reference points into the event and is valid only while the event lives.
    const QuarantinedFile& file() const { return file_; }

private:
    QuarantinedFile file_;
};

class OnDemandScanStartedEventInfo final : public EventInfo {
public:
    explicit OnDemandScanStartedEventInfo(std::string_view scan_id);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string scan_id_;
};

class OnDemandScanEndedEventInfo final : public EventInfo {
public:
    // The three numbers share one type, so a swapped call still compiles. The order is duration in
    // milliseconds, items scanned, items infected.
    OnDemandScanEndedEventInfo(std::string_view scan_id, std::int32_t scan_duration_ms, std::int32_t scanned_items,
                               std::int32_t infected_items);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string scan_id_;
    // The 32-bit range ends at 2147483647 ms, a little under 25 days.
    std::int32_t scan_duration_ms_;
    std::int32_t scanned_items_;
    std::int32_t infected_items_;
};

class NewEndpointActionReceivedEventInfo final : public EventInfo {
public:
    explicit NewEndpointActionReceivedEventInfo(const EndpointActionDescription& action);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    // A full copy, params included, so later changes to the caller's action don't reach the event.
    EndpointActionDescription action_;
};

class EndpointActionUpdateStatusEventInfo final : public EventInfo {
public:
    explicit EndpointActionUpdateStatusEventInfo(const ActionStatusUpdate& status);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    // Serialised by its own conversion. The tests build it from four values, and the first of
    // them, "a1", doesn't appear in the JSON.
    ActionStatusUpdate status_;
};

// A free-text notice; its text is the message itself.
class StringEvent final : public EventInfo {
public:
    StringEvent(const char* msg, std::size_t length);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string msg_;
};

class MSDefenderEvent final : public EventInfo {
public:
    MSDefenderEvent(const char* raw_event, std::size_t length);
    // Binds only to temporaries or strings passed with std::move, which avoids copying a long
    // event text. Being explicit, it can't turn a string into an event by implicit conversion.
    explicit MSDefenderEvent(std::string&& raw_event);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    std::string raw_event_;
};

class SelfUpdateFailedEvent final : public EventInfo {
public:
    SelfUpdateFailedEvent(std::string&& new_ver, std::string&& prev_ver, const char* curr_version,
                          std::size_t length);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string new_ver_;
    std::string prev_ver_;
    std::string curr_version_;
};

class SelfUpdateSucceededEvent final : public EventInfo {
public:
    SelfUpdateSucceededEvent(std::string&& new_ver, std::string&& prev_ver);
    std::string notification_text() const override;
    nlohmann::json to_json() const override;

private:
    std::string new_ver_;
    std::string prev_ver_;
};

// Events of the program's own lifetime; no payload, not shown to the user.
template <EventType Id>
class PayloadlessEvent : public EventInfo {
public:
    // The id is a template argument, so the derived classes below need no constructor of their
    // own.
    PayloadlessEvent() : EventInfo(Id) {}
    nlohmann::json to_json() const override { return base_json(); }
    bool should_send_to_gui() const override { return false; }
};

// These are real classes, not aliases, so each is a distinct type with its own name. A further
// event of this kind needs only its EventType and one such line.
class SystemStartupEvent final : public PayloadlessEvent<EventType::SystemStartup> {};
class SystemStopEvent final : public PayloadlessEvent<EventType::SystemStop> {};
class SystemShutdownEvent final : public PayloadlessEvent<EventType::SystemShutdown> {};
class SystemSleepEvent final : public PayloadlessEvent<EventType::SystemSleep> {};
class CoreDumpDetectedEvent final : public PayloadlessEvent<EventType::CoreDumpDetected> {};

// The anti-tamper pin-code events carry nothing but are meant for the GUI.
template <EventType Id>
class GuiPayloadlessEvent : public EventInfo {
public:
    // Leaves should_send_to_gui to the base, which is the whole difference from PayloadlessEvent.
    // Adding that override here would keep the pin-code results from the GUI.
    GuiPayloadlessEvent() : EventInfo(Id) {}
    nlohmann::json to_json() const override { return base_json(); }
};

class AntiTamperPincodeInvalidEvent final : public GuiPayloadlessEvent<EventType::AntiTamperPincodeInvalid> {};
class AntiTamperPincodeValidEvent final : public GuiPayloadlessEvent<EventType::AntiTamperPincodeValid> {};
class AntiTamperPincodeThrottledEvent final : public GuiPayloadlessEvent<EventType::AntiTamperPincodeThrottled> {};

class SystemStartupAfterCrashEvent final : public EventInfo {
public:
    explicit SystemStartupAfterCrashEvent(bool has_crash_dump);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    bool has_crash_dump_;
};

class SystemWakeupEvent final : public EventInfo {
public:
    explicit SystemWakeupEvent(bool user_initiated);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    bool user_initiated_;
};

class SlowCstInitEvent final : public EventInfo {
public:
    explicit SlowCstInitEvent(const CstInitStatistics& statistics);
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

private:
    CstInitStatistics statistics_;
};

// Every engine product event, carried as the engine's own JSON; its creator fills the record before sharing.
class GenericEPSDKEvent final : public EventInfo {
public:
    GenericEPSDKEvent();
    nlohmann::json to_json() const override;
    bool should_send_to_gui() const override { return false; }

    // Writable access for the creator. to_json reads the record at the moment of the call, so a
    // change made after one call shows up in the next.
    EpsdkEventRecord& record() { return record_; }
    // Chosen for const events, whose holders can read the record but not replace its contents.
    const EpsdkEventRecord& record() const { return record_; }

private:
    EpsdkEventRecord record_;
};

class BrightWallInitFailedEvent final : public EventInfo {
public:
    BrightWallInitFailedEvent(std::int32_t error_code, const std::optional<std::string>& error_message);
    nlohmann::json to_json() const override;

private:
    std::int32_t error_code_;
    // Stays optional until to_json runs, so a missing message isn't folded into an empty one.
    std::optional<std::string> error_message_;
};

}  // namespace zelk
