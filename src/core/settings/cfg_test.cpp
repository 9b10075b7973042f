/*
 * Checks how the scan configuration is read from JSON, written back and compared, with one fully
 * populated text as the common starting point. Most tests parse that text into a JSON tree, change
 * one or more nodes, dump it and read it through deserialize_cfg, then look at the resulting
 * struct or at the JSON that serialize_cfg makes from it. An empty optional is expected as an
 * explicit null in the written form, so an empty member can be told from a lost key. The
 * global-configuration test works on bare JSON values instead. The shared text is constant and a
 * test that alters it does so on its own parsed copy, so the tests do not depend on their order.
 */
#include "core/settings/cfg.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

// Every member set, every optional engaged, nothing at its default.
const char* const kFullCfg = R"({
  "profileId": 42, "profileName": "Servers", "cfgVersion": 7,
  "policy": {"id": 3, "name": "Strict"},
  "onAccessCfg": {
    "cst_cfg": {
      "scan_adware": false, "scan_spyware": true, "scan_dialer": false, "scan_application": true,
      "scan_key_loggers": false, "scan_PUA": true,
      "actions_for_infected_local": ["disinfect", "delete"], "actions_for_suspicious_local": ["deny"],
      "actions_for_infected_network": ["delete"], "actions_for_suspicious_network": [],
      "scan_archives": false, "max_archive_file_size_bytes": 123, "max_archive_depth_level": 4,
      "max_file_size_bytes": 2147483647,
      "paranoid_configuration": {"targeted_attacks": "high", "suspicious_files": "low", "exploits": "medium",
                                 "ransomware": "high", "greyware": "off"},
      "use_smart_scan": false, "use_exclusions": false, "scan_process_start": false,
      "scan_process_cmdline": true, "scan_process_memory": false,
      "compute_sha256_max_file_size_bytes": 18446744073709551615
    },
    "exclusions_cfg": {"folders": ["/opt/app"], "files": ["/etc/x.conf"], "local_extensions": ["iso"],
                       "network_extensions": ["vmdk"], "file_hashes": ["ab12"]},
    "block_cfg": {"file_hashes": ["cd34"]},
    "application_control_cfg": {
      "rules": {"application_rules": [{"rule_name": "browsers", "process_list": ["/usr/bin/firefox"]}]},
      "block_unverified": true, "unverified_whitelist": ["/usr/bin/env"]
    }
  },
  "atcCfg": {
    "cst_cfg": {"cloud_communication_enabled": true, "rules_folder": "/var/rules", "default_action": "report",
                "threshold": 70, "code_buffers": false, "code_buffers_detection_action": "report",
                "sha256_max_file_size_bytes": 4096, "feedback_folder": "/var/fb", "feedback_generation": false,
                "feedback_upload": true},
    "file_exclusions": ["/tmp/a"]
  },
  "onDemandScanCfg": {
    "cst_cfg": {"scan_adware": false, "scan_spyware": false, "scan_dialer": true, "scan_email": false,
                "scan_key_loggers": true, "scan_PUA": false, "actions_for_infected": ["delete"],
                "actions_for_suspicious": ["report"], "scan_archives": false,
                "max_archive_file_size_bytes": 99, "max_archive_depth_level": 1, "use_smart_scan": false,
                "compute_sha256_max_file_size_bytes": 5000},
    "cst_system_scan_options": {"scan_drives": false, "scan_processes": true, "scan_boot": false,
                                "scan_registry": false},
    "exclusions_cfg": {"folders": [], "files": null, "local_extensions": ["tmp"], "network_extensions": null,
                       "file_hashes": null}
  },
  "antiExploitCfg": {"action": "block", "exclusions": [{"detection_id": -5, "kernel_detection": true,
                     "process_name": "java", "require_executable_verification": false}]},
  "edrCfg": {"enable_alerts": true, "enable_incidents": false},
  "globalConfiguration": {"general.telemetry_timeout_sec": 120, "general.http_verbose": true},
  "antiTamperCfg": {"enabled": true},
  "updateDbCfg": {"enabled": true}
})";

