#pragma once

#include <istream>
#include <optional>
#include <string>

namespace zelk::cs {

// The IPv4 default gateway behind an interface whose name begins with "en".
class DeviceUtils {
public:
    // From the kernel's routing table; nothing when it cannot be read or has no such route.
    static std::optional<std::string> getDefaultGateway();
    // The same from a routing table in the text form of /proc/net/route.
    static std::optional<std::string> getDefaultGateway(std::istream& routing_table);
};

}  // namespace zelk::cs
