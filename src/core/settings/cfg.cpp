/*
 * Converts the configuration between its records and JSON, driven by one constant table per record
 * that ties members to keys and reading rules. Text is parsed into a JSON tree, the tree fills a
 * Cfg, and the variant with a logger then writes the result back to JSON and compares it with what
 * was received, to warn about numbers that were brought into range. Serializing uses the same
 * tables the other way. The rest compares configurations, as a whole or just in their free-form
 * global part.
 */
#include "core/settings/cfg.h"

#include "core/json_fields.h"
#include "core/utils.h"
#include "os/bounded_json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace zelk {

using nlohmann::json;

namespace {

using json_fields::Clamped;
using json_fields::field;
using json_fields::Rule;

constexpr auto kOptional = Rule::Optional;
constexpr auto kNullForEmpty = Rule::NullForEmpty;
// Written out only where Clamped follows it: template arguments go by position, so the rule cannot
// be left out there.
constexpr auto kRequired = Rule::Required;

// The array's size and element type are deduced, so the entries of a table must all have one type.
// A key is the name in the JSON text; renaming a member leaves the format alone, while changing
// the string breaks configurations already written.
constexpr std::array kPolicyInfo{
    field<&PolicyInfo::id, kRequired, Clamped>("id"),
    field<&PolicyInfo::name>("name"),
};

constexpr std::array kParanoidConfiguration{
    field<&ParanoidConfiguration::targeted_attacks>("targeted_attacks"),
    field<&ParanoidConfiguration::suspicious_files>("suspicious_files"),
    field<&ParanoidConfiguration::exploits>("exploits"),
    field<&ParanoidConfiguration::ransomware>("ransomware"),
    field<&ParanoidConfiguration::greyware>("greyware"),
};

using OA = OnAccessScanOptions;
// The hash size limit at the end is optional here but required in the on-demand table, so the two
// tables cannot be merged as they stand. The paranoid_configuration member is a record of its own
// and is converted through its own table.
constexpr std::array kOnAccessScanOptions{
    field<&OA::scan_adware>("scan_adware"),
    field<&OA::scan_spyware>("scan_spyware"),
    field<&OA::scan_dialer>("scan_dialer"),
    field<&OA::scan_application>("scan_application"),
    field<&OA::scan_key_loggers>("scan_key_loggers"),
    field<&OA::scan_PUA>("scan_PUA"),
    field<&OA::actions_for_infected_local>("actions_for_infected_local"),
    field<&OA::actions_for_suspicious_local>("actions_for_suspicious_local"),
    field<&OA::actions_for_infected_network>("actions_for_infected_network"),
    field<&OA::actions_for_suspicious_network>("actions_for_suspicious_network"),
    field<&OA::scan_archives>("scan_archives"),
    field<&OA::max_archive_file_size_bytes, kRequired, Clamped>("max_archive_file_size_bytes"),
    field<&OA::max_archive_depth_level, kRequired, Clamped>("max_archive_depth_level"),
    field<&OA::max_file_size_bytes, kRequired, Clamped>("max_file_size_bytes"),
    field<&OA::use_smart_scan>("use_smart_scan"),
    field<&OA::use_exclusions>("use_exclusions"),
    field<&OA::paranoid_configuration>("paranoid_configuration"),
    field<&OA::scan_process_start>("scan_process_start"),
    field<&OA::scan_process_cmdline>("scan_process_cmdline"),
    field<&OA::scan_process_memory>("scan_process_memory"),
    field<&OA::compute_sha256_max_file_size_bytes, kOptional, Clamped>("compute_sha256_max_file_size_bytes"),
};

// All of these members take kNullForEmpty, as does file_hashes of BlockCfg below, so that key
// follows the same rule in both records.
constexpr std::array kExclusions{
    field<&Exclusions::folders, kNullForEmpty>("folders"),
    field<&Exclusions::files, kNullForEmpty>("files"),
    field<&Exclusions::local_extensions, kNullForEmpty>("local_extensions"),
    field<&Exclusions::network_extensions, kNullForEmpty>("network_extensions"),
    field<&Exclusions::file_hashes, kNullForEmpty>("file_hashes"),
};

constexpr std::array kBlockCfg{field<&BlockCfg::file_hashes, kNullForEmpty>("file_hashes")};

constexpr std::array kApplicationRule{
    field<&ApplicationRule::rule_name>("rule_name"),
    field<&ApplicationRule::process_list>("process_list"),
};

// The rules travel one level down: {"rules": {"application_rules": [...]}}.
constexpr json_fields::Field<ApplicationControlCfg> kApplicationRules{
    "rules",
    [](json& out, const char* key, const ApplicationControlCfg& v) { out[key] = json{{"application_rules", v.rules}}; },
    [](const json& in, const char* key, ApplicationControlCfg& v) {
        // Both at calls throw when their key is missing, so a record that is present must carry
        // both levels. The writer above puts out both even when there are no rules, which keeps
        // its own output readable.
        const json& rules = in.at(key);
        // Checked before the inner lookup, so that a value of another kind is stopped here and not
        // by at.
        json_fields::require_object(rules);
        rules.at("application_rules").get_to(v.rules);
    },
};

// The first entry is the hand-written field from above, because field ties a member to one key of
// the same object and cannot reach a level further down.
constexpr std::array kApplicationControlCfg{
    kApplicationRules,
    field<&ApplicationControlCfg::block_unverified>("block_unverified"),
    field<&ApplicationControlCfg::unverified_whitelist>("unverified_whitelist"),
};

constexpr std::array kOnAccessCfg{
    field<&OnAccessCfg::cst_cfg>("cst_cfg"),
    field<&OnAccessCfg::exclusions_cfg>("exclusions_cfg"),
    field<&OnAccessCfg::block_cfg, kOptional>("block_cfg"),
    field<&OnAccessCfg::application_control_cfg, kOptional>("application_control_cfg"),
};

// The two folder members follow different rules: kNullForEmpty for rules_folder, kOptional for
// feedback_folder. Keep them apart when editing one by the example of the other.
constexpr std::array kAtcScanOptions{
    field<&AtcScanOptions::cloud_communication_enabled, kOptional>("cloud_communication_enabled"),
    field<&AtcScanOptions::rules_folder, kNullForEmpty>("rules_folder"),
    field<&AtcScanOptions::default_action>("default_action"),
    field<&AtcScanOptions::threshold, kRequired, Clamped>("threshold"),
    field<&AtcScanOptions::code_buffers>("code_buffers"),
    field<&AtcScanOptions::code_buffers_detection_action>("code_buffers_detection_action"),
    field<&AtcScanOptions::sha256_max_file_size_bytes, kRequired, Clamped>("sha256_max_file_size_bytes"),
    field<&AtcScanOptions::feedback_folder, kOptional>("feedback_folder"),
    field<&AtcScanOptions::feedback_generation, kOptional>("feedback_generation"),
    field<&AtcScanOptions::feedback_upload, kOptional>("feedback_upload"),
};

constexpr std::array kAtcCfg{
    field<&AtcCfg::cst_cfg>("cst_cfg"),
    field<&AtcCfg::file_exclusions, kOptional>("file_exclusions"),
};

using OD = OnDemandScanOptions;
// Unlike the on-access table, this one has a single pair of action members, with no split into
// local and network.
constexpr std::array kOnDemandScanOptions{
    field<&OD::scan_adware>("scan_adware"),
    field<&OD::scan_spyware>("scan_spyware"),
    field<&OD::scan_dialer>("scan_dialer"),
    field<&OD::scan_email>("scan_email"),
    field<&OD::scan_key_loggers>("scan_key_loggers"),
    field<&OD::scan_PUA>("scan_PUA"),
    field<&OD::actions_for_infected>("actions_for_infected"),
    field<&OD::actions_for_suspicious>("actions_for_suspicious"),
    field<&OD::scan_archives>("scan_archives"),
    field<&OD::max_archive_file_size_bytes, kRequired, Clamped>("max_archive_file_size_bytes"),
    field<&OD::max_archive_depth_level, kRequired, Clamped>("max_archive_depth_level"),
    field<&OD::use_smart_scan>("use_smart_scan"),
    field<&OD::compute_sha256_max_file_size_bytes, kRequired, Clamped>("compute_sha256_max_file_size_bytes"),
};

constexpr std::array kSystemScanOptions{
    field<&SystemScanOptions::scan_drives>("scan_drives"),
    field<&SystemScanOptions::scan_processes>("scan_processes"),
    field<&SystemScanOptions::scan_boot>("scan_boot"),
    field<&SystemScanOptions::scan_registry>("scan_registry"),
};

// Exclusions are optional here, while the on-access table names no such rule for its own
// exclusions_cfg.
constexpr std::array kOnDemandScanCfg{
    field<&OnDemandScanCfg::cst_cfg>("cst_cfg"),
    field<&OnDemandScanCfg::cst_system_scan_options>("cst_system_scan_options"),
    field<&OnDemandScanCfg::exclusions_cfg, kOptional>("exclusions_cfg"),
};

constexpr std::array kAntiExploitExclusion{
    field<&AntiExploitExclusion::detection_id, kRequired, Clamped>("detection_id"),
    field<&AntiExploitExclusion::kernel_detection>("kernel_detection"),
    field<&AntiExploitExclusion::process_name>("process_name"),
    field<&AntiExploitExclusion::require_executable_verification>("require_executable_verification"),
};

constexpr std::array kAntiExploitCfg{
    field<&AntiExploitCfg::action>("action"),
    field<&AntiExploitCfg::exclusions, kOptional>("exclusions"),
};

constexpr std::array kEdrCfg{
    field<&EdrCfg::enable_alerts>("enable_alerts"),
    field<&EdrCfg::enable_incidents>("enable_incidents"),
};

constexpr std::array kAntiTamperCfg{field<&AntiTamperCfg::enabled>("enabled")};
constexpr std::array kUpdateDbCfg{field<&UpdateDbCfg::enabled>("enabled")};

// In reading order: the first fault found is the one reported.
constexpr std::array kCfg{
    field<&Cfg::profileId, kRequired, Clamped>("profileId"),
    field<&Cfg::profileName>("profileName"),
    field<&Cfg::cfgVersion, kRequired, Clamped>("cfgVersion"),
    field<&Cfg::onAccessCfg, kNullForEmpty>("onAccessCfg"),
    field<&Cfg::atcCfg, kNullForEmpty>("atcCfg"),
    field<&Cfg::onDemandScanCfg, kOptional>("onDemandScanCfg"),
    field<&Cfg::antiExploitCfg, kOptional>("antiExploitCfg"),
    field<&Cfg::edrCfg, kOptional>("edrCfg"),
    field<&Cfg::globalConfiguration, kOptional>("globalConfiguration"),
    field<&Cfg::policy, kOptional>("policy"),
    field<&Cfg::antiTamperCfg>("antiTamperCfg"),
    field<&Cfg::updateDbCfg>("updateDbCfg"),
};

}  // namespace