// Because kFullCfg names the members one by one, a key that is dropped, misspelt or crossed with
// another on the way in or out shows up as a difference from the fixture. A member added to the
// configuration needs an entry there too, or this test cannot vouch for it.
TEST(CfgJson, FullConfigurationRoundTripsUnchanged) {
    const json fixture = json::parse(kFullCfg);
    const Cfg cfg = deserialize_cfg(kFullCfg);

    EXPECT_EQ(cfg.profileId, 42);
    ASSERT_TRUE(cfg.onAccessCfg);
    // This is 2^64 - 1, the largest value the member holds. A detour through a double would round
    // it to 2^64, and one through a signed 64-bit integer would turn it into -1.
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.compute_sha256_max_file_size_bytes, 18446744073709551615ULL);
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.paranoid_configuration.exploits, "medium");
    ASSERT_TRUE(cfg.antiExploitCfg && cfg.antiExploitCfg->exclusions);
    EXPECT_EQ(cfg.antiExploitCfg->exclusions->at(0).detection_id, -5);

    const std::string text = serialize_cfg(cfg);
    // Compared as trees, since the fixture has its own spacing and key order. Nulls count here:
    // "files": null in the on-demand exclusions must come back as a null, because an object
    // without the key is not equal to one that holds it.
    EXPECT_EQ(json::parse(text), fixture);
    // The == of Cfg would pass on a matching profile and version alone, so the full comparison is
    // needed to prove that nothing else was lost.
    EXPECT_TRUE(same_content(deserialize_cfg(text), cfg));
    // Stored form is compact (no value of the fixture holds whitespace).
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
}

// Pins the stored text byte for byte. Comparing parsed trees cannot notice a change of key order
// or spacing; this can, and it also catches a renamed key or a changed default.
TEST(CfgJson, GoldenCompactForms) {
    // In a default configuration the plain members antiTamperCfg and updateDbCfg appear as
    // objects, while the empty optionals appear as null.
    EXPECT_EQ(serialize_cfg(Cfg{}),
              R"({"antiExploitCfg":null,"antiTamperCfg":{"enabled":false},"atcCfg":null,"cfgVersion":0,)"
              R"("edrCfg":null,"globalConfiguration":null,"onAccessCfg":null,"onDemandScanCfg":null,)"
              R"("policy":null,"profileId":0,"profileName":"","updateDbCfg":{"enabled":false}})");

    Cfg cfg;
    cfg.profileId = 9;
    cfg.profileName = "Lab";
    cfg.cfgVersion = 2;
    cfg.policy = PolicyInfo{1, "P"};
    cfg.edrCfg = EdrCfg{true, false};
    // The keys are given as z, then a, and the expected text has a before z: the JSON object type
    // sorts its keys, so the ascending order also holds inside the freely shaped global value.
    cfg.globalConfiguration = json::parse(R"({"z":1,"a":[true]})");
    // An engaged optional with default contents is not the same as an empty one: it writes a whole
    // object, with threshold 50 and its own inner nulls, where an empty one writes a single null.
    cfg.atcCfg = AtcCfg{};
    cfg.updateDbCfg.enabled = true;
    EXPECT_EQ(serialize_cfg(cfg),
              R"({"antiExploitCfg":null,"antiTamperCfg":{"enabled":false},"atcCfg":{"cst_cfg":)"
              R"({"cloud_communication_enabled":null,"code_buffers":true,"code_buffers_detection_action":"kill",)"
              R"("default_action":"kill","feedback_folder":null,"feedback_generation":null,"feedback_upload":null,)"
              R"("rules_folder":null,"sha256_max_file_size_bytes":1024,"threshold":50},"file_exclusions":null},)"
              R"("cfgVersion":2,"edrCfg":{"enable_alerts":true,"enable_incidents":false},)"
              R"("globalConfiguration":{"a":[true],"z":1},"onAccessCfg":null,"onDemandScanCfg":null,)"
              R"("policy":{"id":1,"name":"P"},"profileId":9,"profileName":"Lab","updateDbCfg":{"enabled":true}})");
}

