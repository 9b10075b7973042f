/*
 * Turns an environment name into the addresses a client starts with. A stored record takes
 * precedence over the built-in table, and the table's entry is written to storage only for a
 * registered device, after which the record answers later calls. The region lookup address is
 * resolved separately and is not stored here. A name that matches no entry gives empty strings and
 * no error, so a caller that needs an address has to check for that.
 */
#include "server/service_urls_table.h"

#include <fmt/format.h>

#include <map>

namespace zelk {
namespace {

// One log-collection host serves every deployment.
constexpr const char* kLogUploadHost = "https://logs.example.invalid";

EppServiceUrls deployment(std::string_view env, bool with_telemetry) {
    const std::string main_host = fmt::format("https://api.{}.example.invalid", env);
    return EppServiceUrls{
        .registrationServiceUrl = fmt::format("https://register.{}.example.invalid", env),
        .certifiedRegistrationServiceUrl = main_host,
        .configServiceUrl = main_host,
        .onlineServiceUrl = main_host,
        .clientUpgradeServiceUrl = fmt::format("https://console.{}.example.invalid", env),
        .logUploadServiceUrl = kLogUploadHost,
        .telemetryServiceUrl = with_telemetry ? fmt::format("https://telemetry.{}.example.invalid", env) : "",
    };
}

}  // namespace

EppServiceUrls get_default_service_urls(std::string_view environment, std::string_view local_address) {
    // Built afresh on each call: the functions keep no state.
    const std::map<std::string, EppServiceUrls, std::less<>> table{
        {"prod", deployment("prod", true)},
        {"sta", deployment("sta", true)},
        {"ci", deployment("ci", false)},
        {"dev", deployment("dev", false)},
        {"test", deployment("test", false)},
        {"local",
         EppServiceUrls{
             .registrationServiceUrl = fmt::format("http://{}:8101", local_address),
             .certifiedRegistrationServiceUrl = fmt::format("http://{}:8101", local_address),
             .configServiceUrl = fmt::format("http://{}:8101", local_address),
             .onlineServiceUrl = fmt::format("http://{}:4994", local_address),
             .clientUpgradeServiceUrl = "https://TODO",
             .logUploadServiceUrl = fmt::format("http://{}:8080", local_address),
             .telemetryServiceUrl = "",
         }},
    };
    // The transparent comparator std::less<> lets find() take the string_view without building a
    // std::string first.
    auto found = table.find(environment);
    // Returns a copy, which outlives the table destroyed at the end of the call.
    return found == table.end() ? EppServiceUrls{} : found->second;
}

std::string get_socket_registration_url(std::string_view environment) {
    const std::map<std::string, std::string, std::less<>> table{
        {"prod", "https://region.prod.example.invalid"},
        {"sta", "https://region.sta.example.invalid"},
        {"dev", "https://region.dev.example.invalid"},
        {"ci", "https://private.ci.example.invalid/multi-region-proxy"},
        {"test", "https://private.test.example.invalid/multi-region-proxy"},
        {"local", "https://TODO"},
    };
    auto found = table.find(environment);
    return found == table.end() ? std::string() : found->second;
}

std::string get_region_lookup_url(std::string_view environment, const LocalSettings& local_settings) {
    // Only the exact name "local" reads the setting; "Local" goes to the table and gives an empty
    // string.
    if (environment != "local") {
        return get_socket_registration_url(environment);
    }
    return get_base_config_string(local_settings, "general.local_region_lookup_url");
}

EppServiceUrls get_service_urls(std::string_view environment, std::string_view local_address,
                                AtomicUnitStorage<EppServiceUrls>& unit, bool registered) {
    if (auto stored = unit.get()) {
        // The first dereference opens the result of get(), the second reaches the record, which is
        // copied to the caller.
        return **stored;
    }
    EppServiceUrls urls = get_default_service_urls(environment, local_address);
    // Storing pins the entry: later calls return the record and ignore `environment` and
    // `local_address`, even if these have changed since.
    if (registered) {
        unit.store(urls);
    }
    return urls;
}

}  // namespace zelk
