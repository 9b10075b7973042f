// The server communicator's replies are read whatever their HTTP status: a JSON body decides by what it says, a
// body that is not JSON fails naming the status and the start of the body. Their credentials reach no line.

#include "core/http/http_client.h"
#include "core/testing/credential_forms.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "server/cfg_update.h"
#include "server/event_upload.h"
#include "server/log_upload.h"
#include "server/status_update.h"
#include "server/testing/communicator/server_communicator_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace zelk {
namespace {

constexpr const char* kReport = "/api/epp-online/endpoint/sync/UpdateClientStatus";
constexpr const char* kOldList = "/api/epp-config/actions";
constexpr const char* kOldReport = "/api/epp-config/actions/old-1";
constexpr const char* kEvents = "/api/epp-online/endpoint/events/uploadV2";
constexpr const char* kHtml = "<html><body>Bad Gateway</body></html>";
constexpr const char* kNotJson = "busy, try later";

// How a service or a proxy in front of it may answer: the reply's envelope with a success, a client error and a
// server error status, a proxy's page, and a success status with a body that is not JSON.
struct Shape {
    const char* name;
    int status;
    bool envelope;  // the body is the request kind's envelope, else `body`
    const char* body = "";
};
const Shape kShapes[] = {
    {"2xx envelope", 200, true},
    {"4xx envelope", 404, true},
    {"5xx envelope", 500, true},
    {"5xx HTML", 502, false, kHtml},
    {"200 not JSON", 200, false, kNotJson},
};

std::string not_json(int status, const char* body) {
    return "HTTP status " + std::to_string(status) + ", a reply that is not JSON: " + body_description(body);
}

// Every secret of the bodies below holds it; no other text does.
constexpr std::string_view kSecretMark = "S3CRET";

struct Body {
    const char* name;
    std::string text;
};

std::vector<Body> bodies() {
    return {
        {"plain",
         R"({"isSuccessful":false,"error":"refused","detail":"{\"password\":\"S3CRET-in-detail\"}","cfg":{"antiTamperBypassSeeds":)"
         R"({"upgrade":"S3CRET-up","uninstall":"S3CRET-un"}},"password":"S3CRET-pw","urls":null})"},
        {"with blanks",
         "{\n  \"isSuccessful\" : false,\n  \"error\" : \"refused\",\n  \"cfg\" : { \"antiTamperBypassSeeds\" :\t{\n"
         "    \"upgrade\"  :  \"S3CRET-up\",\r\n    \"uninstall\"\t:\t\"S3CRET-un\" } },\n  \"password\" :\n"
         "    \"S3CRET-pw\",\n  \"Token\" : 12345  \n}\n"},
        {"with escapes",
         R"({"isSuccessful":false,"error":"refused","cfg":{"antiTamperBypassSeeds":{"\u0075pgrade":"S3CRET-up",)"
         R"("\u0075n\u0069nstall":"S3CRET-un"}},"pa\u0073sword":"S3CRET-pw","p\u0061ssphrase":{"v":"S3CRET-pp"}})"},
        {"cut short",
         R"({"isSuccessful":false,"cfg":{"antiTamperBypassSeeds":{"\u0075pgrade" : "S3CRET-up", "uninstall":)"
         "\n\"S3CRET-un\"}},\"password\": \"S3CRET-pw"},
    };
}

constexpr int kStatuses[] = {200, 403, 500, 502};

class ReplyStatusTest : public testing::ServerCommunicatorFixture {
protected:
    static nlohmann::json scripted(const char* method, const char* path, const Shape& shape,
                                   const nlohmann::json& envelope) {
        nlohmann::json reply{{"method", method}, {"path", path}, {"status", shape.status}, {"times", 1}};
        if (shape.envelope) {
            reply["json"] = envelope;
        } else {
            reply["body"] = shape.body;
        }
        return reply;
    }
    // The outcome of an operation that throws on failure: "failed: " and the error's text.
    static std::string outcome_of(const std::function<std::string()>& operation) {
        try {
            return operation();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }
};

TEST_F(ReplyStatusTest, EachRequestKindReadsItsReplyWhateverTheStatus) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    const nlohmann::json old_list{{"isSuccessful", false},
                                  {"error", "not looked at"},
                                  {"actions", {{{"id", "old-1"}, {"type", "FULL_SCAN"}, {"params", nullptr}}}}};
    const nlohmann::json old_report_refused{{"isSuccessful", false}, {"error", "Action status not found"}};

    struct Kind {
        const char* name;
        // Scripts the replies for one shape and runs the request: its outcome.
        std::function<std::string(const Shape&)> run;
        // The outcome for a JSON envelope, whatever the status.
        std::string with_envelope;
        // What precedes the error of a body that is not JSON.
        std::string failure = "failed: ";
    };
    const std::vector<Kind> kinds = {
        {"status report",
         [&](const Shape& shape) {
             sim_->add_reply(scripted("POST", kReport, shape, {{"actions", {"get_actions_v2"}}}));
             return outcome_of([&] {
                 const auto words = send_status_update(ctx.report, ctx.shared, *ctx.clients.online, ctx.cfg.current);
                 return "notifications " + nlohmann::json(words).dump();
             });
         },
         R"(notifications ["get_actions_v2"])"},
        {"old action list",
         [&](const Shape& shape) {
             sim_->add_reply(scripted("GET", kOldList, shape, old_list));
             sim_->add_reply(scripted("PATCH", kOldReport, kShapes[0], {{"isSuccessful", true}, {"error", ""}}));
             return outcome_of([&] {
                 acknowledge_old_actions(*ctx.clients.config, ctx.shared);
                 return "acknowledged";
             });
         },
         "acknowledged"},
        {"old action report",
         [&](const Shape& shape) {
             sim_->add_reply(scripted("GET", kOldList, kShapes[0], old_list));
             sim_->add_reply(scripted("PATCH", kOldReport, shape, old_report_refused));
             return outcome_of([&] {
                 acknowledge_old_actions(*ctx.clients.config, ctx.shared);
                 return "acknowledged";
             });
         },
         "acknowledged"},
        {"event upload",
         [&](const Shape& shape) {
             add_event(ctx.events, ctx.report.status, ctx.shared, 1000, nlohmann::json{{"eventType", 4}});
             sim_->add_reply(scripted("POST", kEvents, shape, {{"isSuccessful", false}, {"error", "quota exceeded"}}));
             const auto sent = send_events(ctx.events, ctx.event_target(), ctx.shared);
             return sent ? std::string("accepted") : "failed: " + sent.error().message;
         },
         "failed: the service refused the batch with a text of 14 bytes", "failed: sending failed: "},
    };
    for (const auto& kind : kinds) {
        for (const auto& shape : kShapes) {
            SCOPED_TRACE(std::string(kind.name) + ", " + shape.name);
            sim_->clear_replies();
            sim_->clear_journal();
            logs_.clear();
            const std::string expected =
                shape.envelope ? kind.with_envelope : kind.failure + not_json(shape.status, shape.body);
            EXPECT_EQ(kind.run(shape), expected);
            EXPECT_FALSE(logs_.contains_substring("parse_error"));
            // An error status is warned of by its number alone.
            if (shape.status != 200) {
                EXPECT_TRUE(logs_.contains("Got response of status " + std::to_string(shape.status)))
                    << nlohmann::json(logs_.messages()).dump();
            }
        }
    }
    // A refused batch went again at once and was taken the second time; one whose reply could not be read stayed
    // (the two shapes without an envelope). The old action was reported as delivered whenever its list was read.
    EXPECT_EQ(ctx.events.stores.count(), 2);
}

// Whatever its status and however its members are written, a reply's credentials (the anti-tamper seeds, a
// password, JSON written into a text) reach no log line and no error's text; the status report and the
// configuration take every form of testing::credential_forms too. Warnings and errors never show the body: a status
// is warned of as "Got response of status N" (every status but 200 and 400), and the body reaches only debug lines.
TEST_F(ReplyStatusTest, NoKindStatusOrWritingOfABodyBringsACredentialIntoTheLogOrAnError) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    auto& registration = *ctx.enrolment.registration;
    testing::TempDir dir;
    const auto bundle = dir.path() / "bundle.zip";
    ASSERT_TRUE(write_file(bundle, "PK\x03\x04 pretend archive"));
    const LogUploadParams upload_params{.agent_version_tag = "1.0.0.1_none",
                                        .identity = AgentIdentity{42, "ep-7"},
                                        .logged_in_user = "alice",
                                        .upload_key = "Up1oad-Key-7"};

    struct Kind {
        const char* name;
        const char* method;
        const char* path;  // "^..." for a pattern
        std::function<std::string()> run;
        bool every_form = false;  // takes the credential forms besides the bodies
    };
    const std::vector<Kind> kinds = {
        {"status", "POST", "/api/epp-online/endpoint/sync/UpdateClientStatus",
         [&] {
             const auto words = send_status_update(ctx.report, ctx.shared, *ctx.clients.online, ctx.cfg.current);
             return "notifications " + nlohmann::json(words).dump();
         },
         true},
        {"configuration", "POST", "/api/epp-config/getCfg",
         [&] { return update_cfg(ctx.cfg, ctx.shared, *ctx.clients.config) ? "new" : "none"; }, true},
        {"core configuration", "POST", "/api/endpoint-registration/get-core-config",
         [&] { return registration.get_core_cfg() ? "seeds" : "none"; }},
        {"events", "POST", "/api/epp-online/endpoint/events/uploadV2",
         [&] {
             add_event(ctx.events, ctx.report.status, ctx.shared, 1000, nlohmann::json{{"eventType", 4}});
             const auto sent = send_events(ctx.events, ctx.event_target(), ctx.shared);
             return sent ? std::string("sent") : "failed: " + sent.error().message;
         }},
        {"log upload", "POST", "^/upload_vpn_logs/v1/.*",
         [&] {
             const auto uploaded = upload_logs(*ctx.clients.log_upload, bundle, "zip", upload_params, 1765000000);
             return uploaded ? "uploaded " + *uploaded : "failed: " + uploaded.error().message;
         }},
        {"region refresh", "GET", "/api/endpoint-registration/region/refresh",
         [&] { return registration.get_regional_urls_using_cert() ? "urls" : "none"; }},
        {"region lookup", "POST", "/api/endpoint-registration/region",
         [&] { return registration.get_regional_urls_using_token("tok-lookup").ok ? "urls" : "none"; }},
    };
    std::vector<Body> every_body = bodies();
    for (auto& form : testing::credential_forms()) every_body.push_back({form.name, std::move(form.body)});
    set_http_verbose(true);
    for (const auto& kind : kinds) {
        for (const int status : kStatuses) {
            for (const auto& body : kind.every_form ? every_body : bodies()) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(status) + ", " + body.name);
                sim_->clear_replies();
                sim_->clear_journal();
                logs_.clear();
                nlohmann::json reply{{"method", kind.method}, {"status", status}, {"body", body.text}, {"times", 1}};
                reply[std::string_view(kind.path).starts_with("^") ? "path_regex" : "path"] = kind.path;
                sim_->add_reply(reply);
                const std::string outcome = outcome_of(kind.run);
                // A refused event batch is posted again in the same pass, and then taken.
                const bool refused_batch = outcome.starts_with("failed: the service refused the batch");
                ASSERT_EQ(sim_->journal().size(), refused_batch ? 2u : 1u) << outcome;
                EXPECT_EQ(outcome.find(kSecretMark), std::string::npos) << outcome;
                const auto lines = logs_.lines();
                ASSERT_FALSE(lines.empty());
                const std::string warning = "Got response of status " + std::to_string(status);
                for (const auto& line : lines) {
                    EXPECT_EQ(line.message.find(kSecretMark), std::string::npos) << line.message;
                    if (line.message.starts_with("Got response of status")) {
                        EXPECT_EQ(line.message, warning);
                        EXPECT_EQ(line.level, spdlog::level::warn);
                    }
                    // No warning or error quotes the body: none holds a piece of it past its first characters.
                    if (line.level >= spdlog::level::warn) {
                        EXPECT_EQ(line.message.find(body.text.substr(0, std::min<std::size_t>(body.text.size(), 12))),
                                  std::string::npos)
                            << line.message;
                    }
                }
                EXPECT_EQ(logs_.contains(warning), status != 200) << nlohmann::json(logs_.messages()).dump();
                // The reply was logged all the same, at debug, its values described.
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
                    return line.level == spdlog::level::debug && line.message.starts_with("response of ") &&
                           line.message.find("<text, ") != std::string::npos;
                })) << nlohmann::json(logs_.messages()).dump();
            }
        }
    }
    set_http_verbose(false);
}

}  // namespace
}  // namespace zelk
