/*
 * Translates the on-access settings into the values the engine receives and turns those values
 * into JSON. Configured action words become numeric codes, and make_scan_profile fills every gap
 * with code 1, so the profile is complete even for an empty or misspelt setting. Exclusions become
 * one flat list of typed entries. The functions share no state.
 */
#include "engine/epsdk_scan_profile.h"

namespace zelk {

void to_json(nlohmann::json& j, const EPSDKScanProfile& p) {
    // Started as an object so that an empty map is written as {} and not as null.
    nlohmann::json disable = nlohmann::json::object();
    for (const auto& [kind, places] : p.disableActionsFor) disable[kind] = places;
    j = nlohmann::json{{"profileName", p.profileName},
                       {"firstActionForInfected", p.firstActionForInfected},
                       {"secondActionForInfected", p.secondActionForInfected},
                       {"firstActionForSuspicious", p.firstActionForSuspicious},
                       {"secondActionForSuspicious", p.secondActionForSuspicious},
                       {"disableActionsFor", std::move(disable)},
                       {"enableArchiveSizeLimit", p.enableArchiveSizeLimit},
                       {"enableFileSizeLimit", p.enableFileSizeLimit},
                       {"maxArchiveScanDepth", p.maxArchiveScanDepth},
                       {"maxArchiveSize", p.maxArchiveSize},
                       {"maxFileSize", p.maxFileSize},
                       {"scanAdware", p.scanAdware},
                       {"scanApplications", p.scanApplications},
                       {"scanArchives", p.scanArchives},
                       {"scanDialers", p.scanDialers},
                       {"scanKeyLoggers", p.scanKeyLoggers},
                       {"scanPUA", p.scanPUA},
                       {"scanPacked", p.scanPacked},
                       {"scanSpyware", p.scanSpyware}};
}

void to_json(nlohmann::json& j, const EPSDKExclusion& e) { j = nlohmann::json{{"type", e.type}, {"value", e.value}}; }

std::optional<std::int32_t> map_action_word(const std::string& word) {
    if (word == "deny") return 1;
    if (word == "delete") return 5;
    if (word == "move_to_quarantine") return 7;
    return std::nullopt;
}

std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> map_action_list(
    const std::vector<std::string>& words) {
    if (words.empty()) return {std::nullopt, std::nullopt};
    // A single word also serves as the fallback action: ["move_to_quarantine"] gives 7 and 7,
    // while ["delete", "deny"] gives 5 and 1.
    if (words.size() == 1) return {map_action_word(words[0]), map_action_word(words[0])};
    return {map_action_word(words[0]), map_action_word(words[1])};
}

EPSDKScanProfile make_scan_profile(const OnAccessScanOptions& o) {
    const auto infected = map_action_list(o.actions_for_infected_local);
    const auto suspicious = map_action_list(o.actions_for_suspicious_local);
    EPSDKScanProfile p;
    // An unknown or absent word falls back to 1, the code of "deny": ["delete", "ignore"] becomes
    // 5 and 1.
    p.firstActionForInfected = infected.first.value_or(1);
    p.secondActionForInfected = infected.second.value_or(1);
    p.firstActionForSuspicious = suspicious.first.value_or(1);
    p.secondActionForSuspicious = suspicious.second.value_or(1);
    // Without a usable first action the engine only reports what it finds.
    if (!infected.first) {
        // The infected list alone decides this for both kinds: with no infected words and
        // ["delete"] for suspicious files, the suspicious action is still 5 but is switched off
        // for local files.
        p.disableActionsFor["infected"] = {"local"};
        p.disableActionsFor["suspicious"] = {"local"};
    }
    // Only 0 turns a limit off; -1 keeps the flag set and relies on the huge size computed below.
    p.enableArchiveSizeLimit = o.max_archive_file_size_bytes != 0;
    p.enableFileSizeLimit = o.max_file_size_bytes != 0;
    // Only the low eight bits survive, so a configured depth of 300 is sent as 44 and 256 as 0.
    p.maxArchiveScanDepth = static_cast<std::uint8_t>(o.max_archive_depth_level & 0xFF);
    // Widened with the sign: -1 ("no limit" on the service's side) becomes the greatest size.
    p.maxArchiveSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(o.max_archive_file_size_bytes));
    p.maxFileSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(o.max_file_size_bytes));
    p.scanAdware = o.scan_adware;
    p.scanApplications = o.scan_application;
    p.scanArchives = o.scan_archives;
    p.scanDialers = o.scan_dialer;
    p.scanKeyLoggers = o.scan_key_loggers;
    p.scanPUA = o.scan_PUA;
    p.scanSpyware = o.scan_spyware;
    // No option feeds this one, so packed files are scanned whatever the configuration says.
    p.scanPacked = true;
    return p;
}

std::vector<EPSDKExclusion> make_exclusion_list(const Exclusions& e) {
    std::vector<EPSDKExclusion> out;
    auto add = [&out](const std::optional<std::vector<std::string>>& list, const char* type) {
        // An unset list adds nothing, just like an empty one; values are passed on unchanged and
        // duplicates are kept.
        if (!list) return;
        for (const auto& value : *list) out.push_back(EPSDKExclusion{type, value});
    };
    add(e.files, "file");
    add(e.folders, "folder");
    add(e.file_hashes, "sha256");
    add(e.local_extensions, "extension");
    return out;
}

}  // namespace zelk
