#include "server/region_urls.h"

#include "server/testing/registration_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk {
namespace {

nlohmann::json all(const std::string& value) {
    return testing::registration::every_service_url(value);
}

nlohmann::json with(nlohmann::json urls, const char* name, nlohmann::json value) {
    urls[name] = std::move(value);
    return urls;
}

nlohmann::json without(nlohmann::json urls, const char* name) {
    urls.erase(name);
    return urls;
}

TEST(RegionUrls, Table) {
    struct Case {
        const char* name;
        nlohmann::json urls;
        bool usable;
    };
    const auto https = all("https://api.example.com");
    const Case cases[] = {
        {"all https", https, true},
        {"https with port and path", all("https://api.example.com:8443/eu"), true},
        {"http to 127.0.0.1", all("http://127.0.0.1:8101"), true},
        {"http to localhost", all("http://localhost:8101"), true},
        {"http to ::1", all("http://[::1]:8101"), true},
        {"empty telemetry", with(https, "telemetryServiceUrl", ""), true},
        {"unknown extra member", with(https, "extraUrl", "ftp://x"), true},
        {"http to a remote host", with(https, "onlineServiceUrl", "http://api.example.com"), false},
        {"http to a host named like loopback", with(https, "configServiceUrl", "http://127.0.0.1.example.com"), false},
        {"other scheme", with(https, "logUploadServiceUrl", "ftp://logs.example.com"), false},
        {"empty enrolment address", with(https, "registrationServiceUrl", ""), false},
        {"empty log address", with(https, "logUploadServiceUrl", ""), false},
        {"missing member", without(https, "clientUpgradeServiceUrl"), false},
        {"number", with(https, "telemetryServiceUrl", 1), false},
        {"null member", with(https, "certifiedRegistrationServiceUrl", nullptr), false},
        {"null", nullptr, false},
        {"array", nlohmann::json::array({"https://x"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_region_urls(c.urls);
        EXPECT_EQ(parsed.has_value(), c.usable) << (parsed ? "" : parsed.error().message);
        if (parsed) {
            EXPECT_EQ(parsed->onlineServiceUrl, c.urls["onlineServiceUrl"].get<std::string>());
        }
    }
    EXPECT_EQ(parse_region_urls(without(https, "clientUpgradeServiceUrl")).error().message,
              "'clientUpgradeServiceUrl' is missing or not a string");
    // The refusal reaches an error line: it describes the service's text, never quotes it.
    EXPECT_EQ(parse_region_urls(with(https, "onlineServiceUrl", "http://h/?token=S3CRET\x1b[2J")).error().message,
              "'onlineServiceUrl' is not an https address (a text of 26 bytes)");
}

}  // namespace
}  // namespace zelk
