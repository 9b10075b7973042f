#include "clientshared/device_utils.h"

#include "os/route_table.h"

namespace zelk::cs {
namespace {

// The first default route on an "en" interface in table order; flags and mask are not consulted.
std::optional<std::string> first_default_gateway(const std::vector<os::Ipv4Route>& routes) {
    for (const auto& r : routes) {
        if (r.destination == 0 && r.interface_name.starts_with("en")) {
            return os::ipv4_to_text(r.gateway);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DeviceUtils::getDefaultGateway() {
    const auto routes = os::read_ipv4_routes();
    if (!routes) {
        return std::nullopt;
    }
    return first_default_gateway(*routes);
}

std::optional<std::string> DeviceUtils::getDefaultGateway(std::istream& routing_table) {
    return first_default_gateway(os::parse_ipv4_routes(routing_table));
}

}  // namespace zelk::cs
