/*
 * Feeds JSON in the engine's format to handle_product_event and checks what reaches the journal,
 * the list for the GUI and the log. Most tests go through run(), which gives each call its own
 * database and returns what take_all hands over. The tests about the GUI list and about repeated
 * reports build PendingEvents themselves, because they look at the same database more than once.
 * Input starts as a valid detection from item(), wrapped by on_demand() for scans, and a case then
 * changes or removes a single field, so a different result can be traced to that field.
 */
#include "engine/security/product_event_intake.h"

#include "core/logging.h"
#include "core/redaction.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "storage/events/event_journal.h"
#include "storage/events/events.h"
#include "storage/testing/full_disk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

// Carries every member the parser requires. The path appears three times: with a "file:" prefix in
// object, as the name of the single chain entry, and in path. Every item gets the quarid "q-1"
// unless a test replaces it, which matters wherever repeated reports are compared.
json item(const std::string& path = "/home/u/eicar.com") {
    return {{"object", "file:" + path},
            {"quarid", "q-1"},
            {"threattype", 0},
            {"extraData",
             {{"flags", 1},
              {"userInfo", {{"userSid", "1000"}, {"userName", "u"}, {"userType", "local"}}},
              {"objectInfo", {{"chain", json::array({{{"name", path}, {"sha256", "aa"}}})}}}}},
            {"takenaction", {1}},
            {"threatname", "EICAR-Test-File"},
            {"state", 1},
            {"path", path},
            {"evTimestamp", 1700000000123},
            {"maltype", 0}};
}

// An empty vector becomes an empty JSON array, not null, so on_demand({}) is a valid scan without
// detections.
json on_demand(std::vector<json> items) {
    return {{"taskid", "t-1"}, {"polid", "p-1"}, {"items", items}};
}

struct Appended {
    EventType type;
    json payload;  // the event's JSON without its time
};

// The handler with a journal in a database of its own: what it journaled, as the refresh takes it.
std::vector<Appended> run(const std::string& name, const std::string& data) {
    // The declaration order counts: locals are destroyed in reverse, so the pending events go
    // first, then the database, and the directory holding the database file goes last.
    testing::TempDir dir;
    SqliteDb db(dir.path() / "db.dat");
    StoreHealth health;
    PendingEvents pending(db, health, get_logger("sec-tsk"));
    handle_product_event(name, data, pending, *get_logger("sec-tsk"));
    std::vector<Appended> out;
    for (const auto& event : pending.take_all().server) {
        json j = event->to_json();
        j.erase("timeEpoch");
        out.push_back({event->type(), j});
    }
    return out;
}

// Keeps the order of the events, so a comparison with a list of types also checks that typed
// events come before the generic one.
std::vector<EventType> types_of(const std::vector<Appended>& events) {
    std::vector<EventType> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
}

// at() throws when the key is absent, so an event without this part ends the test instead of
// comparing against a null. The result refers into the given event, which has to outlive it.
const json& data_of(const Appended& event) { return event.payload.at("eventData"); }

TEST(ProductEventIntake, OnAccessDetectionGivesTypedThenGenericEvent) {
    const std::string data = item().dump();
    const auto events = run("FileScan.OnAccess.Malware", data);
    // Has to be an ASSERT: the lines below index events[0] and events[1].
    ASSERT_EQ(types_of(events), (std::vector{EventType::OnAccessMalware, EventType::GenericEPSDK}));
    const json& d = data_of(events[0]);
    // The typed event keeps the engine's text exactly as received, while the generic event further
    // down holds it as parsed JSON.
    EXPECT_EQ(d.at("rawEvent"), data);
    EXPECT_EQ(d.at("quarantineId"), "q-1");
    EXPECT_EQ(d.at("filePath"), "/home/u/eicar.com");
    EXPECT_EQ(d.at("threatName"), "EICAR-Test-File");
    EXPECT_EQ(d.at("threatType"), "virus");
    EXPECT_EQ(d.at("sha256"), "aa");
    // The engine's codes are translated on the way: state 1 gives 1 here, takenaction 1 gives
    // action 2, and threattype 0 gives "virus".
    EXPECT_EQ(d.at("finalStatus"), 1);
    EXPECT_EQ(d.at("actionsTaken"), json::parse(R"([{"action":2,"statusAfter":null}])"));
    EXPECT_EQ(d.at("userSid"), "1000");
    EXPECT_EQ(d.at("objectName"), "file:/home/u/eicar.com");
    const json& generic = events[1].payload.at("on_access_placeholder");
    EXPECT_EQ(generic.at("platform"), "Linux");
    EXPECT_EQ(generic.at("rawJSON"), json::parse(data));
}