// Ties each record to its table. The lines stand outside the unnamed namespace because nlohmann
// finds conversions by looking in the namespace of the type. A new record needs a table and a line
// here, and then an entry in the table of the record that holds it.
ZELK_JSON_RECORD(PolicyInfo, kPolicyInfo)
ZELK_JSON_RECORD(ParanoidConfiguration, kParanoidConfiguration)
ZELK_JSON_RECORD(OnAccessScanOptions, kOnAccessScanOptions)
ZELK_JSON_RECORD(Exclusions, kExclusions)
ZELK_JSON_RECORD(BlockCfg, kBlockCfg)
ZELK_JSON_RECORD(ApplicationRule, kApplicationRule)
ZELK_JSON_RECORD(ApplicationControlCfg, kApplicationControlCfg)
ZELK_JSON_RECORD(OnAccessCfg, kOnAccessCfg)
ZELK_JSON_RECORD(AtcScanOptions, kAtcScanOptions)
ZELK_JSON_RECORD(AtcCfg, kAtcCfg)
ZELK_JSON_RECORD(OnDemandScanOptions, kOnDemandScanOptions)
ZELK_JSON_RECORD(SystemScanOptions, kSystemScanOptions)
ZELK_JSON_RECORD(OnDemandScanCfg, kOnDemandScanCfg)
ZELK_JSON_RECORD(AntiExploitExclusion, kAntiExploitExclusion)
ZELK_JSON_RECORD(AntiExploitCfg, kAntiExploitCfg)
ZELK_JSON_RECORD(EdrCfg, kEdrCfg)
ZELK_JSON_RECORD(AntiTamperCfg, kAntiTamperCfg)
ZELK_JSON_RECORD(UpdateDbCfg, kUpdateDbCfg)
ZELK_JSON_RECORD(Cfg, kCfg)

