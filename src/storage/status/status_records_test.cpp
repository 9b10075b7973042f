/*
 * Pins down the stored JSON of the status records and service URLs, and the behaviour of the small
 * helpers on them. The first test compares exact texts, the second writes and reads back, and the
 * third feeds the reader damaged, partial and older records. The last one checks the predicates
 * and counters without JSON. The default security record serves both as an expected text and as
 * the base that the reader cases alter.
 */
#include "storage/service_urls.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/storage_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

// The text of the JSON library's exception, or "" when the read succeeded.
template <class T>
std::string read_error(const std::string& text) {
    try {
        // The record is dropped; only whether and how the read throws matters here.
        deserialize_json_record<T>(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Keys stand in byte order because the JSON library keeps object members in a sorted map, whatever
// the order of the field tables. The pieces are joined into one text without spaces, as the
// serializer writes it.
constexpr const char* kDefaultSecurityStatus =
    R"({"anti_tamper":{"cst_selfprotect":false,"error":null,"errors":[],"service_protection":false,"status":0},)"
    R"("atc":{"error":null,"status":0,"unmatched_atc_detection_events":0},"cst_init_error_msg":null,"error":null,)"
    R"("installed_anti_virus_products":null,)"
    R"("on_demand_scan":{"current_scan_id":"","is_in_progress":false,"last_scanned_file":"","progress":0.0},)"
    R"("onaccess":{"bw_files_scanned":0,"bw_malwares_found":0,"bw_onaccess_scan_wall_time_ns":0,"error":null,)"
    R"("status":0,"times_malware_was_allowlisted_by_zelk":0,"times_malware_was_blocklisted_by_zelk":0,)"
    R"("zelk_onaccess_post_scan_general_error":0,"zelk_onaccess_post_scan_wall_time_ns":0,)"
    R"("zelk_sha256_calculations":0,"zelk_sha256_create_section_failures":0,"zelk_sha256_file_read_failures":0},)"
    R"("quarantined_files":null})";

SecurityTaskStatus full_security_status() {
    SecurityTaskStatus s;
    // Set although it is not stored, like edr and quarantined_total below: if one of them slipped
    // into the JSON, the exact text comparison would fail.
    s.protection_state = 3;
    s.error = "Ünïcode error";
    s.onaccess.status = ModuleStatus::Running;
    // Two slots, so that the expected text shows the sum 7 and not one of the parts.
    s.onaccess.bw_files_scanned.values = {3, 4};
    s.onaccess.zelk_sha256_file_read_failures.values = {9};
    s.atc = {ModuleStatus::Error, "atc down", 2};
    // 0.5 has an exact binary form, so the float prints as 0.5 without rounding digits.
    s.on_demand_scan = {true, "/home/u/file", 0.5f, "scan-1"};
    s.anti_tamper = {ModuleStatus::Partial, std::nullopt, true, false, {"e1", "e2"}};
    s.edr = {ModuleStatus::Error, "edr"};
    s.quarantined_files = std::vector<QuarantinedFile>{{"q1", "/tmp/x", 42, "EICAR", std::nullopt}};
    s.quarantined_total = 500;
    // One product only: a set has no fixed iteration order, and two names could make the expected
    // text vary.
    s.installed_anti_virus_products = std::unordered_set<std::string>{"Other AV"};
    s.cst_init_error_msg = "init failed";
    return s;
}

TEST(StatusRecordsJson, GoldenCompactTextsInByteOrder) {
    EXPECT_EQ(serialize_json_record(SecurityTaskStatus{}), kDefaultSecurityStatus);
    EXPECT_EQ(serialize_json_record(full_security_status()),
              R"({"anti_tamper":{"cst_selfprotect":true,"error":null,"errors":["e1","e2"],)"
              R"("service_protection":false,"status":6},)"
              R"("atc":{"error":"atc down","status":5,"unmatched_atc_detection_events":2},)"
              R"("cst_init_error_msg":"init failed","error":"Ünïcode error",)"
              R"("installed_anti_virus_products":["Other AV"],)"
              R"("on_demand_scan":{"current_scan_id":"scan-1","is_in_progress":true,)"
              R"("last_scanned_file":"/home/u/file","progress":0.5},)"
              R"("onaccess":{"bw_files_scanned":7,"bw_malwares_found":0,"bw_onaccess_scan_wall_time_ns":0,)"
              R"("error":null,"status":1,"times_malware_was_allowlisted_by_zelk":0,)"
              R"("times_malware_was_blocklisted_by_zelk":0,"zelk_onaccess_post_scan_general_error":0,)"
              R"("zelk_onaccess_post_scan_wall_time_ns":0,"zelk_sha256_calculations":0,)"
              R"("zelk_sha256_create_section_failures":0,"zelk_sha256_file_read_failures":9},)"
              R"("quarantined_files":[{"id":"q1","path":"/tmp/x","sha256":null,"threatname":"EICAR","timestamp":42}]})");

    ServerCommunicatorStatus server;
    // A new record has status 1 (NeedsToken), and its two flags are false rather than null because
    // their members default to a value.
    EXPECT_EQ(serialize_json_record(server),
              R"({"agentId":"","cert_expired":false,"connected":false,"deleted":false,"identity":null,)"
              R"("lastCommunicationTime":0,"onboarding_state":{"reason":"","status":1}})");
    server.identity = AgentIdentity{-7, "ep"};
    // Empties the optional instead of setting it to false, which has to show up as null.
    server.deleted.reset();
    EXPECT_EQ(serialize_json_record(server),
              R"({"agentId":"","cert_expired":false,"connected":false,"deleted":null,)"
              R"("identity":{"accountId":-7,"endpointId":"ep"},)"
              R"("lastCommunicationTime":0,"onboarding_state":{"reason":"","status":1}})");

    // Five nulls, one for each of the kSlots slots a new record starts with.
    EXPECT_EQ(serialize_json_record(DbUpdaterStatus{}), R"({"dbs":[null,null,null,null,null]})");
    DbUpdaterStatus dus;
    // Filled by position: state, last check 11, path, last update 12, version 13. The assignment
    // also shrinks the list to two slots, and the array written is just as long. The second entry
    // is present but at its defaults, so it becomes an object and not null.
    dus.dbs = {MalwareDbStatus{MalwareDbStatus::State::Offline, 11, "/db", 12, 13}, MalwareDbStatus{}};
    EXPECT_EQ(serialize_json_record(dus),
              R"({"dbs":[{"last_update":12,"last_valid_check":11,"path":"/db","state":3,"version":13},)"
              R"({"last_update":0,"last_valid_check":null,"path":"","state":null,"version":0}]})");

    EXPECT_EQ(serialize_json_record(SelfUpdateTaskStatus{1700000000}), R"({"last_update_time":1700000000})");
    // Converted through the library directly, as this struct can be written but not read back.
    EXPECT_EQ(json(ModuleStatusInfo{ModuleStatus::Disabled, std::nullopt}).dump(), R"({"error":null,"status":2})");

    // Seven different texts, so that two members swapped between keys would be noticed.
    EppServiceUrls urls{"r", "cr", "cfg", "on", "up", "log", "tel"};
    EXPECT_EQ(serialize_json_record(urls),
              R"({"certifiedRegistrationServiceUrl":"cr","clientUpgradeServiceUrl":"up","configServiceUrl":"cfg",)"
              R"("logUploadServiceUrl":"log","onlineServiceUrl":"on","registrationServiceUrl":"r",)"
              R"("telemetryServiceUrl":"tel"})");
}

TEST(StatusRecordsJson, RoundTripKeepsEverythingButUnwrittenMembers) {
    auto full = full_security_status();
    auto read = deserialize_json_record<SecurityTaskStatus>(serialize_json_record(full));
    // protection_state, edr, anti_exploit and the quarantine's total are not stored; counters come back without
    // slots.
    EXPECT_EQ(read.protection_state, 0);
    // full had edr in Error; the reader got no such key and left the default.
    EXPECT_EQ(read.edr, ModuleStatusInfo{});
    EXPECT_FALSE(read.quarantined_total.has_value());
    EXPECT_EQ(read.onaccess.bw_files_scanned.value(), 0u);
    // The stored sum 7 was written to slot 0 of a metric without slots, so it is held in dummy_val
    // and does not count in value().
    EXPECT_EQ(read.onaccess.bw_files_scanned.dummy_val, 7u);
    // The members that are not stored are cleared in the original, so that the comparison below
    // covers the rest. anti_exploit was never set and needs no clearing.
    full.protection_state = 0;
    full.edr = {};
    full.quarantined_total.reset();
    // The counters differ by design, slots {3, 4} against a spare value of 7, and equality
    // compares both parts, so this section is taken over from the original.
    read.onaccess = full.onaccess;
    EXPECT_EQ(read, full);

    OnAccessModuleStatus with_slot;
    // With one slot in place before the read, the same 7 lands in it and is reported.
    with_slot.bw_files_scanned.values = {0};
    from_json(json::parse(serialize_json_record(full.onaccess)), with_slot);
    EXPECT_EQ(with_slot.bw_files_scanned.value(), 7u);

    ServerCommunicatorStatus server;
    server.connected = true;
    server.lastCommunicationTime = 1234;
    server.onboarding_state = {OnboardingStatus::Certified, "ok"};
    server.agentId = "agent";
    server.identity = AgentIdentity{1, "e"};
    EXPECT_EQ(deserialize_json_record<ServerCommunicatorStatus>(serialize_json_record(server)), server);

    DbUpdaterStatus dus;
    // UpToDate has the value 0, so the round trip also shows that a zero state is kept apart from
    // an empty one. The other four slots come back as null.
    dus.dbs[1] = MalwareDbStatus{MalwareDbStatus::State::UpToDate, std::nullopt, "/p", 5, 6};
    EXPECT_EQ(deserialize_json_record<DbUpdaterStatus>(serialize_json_record(dus)), dus);

    EppServiceUrls urls{"1", "2", "3", "4", "5", "6", "7"};
    EXPECT_EQ(deserialize_json_record<EppServiceUrls>(serialize_json_record(urls)), urls);
}

TEST(StatusRecordsJson, ReaderTable) {
    const std::string security = kDefaultSecurityStatus;
    // Both helpers parse, change and dump a copy, so the cases below can build on the same base
    // text without affecting each other.
    auto without = [](std::string text, const std::string& member) {
        auto j = json::parse(text);
        j.erase(member);
        return j.dump();
    };
    auto with = [](std::string text, const std::string& member, json value) {
        auto j = json::parse(text);
        j[member] = std::move(value);
        return j.dump();
    };

    // Missing required keys.
    EXPECT_EQ(read_error<SecurityTaskStatus>(without(security, "quarantined_files")),
              "[json.exception.out_of_range.403] key 'quarantined_files' not found");
    // error may be null but not absent: its rule requires the key.
    EXPECT_EQ(read_error<SecurityTaskStatus>(without(security, "error")),
              "[json.exception.out_of_range.403] key 'error' not found");
    // deleted and cert_expired are missing here as well, but they are optional, so the error names
    // identity.
    EXPECT_EQ(read_error<ServerCommunicatorStatus>(R"({"connected":true,"lastCommunicationTime":1,)"
                                                   R"("onboarding_state":{"reason":"","status":4},"agentId":"a"})"),
              "[json.exception.out_of_range.403] key 'identity' not found");
    // state and last_valid_check may be left out, and last_update and path are given, which leaves
    // version as the only required key missing.
    EXPECT_EQ(read_error<DbUpdaterStatus>(R"({"dbs":[{"last_update":1,"path":""}]})"),
              "[json.exception.out_of_range.403] key 'version' not found");
    EXPECT_EQ(read_error<SelfUpdateTaskStatus>("{}"), "[json.exception.out_of_range.403] key 'last_update_time' not found");
    EXPECT_EQ(read_error<EppServiceUrls>(R"({"registrationServiceUrl":"","certifiedRegistrationServiceUrl":"",)"
                                         R"("configServiceUrl":"","onlineServiceUrl":"","clientUpgradeServiceUrl":"",)"
                                         R"("logUploadServiceUrl":""})"),
              "[json.exception.out_of_range.403] key 'telemetryServiceUrl' not found");

    // Wrong types.
    EXPECT_EQ(read_error<SecurityTaskStatus>(with(security, "error", 5)),
              "[json.exception.type_error.302] type must be string, but is number");
    // A number written as a string is refused, not converted.
    EXPECT_EQ(read_error<SelfUpdateTaskStatus>(R"({"last_update_time":"1"})"),
              "[json.exception.type_error.302] type must be number, but is string");
    // Passes the reader's own array check and gets the library's usual message for a wrong type.
    EXPECT_EQ(read_error<DbUpdaterStatus>(R"({"dbs":{}})"),
              "[json.exception.type_error.302] type must be array, but is object");
    // 21 is the length of the piece replaced: 16 letters of the key, four quotes and a colon. The
    // text is dumped twice, with the same result, once to edit and once to search.
    EXPECT_EQ(read_error<EppServiceUrls>(json(EppServiceUrls{}).dump().replace(
                  json(EppServiceUrls{}).dump().find(R"("onlineServiceUrl":"")"), 21, R"("onlineServiceUrl":1)")),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(read_error<SecurityTaskStatus>(with(security, "on_demand_scan",
                                                  json{{"is_in_progress", 1},
                                                       {"last_scanned_file", ""},
                                                       {"progress", 0},
                                                       {"current_scan_id", ""}})),
              "[json.exception.type_error.302] type must be boolean, but is number");

    // Optional keys missing, null, and unknown keys.
    auto minimal = deserialize_json_record<SecurityTaskStatus>(
        with(without(without(security, "installed_anti_virus_products"), "cst_init_error_msg"), "unknown", 1));
    // Keys left out leave these members empty, and the unknown key is ignored.
    EXPECT_FALSE(minimal.installed_anti_virus_products.has_value());
    EXPECT_FALSE(minimal.cst_init_error_msg.has_value());
    EXPECT_FALSE(minimal.quarantined_files.has_value());
    // A record of the version that stored the quarantine's total still loads; the total is not taken from it.
    for (const json& total : {json(500), json(nullptr)}) {
        // The entry gives only id, path and timestamp; the threat name and the hash are optional.
        auto earlier = deserialize_json_record<SecurityTaskStatus>(
            with(with(security, "quarantined_total", total), "quarantined_files",
                 json::array({json{{"id", "1"}, {"path", "/p"}, {"timestamp", 2}}})));
        EXPECT_FALSE(earlier.quarantined_total.has_value());
        EXPECT_EQ(earlier.quarantined_files->size(), 1u);
        // Writing the record again drops the old key, so it disappears with the next store.
        EXPECT_EQ(json::parse(serialize_json_record(earlier)).count("quarantined_total"), 0u);
    }

    auto products = deserialize_json_record<SecurityTaskStatus>(
        with(security, "installed_anti_virus_products", json::array({"A", "B", "A"})));
    // Three names come in and two remain, as the repeated "A" collapses in the set.
    EXPECT_EQ(products.installed_anti_virus_products, (std::unordered_set<std::string>{"A", "B"}));

    auto old_server = deserialize_json_record<ServerCommunicatorStatus>(
        R"({"connected":false,"lastCommunicationTime":0,"onboarding_state":{"reason":"","status":4},)"
        R"("agentId":"a","identity":null})");
    // The key is missing, so the member keeps its default false.
    EXPECT_EQ(old_server.deleted, false);
    EXPECT_EQ(old_server.cert_expired, false);
    EXPECT_FALSE(old_server.identity.has_value());
    // Both flags hold a value, so the call answers instead of throwing.
    EXPECT_FALSE(old_server.is_detached_from_account());

    auto null_flags = deserialize_json_record<ServerCommunicatorStatus>(
        R"({"connected":false,"lastCommunicationTime":0,"onboarding_state":{"reason":"","status":1},)"
        R"("agentId":"","identity":null,"deleted":null,"cert_expired":null})");
    // An explicit null replaces the default false by an empty member, unlike the missing key
    // above.
    EXPECT_FALSE(null_flags.deleted.has_value());
    EXPECT_FALSE(null_flags.cert_expired.has_value());

    auto dus = deserialize_json_record<DbUpdaterStatus>(R"({"dbs":[null,{"last_update":3,"version":4,"path":"/d"}]})");
    // An ASSERT, because the lines below index the list and a wrong size would read outside it.
    ASSERT_EQ(dus.dbs.size(), 2u);
    EXPECT_FALSE(dus.dbs[0].has_value());
    ASSERT_TRUE(dus.dbs[1].has_value());
    EXPECT_FALSE(dus.dbs[1]->state.has_value());
    EXPECT_FALSE(dus.dbs[1]->last_valid_check.has_value());
    EXPECT_EQ(dus.dbs[1]->last_update, 3);
    EXPECT_FALSE(dus.slot(4).has_value());  // a short record is never read past its end

    auto quarantine = deserialize_json_record<SecurityTaskStatus>(
        with(security, "quarantined_files", json::array({json{{"id", "1"}, {"path", "/p"}, {"timestamp", 2}}})));
    // Stops the test before the next line looks into an empty list.
    ASSERT_TRUE(quarantine.quarantined_files.has_value());
    EXPECT_FALSE(quarantine.quarantined_files->at(0).threatname.has_value());

    auto progress = deserialize_json_record<SecurityTaskStatus>(
        with(security, "on_demand_scan",
             json{{"is_in_progress", false}, {"last_scanned_file", ""}, {"progress", 1}, {"current_scan_id", ""}}));
    // The JSON held the integer 1; the library converts between number types, so a float member
    // accepts it.
    EXPECT_EQ(progress.on_demand_scan.progress, 1.0f);

    // Comments and trailing text are errors.
    EXPECT_TRUE(read_error<SelfUpdateTaskStatus>(R"({"last_update_time":1} // c)").starts_with("[json.exception.parse_error.101]"));
    // Only the start of the message is compared, as the rest describes the position and the text
    // found there.
    EXPECT_TRUE(read_error<SelfUpdateTaskStatus>(R"(/* c */ {"last_update_time":1})").starts_with("[json.exception.parse_error.101]"));
}

TEST(StatusRecordsPredicates, DetachedAndComponentStates) {
    ServerCommunicatorStatus s;
    s.deleted = true;
    // Left empty on purpose: deleted is true, so the second flag is not looked at and nothing
    // throws.
    s.cert_expired.reset();
    EXPECT_TRUE(s.is_detached_from_account());
    s.deleted = false;
    // Now deleted is false, the empty cert_expired is read, and value() throws.
    EXPECT_THROW((void)s.is_detached_from_account(), std::bad_optional_access);
    s.cert_expired = true;
    EXPECT_TRUE(s.is_detached_from_account());
    s.deleted.reset();
    // The empty deleted is read first, so it throws although cert_expired is true.
    EXPECT_THROW((void)s.is_detached_from_account(), std::bad_optional_access);

    SecurityTaskStatus status;
    EXPECT_EQ(failed_component_names(status), "");
    EXPECT_FALSE(any_component_failed(status));
    // edr is set before atc, yet the names below come out as "atc, edr": the order is that of the
    // component table.
    status.edr.status = ModuleStatus::Error;
    status.atc.status = ModuleStatus::Error;
    EXPECT_EQ(failed_component_names(status), "atc, edr");
    EXPECT_TRUE(any_component_failed(status));
    status.anti_exploit.status = ModuleStatus::Error;
    status.onaccess.status = ModuleStatus::Error;
    status.anti_tamper.status = ModuleStatus::Error;
    EXPECT_EQ(failed_component_names(status), "atc, onaccess, anti_tamper, edr, anti_exploit");

    SecurityTaskStatus disabled;
    disabled.atc.status = disabled.onaccess.status = disabled.edr.status = disabled.anti_exploit.status =
        ModuleStatus::Disabled;
    // A component in Error does not change the answer when it is anti_tamper, which the check
    // leaves out.
    disabled.anti_tamper.status = ModuleStatus::Error;
    EXPECT_TRUE(all_components_disabled(disabled));
    // One of the four components not being Disabled is enough for false.
    disabled.edr.status = ModuleStatus::Running;
    EXPECT_FALSE(all_components_disabled(disabled));

    OnDemandScanStatus scan{true, "/f", 0.7f, "id"};
    scan.reset();
    EXPECT_EQ(scan, OnDemandScanStatus{});

    CounterMetric metric;
    metric[3] = 9;  // no such slot: absorbed
    EXPECT_EQ(metric.value(), 0u);
    metric.values = {1, 2};
    // Slot 1 goes from 2 to 7, so the sum is 1 + 7 = 8; the 9 absorbed earlier stays in dummy_val
    // and is not counted.
    metric[1] += 5;
    EXPECT_EQ(metric.value(), 8u);
}

}  // namespace
}  // namespace zelk