TEST(CfgJson, DefaultOnAccessRecordHasDocumentedDefaults) {
    Cfg cfg;
    cfg.onAccessCfg = OnAccessCfg{};
    // The subtree is copied into j. A reference would dangle, because the tree returned by parse
    // is a temporary that ends with this statement.
    const json j = json::parse(serialize_cfg(cfg))["onAccessCfg"];
    EXPECT_EQ(j["cst_cfg"]["actions_for_infected_network"], json::parse(R"(["delete","deny"])"));
    EXPECT_EQ(j["cst_cfg"]["max_archive_depth_level"], 2);
    EXPECT_EQ(j["cst_cfg"]["paranoid_configuration"]["ransomware"], "off");
    // j is const, so the lookup cannot insert a null for a key that is not there and then find it.
    EXPECT_TRUE(j["cst_cfg"]["compute_sha256_max_file_size_bytes"].is_null());
    EXPECT_EQ(j["exclusions_cfg"], json::parse(R"({"file_hashes":null,"files":null,"folders":null,)"
                                               R"("local_extensions":null,"network_extensions":null})"));
    // The two scan kinds differ in their hash size limit: for on-demand scans it is a plain number
    // with a default, while for on-access scans it is an optional that starts empty.
    EXPECT_EQ(OnDemandScanOptions{}.compute_sha256_max_file_size_bytes, 100000000u);
    EXPECT_EQ(OnDemandScanOptions{}.actions_for_suspicious, (std::vector<std::string>{"ignore", "ignore"}));
}

// Outcome for a removed required key: the read throws and the message names that key. Only the
// last part of the path is given, for example "name" for /policy/name.
struct Missing {
    std::string key;  // expected in "key '...' not found"
};
// Outcome where some JSON exception is enough and its wording is not looked at.
struct Fails {};
// Outcome where the read succeeds and the written form holds the key with a null value.
struct BecomesNull {};
// Outcome where the read succeeds and the written form holds this value at the same path. It is
// the value after any clamping, so it may differ from the replacement put in.
struct Reads {
    json value;
};
using Expect = std::variant<Missing, Fails, BecomesNull, Reads>;

// One change to kFullCfg and its expected result. An absent replacement and a JSON null are
// different inputs: removing /onAccessCfg is an error because the key is required, while setting
// it to null is accepted and leaves the member empty.
struct ReaderCase {
    const char* pointer;
    std::optional<json> replacement;  // nullopt: the key is removed
    Expect expect;
};