bool operator==(const Cfg& lhs, const std::optional<Cfg>& rhs) { return rhs.has_value() && lhs == *rhs; }

// Compares member by member the same set that kCfg lists. A member added to Cfg must be added here
// too, or two configurations that differ only in it would count as the same.
bool same_content(const Cfg& a, const Cfg& b) {
    return a.profileId == b.profileId && a.profileName == b.profileName && a.policy == b.policy &&
           a.cfgVersion == b.cfgVersion && a.onAccessCfg == b.onAccessCfg && a.atcCfg == b.atcCfg &&
           a.onDemandScanCfg == b.onDemandScanCfg && a.antiExploitCfg == b.antiExploitCfg &&
           a.edrCfg == b.edrCfg && a.globalConfiguration == b.globalConfiguration &&
           a.antiTamperCfg == b.antiTamperCfg && a.updateDbCfg == b.updateDbCfg;
}

// The text holds what the tables list: a member of Cfg without an entry there would be lost on the
// way out and back.
std::string serialize_cfg(const Cfg& cfg) { return dump_json(json(cfg)); }

// Reads without reporting: numbers brought into range are taken silently. Callers that want them
// logged use the overload with a logger.
Cfg deserialize_cfg(std::string_view text) {
    const json j = parse_json(text);
    Cfg cfg;
    from_json(j, cfg);
    return cfg;
}

