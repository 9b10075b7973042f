/*
 * Pins down what the event classes put out: numeric ids, JSON member names and values, GUI flags
 * and notification texts. One hand-written table drives the checks that apply to each listed
 * class, and a second list compares exact payload text once the shared members are removed. The
 * remaining tests cover single rules, such as how durations are split, when the time stamp is
 * taken, what a changed id affects and how invalid UTF-8 is written. An event class that isn't
 * added to the table isn't covered by the table-driven test.
 */
#include "storage/events/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "core/utils.h"
#include "storage/events/malware_events.h"

namespace zelk {
namespace {

// Returns only the top-level keys, as a set, so comparisons ignore order and don't look into
// nested objects.
std::set<std::string> member_names(const nlohmann::json& j) {
    std::set<std::string> names;
    for (const auto& [key, value] : j.items()) {
        names.insert(key);
    }
    return names;
}

struct ClassRow {
    std::string name;
    // Held through the base class, so the checks reach the overrides by virtual dispatch as
    // ordinary callers would.
    std::shared_ptr<EventInfo> event;
    // Written as a plain number and not as an enumerator, so renumbering EventType makes the test
    // fail instead of passing unnoticed.
    std::int32_t id;
    // Holds only what the class adds; the members shared by all rows are inserted in the test.
    std::set<std::string> payload_members;
    bool gui;
    std::string text;
};

std::vector<ClassRow> every_class() {
    // A named string is needed to pass data() and size(). It is destroyed when this function
    // returns while the event lives on, which works because StringEvent copies the bytes.
    std::string s = "hello";
    // Building a vector from a braced list copies the rows, which shared_ptr permits and
    // unique_ptr would not. An empty {} as the fourth value means that the event has no payload of
    // its own.
    return {
        {"OnAccessMalware", std::make_shared<OnAccessMalwareEventInfo>(OnAccessMalwareData{}), 0, {"eventData"}, true,
         "Found malware: ``\nIn file: ``\nFile status: `unknown`\n"},
        {"SelfUpdateStarted", std::make_shared<SelfUpdateStartedEventInfo>("2.0", "1.0"), 4,
         {"new_version", "prev_version"}, true, "Zelk Endpoint Protection is updating"},
        {"FileQuarantined", std::make_shared<FileQuarantinedEventInfo>(), 7, {"file"}, false, "Quarantined file: ``"},
        {"OnDemandScanStarted", std::make_shared<OnDemandScanStartedEventInfo>("s1"), 8, {"scan_id"}, true,
         "Manual scan started"},
        {"OnDemandScanEnded", std::make_shared<OnDemandScanEndedEventInfo>("s1", 61001, 10, 2), 9,
         {"scan_id", "scan_duration_ms", "scanned_items", "infected_items"}, true,
         "Manual scan ended: Scanned 10 items, found 2 infected items, duration: 1 minutes 1 seconds and 1 "
         "milliseconds"},
        {"OnDemandMalware", std::make_shared<OnDemandMalwareEventInfo>(FileMalwareData{}), 10, {"eventData"}, true,
         "Found malware during system scan: ``\nIn file: ``\n"},
        {"NewEndpointActionReceived",
         std::make_shared<NewEndpointActionReceivedEventInfo>(EndpointActionDescription{"a1", "isolate", {{"x", 1}}}),
         11, {"action"}, false, ""},
        {"EndpointActionUpdateStatus",
         std::make_shared<EndpointActionUpdateStatusEventInfo>(ActionStatusUpdate{"a1", "done", "ok", 5}), 12,
         {"status"}, false, ""},
        {"String", std::make_shared<StringEvent>(s.data(), s.size()), 13, {"msg"}, true, "hello"},
        {"MSDefender", std::make_shared<MSDefenderEvent>(std::string("raw")), 14, {"raw_event"}, false, ""},
        {"SelfUpdateFailed", std::make_shared<SelfUpdateFailedEvent>("2", "1", "1.5", 3), 16,
         {"new_ver", "prev_ver", "curr_version"}, true, "Zelk Endpoint Protection failed to update"},
        {"SelfUpdateSucceeded", std::make_shared<SelfUpdateSucceededEvent>("2", "1"), 17, {"new_ver", "prev_ver"},
         true, "Zelk Endpoint Protection updated successfully"},
        {"SystemStartup", std::make_shared<SystemStartupEvent>(), 18, {}, false, ""},
        {"SystemStartupAfterCrash", std::make_shared<SystemStartupAfterCrashEvent>(true), 19, {"has_crash_dump"},
         false, ""},
        {"SystemStop", std::make_shared<SystemStopEvent>(), 20, {}, false, ""},
        {"SystemShutdown", std::make_shared<SystemShutdownEvent>(), 21, {}, false, ""},
        {"SystemSleep", std::make_shared<SystemSleepEvent>(), 22, {}, false, ""},
        {"SystemWakeup", std::make_shared<SystemWakeupEvent>(false), 23, {"user_initiated"}, false, ""},
        {"SlowCstInit", std::make_shared<SlowCstInitEvent>(CstInitStatistics{}), 25, {"cst_init_statistics"}, false,
         ""},
        {"CoreDumpDetected", std::make_shared<CoreDumpDetectedEvent>(), 26, {}, false, ""},
        {"SelfUpdateNotSigned", std::make_shared<SelfUpdateNotSignedEventInfo>("/p.pkg"), 27, {"path"}, true, ""},
        {"GenericEPSDK", std::make_shared<GenericEPSDKEvent>(), 28, {"on_access_placeholder"}, false, ""},
        {"AntiTamperPincodeInvalid", std::make_shared<AntiTamperPincodeInvalidEvent>(), 31, {}, true, ""},
        {"AntiTamperPincodeValid", std::make_shared<AntiTamperPincodeValidEvent>(), 32, {}, true, ""},
        {"AntiTamperPincodeThrottled", std::make_shared<AntiTamperPincodeThrottledEvent>(), 33, {}, true, ""},
        {"BrightWallInitFailed", std::make_shared<BrightWallInitFailedEvent>(7, std::nullopt), 34,
         {"error_code", "error_message"}, true, ""},
    };
}

TEST(EventClasses, IdMembersGuiFlagAndText) {
    for (const auto& row : every_class()) {
        // Adds the class name to a failure message, which would otherwise not tell which row of
        // the loop failed.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.event->type_id(), row.id);
        const auto j = row.event->to_json();
        auto expected = row.payload_members;
        expected.insert("eventType");
        expected.insert("timeEpoch");
        // Equality of the sets catches an unexpected extra member as well as a missing one.
        EXPECT_EQ(member_names(j), expected);
        EXPECT_EQ(j["eventType"], row.id);
        // Passes only if the value was stored as an unsigned integer; the library reports a signed
        // one as a different kind, even when it is positive.
        EXPECT_TRUE(j["timeEpoch"].is_number_unsigned());
        EXPECT_EQ(row.event->should_send_to_gui(), row.gui);
        EXPECT_EQ(row.event->notification_text(), row.text);
    }
}

TEST(EventClasses, PayloadValues) {
    std::string empty;
    // The expected texts list keys alphabetically because the library's default object type sorts
    // them, whatever the insertion order: params given as b, a comes out as a, b. The CPU samples
    // 0.5, 1.25 and 2.0 are exact in binary, so going from float to double adds no stray digits.
    // In the failed-update case, "1.5x" with length 3 must give "1.5".
    const std::vector<std::pair<std::shared_ptr<EventInfo>, std::string>> cases = {
        {std::make_shared<BrightWallInitFailedEvent>(7, std::nullopt), R"({"error_code":7,"error_message":null})"},
        {std::make_shared<BrightWallInitFailedEvent>(-2, std::optional<std::string>("boom")),
         R"({"error_code":-2,"error_message":"boom"})"},
        {std::make_shared<SystemWakeupEvent>(true), R"({"user_initiated":true})"},
        {std::make_shared<SystemStartupAfterCrashEvent>(false), R"({"has_crash_dump":false})"},
        {std::make_shared<EndpointActionUpdateStatusEventInfo>(ActionStatusUpdate{"a1", "done", "ok", -5}),
         R"({"status":{"message":"ok","stage":"done","timestamp":-5}})"},
        {std::make_shared<NewEndpointActionReceivedEventInfo>(
             EndpointActionDescription{"a1", "isolate", nlohmann::json::parse(R"({"b":[1,2],"a":null})")}),
         R"({"action":{"id":"a1","params":{"a":null,"b":[1,2]},"type":"isolate"}})"},
        {std::make_shared<SlowCstInitEvent>(CstInitStatistics{12, {{0.5f, 1.25f}, {2.0f, 0.0f}}}),
         R"({"cst_init_statistics":{"cpu_time":[{"process_cpu_time":0.5,"system_cpu_time":1.25},)"
         R"({"process_cpu_time":2.0,"system_cpu_time":0.0}],"wall_time_seconds":12}})"},
        {std::make_shared<GenericEPSDKEvent>(), R"({"on_access_placeholder":{"platform":"Linux","rawJSON":null}})"},
        {std::make_shared<FileQuarantinedEventInfo>(),
         R"({"file":{"id":"","path":"","sha256":null,"threatname":null,"timestamp":0}})"},
        {std::make_shared<SelfUpdateFailedEvent>("2.0", "1.0", "1.5x", 3),
         R"({"curr_version":"1.5","new_ver":"2.0","prev_ver":"1.0"})"},
        {std::make_shared<StringEvent>(empty.data(), 0), R"({"msg":""})"},
    };
    for (const auto& [event, payload] : cases) {
        auto j = event->to_json();
        // The time stamp differs on each run and the id is checked by the table test, so both are
        // dropped before the text comparison.
        j.erase("eventType");
        j.erase("timeEpoch");
        EXPECT_EQ(dump_json(j), payload);
    }
    // A zero length must give an empty text, not a failure; data() of an empty string is still a
    // valid pointer.
    EXPECT_EQ(StringEvent(empty.data(), 0).notification_text(), "");
}

TEST(EventClasses, GenericEngineEventCarriesTheFilledJson) {
    GenericEPSDKEvent event;
    // Fills the record after construction through the writable accessor, so the check below shows
    // that to_json uses the current contents.
    event.record().raw_json = nlohmann::json::parse(R"({"name":"FileScan.OnAccess.Malware","n":[1]})");
    EXPECT_EQ(event.to_json()["on_access_placeholder"]["rawJSON"], event.record().raw_json);
}

TEST(EventClasses, ScanSummaryDurations) {
    // Covers the edges of the split: 59999 stays below a minute as 59 seconds and 999
    // milliseconds, and 3600000 shows that minutes run past 59 with no hours part.
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {61001, "1 minutes 1 seconds and 1 milliseconds"},
        {0, "0 minutes 0 seconds and 0 milliseconds"},
        {59999, "0 minutes 59 seconds and 999 milliseconds"},
        {3600000, "60 minutes 0 seconds and 0 milliseconds"},
    };
    for (const auto& [ms, tail] : cases) {
        OnDemandScanEndedEventInfo event("s", ms, 3, 0);
        EXPECT_EQ(event.notification_text(),
                  "Manual scan ended: Scanned 3 items, found 0 infected items, duration: " + tail);
    }
}

TEST(EventClasses, TimeEpochIsTheCreationInstantInMicroseconds) {
    const auto before = system_now();
    SystemStopEvent event;
    // Taken before to_json is called, so a time stamp made during serialisation instead of
    // construction could exceed this upper bound.
    const auto after = system_now();
    const auto epoch = event.to_json()["timeEpoch"].get<std::uint64_t>();
    // The bounds are inclusive because both clock readings may fall on the same tick as the event.
    EXPECT_GE(epoch, static_cast<std::uint64_t>(before.time_since_epoch().count()));
    EXPECT_LE(epoch, static_cast<std::uint64_t>(after.time_since_epoch().count()));
    EXPECT_EQ(static_cast<std::int64_t>(epoch), event.time_micro());
}

TEST(EventClasses, RewrittenIdKeepsClassPayloadTextAndFlag) {
    OnDemandScanStartedEventInfo event("s9");
    // Replaces only the reported id. Payload, text and GUI flag come from the object's class, so
    // they must stay those of a started scan while eventType becomes 24.
    event.set_type(EventType::Uninteresting);
    const auto j = event.to_json();
    EXPECT_EQ(j["eventType"], 24);
    EXPECT_EQ(j["scan_id"], "s9");
    EXPECT_EQ(event.notification_text(), "Manual scan started");
    EXPECT_TRUE(event.should_send_to_gui());
}

TEST(EventClasses, InvalidUtf8InOutsideTextIsReplacedWhenDumped) {
    // The bytes 0xff and 0xfe can't occur in valid UTF-8, while a file path may hold any bytes.
    const std::string bad = "/tmp/\xff\xfe.bin";
    SelfUpdateNotSignedEventInfo event(bad);
    // The event keeps the raw bytes; the replacement happens in dump_json. The library's default
    // strict dump would throw on them.
    const auto text = dump_json(event.to_json());
    const auto parsed = nlohmann::json::parse(text);
    // Each bad byte becomes its own U+FFFD, encoded as ef bf bd, so two bad bytes give two
    // replacement characters and the rest of the path is unchanged.
    EXPECT_EQ(parsed["path"], "/tmp/\xef\xbf\xbd\xef\xbf\xbd.bin");
}

}  // namespace
}  // namespace zelk
