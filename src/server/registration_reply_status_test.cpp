// The enrolment client reads every reply body as JSON whatever the HTTP status, except the connectivity check,
// whose body it never reads, and the region refresh, which needs the status 200 first.

#include "core/redaction.h"
#include "core/testing/log_capture.h"
#include "server/registration.h"
#include "server/testing/registration_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace zelk {
namespace {

using namespace zelk::testing::registration;

constexpr const char* kGatewayPage = "<html><body>Bad Gateway</body></html>";
constexpr const char* kPlainText = "busy, try later";

// How the service or a proxy in front of it may answer: the request kind's envelope with a success, a client error
// and a server error status, a proxy's page, and a success status with a body that is not JSON.
struct ReplyShape {
    const char* name;
    int status;
    bool envelope;
    const char* body = "";
};
constexpr std::array<ReplyShape, 5> kReplyShapes = {{
    {"2xx envelope", 200, true},
    {"4xx envelope", 404, true},
    {"5xx envelope", 500, true},
    {"5xx HTML", 502, false, kGatewayPage},
    {"200 not JSON", 200, false, kPlainText},
}};

std::string not_json_text(const ReplyShape& shape) {
    // The body is described, never shown.
    return "HTTP status " + std::to_string(shape.status) + ", a reply that is not JSON: " + body_description(shape.body);
}

std::string state_name(RegistrationState state) {
    switch (state) {
        case RegistrationState::Completed: return "Completed";
        case RegistrationState::Failed: return "Failed";
        case RegistrationState::ConnectionError: return "ConnectionError";
        case RegistrationState::TokenInvalid: return "TokenInvalid";
        default: return "state " + std::to_string(static_cast<int>(state));
    }
}

std::string enrolment_outcome(const RegistrationResult& result) {
    return state_name(result.state) + ": " + result.reason;
}

// Which replies of a request kind have their body read.
enum class BodyRead { Always, Never, AfterStatus200 };

template <typename T>
std::string check_outcome(const T& result) {
    return result ? std::string("ok") : "failed: " + result.error().message;
}

TEST_F(RegistrationTest, EveryReplyIsReadAsItsRequestKindReadsItWhateverTheStatus) {
    testing::LogCapture logs;  // before the clients, which keep their logger
    ASSERT_EQ(make()->get_certificate_from_server("t").state, RegistrationState::Completed);
    const nlohmann::json seeds{{"antiTamperBypassSeeds", {{"upgrade", "u"}, {"uninstall", "n"}}}};

    struct Kind {
        const char* name;
        const char* method;
        const char* path;
        nlohmann::json envelope;
        std::function<std::string(Registration&)> run;
        std::array<std::string, kReplyShapes.size()> outcomes;  // one per shape, in the order of kReplyShapes
        BodyRead reads = BodyRead::Always;
    };
    const std::string gateway_failure = not_json_text(kReplyShapes[3]);
    const std::string text_failure = not_json_text(kReplyShapes[4]);
    const auto enrol = [](Registration& r) { return enrolment_outcome(r.register_agent("table-token")); };
    const auto seeds_of = [](Registration& r) {
        const auto got = r.get_core_cfg();
        return got ? "seeds " + got->upgrade + "/" + got->uninstall : std::string("nothing");
    };
    const auto urls_of = [](Registration& r) {
        const auto got = r.get_regional_urls_using_cert();
        return got ? "urls " + got->dump() : std::string("nothing");
    };
    const std::string refused_check =
        "failed: the registration service refused the connection check: 44 bytes of application/json";
    const std::vector<Kind> kinds = {
        {"region lookup", "POST", kRegion, refusal("Invalid request"), enrol,
         {"TokenInvalid: Token is invalid", "TokenInvalid: Token is invalid", "TokenInvalid: Token is invalid",
          "Failed: Failed getting regional service urls", "Failed: Failed getting regional service urls"}},
        {"global connectivity", "GET", "/connectivity-check", {{"isSuccessful", true}, {"error", ""}},
         [](Registration& r) { return check_outcome(r.check_global_connection()); },
         {"ok", "failed: the connectivity check answered HTTP status 404",
          "failed: the connectivity check answered HTTP status 500",
          "failed: the connectivity check answered HTTP status 502", "ok"},
         BodyRead::Never},
        {"connection test", "POST", kCheck, refusal("maintenance"),
         [](Registration& r) { return check_outcome(r.check_connection()); },
         {refused_check, refused_check, refused_check, "failed: " + gateway_failure, "failed: " + text_failure}},
        {"certificate request", "POST", kStart, refusal("Token not found"), enrol,
         {"TokenInvalid: Token is invalid", "TokenInvalid: Token is invalid", "TokenInvalid: Token is invalid",
          "Failed: " + gateway_failure, "Failed: " + text_failure}},
        {"enrolment confirmation", "POST", kDone, refusal("Endpoint was removed"), enrol,
         {"Failed: Endpoint was removed", "Failed: Endpoint was removed", "Failed: Endpoint was removed",
          "Failed: " + gateway_failure, "Failed: " + text_failure}},
        {"core configuration", "POST", kCoreCfg, {{"isSuccessful", true}, {"error", ""}, {"cfg", seeds}}, seeds_of,
         {"seeds u/n", "seeds u/n", "seeds u/n", "nothing", "nothing"}},
        {"certificate renewal", "POST", kRenew, refusal("Not allowed"),
         [](Registration& r) { return check_outcome(r.renew_certificate()); },
         {"failed: detected failure in renewal start", "failed: detected failure in renewal start",
          "failed: detected failure in renewal start",
          "failed: Exception during sending certificate renew start: " + gateway_failure,
          "failed: Exception during sending certificate renew start: " + text_failure}},
        {"region refresh", "GET", kRefresh, {{"isSuccessful", true}, {"error", ""}, {"urls", {{"a", "b"}}}}, urls_of,
         {R"(urls {"a":"b"})", "nothing", "nothing", "nothing", "nothing"}, BodyRead::AfterStatus200},
    };
    for (const auto& kind : kinds) {
        for (std::size_t column = 0; column < kReplyShapes.size(); ++column) {
            const ReplyShape& shape = kReplyShapes[column];
            SCOPED_TRACE(std::string(kind.name) + ", " + shape.name);
            sim_->clear_replies();
            nlohmann::json reply{{"method", kind.method}, {"path", kind.path}, {"status", shape.status}, {"times", 1}};
            if (shape.envelope) {
                reply["json"] = kind.envelope;
            } else {
                reply["body"] = shape.body;
            }
            sim_->add_reply(reply);
            clock_->advance(std::chrono::seconds(1));  // a renewal keeps the old files under the second's name
            auto registration = make();
            logs.clear();
            EXPECT_EQ(kind.run(*registration), kind.outcomes[column]);
            EXPECT_FALSE(logs.contains_substring("parse_error"));
            // What was not read is named in the log: the body that is not JSON, or the status.
            const bool read = kind.reads == BodyRead::Always || (kind.reads == BodyRead::AfterStatus200 && shape.status == 200);
            if (!shape.envelope && read) {
                EXPECT_TRUE(logs.contains_substring(not_json_text(shape))) << nlohmann::json(logs.messages()).dump();
            }
            if (kind.reads == BodyRead::AfterStatus200 && shape.status != 200) {
                EXPECT_TRUE(logs.contains_substring("Failed to get regional URLS with error code " +
                                                    std::to_string(shape.status) + " - "));
            }
        }
    }
}

}  // namespace
}  // namespace zelk