// Hands the parsed tree to read_cfg, so callers that start from text and those that already hold a
// tree get the same warnings.
Cfg deserialize_cfg(std::string_view text, spdlog::logger& logger) {
    return read_cfg(parse_json(text), logger);
}

Cfg read_cfg(const json& j, spdlog::logger& logger) {
    Cfg cfg;
    // Conversion comes first because the comparison below needs the finished record. If it throws,
    // the function is left before any warning is logged.
    from_json(j, cfg);
    for (const auto& member : clamped_members(j, cfg)) {
        // The path holds only the record's own keys and indexes; the value is the one taken, not the one sent.
        logger.warn("Configuration member {} is out of its range; it takes {}", member.path, member.value.dump());
    }
    return cfg;
}

namespace {

// Walks the keys both forms have: every number the read form holds otherwise was brought into range.
void find_clamped(const json& received, const json& read, std::string& path, std::vector<ClampedMember>& found) {
    // nlohmann compares numbers by value, so 5 and 5.0 are equal and a mere change of number type
    // is not reported. For a member that holds at most 255, a received 300 read as 255 is recorded
    // with its path and 255. Where the two sides are of different kinds, such as null against an
    // array, no branch applies and nothing is recorded.
    if (received.is_number() && read.is_number()) {
        if (received != read) {
            found.push_back({path, read});
        }
    } else if (received.is_object() && read.is_object()) {
        for (const auto& [key, value] : read.items()) {
            const auto it = received.find(key);
            // A key that was not received cannot have been brought into range; its value came from
            // the record itself.
            if (it == received.end()) {
                continue;
            }
            // One path string serves the whole recursion, so each step must cut it back to the
            // length it found. From "onAccessCfg" (11 characters), adding ".cst_cfg" gives 19, and
            // the resize returns it to 11 before the next key. A key at the top level gets no dot.
            const auto length = path.size();
            path += path.empty() ? key : "." + key;
            find_clamped(*it, value, path, found);
            path.resize(length);
        }
    } else if (received.is_array() && read.is_array()) {
        // Elements are paired by index, which relies on reading to keep their order; the shorter
        // length bounds the walk so that neither array is read past its end. An index joins the
        // path without a dot, as in "exclusions[0].detection_id".
        for (std::size_t i = 0; i < std::min(received.size(), read.size()); ++i) {
            const auto length = path.size();
            path += "[" + std::to_string(i) + "]";
            find_clamped(received[i], read[i], path, found);
            path.resize(length);
        }
    }
}

}  // namespace

std::vector<ClampedMember> clamped_members(const json& received, const Cfg& read) {
    std::vector<ClampedMember> found;
    std::string path;
    // Writing the record back gives both sides the same shape, including the extra level around
    // application_rules. This works as long as a member is written under the key it was read from.
    find_clamped(received, json(read), path, found);
    return found;
}

namespace {

// Absent, null, {} and [] all count as empty. Other values count as content, even false, 0 or an
// empty string.
bool global_non_empty(const std::optional<json>& g) {
    if (!g || g->is_null()) {
        return false;
    }
    if ((g->is_object() || g->is_array()) && g->empty()) {
        return false;
    }
    return true;
}

}  // namespace

bool global_configuration_changed(const std::optional<json>& before, const std::optional<json>& after) {
    // Going from one empty form to another, such as from absent to {}, is no change.
    if (!global_non_empty(before) && !global_non_empty(after)) {
        return false;
    }
    // Needed before the comparison below, which dereferences both. Two absent values have already
    // returned above, so past this point both hold a value. Absent against {"a": 1} ends here as a
    // change; {} against {"a": 1} goes on and is found different there.
    if (before.has_value() != after.has_value()) {
        return true;
    }
    return *before != *after;
}

}  // namespace zelk
