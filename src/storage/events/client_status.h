#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/status/db_updater_status.h"
#include "storage/status/module_status.h"
#include "storage/status/security_task_status.h"

namespace zelk {

// The device's facts as the management service sees them.
struct EndpointInfo {
    std::string osName;
    std::string osVersion;
    std::string machineName;
    std::int64_t systemBootTimeEpoch = 0;
    std::string version;
    std::string compilationDatetime;  // build date and time joined by one blank
    std::optional<std::string> loggedInUser;
    std::string compilationGitCommit;
    std::optional<std::string> macAddress;
    std::optional<std::uint32_t> userId;
    std::optional<std::string> userEmail;
    std::optional<std::uint32_t> ip;  // first octet in the most significant byte
    std::optional<std::string> ip_string;
    std::optional<std::string> auth_token;  // never logged in clear
};

// The report posted with every status update. Only ever written, never read back.
struct ClientStatus {
    std::int32_t currentProfileId = 0;
    std::int32_t currentCfgVersion = 0;
    std::string profileName;
    EndpointInfo endpointInfo;
    DbUpdaterStatus malwareDbStatus;
    OnAccessModuleStatus onAccessStatus;
    AtcModuleStatus atcStatus;
    std::optional<std::vector<QuarantinedFile>> quarantinedFiles;
    OnDemandScanStatus onDemandScanStatus;
    AntiTamperModuleStatus antiTamperStatus;
    ModuleStatusInfo edrStatus;
    ModuleStatusInfo antiExploitStatus;
    std::int64_t lastUpdateTime = 0;  // -1 when no self-update status is stored
    std::string currentLocalTime;     // "%FT%T%z"
    std::optional<std::unordered_set<std::string>> installedAntiVirusProducts;
    std::optional<std::string> engineInitErrorMsg;
    std::int32_t generalSecurityStatus = 0;
    std::optional<std::string> errorState;
};

// Every key is written; empty optionals as null.
void to_json(nlohmann::json& j, const EndpointInfo& info);
void to_json(nlohmann::json& j, const ClientStatus& status);

// Compact JSON of the report for the log: the token, when set, is replaced by "SHA256_HIDDEN<hex digest>".
std::string status_to_loggable_string(const ClientStatus& status);

}  // namespace zelk
