#include "storage/events/client_status.h"

#include "core/crypto/ssl_utils.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include "core/utils.h"

namespace zelk {

void to_json(nlohmann::json& j, const EndpointInfo& info) {
    j = nlohmann::json::object();
    j["osName"] = info.osName;
    j["osVersion"] = info.osVersion;
    j["machineName"] = info.machineName;
    j["systemBootTimeEpoch"] = info.systemBootTimeEpoch;
    j["version"] = info.version;
    j["compilationDatetime"] = info.compilationDatetime;
    j["loggedInUser"] = json_fields::optional_value(info.loggedInUser);
    j["compilationGitCommit"] = info.compilationGitCommit;
    j["macAddress"] = json_fields::optional_value(info.macAddress);
    j["userId"] = json_fields::optional_value(info.userId);
    j["userEmail"] = json_fields::optional_value(info.userEmail);
    j["ip"] = json_fields::optional_value(info.ip);
    j["ip_string"] = json_fields::optional_value(info.ip_string);
    j["auth_token"] = json_fields::optional_value(info.auth_token);
}

void to_json(nlohmann::json& j, const ClientStatus& status) {
    j = nlohmann::json::object();
    j["currentProfileId"] = status.currentProfileId;
    j["currentCfgVersion"] = status.currentCfgVersion;
    j["profileName"] = status.profileName;
    j["endpointInfo"] = status.endpointInfo;
    j["malwareDbStatus"] = status.malwareDbStatus;
    j["onAccessStatus"] = status.onAccessStatus;
    j["atcStatus"] = status.atcStatus;
    j["quarantinedFiles"] = json_fields::optional_value(status.quarantinedFiles);
    j["onDemandScanStatus"] = status.onDemandScanStatus;
    j["antiTamperStatus"] = status.antiTamperStatus;
    j["edrStatus"] = status.edrStatus;
    j["antiExploitStatus"] = status.antiExploitStatus;
    j["installedAntiVirusProducts"] = json_fields::optional_value(status.installedAntiVirusProducts);
    j["engineInitErrorMsg"] = json_fields::optional_value(status.engineInitErrorMsg);
    j["lastUpdateTime"] = status.lastUpdateTime;
    j["currentLocalTime"] = status.currentLocalTime;
    j["generalSecurityStatus"] = status.generalSecurityStatus;
    j["errorState"] = json_fields::optional_value(status.errorState);
}

std::string status_to_loggable_string(const ClientStatus& status) {
    nlohmann::json j = status;
    if (status.endpointInfo.auth_token) {
        j["endpointInfo"]["auth_token"] = fmt::format("SHA256_HIDDEN<{}>", sha256_to_hex(sha256(*status.endpointInfo.auth_token)));
    }
    return dump_json(j);
}

}  // namespace zelk
