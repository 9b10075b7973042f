/*
 * Turns the set of service addresses into a JSON object and back. One table pairs each JSON key
 * with its member and both directions loop over it, so a row added there is at once written and
 * required on reading.
 */
#include "storage/service_urls.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace zelk {
namespace {

using Member = std::pair<const char*, std::string EppServiceUrls::*>;
constexpr std::array<Member, 7> kMembers = {{
    {"registrationServiceUrl", &EppServiceUrls::registrationServiceUrl},
    {"certifiedRegistrationServiceUrl", &EppServiceUrls::certifiedRegistrationServiceUrl},
    {"configServiceUrl", &EppServiceUrls::configServiceUrl},
    {"onlineServiceUrl", &EppServiceUrls::onlineServiceUrl},
    {"clientUpgradeServiceUrl", &EppServiceUrls::clientUpgradeServiceUrl},
    {"logUploadServiceUrl", &EppServiceUrls::logUploadServiceUrl},
    {"telemetryServiceUrl", &EppServiceUrls::telemetryServiceUrl},
}};

}  // namespace

void to_json(nlohmann::json& j, const EppServiceUrls& v) {
    j = nlohmann::json::object();
    for (const auto& [key, member] : kMembers) {
        j[key] = v.*member;
    }
}

void from_json(const nlohmann::json& j, EppServiceUrls& v) {
    // Filled aside first: at() throws on a missing key and get() on a value that is not a string,
    // and v then keeps its old content.
    EppServiceUrls read;
    for (const auto& [key, member] : kMembers) {
        read.*member = j.at(key).get<std::string>();
    }
    v = std::move(read);
}

}  // namespace zelk
