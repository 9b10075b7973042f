#include "storage/events/client_status.h"

#include "core/crypto/ssl_utils.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <array>

#include "core/utils.h"

namespace zelk {

namespace {

using json_fields::Rule;
using json_fields::written;

constexpr std::array kEndpointInfo{
    written<&EndpointInfo::osName>("osName"),
    written<&EndpointInfo::osVersion>("osVersion"),
    written<&EndpointInfo::machineName>("machineName"),
    written<&EndpointInfo::systemBootTimeEpoch>("systemBootTimeEpoch"),
    written<&EndpointInfo::version>("version"),
    written<&EndpointInfo::compilationDatetime>("compilationDatetime"),
    written<&EndpointInfo::loggedInUser, Rule::NullForEmpty>("loggedInUser"),
    written<&EndpointInfo::compilationGitCommit>("compilationGitCommit"),
    written<&EndpointInfo::macAddress, Rule::NullForEmpty>("macAddress"),
    written<&EndpointInfo::userId, Rule::NullForEmpty>("userId"),
    written<&EndpointInfo::userEmail, Rule::NullForEmpty>("userEmail"),
    written<&EndpointInfo::ip, Rule::NullForEmpty>("ip"),
    written<&EndpointInfo::ip_string, Rule::NullForEmpty>("ip_string"),
    written<&EndpointInfo::auth_token, Rule::NullForEmpty>("auth_token"),
};

using C = ClientStatus;
constexpr std::array kClientStatus{
    written<&C::currentProfileId>("currentProfileId"),
    written<&C::currentCfgVersion>("currentCfgVersion"),
    written<&C::profileName>("profileName"),
    written<&C::endpointInfo>("endpointInfo"),
    written<&C::malwareDbStatus>("malwareDbStatus"),
    written<&C::onAccessStatus>("onAccessStatus"),
    written<&C::atcStatus>("atcStatus"),
    written<&C::quarantinedFiles, Rule::NullForEmpty>("quarantinedFiles"),
    written<&C::onDemandScanStatus>("onDemandScanStatus"),
    written<&C::antiTamperStatus>("antiTamperStatus"),
    written<&C::edrStatus>("edrStatus"),
    written<&C::antiExploitStatus>("antiExploitStatus"),
    written<&C::installedAntiVirusProducts, Rule::NullForEmpty>("installedAntiVirusProducts"),
    written<&C::engineInitErrorMsg, Rule::NullForEmpty>("engineInitErrorMsg"),
    written<&C::lastUpdateTime>("lastUpdateTime"),
    written<&C::currentLocalTime>("currentLocalTime"),
    written<&C::generalSecurityStatus>("generalSecurityStatus"),
    written<&C::errorState, Rule::NullForEmpty>("errorState"),
};

}  // namespace

ZELK_JSON_WRITTEN_RECORD(EndpointInfo, kEndpointInfo)
ZELK_JSON_WRITTEN_RECORD(ClientStatus, kClientStatus)

std::string status_to_loggable_string(const ClientStatus& status) {
    nlohmann::json j = status;
    if (status.endpointInfo.auth_token) {
        j["endpointInfo"]["auth_token"] = fmt::format("SHA256_HIDDEN<{}>", sha256_to_hex(sha256(*status.endpointInfo.auth_token)));
    }
    return dump_json(j);
}

}  // namespace zelk
