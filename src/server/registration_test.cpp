#include "server/registration.h"

#include "core/redaction.h"
#include "core/testing/credential_forms.h"
#include "core/testing/log_capture.h"
#include "core/utils.h"
#include "server/testing/registration_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk::testing::registration;

TEST_F(RegistrationTest, EnrolsThroughTheRegionAndStoresTheIdentity) {
    testing::LogCapture logs;
    auto registration = make();
    const auto result = registration->register_agent("secret-token-1");

    ASSERT_EQ(result.state, RegistrationState::Completed) << result.reason;
    EXPECT_EQ(result.reason, "");
    ASSERT_TRUE(result.identity);
    EXPECT_EQ(*result.identity, (AgentIdentity{.accountId = 4242, .endpointId = "ep-1001"}));
    EXPECT_EQ(result.urls, region_urls());
    const std::string region_base = region_urls()["registrationServiceUrl"].get<std::string>();
    EXPECT_EQ(registration->plain_url(), region_base + "/api/endpoint-registration");
    EXPECT_EQ(registration->certified_url(), region_base + "/api/endpoint-registration");

    // The request carried the machine facts and the new identifier; no user is logged in on the fixture.
    const auto starts = sim_->requests_to(kStart);
    ASSERT_EQ(starts.size(), 1u);
    const auto body = nlohmann::json::parse(starts[0]["body"].get<std::string>());
    const auto files = identity_files();
    EXPECT_EQ(body["token"], "secret-token-1");
    EXPECT_EQ(body["agentID"], files.at("agent_id.txt"));
    EXPECT_EQ(body["osName"], "Linux");
    EXPECT_EQ(body["osVersion"], "Debian GNU/Linux 12");
    EXPECT_EQ(body["machineName"], "lab-mac");
    EXPECT_TRUE(body["userName"].is_null());
    EXPECT_TRUE(body["version"].is_string());
    EXPECT_TRUE(body["publicKey"].get<std::string>().starts_with("-----BEGIN PUBLIC KEY-----"));
    EXPECT_EQ(testing::MgmtSim::header(starts[0], "Content-Type"), "application/json");

    // Identity on disk: identifiers, a certificate for the new key with the endpoint as its name.
    EXPECT_EQ(files.at("agent_id.txt").size(), 36u);
    EXPECT_EQ(files.at("endpoint_id.txt"), "ep-1001");
    EXPECT_EQ(files.at("account_id.dat"), "4242");
    const auto [subject, key] = certificate_facts(env_ / "certificate.txt");
    EXPECT_NE(subject.find("CN=ep-1001"), std::string::npos) << subject;
    EXPECT_EQ(key, files.at("pubkey.pem"));
    EXPECT_TRUE(files.at("privkey.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));

    // Confirmed with the new certificate.
    const auto done = sim_->requests_to(kDone);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_FALSE(done[0]["client_cert"].is_null());
    EXPECT_NE(done[0]["client_cert"]["subject"].get<std::string>().find("CN=ep-1001"), std::string::npos);

    EXPECT_TRUE(logs.contains("Trying to register agent..."));
    EXPECT_TRUE(logs.contains("Using agent ID: " + files.at("agent_id.txt")));
    EXPECT_TRUE(logs.contains("Agent registration is complete!"));
    EXPECT_FALSE(logs.contains_substring("secret-token-1"));
    EXPECT_FALSE(logs.contains_substring(kPassphrase));

    EXPECT_EQ(registration->get_data(), result.identity);
    const auto validity = registration->check_certificate();
    EXPECT_EQ(validity.status, CertificateStatus::Valid);
    EXPECT_GT(validity.seconds_left, 364 * 86400);
}

struct OutcomeCase {
    const char* name;
    std::vector<nlohmann::json> replies;
    RegistrationState state;
    std::string reason;             // exact, or a prefix when `reason_is_prefix`
    bool reason_is_prefix = false;
    bool reaches_start = true;      // the certificate request was sent
    bool connection_tested = false;  // "check-connection" was asked
    bool has_identity = false;
    bool urls_null = true;
};

TEST_F(RegistrationTest, OutcomeTable) {
    const std::vector<OutcomeCase> cases = {
        {"region lookup: token unknown", {reply(kRegion, refusal("Invalid request"))},
         RegistrationState::TokenInvalid, "Token is invalid", false, false},
        {"region lookup refused, service reachable", {reply(kRegion, refusal("Region unavailable"))},
         RegistrationState::Failed, "Failed getting regional service urls", false, false},
        {"region lookup without envelope", {reply(kRegion, {{"urls", region_urls()}})},
         RegistrationState::Failed, "Failed getting regional service urls", false, false},
        {"region lookup HTML page, service reachable", {raw_reply(kRegion, 502, "<html>Bad gateway</html>")},
         RegistrationState::Failed, "Failed getting regional service urls", false, false},
        {"region lookup refused, connectivity check fails",
         {reply(kRegion, refusal("Region unavailable")), raw_reply("/connectivity-check", 503, "", "GET")},
         RegistrationState::ConnectionError, kConnectionError, false, false},
        {"start: token not found", {reply(kStart, refusal("Token not found"))},
         RegistrationState::TokenInvalid, "Token is invalid", false, true, false, false, false},
        {"start refused, connection test succeeds", {reply(kStart, refusal("Endpoint limit reached"))},
         RegistrationState::Failed, "Endpoint limit reached", false, true, true, false, false},
        {"start refused, connection test refused",
         {reply(kStart, refusal("Endpoint limit reached")), reply(kCheck, refusal("maintenance"))},
         RegistrationState::ConnectionError, kConnectionError, false, true, true, false, false},
        {"start answers HTML, connection test succeeds", {raw_reply(kStart, 500, "<html>oops</html>")},
         RegistrationState::Failed, "HTTP status 500, a reply that is not JSON: 17 bytes", true, true, true,
         false, false},
        {"start answers HTML, connection test answers HTML",
         {raw_reply(kStart, 500, "<html>oops</html>"), raw_reply(kCheck, 500, "<html>oops</html>")},
         RegistrationState::ConnectionError, kConnectionError, false, true, true, false, false},
        {"start without the certificate member",
         {reply(kStart, {{"isSuccessful", true}, {"error", ""}, {"endpointID", "e"}, {"accountID", 1}})},
         RegistrationState::Failed, "[json.exception.out_of_range.403]", true, true, true, false, false},
        {"confirmation refused", {reply(kDone, refusal("Endpoint was removed"))},
         RegistrationState::Failed, "Endpoint was removed"},
        {"confirmation answers HTML", {raw_reply(kDone, 502, "<html>Bad gateway</html>")},
         RegistrationState::Failed, "HTTP status 502, a reply that is not JSON: 24 bytes", true},
        {"confirmation without error member", {reply(kDone, {{"isSuccessful", true}})},
         RegistrationState::Failed, "[json.exception.out_of_range.403]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_replies();
        sim_->clear_journal();
        for (const auto& r : c.replies) {
            sim_->add_reply(r);
        }
        testing::LogCapture logs;
        const auto result = make()->register_agent("table-token");
        EXPECT_EQ(result.state, c.state);
        if (c.reason_is_prefix) {
            EXPECT_TRUE(result.reason.starts_with(c.reason)) << result.reason;
        } else {
            EXPECT_EQ(result.reason, c.reason);
        }
        EXPECT_EQ(count(kStart) > 0, c.reaches_start);
        EXPECT_EQ(count(kCheck) > 0, c.connection_tested);
        EXPECT_EQ(result.identity.has_value(), c.has_identity);
        EXPECT_EQ(result.urls.is_null(), c.urls_null) << result.urls;
        EXPECT_FALSE(logs.contains_substring("table-token"));
    }
}

TEST_F(RegistrationTest, TokenLogLinesShowAPlaceholder) {
    struct Case {
        nlohmann::json reply;
        const char* line;
    };
    const Case cases[] = {
        {reply(kRegion, refusal("Invalid request")), "Token ******** not found by any registration service"},
        {reply(kStart, refusal("Token not found")), "Token ******** not found by registration service"},
    };
    for (const auto& c : cases) {
        sim_->clear_replies();
        sim_->add_reply(c.reply);
        testing::LogCapture logs;
        EXPECT_EQ(make()->register_agent("tok-visible").state, RegistrationState::TokenInvalid);
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        EXPECT_FALSE(logs.contains_substring("tok-visible"));
    }
}

TEST_F(RegistrationTest, UnreachableRegionLookupIsAConnectionError) {
    testing::LogCapture logs;
    const auto result = make("https://127.0.0.1:1")->register_agent("t");
    EXPECT_EQ(result.state, RegistrationState::ConnectionError);
    EXPECT_EQ(result.reason, kConnectionError);
    EXPECT_TRUE(logs.contains_substring("Failed to get regional service urls with error"));
    EXPECT_TRUE(logs.contains_substring("Failed to connect to global region service with error"));
    EXPECT_TRUE(identity_files().empty());
}

TEST_F(RegistrationTest, ConfirmationRefusedKeepsWhatTheCertificateRequestWrote) {
    sim_->add_reply(reply(kDone, refusal("Endpoint was removed")));
    testing::LogCapture logs;
    const auto result = make()->register_agent("t");
    EXPECT_EQ(result.state, RegistrationState::Failed);
    EXPECT_TRUE(logs.contains("Error while trying to finish registration: the registration service refused it with a text of 20 bytes"));
    const auto files = identity_files();
    EXPECT_EQ(files.size(), 6u);
    EXPECT_EQ(files.at("endpoint_id.txt"), "ep-1001");
}

// A refusal's reason is the service's own text for the person enrolling, whole, escaped and bounded; warning and
// error lines only describe it, since the text may quote what the service was sent.
TEST_F(RegistrationTest, RefusalReasonsShowTheServiceTextWholeAndLinesOnlyDescribeIt) {
    struct Case {
        std::string name;
        std::string error;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"plain", "Endpoint limit reached", "Endpoint limit reached"},
        {"names a token", "The enrolment token was already used", "The enrolment token was already used"},
        {"short", "Token expired", "Token expired"},
        {"names a password", "Password policy violated", "Password policy violated"},
        {"line breaks and a terminal escape", "Limit\nreached\x1b[2J", "Limit reached\\x1b[2J"},
        {"long", std::string(300, 'x'), std::string(200, 'x') + " ... (300 bytes)"},
    };
    for (const auto& form : testing::credential_forms()) {
        cases.push_back({std::string("quoting: ") + form.name, form.body, service_text(form.body)});
    }
    for (const std::string_view path : {std::string_view(kStart), std::string_view(kDone)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ", " + c.name);
            sim_->clear_replies();
            sim_->add_reply(reply(std::string(path), refusal(c.error)));
            testing::LogCapture logs;
            const auto result = make()->register_agent("t");
            ASSERT_EQ(result.state, RegistrationState::Failed);
            EXPECT_EQ(result.reason, c.reason);
            EXPECT_TRUE(std::ranges::none_of(result.reason, [](unsigned char b) { return b < 0x20 || b == 0x7f; }))
                << result.reason;
            EXPECT_LE(result.reason.size(), kBodyExcerptBytes + 20);
            const std::string described = "the registration service refused it with " + text_description(c.error);
            EXPECT_EQ(result.loggable_reason(), described);
            EXPECT_TRUE(logs.contains(path == kStart
                                          ? "Failed to obtain certificate from server, reason: 2 " + described
                                          : "Error while trying to finish registration: " + described));
            for (const auto& line : logs.lines()) {
                if (line.level >= spdlog::level::warn) {
                    EXPECT_EQ(line.message.find(testing::kPlantedMark), std::string::npos) << line.message;
                    EXPECT_EQ(line.message.find(result.reason.substr(0, 12)), std::string::npos) << line.message;
                }
            }
        }
    }
}

TEST_F(RegistrationTest, UnusableRegionAddressesFailBeforeAnyEnrolmentRequest) {
    auto missing = region_urls();
    missing.erase("onlineServiceUrl");
    auto plain_http = region_urls();
    plain_http["certifiedRegistrationServiceUrl"] = "http://enrol.example.com";
    auto not_string = region_urls();
    not_string["telemetryServiceUrl"] = 5;
    const nlohmann::json bodies[] = {
        {{"isSuccessful", true}, {"error", ""}, {"urls", missing}},
        {{"isSuccessful", true}, {"error", ""}, {"urls", plain_http}},
        {{"isSuccessful", true}, {"error", ""}, {"urls", not_string}},
        {{"isSuccessful", true}, {"error", ""}},  // no addresses at all
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        sim_->clear_replies();
        sim_->clear_journal();
        sim_->add_reply(reply(kRegion, body));
        testing::LogCapture logs;
        auto registration = make();
        const auto result = registration->register_agent("t");
        EXPECT_EQ(result.state, RegistrationState::Failed);
        EXPECT_EQ(result.reason, "Region service returned unusable service urls");
        EXPECT_EQ(count(kStart), 0u);
        EXPECT_EQ(count(kDone), 0u);
        EXPECT_EQ(registration->plain_url(), sim_->base_url() + "/api/endpoint-registration");
        EXPECT_TRUE(identity_files().empty());
        EXPECT_TRUE(logs.contains_substring("The region's service urls are unusable"));
    }
}

TEST_F(RegistrationTest, EveryAttemptUsesANewAgentIdentifier) {
    auto registration = make();
    std::vector<std::string> sent;
    std::vector<std::string> stored;
    for (int i = 0; i < 3; ++i) {
        // The second attempt fails after its certificate request: it still replaced the identifier.
        if (i == 1) {
            auto once = reply(kStart, refusal("Endpoint limit reached"));
            once["times"] = 1;
            sim_->add_reply(once);
        }
        registration->register_agent("t");
        stored.push_back(read_file(env_ / "agent_id.txt").value_or(""));
        sent.push_back(nlohmann::json::parse(sim_->requests_to(kStart).back()["body"].get<std::string>())["agentID"]);
        EXPECT_EQ(registration->get_agent_uuid(), stored.back());
    }
    EXPECT_EQ(sent, stored);
    EXPECT_NE(stored[0], stored[1]);
    EXPECT_NE(stored[1], stored[2]);
    EXPECT_NE(stored[0], stored[2]);
}

TEST_F(RegistrationTest, NullAccountWritesNoIdentifierFile) {
    sim_->set_state({{"account_id", nullptr}});
    const auto result = make()->get_certificate_from_server("t");
    EXPECT_EQ(result.state, RegistrationState::Failed);
    EXPECT_EQ(result.reason, "bad optional access");
    EXPECT_FALSE(result.identity);
    const auto files = identity_files();
    EXPECT_EQ(files.count("endpoint_id.txt"), 0u);
    EXPECT_EQ(files.count("account_id.dat"), 0u);
    EXPECT_EQ(files.count("certificate.txt"), 0u);
    EXPECT_EQ(files.count("privkey.pem"), 0u);
    EXPECT_EQ(files.count("agent_id.txt"), 1u);
}

TEST_F(RegistrationTest, NullCertificateFailsAfterTheIdentifierFiles) {
    sim_->add_reply(reply(kStart, {{"isSuccessful", true},
                                   {"error", ""},
                                   {"certificate", nullptr},
                                   {"endpointID", "ep-9"},
                                   {"accountID", 9}}));
    const auto result = make()->get_certificate_from_server("t");
    EXPECT_EQ(result.state, RegistrationState::Failed);
    EXPECT_EQ(result.reason, "bad optional access");
    ASSERT_TRUE(result.identity);
    EXPECT_EQ(*result.identity, (AgentIdentity{.accountId = 9, .endpointId = "ep-9"}));
    const auto files = identity_files();
    EXPECT_EQ(files.at("endpoint_id.txt"), "ep-9");
    EXPECT_EQ(files.at("account_id.dat"), "9");
    EXPECT_EQ(files.count("certificate.txt"), 0u);
    EXPECT_EQ(files.count("privkey.pem"), 0u);
    EXPECT_EQ(files.count("pubkey.pem"), 0u);
}

TEST_F(RegistrationTest, IdentifierFileAndStoreFailuresKeepTheIdentity) {
    struct Case {
        fs::path blocked;  // a folder in this file's place
        const char* reason;
    };
    const Case cases[] = {
        {"endpoint_id.txt", "Failed to write endpoint id to file"},
        {"account_id.dat", "Failed to write account id to file"},
        {"../privkey.pem", "Failed storing client certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto blocked = env_ / c.blocked;
        fs::create_directories(blocked / "inside");
        const auto result = make()->get_certificate_from_server("t");
        EXPECT_EQ(result.state, RegistrationState::Failed);
        EXPECT_EQ(result.reason, c.reason);
        ASSERT_TRUE(result.identity);
        EXPECT_EQ(result.identity->endpointId, "ep-1001");
        EXPECT_FALSE(fs::exists(env_ / "certificate.txt"));
        fs::remove_all(blocked);
    }
}

TEST_F(RegistrationTest, TokenIsSingleUse) {
    sim_->set_state({{"tokens", nlohmann::json::array({"one-time"})}, {"used_tokens", nlohmann::json::array()}});
    EXPECT_EQ(make()->register_agent("one-time").state, RegistrationState::Completed);
    const auto before = identity_files();
    testing::LogCapture logs;
    const auto second = make()->register_agent("one-time");
    EXPECT_EQ(second.state, RegistrationState::TokenInvalid);
    EXPECT_EQ(second.reason, "Token is invalid");
    EXPECT_EQ(count(kStart), 2u);
    EXPECT_TRUE(logs.contains("Token ******** not found by registration service"));
    // The refused attempt replaced only the device identifier.
    auto after = identity_files();
    EXPECT_NE(after.at("agent_id.txt"), before.at("agent_id.txt"));
    after["agent_id.txt"] = before.at("agent_id.txt");
    EXPECT_EQ(after, before);
    sim_->set_state({{"tokens", nullptr}});
}

TEST_F(RegistrationTest, RefusedCertificateLeavesTheOldIdentity) {
    ASSERT_EQ(make()->register_agent("t").state, RegistrationState::Completed);
    const auto before = identity_files();

    // A certificate for some other key, and one whose dates are over or not yet begun.
    sim_->pki().issue("foreign-enrol", testing::TestPki::CertOptions("client").common_name("ep-1001"));
    const std::string foreign = read_file(sim_->pki().crt("foreign-enrol")).value();
    struct Case {
        const char* name;
        std::optional<std::string> certificate;  // scripted; empty = issued by the service with `state`
        nlohmann::json state;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"another key", foreign, nullptr, "issued for another key"},
        {"not a certificate", std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), nullptr,
         "not a PEM X.509 certificate"},
        {"expired", std::nullopt, {{"certificate_not_before_seconds", -7200}, {"certificate_lifetime_seconds", -60}},
         "expired"},
        {"not valid yet", std::nullopt, {{"certificate_not_before_seconds", 3600}}, "not valid yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_replies();
        if (c.certificate) {
            sim_->add_reply(reply(kStart, {{"isSuccessful", true},
                                           {"error", ""},
                                           {"certificate", *c.certificate},
                                           {"endpointID", "ep-other"},
                                           {"accountID", 77}}));
        } else {
            sim_->set_state(c.state);
        }
        testing::LogCapture logs;
        const auto result = make()->register_agent("t");
        sim_->set_state({{"certificate_lifetime_seconds", 365 * 86400}, {"certificate_not_before_seconds", -3600}});
        EXPECT_EQ(result.state, RegistrationState::Failed);
        EXPECT_EQ(result.reason, std::string("Received an unusable certificate: ") + c.why);
        EXPECT_TRUE(result.identity);
        EXPECT_TRUE(logs.contains_substring("Refusing the certificate from registration start"));
        auto after = identity_files();
        after["agent_id.txt"] = before.at("agent_id.txt");  // every attempt makes a new one
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(count(kDone), 1u);
}

TEST_F(RegistrationTest, RenewalKeepsTheOldFilesAndFailsTwiceInOneSecond) {
    testing::LogCapture logs;  // before the client, which keeps its logger
    auto registration = make();
    ASSERT_EQ(registration->register_agent("t").state, RegistrationState::Completed);
    const auto enrolled = identity_files();
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();

    logs.clear();
    ASSERT_TRUE(registration->renew_certificate());
    const auto old = env_ / "old_certificates";
    EXPECT_EQ(read_file(old / ("cert_renewed_at_" + std::to_string(t))), enrolled.at("certificate.txt"));
    EXPECT_EQ(read_file(old / ("pubkey_renewed_at_" + std::to_string(t))), enrolled.at("pubkey.pem"));
    EXPECT_EQ(read_file(old / ("privkey_renewed_at_" + std::to_string(t))), enrolled.at("privkey.pem"));
    const auto renewed = identity_files();
    EXPECT_NE(renewed.at("certificate.txt"), enrolled.at("certificate.txt"));
    EXPECT_NE(renewed.at("pubkey.pem"), enrolled.at("pubkey.pem"));
    const auto [subject, key] = certificate_facts(env_ / "certificate.txt");
    EXPECT_NE(subject.find("CN=ep-1001"), std::string::npos);
    EXPECT_EQ(key, renewed.at("pubkey.pem"));
    EXPECT_TRUE(logs.contains("Certificate renewal is complete!"));
    // The renewal request went out with the enrolled certificate, later requests with the new one.
    ASSERT_EQ(sim_->requests_to(kRenew).size(), 1u);
    EXPECT_FALSE(sim_->requests_to(kRenew)[0]["client_cert"].is_null());
    ASSERT_TRUE(registration->get_core_cfg());
    const auto issued = sim_->issued();
    EXPECT_EQ(sim_->requests_to(kCoreCfg).back()["client_cert"]["serial"], issued.back()["serial"]);

    // Same second again: the copies exist already.
    logs.clear();
    EXPECT_FALSE(registration->renew_certificate());
    EXPECT_TRUE(logs.contains_substring("Exception during sending certificate renew start: "));
    EXPECT_EQ(identity_files(), renewed);

    // A second later it works again.
    clock_->advance(1s);
    EXPECT_TRUE(registration->renew_certificate());
    EXPECT_TRUE(fs::exists(old / ("cert_renewed_at_" + std::to_string(t + 1))));
}

TEST_F(RegistrationTest, RenewalFailures) {
    testing::LogCapture logs;  // before the client, which keeps its logger
    auto registration = make();
    ASSERT_EQ(registration->register_agent("t").state, RegistrationState::Completed);
    const auto enrolled = identity_files();
    sim_->pki().issue("foreign-renew", testing::TestPki::CertOptions("client").common_name("ep-1001"));
    struct Case {
        const char* name;
        nlohmann::json reply;
        const char* line;
    };
    const Case cases[] = {
        {"refused", reply(kRenew, refusal("Not allowed")), "detected failure in renewal start"},
        {"null certificate", reply(kRenew, {{"isSuccessful", true}, {"error", ""}, {"certificate", nullptr}}),
         "Exception during sending certificate renew start: bad optional access"},
        {"HTML page", raw_reply(kRenew, 502, "<html>Bad gateway</html>"),
         "Exception during sending certificate renew start: "},
        {"another key",
         reply(kRenew, {{"isSuccessful", true}, {"error", ""}, {"certificate", read_file(sim_->pki().crt("foreign-renew")).value()}}),
         "Refusing the renewed certificate: issued for another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_replies();
        sim_->add_reply(c.reply);
        clock_->advance(1s);
        logs.clear();
        const auto renewed = registration->renew_certificate();
        ASSERT_FALSE(renewed);
        // The caller gets the reason the log line gives.
        EXPECT_TRUE(renewed.error().message.starts_with(c.line)) << renewed.error().message;
        EXPECT_TRUE(logs.contains_substring(c.line));
        EXPECT_EQ(identity_files(), enrolled);
    }
    // A revoked certificate is refused by the service; nothing leaves the operation.
    sim_->clear_replies();
    sim_->revoke(sim_->issued().back()["serial"].get<std::string>());
    logs.clear();
    EXPECT_FALSE(registration->renew_certificate());
    EXPECT_TRUE(logs.contains("Exception during sending certificate renew start: Bad client certificate"));
    EXPECT_FALSE(registration->get_core_cfg());
    EXPECT_FALSE(registration->get_regional_urls_using_cert());
}

TEST_F(RegistrationTest, RegionRefresh) {
    testing::LogCapture logs;  // before the client, which keeps its logger
    ASSERT_EQ(make()->get_certificate_from_server("t").state, RegistrationState::Completed);
    auto registration = make();
    EXPECT_EQ(registration->get_regional_urls_using_cert(), region_urls());

    struct Case {
        const char* name;
        nlohmann::json reply;
        const char* line;
    };
    const Case cases[] = {
        {"404", raw_reply(kRefresh, 404, "{\"isSuccessful\":true,\"urls\":{}}", "GET"),
         "Failed to get regional URLS with error code 404 - 31 bytes"},
        {"HTML page", raw_reply(kRefresh, 200, "<html>maintenance</html>", "GET"), "Failed to get regional urls: "},
        {"refused", reply(kRefresh, refusal("No region"), "GET"),
         "Failed to get regional service urls. Response = 42 bytes of application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_replies();
        sim_->add_reply(c.reply);
        logs.clear();
        EXPECT_EQ(registration->get_regional_urls_using_cert(), std::nullopt);
        EXPECT_TRUE(logs.contains_substring(c.line)) << c.line;
    }
    // Success without addresses gives JSON null.
    sim_->clear_replies();
    sim_->add_reply(reply(kRefresh, {{"isSuccessful", true}, {"error", ""}}, "GET"));
    const auto none = registration->get_regional_urls_using_cert();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
}

TEST_F(RegistrationTest, CoreConfiguration) {
    testing::LogCapture logs;  // before the client, which keeps its logger
    ASSERT_EQ(make()->get_certificate_from_server("t").state, RegistrationState::Completed);
    auto registration = make();
    sim_->set_state({{"bypass_seeds", {{"upgrade", "u-1"}, {"uninstall", "n-1"}}}});
    logs.clear();
    EXPECT_EQ(registration->get_core_cfg(), (platform::at::AntiTamperBypassSeeds{.upgrade = "u-1", .uninstall = "n-1"}));
    EXPECT_FALSE(logs.contains_substring("u-1"));

    const nlohmann::json seeds{{"antiTamperBypassSeeds", {{"upgrade", "u"}, {"uninstall", "n"}}}};
    struct Case {
        const char* name;
        nlohmann::json reply;
        const char* line;
    };
    const Case cases[] = {
        {"refused", reply(kCoreCfg, {{"isSuccessful", false}, {"error", "No seeds"}, {"cfg", seeds}}),
         "Server returned error: a text of 8 bytes"},
        {"refused without cfg", reply(kCoreCfg, refusal("No seeds")), "Failed to get core config: "},
        {"seed missing",
         reply(kCoreCfg, {{"isSuccessful", true}, {"error", ""}, {"cfg", {{"antiTamperBypassSeeds", {{"upgrade", "u"}}}}}}),
         "Failed to get core config: "},
        {"HTML page", raw_reply(kCoreCfg, 500, "<html>oops</html>"), "Failed to get core config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_replies();
        sim_->add_reply(c.reply);
        logs.clear();
        EXPECT_EQ(registration->get_core_cfg(), std::nullopt);
        EXPECT_TRUE(logs.contains_substring(c.line));
    }
}

TEST_F(RegistrationTest, Checks) {
    testing::LogCapture logs;  // before the client, which keeps its logger
    auto registration = make();
    EXPECT_TRUE(registration->check_connection());
    EXPECT_TRUE(registration->check_global_connection());
    sim_->add_reply(reply(kCheck, refusal("down")));
    sim_->add_reply(raw_reply("/connectivity-check", 204, "", "GET"));
    logs.clear();
    const auto connection = registration->check_connection();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message,
              "the registration service refused the connection check: 37 bytes of application/json");
    const auto global = registration->check_global_connection();
    ASSERT_FALSE(global);
    EXPECT_EQ(global.error().message, "the connectivity check answered HTTP status 204");
    EXPECT_TRUE(logs.contains_substring(
        "Failed basic connection attempt, might be an issue with the connection to the registration service. "
        "Response 37 bytes of application/json"));
    EXPECT_TRUE(logs.contains("Failed to connect to global region service - might be a problem with the connection"));

    EXPECT_THROW(registration->check_server_response(nlohmann::json{{"error", "x"}}), nlohmann::json::exception);
    EXPECT_THROW(registration->check_server_response(nlohmann::json{{"isSuccessful", false}}), nlohmann::json::exception);
    EXPECT_TRUE(registration->check_server_response(nlohmann::json{{"isSuccessful", true}}));
    EXPECT_EQ(registration->check_certificate().status, CertificateStatus::Invalid);  // no certificate yet
}

// ---- identifier files (no service needed) ---------------------------------------------------------------------

class RegistrationFilesTest : public ::testing::Test, protected DeviceFolders {
protected:
    std::unique_ptr<Registration> offline(RegistrationOptions options = {}) {
        return Registration::create(params_on("https://127.0.0.1:1", "https://127.0.0.1:1", std::nullopt),
                                    std::move(options));
    }
    void enrolled_files(const std::string& agent, const std::string& account, const std::string& endpoint) {
        ASSERT_TRUE(write_file(env_ / "agent_id.txt", agent));
        ASSERT_TRUE(write_file(env_ / "account_id.dat", account));
        ASSERT_TRUE(write_file(env_ / "endpoint_id.txt", endpoint));
        ASSERT_TRUE(write_file(env_ / "certificate.txt", "cert"));
    }
};

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(RegistrationFilesTest, ReadingTheEnrolmentBack) {
    struct Case {
        const char* name;
        std::string agent;
        std::string account;
        std::string endpoint;
        std::optional<AgentIdentity> expected;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"plain", kUuid, "42", "ep", AgentIdentity{42, "ep"}, nullptr},
        {"upper case, braces", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "7", "ep", AgentIdentity{7, "ep"}, nullptr},
        {"no dashes", "0f8fad5bd9cb469fa16570867728950e", "7", "ep", AgentIdentity{7, "ep"}, nullptr},
        {"account 42abc", kUuid, "42abc", "ep", AgentIdentity{42, "ep"}, nullptr},
        {"account with blanks and sign", kUuid, "  -5\n", "ep\n", AgentIdentity{-5, "ep\n"}, nullptr},
        {"identifier with a line end", std::string(kUuid) + "\n", "42", "ep", std::nullopt,
         "Regestered file present but - agent_id is not a valid uuid"},
        {"version digit 0", "0f8fad5b-d9cb-069f-a165-70867728950e", "42", "ep", std::nullopt,
         "Regestered file present but - agent_id is not a valid uuid"},
        {"misplaced dash", "0f8fad5bd-9cb-469f-a165-70867728950e", "42", "ep", std::nullopt,
         "Regestered file present but - agent_id is not a valid uuid"},
        {"account without digits", kUuid, "abc", "ep", std::nullopt, "holds no number; no identity"},
        {"account empty", kUuid, "", "ep", std::nullopt, "holds no number; no identity"},
        {"account out of range", kUuid, "99999999999999999999", "ep", std::nullopt, "holds no number; no identity"},
        {"endpoint empty", kUuid, "42", "", std::nullopt, "is empty; no identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enrolled_files(c.agent, c.account, c.endpoint);
        testing::LogCapture logs;
        auto registration = offline();
        EXPECT_EQ(registration->get_data(), c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains_substring(c.line));
        }
        // The identifier file is used as it is, line end included.
        EXPECT_EQ(registration->get_agent_uuid(), c.agent);
    }
}

TEST_F(RegistrationFilesTest, MissingFilesGiveNothing) {
    testing::LogCapture logs;
    EXPECT_EQ(offline()->get_data(), std::nullopt);
    EXPECT_TRUE(logs.contains("Regestered file present but - agent_id file is not"));

    ASSERT_TRUE(write_file(env_ / "agent_id.txt", kUuid));
    EXPECT_EQ(offline()->get_data(), std::nullopt);
    EXPECT_TRUE(logs.contains("Regestered file present but - the certificate file doesn't exist"));

    ASSERT_TRUE(write_file(env_ / "certificate.txt", "c"));
    ASSERT_TRUE(write_file(env_ / "endpoint_id.txt", "ep"));
    EXPECT_EQ(offline()->get_data(), std::nullopt);
    EXPECT_TRUE(logs.contains("Regestered file present but -  account id present: false, endpoint id present: true"));
}

TEST_F(RegistrationFilesTest, AgentIdentifierLifecycle) {
    testing::LogCapture logs;
    auto registration = offline();
    const std::string first = registration->get_agent_uuid();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(read_file(env_ / "agent_id.txt"), first);
    EXPECT_EQ(registration->get_agent_uuid(), first);  // cached

    // An empty file is used as it is.
    registration->clear_agent_id();
    EXPECT_TRUE(logs.contains("Clearing agent id " + first));
    EXPECT_FALSE(fs::exists(env_ / "agent_id.txt"));
    registration->clear_agent_id();  // nothing to delete is fine
    ASSERT_TRUE(write_file(env_ / "agent_id.txt", ""));
    EXPECT_EQ(registration->get_agent_uuid(), "");

    // A folder that cannot be removed in the file's place.
    registration->clear_agent_id();
    fs::create_directories(env_ / "agent_id.txt" / "inside");
    EXPECT_THROW(registration->clear_agent_id(), fs::filesystem_error);
}

TEST_F(RegistrationFilesTest, AgentIdentifierThatCannotBeMadeThrows) {
    {
        RegistrationOptions options;
        options.random_device = dir_.path() / "no-such-device";
        EXPECT_THROW(offline(options)->get_agent_uuid(), std::runtime_error);
        EXPECT_FALSE(fs::exists(env_ / "agent_id.txt"));
    }
    fs::remove_all(env_);

    // A file that cannot be written: the warning names it, the exception carries the message as it always read.
    testing::LogCapture logs;
    try {
        offline()->get_agent_uuid();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to wrtie agent ID to file");
    }
    EXPECT_TRUE(logs.contains("Failed to write agent ID to file (" + (env_ / "agent_id.txt").string() + ")"));
    EXPECT_TRUE(logs.contains("Writing " + (env_ / "agent_id.txt").string() + " failed: No such file or directory"));
    EXPECT_FALSE(fs::exists(env_));
}

}  // namespace
}  // namespace zelk