// Every case starts from the complete valid text and changes one node, so the outcome can be put
// down to that node. The text is written out again after a successful read, which makes a single
// path serve for both the input and the check.
TEST(CfgJson, ReaderRulesPerKey) {
    // The large numbers are chosen so that cutting off high bits would give a visibly different
    // answer. 4294967297 is 2^32 + 1, whose low 32 bits are 1, and 1099511627776 is 2^40, whose
    // low 32 bits are 0; both must read as 2147483647. A double with no fraction, such as 7.0,
    // counts as an integer, while 1.5 does not.
    const std::vector<ReaderCase> cases = {
        // Required keys.
        {"/profileId", std::nullopt, Missing{"profileId"}},
        {"/profileName", std::nullopt, Missing{"profileName"}},
        {"/cfgVersion", std::nullopt, Missing{"cfgVersion"}},
        {"/onAccessCfg", std::nullopt, Missing{"onAccessCfg"}},
        {"/atcCfg", std::nullopt, Missing{"atcCfg"}},
        {"/antiTamperCfg", std::nullopt, Missing{"antiTamperCfg"}},
        {"/updateDbCfg/enabled", std::nullopt, Missing{"enabled"}},
        {"/policy/name", std::nullopt, Missing{"name"}},
        {"/onAccessCfg/cst_cfg/scan_PUA", std::nullopt, Missing{"scan_PUA"}},
        {"/onAccessCfg/cst_cfg/paranoid_configuration/greyware", std::nullopt, Missing{"greyware"}},
        {"/onAccessCfg/exclusions_cfg/network_extensions", std::nullopt, Missing{"network_extensions"}},
        {"/onAccessCfg/block_cfg/file_hashes", std::nullopt, Missing{"file_hashes"}},
        {"/onAccessCfg/application_control_cfg/rules/application_rules", std::nullopt, Missing{"application_rules"}},
        {"/onAccessCfg/application_control_cfg/rules/application_rules/0/process_list", std::nullopt,
         Missing{"process_list"}},
        {"/onAccessCfg/application_control_cfg/unverified_whitelist", std::nullopt, Missing{"unverified_whitelist"}},
        {"/atcCfg/cst_cfg/rules_folder", std::nullopt, Missing{"rules_folder"}},
        {"/atcCfg/cst_cfg/sha256_max_file_size_bytes", std::nullopt, Missing{"sha256_max_file_size_bytes"}},
        {"/onDemandScanCfg/cst_cfg/compute_sha256_max_file_size_bytes", std::nullopt,
         Missing{"compute_sha256_max_file_size_bytes"}},
        {"/onDemandScanCfg/cst_system_scan_options/scan_boot", std::nullopt, Missing{"scan_boot"}},
        {"/antiExploitCfg/action", std::nullopt, Missing{"action"}},
        {"/antiExploitCfg/exclusions/0/require_executable_verification", std::nullopt,
         Missing{"require_executable_verification"}},
        {"/edrCfg/enable_incidents", std::nullopt, Missing{"enable_incidents"}},
        // Read when present: missing leaves the member empty.
        {"/onDemandScanCfg", std::nullopt, BecomesNull{}},
        {"/antiExploitCfg", std::nullopt, BecomesNull{}},
        {"/edrCfg", std::nullopt, BecomesNull{}},
        {"/globalConfiguration", std::nullopt, BecomesNull{}},
        {"/policy", std::nullopt, BecomesNull{}},
        {"/onAccessCfg/cst_cfg/compute_sha256_max_file_size_bytes", std::nullopt, BecomesNull{}},
        {"/onAccessCfg/block_cfg", std::nullopt, BecomesNull{}},
        {"/onAccessCfg/application_control_cfg", std::nullopt, BecomesNull{}},
        {"/atcCfg/file_exclusions", std::nullopt, BecomesNull{}},
        {"/atcCfg/cst_cfg/cloud_communication_enabled", std::nullopt, BecomesNull{}},
        {"/atcCfg/cst_cfg/feedback_folder", std::nullopt, BecomesNull{}},
        {"/atcCfg/cst_cfg/feedback_generation", std::nullopt, BecomesNull{}},
        {"/atcCfg/cst_cfg/feedback_upload", std::nullopt, BecomesNull{}},
        {"/onDemandScanCfg/exclusions_cfg", std::nullopt, BecomesNull{}},
        {"/antiExploitCfg/exclusions", std::nullopt, BecomesNull{}},
        // Null empties an optional member, and only an optional one.
        {"/onAccessCfg", json(nullptr), BecomesNull{}},
        {"/atcCfg", json(nullptr), BecomesNull{}},
        {"/onAccessCfg/exclusions_cfg/folders", json(nullptr), BecomesNull{}},
        {"/atcCfg/cst_cfg/rules_folder", json(nullptr), BecomesNull{}},
        {"/profileName", json(nullptr), Fails{}},
        {"/antiTamperCfg", json(nullptr), Fails{}},
        {"/onAccessCfg/cst_cfg", json(nullptr), Fails{}},
        {"/onAccessCfg/exclusions_cfg", json(nullptr), Fails{}},
        {"/onDemandScanCfg/cst_cfg/compute_sha256_max_file_size_bytes", json(nullptr), Fails{}},
        // Wrong JSON types fail the whole read.
        {"/profileId", json("42"), Fails{}},
        {"/cfgVersion", json(true), Fails{}},
        {"/onAccessCfg/cst_cfg/scan_adware", json(1), Fails{}},
        {"/antiTamperCfg/enabled", json("true"), Fails{}},
        {"/onAccessCfg/cst_cfg/actions_for_infected_local", json::parse("[1]"), Fails{}},
        {"/onAccessCfg/exclusions_cfg/files", json("/etc"), Fails{}},
        {"/policy", json::array(), Fails{}},
        // A number beyond its member's range takes the nearest value the member holds, never its low bits; a
        // fraction is no integer at all.
        {"/profileId", json(2147483648LL), Reads{json(2147483647)}},
        {"/profileId", json(4294967297ULL), Reads{json(2147483647)}},
        {"/profileId", json(-2147483649LL), Reads{json(-2147483648LL)}},
        {"/profileId", json(1.5), Fails{}},
        {"/profileId", json(1e300), Reads{json(2147483647)}},
        {"/profileId", json(-1e300), Reads{json(-2147483648LL)}},
        {"/profileId", json(-2147483648LL), Reads{json(-2147483648LL)}},
        {"/profileId", json(7.0), Reads{json(7)}},
        {"/onAccessCfg/cst_cfg/max_file_size_bytes", json(3000000000LL), Reads{json(2147483647)}},
        {"/onAccessCfg/cst_cfg/max_file_size_bytes", json(1099511627776LL), Reads{json(2147483647)}},
        {"/onAccessCfg/cst_cfg/max_file_size_bytes", json(18446744073709551615ULL), Reads{json(2147483647)}},
        {"/onDemandScanCfg/cst_cfg/compute_sha256_max_file_size_bytes", json(-1), Reads{json(0)}},
        {"/onDemandScanCfg/cst_cfg/compute_sha256_max_file_size_bytes", json(1.8446744073709552e19),
         Reads{json(18446744073709551615ULL)}},
        {"/onAccessCfg/cst_cfg/compute_sha256_max_file_size_bytes", json(0), Reads{json(0)}},
        {"/onAccessCfg/cst_cfg/compute_sha256_max_file_size_bytes", json(-5.0), Reads{json(0)}},
        // Unknown keys are ignored; any global value is kept as it is.
        {"/somethingNew", json("x"), Reads{json(nullptr)}},
        {"/globalConfiguration", json("text"), Reads{json("text")}},
        {"/globalConfiguration", json::array(), Reads{json::array()}},
    };

    for (const auto& c : cases) {
        // Adds the path and the change to any failure message below, since the checks are shared
        // by all cases and their line alone would not tell which one failed.
        SCOPED_TRACE(std::string(c.pointer) + (c.replacement ? " = " + c.replacement->dump() : " removed"));
        json input = json::parse(kFullCfg);
        const json::json_pointer ptr(c.pointer);
        if (c.replacement) {
            // Assigning through a pointer creates the last key when the object lacks it, which is
            // how the unknown key /somethingNew gets into the input.
            input[ptr] = *c.replacement;
        } else {
            // A key is erased through the object that holds it. For a top-level path such as
            // /profileId the parent pointer is empty and means the root. Erasing by key works on
            // objects only, so a removal case must not end in an array index.
            input[ptr.parent_pointer()].erase(ptr.back());
        }
        // Going through text covers the parser as well. Doubles keep their kind on the way: 7.0 is
        // dumped as "7.0" and parsed as a floating-point number again, not as the integer 7.
        const std::string text = input.dump();

        if (const auto* m = std::get_if<Missing>(&c.expect)) {
            // A plain try block is used because the message has to be examined, not just the
            // exception type.
            try {
                (void)deserialize_cfg(text);
                ADD_FAILURE() << "read succeeded";
            } catch (const json::exception& e) {
                // The library puts its own prefix before this wording, so a substring is searched
                // for. The quotes are part of it, so that a complaint about 'rule_name' cannot
                // pass for one about 'name'.
                EXPECT_NE(std::string(e.what()).find("key '" + m->key + "' not found"), std::string::npos)
                    << e.what();
            }
        } else if (std::holds_alternative<Fails>(c.expect)) {
            // The text was dumped from a valid tree, so an exception here comes from reading the
            // members and not from a syntax error.
            EXPECT_THROW((void)deserialize_cfg(text), json::exception);
        } else {
            Cfg cfg;
            // A failed ASSERT leaves the whole test function, so the cases after this one would
            // not run; the EXPECT checks let the loop go on.
            ASSERT_NO_THROW(cfg = deserialize_cfg(text));
            const json written = json::parse(serialize_cfg(cfg));
            if (std::holds_alternative<BecomesNull>(c.expect)) {
                // Presence is settled before the value is read, because written is const and
                // looking up a missing key in it is not allowed.
                ASSERT_TRUE(written.contains(ptr)) << "written form lacks the key";
                EXPECT_TRUE(written[ptr].is_null());
            } else if (std::string(c.pointer) == "/somethingNew") {
                // For the unknown key the check is that it is gone, so the null in its table row
                // is never compared.
                EXPECT_FALSE(written.contains(ptr));
            } else {
                // JSON integers compare by value whatever their signedness, so a signed literal in
                // the table matches the unsigned number that parsing yields.
                EXPECT_EQ(written[ptr], std::get<Reads>(c.expect).value);
            }
        }
    }
}