// One row per case: the event, then what must have been appended.
struct Case {
    const char* label;
    std::string name;
    std::string data;
    std::vector<EventType> types;
    std::string error;  // a substring of the error line, empty: none
};

// Checks for each kind of input which events come out and which lines are logged. Names match by
// exact case, so "onaccess" is an ordinary event with only the generic output. Input that is not
// JSON gives no event under any name, because the generic event needs the parsed data too.
TEST(ProductEventIntake, EventTable) {
    json no_path = item();
    no_path.erase("path");
    // The first item of this scan is valid, yet no event at all is expected: the whole scan has to
    // be readable before the first typed event is made.
    json bad_second = item("/b");
    bad_second["state"] = "broken";
    json three = on_demand({item("/a"), item("/b"), item("/c")});
    const std::vector<Case> cases = {
        {"case-variant name", "FileScan.onaccess.Malware", item().dump(), {EventType::GenericEPSDK}, ""},
        {"other event", "Update.Finished", R"({"x":1})", {EventType::GenericEPSDK}, ""},
        {"missing path", "FileScan.OnAccess.Malware", no_path.dump(), {}, "key 'path' not found"},
        {"not JSON, other name", "Update.Finished", "{oops", {}, "parse error"},
        {"not JSON, detection", "FileScan.OnAccess.Malware", "not json", {}, "parse error"},
        {"malformed second item", "FileScan.OnDemand.Malware", on_demand({item("/a"), bad_second}).dump(), {},
         "type must be number"},
        {"three on-demand items",
         "FileScan.OnDemand.Malware",
         three.dump(),
         {EventType::OnDemandMalware, EventType::OnDemandMalware, EventType::OnDemandMalware,
          EventType::GenericEPSDK},
         ""},
        {"empty items", "FileScan.OnDemand.Malware", on_demand({}).dump(), {EventType::GenericEPSDK}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::LogCapture logs;
        const auto events = run(c.name, c.data);
        EXPECT_EQ(types_of(events), c.types);
        // The engine's JSON goes into the log once, refused or not; a detection that was read shows it once more
        // right after the line that names it.
        EXPECT_EQ(logs.count("Product event:\nName=" + c.name + "\nData=" + c.data), 1u);
        // The second log entry needs both an exact detection name and readable data. The
        // case-variant name and the detection without a path therefore expect 0.
        const bool detection = c.name == "FileScan.OnAccess.Malware" || c.name == "FileScan.OnDemand.Malware";
        const std::size_t full = detection && c.error.empty() ? 1u : 0u;
        EXPECT_EQ(logs.count("Full Event:\nName=" + c.name + "\nData=" + c.data), full);
        std::size_t carrying_data = 0;
        std::size_t named_at = 0;
        const auto lines = logs.lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Looks for the data in every line, not just in the two known ones, so an error line
            // that repeated the engine's JSON would raise the count. A readable detection gives 1
            // + 1 = 2 lines, everything else 1.
            carrying_data += lines[i].message.find(c.data) != std::string::npos ? 1 : 0;
            if (lines[i].message.starts_with("Full Event:")) {
                // Guards the access to lines[i - 1]. It also means that a "Full Event:" line never
                // has index 0, so named_at can use 0 for "not found".
                ASSERT_GT(i, 0u);
                EXPECT_TRUE(lines[i - 1].message.starts_with("Malware found ") ||
                            lines[i - 1].message == "OnDemand Malware found")
                    << lines[i - 1].message;
                named_at = i;
            }
        }
        EXPECT_EQ(carrying_data, 1u + full);
        EXPECT_EQ(named_at != 0, full == 1u);
        if (c.error.empty()) {
            EXPECT_FALSE(logs.contains_substring("Unable to process Brightwall event"));
        } else {
            EXPECT_TRUE(logs.contains_substring("Unable to process Brightwall event with error : "));
            EXPECT_TRUE(logs.contains_substring(c.error));
        }
    }
}

