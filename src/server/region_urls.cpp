#include "server/region_urls.h"

#include "core/http/http_client.h"
#include "core/redaction.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace zelk {
namespace {

constexpr std::array<std::string_view, 7> kMembers = {
    "registrationServiceUrl", "certifiedRegistrationServiceUrl", "configServiceUrl", "onlineServiceUrl",
    "clientUpgradeServiceUrl", "logUploadServiceUrl", "telemetryServiceUrl",
};

bool usable_address(std::string_view url) {
    // Plain http would hand the token and the device's identity to anyone on the path.
    return url.starts_with("https://") || (url.starts_with("http://") && is_loopback_url(url));
}

}  // namespace

Result<EppServiceUrls> parse_region_urls(const nlohmann::json& urls) {
    if (!urls.is_object()) {
        return fail(fmt::format("the addresses are not an object but {}", urls.type_name()));
    }
    for (std::string_view name : kMembers) {
        const auto it = urls.find(name);
        if (it == urls.end() || !it->is_string()) {
            return fail(fmt::format("'{}' is missing or not a string", name));
        }
        const auto& value = it->get_ref<const std::string&>();
        if (value.empty() && name == "telemetryServiceUrl") {
            continue;
        }
        if (!usable_address(value)) {
            // Described, not quoted: the refusal reaches an error line, and the address is the reply's own text.
            return fail(fmt::format("'{}' is not an https address ({})", name, text_description(value)));
        }
    }
    return urls.get<EppServiceUrls>();
}

}  // namespace zelk
