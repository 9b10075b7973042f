#pragma once

// The on-access scan profile and the exclusion list sent to the engine, built from the on-access section
// of the scan configuration.

#include "core/settings/cfg.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

inline constexpr const char* kEPSDKProfileName = "zelk";

struct EPSDKScanProfile {
    std::string profileName = kEPSDKProfileName;
    std::int32_t firstActionForInfected = 1;
    std::int32_t secondActionForInfected = 1;
    std::int32_t firstActionForSuspicious = 1;
    std::int32_t secondActionForSuspicious = 1;
    std::map<std::string, std::vector<std::string>> disableActionsFor;
    bool enableArchiveSizeLimit = false;
    bool enableFileSizeLimit = false;
    std::uint8_t maxArchiveScanDepth = 0;
    std::uint64_t maxArchiveSize = 0;
    std::uint64_t maxFileSize = 0;
    bool scanAdware = false;
    bool scanApplications = false;
    bool scanArchives = false;
    bool scanDialers = false;
    bool scanKeyLoggers = false;
    bool scanPUA = false;
    bool scanPacked = true;
    bool scanSpyware = false;

    bool operator==(const EPSDKScanProfile&) const = default;
};

// Members in ascending byte order once dumped.
void to_json(nlohmann::json& j, const EPSDKScanProfile& p);

struct EPSDKExclusion {
    std::string type;
    std::string value;
    bool operator==(const EPSDKExclusion&) const = default;
};

void to_json(nlohmann::json& j, const EPSDKExclusion& e);

// "deny" 1, "delete" 5, "move_to_quarantine" 7 (exact, case-sensitive); any other word none.
std::optional<std::int32_t> map_action_word(const std::string& word);

// First and second action of a configured list: empty gives none twice, one word gives its action twice,
// longer lists their first two words.
std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> map_action_list(
    const std::vector<std::string>& words);

EPSDKScanProfile make_scan_profile(const OnAccessScanOptions& options);

// Files, then folders, then SHA-256 digests, then local extensions; network extensions are not sent.
std::vector<EPSDKExclusion> make_exclusion_list(const Exclusions& exclusions);

}  // namespace zelk