TEST(CfgJson, WhitelistDuplicatesCollapseToOneElement) {
    json input = json::parse(kFullCfg);
    // A braced list becomes a JSON array here. It would become an object only if each element were
    // itself a pair that starts with a string.
    input["onAccessCfg"]["application_control_cfg"]["unverified_whitelist"] = {"/bin/a", "/bin/a", "/bin/b"};
    const Cfg cfg = deserialize_cfg(input.dump());
    EXPECT_EQ(cfg.onAccessCfg->application_control_cfg->unverified_whitelist,
              (std::unordered_set<std::string>{"/bin/a", "/bin/b"}));
    // The set has no fixed order, so its elements may be written in any sequence. The check
    // compares the configurations with sets as sets and does not rely on the text.
    EXPECT_TRUE(same_content(deserialize_cfg(serialize_cfg(cfg)), cfg));
}

// The text holds just the keys that must be present, two of them as null. The output is larger
// than the input: the five optional top-level keys that were left out come back as nulls, so a
// stored file does not reveal whether a key was null or absent when received.
TEST(CfgJson, MinimalConfigurationWritesEveryKeyBack) {
    const char* minimal = R"({"profileId":1,"profileName":"n","cfgVersion":2,"onAccessCfg":null,"atcCfg":null,
        "antiTamperCfg":{"enabled":true},"updateDbCfg":{"enabled":false}})";
    const Cfg cfg = deserialize_cfg(minimal);
    EXPECT_FALSE(cfg.onAccessCfg);
    const json written = json::parse(serialize_cfg(cfg));
    for (const char* key : {"onDemandScanCfg", "antiExploitCfg", "edrCfg", "globalConfiguration", "policy"}) {
        ASSERT_TRUE(written.contains(key)) << key;
        EXPECT_TRUE(written[key].is_null()) << key;
    }
}