// An event whose data carries a text "warning" is logged as a warning too (escaped), and handled as before; a
// "warning" that is no text is only logged with the event.
TEST(ProductEventIntake, AnEventThatWarnsIsLoggedAsAWarning) {
    const struct {
        const char* label;
        std::string data;
        const char* warned;  // nullptr: no warning line
    } cases[] = {
        {"a text", R"({"eventName":"FileScan.OnAccess.CatchUp","waiting":12,"warning":"12 changed file(s) wait"})",
         "Product event FileScan.OnAccess.CatchUp warns: 12 changed file(s) wait"},
        {"a line break",
         R"({"warning":"two\nlines"})", "Product event FileScan.OnAccess.CatchUp warns: two\\nlines"},
        {"a number", R"({"warning":3})", nullptr},
        {"no warning", R"({"scanned":3})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::LogCapture logs;
        // Whatever "warning" holds, the event must come out as one generic event.
        EXPECT_EQ(types_of(run("FileScan.OnAccess.CatchUp", c.data)), std::vector<EventType>{EventType::GenericEPSDK});
        std::size_t warnings = 0;
        for (const auto& line : logs.lines()) {
            // Only the level decides what is counted, so a warning text logged as information
            // would leave the count at 0 and fail the rows that expect one.
            if (line.level != spdlog::level::warn) continue;
            ++warnings;
            if (c.warned) {
                EXPECT_EQ(line.message, c.warned);
            }
        }
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    }
}

// Three items give three typed events in scan order and one generic event for the whole scan,
// hence 4.
TEST(ProductEventIntake, OnDemandItemsKeepTheirOrder) {
    const auto events = run("FileScan.OnDemand.Malware", on_demand({item("/a"), item("/b"), item("/c")}).dump());
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(data_of(events[0]).at("filePath"), "/a");
    EXPECT_EQ(data_of(events[1]).at("filePath"), "/b");
    EXPECT_EQ(data_of(events[2]).at("filePath"), "/c");
    // The item does carry a userSid ("1000"), but only on-access detections pass it on.
    EXPECT_FALSE(data_of(events[0]).contains("userSid"));
}

// One field of the item changed → what the detection event carries.
struct Mapping {
    const char* label;
    json::json_pointer pointer;
    json value;
    const char* field;
    json expected;
};

// Each row replaces one field and reads one field of the result. The hash comes from the last
// chain entry, and an empty chain gives a null that is still present under its key. Codes are cut
// to 8 bits first: 263 is 256 + 7 and gives the same name as 7, 2.9 becomes 2, and true becomes 1.
// Actions are translated one by one in their order, so 1, 3, 10 become 2, 5, 3. The timestamp row
// only shows that a floating-point value is accepted; filePath is merely a field to look at.
TEST(ProductEventIntake, MappingTable) {
    const std::vector<Mapping> rows = {
        {"chain of 2", json::json_pointer("/extraData/objectInfo/chain"),
         json::array({{{"name", "a"}, {"sha256", "first"}}, {{"name", "b"}, {"sha256", "second"}}}), "sha256",
         "second"},
        {"chain of 0", json::json_pointer("/extraData/objectInfo/chain"), json::array(), "sha256", nullptr},
        {"threat type 7", json::json_pointer("/threattype"), 7, "threatType", "archive bomb"},
        {"threat type 8", json::json_pointer("/threattype"), 8, "threatType", "unknown"},
        {"threat type 263 keeps low bits", json::json_pointer("/threattype"), 263, "threatType", "archive bomb"},
        {"threat type 2.9 truncates", json::json_pointer("/threattype"), 2.9, "threatType", "adware"},
        {"threat type true", json::json_pointer("/threattype"), true, "threatType", "spyware"},
        {"actions 1,3,10", json::json_pointer("/takenaction"), json::array({1, 3, 10}), "actionsTaken",
         json::parse(R"([{"action":2,"statusAfter":null},{"action":5,"statusAfter":null},
                         {"action":3,"statusAfter":null}])")},
        {"actions 2,5,7", json::json_pointer("/takenaction"), json::array({2, 5, 7}), "actionsTaken",
         json::parse(R"([{"action":0,"statusAfter":null},{"action":4,"statusAfter":null},
                         {"action":6,"statusAfter":null}])")},
        {"state 0", json::json_pointer("/state"), 0, "finalStatus", 13},
        {"state 3", json::json_pointer("/state"), 3, "finalStatus", 14},
        {"state 6", json::json_pointer("/state"), 6, "finalStatus", 0},
        {"empty quarid", json::json_pointer("/quarid"), "", "quarantineId", ""},
        {"float timestamp", json::json_pointer("/evTimestamp"), 1.5e12, "filePath", "/home/u/eicar.com"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        json j = item();
        // Assigning through the pointer replaces the whole value at that place, so the chain and
        // action rows swap complete arrays.
        j[row.pointer] = row.value;
        // Every row runs through both detection kinds, so the field it names has to exist in both
        // typed events.
        for (const char* name : {"FileScan.OnAccess.Malware", "FileScan.OnDemand.Malware"}) {
            const bool on_access = std::string(name) == "FileScan.OnAccess.Malware";
            const auto events = run(name, on_access ? j.dump() : on_demand({j}).dump());
            // One typed event and the generic one; the scan is built with a single item to give
            // the same count.
            ASSERT_EQ(events.size(), 2u) << name;
            EXPECT_EQ(data_of(events[0]).at(row.field), row.expected) << name;
        }
    }
}

// Nothing is converted from a wrong type: a text "1" is no number, a single number is no list, and
// null is no text. A boolean is refused for the timestamp although the 8-bit codes accept it. The
// result has to be empty, so the generic event is dropped as well.
TEST(ProductEventIntake, WrongTypesEndTheEvent) {
    const std::vector<std::pair<json::json_pointer, json>> rows = {
        {json::json_pointer("/evTimestamp"), true},
        {json::json_pointer("/evTimestamp"), "1"},
        {json::json_pointer("/takenaction"), 1},
        {json::json_pointer("/threatname"), 5},
        {json::json_pointer("/extraData/userInfo/userName"), nullptr},
        {json::json_pointer("/maltype"), json::array()},
    };
    for (const auto& [pointer, value] : rows) {
        SCOPED_TRACE(pointer.to_string());
        json j = item();
        j[pointer] = value;
        EXPECT_TRUE(run("FileScan.OnAccess.Malware", j.dump()).empty());
    }
}

TEST(ProductEventIntake, OnlyTypedEventsAreForTheUser) {
    testing::TempDir dir;
    SqliteDb db(dir.path() / "db.dat");
    StoreHealth health;
    PendingEvents pending(db, health, get_logger("sec-tsk"));
    handle_product_event("FileScan.OnAccess.Malware", item().dump(), pending, *get_logger("sec-tsk"));
    // One call returns both lists: the server gets the typed and the generic event, the GUI only
    // the typed one.
    const auto taken = pending.take_all();
    ASSERT_EQ(taken.server.size(), 2u);
    ASSERT_EQ(taken.gui.size(), 1u);
    EXPECT_EQ(taken.gui[0]->type(), EventType::OnAccessMalware);
    EXPECT_TRUE(taken.gui[0]->should_send_to_gui());
    // Both journaled in one write; the refresh answers each once.
    EXPECT_EQ(EventJournal(db).count(), 2);
    EXPECT_EQ(pending.waiting(), 0u);
    // The second call returns nothing although the journal was just seen to hold both rows: events
    // are handed out once per run, and taking them does not delete them.
    const auto again = pending.take_all();
    EXPECT_TRUE(again.server.empty());
    EXPECT_TRUE(again.gui.empty());
}

// The engine reports a quarantined item again when it could not note that the handler took it (killed right after):
// the daemon keeps each item's detection once, whether the first report was journaled or still waits in memory,
// in this run or the next.
TEST(ProductEventIntake, AQuarantinedItemReportedAgainIsKeptOnce) {
    // Runs the same reports twice, once with a writable database and once with a full disk, and
    // expects the same list both times.
    auto& disk = testing::FullDisk::install();
    struct Case {
        const char* name;
        bool full_disk;
    };
    for (const auto& c : {Case{"journaled at once", false}, Case{"waiting in memory first", true}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        SqliteDb db(dir.path() / "db.dat");
        StoreHealth health;
        auto logger = get_logger("sec-tsk");
        // An optional, so that the object can be replaced on the same database later, which stands
        // in for a restart.
        std::optional<PendingEvents> pending(std::in_place, db, health, logger);
        json a = item("/x/a");
        a["quarid"] = "qa";
        json b = item("/x/b");
        b["quarid"] = "qb";
        json reported_only = item("/x/c");
        // An empty quarid gives the handler nothing to compare, so both reports of this item are
        // expected to survive.
        reported_only["quarid"] = "";
        disk.set_full(c.full_disk);
        // Reaches the pending events through the optional at each call, so after emplace the same
        // lambda talks to the new instance.
        const auto handle = [&](const char* name, const json& data) {
            handle_product_event(name, data.dump(), *pending, *logger);
        };
        // The first report gives two events and its repeat none. The scan of a and b gives three,
        // because one unknown item keeps the whole event, a included. The scan of b and a gives
        // none, and the two reports without a quarid give two each: 2 + 3 + 4 = 9.
        handle("FileScan.OnAccess.Malware", a);
        handle("FileScan.OnAccess.Malware", a);                 // again
        handle("FileScan.OnDemand.Malware", on_demand({a, b}));  // one item new: kept
        handle("FileScan.OnDemand.Malware", on_demand({b, a}));  // both known
        handle("FileScan.OnAccess.Malware", reported_only);      // nothing to know it by: kept each time
        handle("FileScan.OnAccess.Malware", reported_only);
        // Writing has to work again before take_all, which moves what waited in memory to the
        // journal.
        disk.set_full(false);
        std::vector<std::string> paths;
        for (const auto& event : pending->take_all().server) {
            const json j = event->to_json();
            // A scan has no "path" at its top level, so value() falls back to "scan"; an on-access
            // event yields its own path.
            paths.push_back(event->type() == EventType::GenericEPSDK
                                ? "generic " + j.at("on_access_placeholder").at("rawJSON").value("path", "scan")
                                : j.at("eventData").at("filePath").get<std::string>());
        }
        EXPECT_EQ(paths, (std::vector<std::string>{"/x/a", "generic /x/a", "/x/a", "/x/b", "generic scan", "/x/c",
                                                    "generic /x/c", "/x/c", "generic /x/c"}));
        // The next run (the engine reports at its start what it could not note) still knows them.
        pending.emplace(db, health, logger);
        // Counted after the replacement, so any row added by the next report would show. Item b
        // was only ever reported inside a scan, which proves that items of scans are remembered
        // too.
        const auto journaled = EventJournal(db).count();
        handle("FileScan.OnAccess.Malware", b);
        EXPECT_EQ(EventJournal(db).count(), journaled);
    }
}

// An on-demand scan reports every item in one event: the log line is bounded like a reply and names the size,
// while every item still becomes an event.
TEST(ProductEventIntake, ALongEventIsLoggedBoundedAndReadWhole) {
    std::vector<json> items;
    // Each path is a little over 4000 characters and appears three times in its item, so 40 items
    // come to more than 480,000 bytes.
    for (int i = 0; i < 40; ++i) items.push_back(item("/home/u/" + std::string(4000, 'a') + std::to_string(i)));
    const std::string data = on_demand(items).dump();
    // Keeps the test meaningful: if the limit grew beyond this input, the test would stop here
    // instead of passing without any shortening.
    ASSERT_GT(data.size(), 4 * kLoggedReplyBytes);
    testing::LogCapture logs;
    const auto events = run("FileScan.OnDemand.Malware", data);
    // 40 typed events and one generic. All items share the quarid "q-1", so equal ids inside one
    // scan do not merge its items.
    EXPECT_EQ(events.size(), 41u);
    for (const std::string prefix : {"Product event:", "Full Event:"}) {
        SCOPED_TRACE(prefix);
        std::size_t logged = 0;
        for (const auto& line : logs.lines()) {
            if (!line.message.starts_with(prefix + "\nName=FileScan.OnDemand.Malware\nData=")) continue;
            ++logged;
            // The extra 120 bytes leave room for the prefix, the event name and the note about the
            // size.
            EXPECT_LE(line.message.size(), kLoggedReplyBytes + 120);
            EXPECT_NE(line.message.find("(" + std::to_string(data.size()) + " bytes)"), std::string::npos);
        }
        EXPECT_EQ(logged, 1u);
    }
}

}  // namespace
}  // namespace zelk
