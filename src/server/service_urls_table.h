#pragma once

#include "core/settings/epp_configuration.h"
#include "storage/service_urls.h"
#include "storage/unit_storage.h"

#include <string>
#include <string_view>

namespace zelk {

// The built-in addresses of an environment; "local" is built on `local_address`. An environment the table does
// not name (names are case-sensitive) gives seven empty addresses.
EppServiceUrls get_default_service_urls(std::string_view environment, std::string_view local_address);

// The base of the region-lookup service of an environment; "" for an unknown one.
std::string get_socket_registration_url(std::string_view environment);

// The region-lookup address in force. "local" has only a placeholder built in, so the local-only setting
// "general.local_region_lookup_url" (read from the settings file alone) names its service; other environments
// take the built-in address.
std::string get_region_lookup_url(std::string_view environment, const LocalSettings& local_settings);

// The addresses in force at start-up: the stored record when the unit holds one, else the built-in entry, which
// is stored only when the device is enrolled (an unenrolled device gets its row from its region later).
EppServiceUrls get_service_urls(std::string_view environment, std::string_view local_address,
                                AtomicUnitStorage<EppServiceUrls>& unit, bool registered);

}  // namespace zelk