// Changing contents without raising the version leaves two configurations equal under ==. Code
// that needs to notice such a change has to call same_content.
TEST(CfgEquality, OnlyProfileAndVersionCount) {
    Cfg a = deserialize_cfg(kFullCfg);
    Cfg b = a;
    b.onAccessCfg->exclusions_cfg.folders = std::vector<std::string>{"/other"};
    b.profileName = "Renamed";
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(same_content(a, b));
    b.cfgVersion += 1;
    EXPECT_FALSE(a == b);
    // Starts again from a, so that the profile is the only difference; the raised version would
    // otherwise make the next check pass by itself.
    b = a;
    b.profileId += 1;
    EXPECT_FALSE(a == b);

    // An empty optional equals no configuration, so a caller can compare against one that may not
    // exist without testing it first.
    EXPECT_FALSE(a == std::optional<Cfg>{});
    EXPECT_TRUE(a == std::optional<Cfg>{a});
    Cfg c = a;
    c.cfgVersion = 99;
    EXPECT_FALSE(a == std::optional<Cfg>{c});
}

// The empty forms count as one state: [] and null are different JSON values, yet moving between
// them is no change. Values that merely look empty, such as false, are not in that group, and "1"
// and 1 differ because their types do.
TEST(CfgGlobalChange, Cases) {
    using G = std::optional<json>;
    struct Case {
        const char* name;
        G before;
        G after;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"both absent", std::nullopt, std::nullopt, false},
        {"absent to empty object", std::nullopt, json::object(), false},
        {"empty object to absent", json::object(), std::nullopt, false},
        {"empty array to null", json::array(), json(nullptr), false},
        {"member to absent", json{{"general.telemetry_timeout_sec", 60}}, std::nullopt, true},
        {"absent to member", std::nullopt, json{{"general.telemetry_timeout_sec", 60}}, true},
        {"same members, other order", json::parse(R"({"a":1,"b":{"x":[1,2]}})"),
         json::parse(R"({"b":{"x":[1,2]},"a":1})"), false},
        {"member value differs", json::parse(R"({"a":1})"), json::parse(R"({"a":2})"), true},
        {"same string", json("s"), json("s"), false},
        {"string to number", json("1"), json(1), true},
        {"false counts as non-empty", std::nullopt, json(false), true},
        {"object to empty object", json::parse(R"({"a":1})"), json::object(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(global_configuration_changed(c.before, c.after), c.changed) << c.name;
    }
}

// Every numeric member of the configuration, in range or not: one out of range costs that member only, the
// rest applies, and a warning names each member brought into range with the value it took.
TEST(CfgJson, NumbersOutOfRangeAreClampedAndNamedOnePerMember) {
    // Six members go out of range at once, at different depths, in both directions and one inside
    // an array, to show that each is handled by itself and the read still succeeds.
    json input = json::parse(kFullCfg);
    input["onAccessCfg"]["cst_cfg"]["max_file_size_bytes"] = 3000000000LL;
    input["onAccessCfg"]["cst_cfg"]["max_archive_depth_level"] = -1099511627776LL;
    input["atcCfg"]["cst_cfg"]["threshold"] = 1e12;
    input["antiExploitCfg"]["exclusions"][0]["detection_id"] = 4294967297ULL;
    input["onDemandScanCfg"]["cst_cfg"]["compute_sha256_max_file_size_bytes"] = -3;
    input["policy"]["id"] = 2147483648LL;
    std::ostringstream out;
    // The sink keeps a reference to the stream, so out is declared first and outlives the logger.
    // The single-threaded sink is enough as nothing here logs from another thread.
    spdlog::logger logger("cfg-test", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    // Leaves only the level and the message. The default pattern adds a time, which would make an
    // exact comparison of the output impossible.
    logger.set_pattern("%l %v");

    const Cfg cfg = deserialize_cfg(input.dump(), logger);
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.max_file_size_bytes, 2147483647);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so its negation would
    // have a wider type.
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.max_archive_depth_level, -2147483647 - 1);
    EXPECT_EQ(cfg.atcCfg->cst_cfg.threshold, 2147483647);
    EXPECT_EQ(cfg.antiExploitCfg->exclusions->at(0).detection_id, 2147483647);
    EXPECT_EQ(cfg.onDemandScanCfg->cst_cfg.compute_sha256_max_file_size_bytes, 0u);
    EXPECT_EQ(cfg.policy->id, 2147483647);
    // The members in range are read as they came.
    EXPECT_EQ(cfg.profileId, 42);
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.max_archive_file_size_bytes, 123);
    // This limit shares its name with the on-demand one that was clamped to 0. Its path is
    // different, and it keeps its full 64-bit value.
    EXPECT_EQ(cfg.onAccessCfg->cst_cfg.compute_sha256_max_file_size_bytes, 18446744073709551615ULL);
    EXPECT_EQ(cfg.onAccessCfg->exclusions_cfg.folders, std::vector<std::string>{"/opt/app"});

    // The order matters, since vectors compare element by element. The paths are listed in
    // ascending key order at each level, so antiExploitCfg comes before atcCfg and onAccessCfg
    // before onDemandScanCfg.
    const std::vector<ClampedMember> expected = {
        {"antiExploitCfg.exclusions[0].detection_id", json(2147483647)},
        {"atcCfg.cst_cfg.threshold", json(2147483647)},
        {"onAccessCfg.cst_cfg.max_archive_depth_level", json(-2147483647 - 1)},
        {"onAccessCfg.cst_cfg.max_file_size_bytes", json(2147483647)},
        {"onDemandScanCfg.cst_cfg.compute_sha256_max_file_size_bytes", json(0)},
        {"policy.id", json(2147483647)},
    };
    // Takes the tree as received together with the configuration read from it; the differences
    // between the two are what the list is made of.
    EXPECT_EQ(clamped_members(input, cfg), expected);
    std::string warnings;
    for (const auto& member : expected) {
        warnings += "warning Configuration member " + member.path + " is out of its range; it takes " +
                    member.value.dump() + "\n";
    }
    // Compared as a whole, so a missing, repeated, reordered or additional warning fails the test.
    EXPECT_EQ(out.str(), warnings);

    // What is stored holds the values taken: read again, nothing is out of range and nothing is said.
    out.str("");
    // The clamped values are what gets written, so a limit received as 3000000000 is stored as
    // 2147483647 and a later load of the stored text has nothing to warn about.
    const Cfg again = deserialize_cfg(serialize_cfg(cfg), logger);
    EXPECT_TRUE(same_content(again, cfg));
    EXPECT_EQ(out.str(), "");
    // A configuration in range, its integral doubles included, is named nowhere.
    json integral = json::parse(kFullCfg);
    // The same number as in the fixture but of floating-point kind. It reads as 7 and compares
    // equal by value, so a change of kind alone must not be reported as clamping.
    integral["cfgVersion"] = 7.0;
    EXPECT_TRUE(clamped_members(integral, deserialize_cfg(integral.dump())).empty());
}

}  // namespace
}  // namespace zelk
