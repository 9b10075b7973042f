#pragma once

#include "core/error.h"
#include "storage/service_urls.h"

#include <nlohmann/json_fwd.hpp>


namespace zelk {

// The addresses of a region as the service sent them, checked before anything relies on them: all seven
// members present as strings; each an https address, or http to a loopback host; only the telemetry address may
// be empty (no telemetry). Answers the record, or what is wrong with the object.
Result<EppServiceUrls> parse_region_urls(const nlohmann::json& urls);

}  // namespace zelk
