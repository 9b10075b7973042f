// Whatever its status and however its members are written, a reply's credentials (the anti-tamper seeds, a
// password, JSON written into a text) reach no log line and no error's text: each request kind of the server
// communicator against the simulated service, each status, each way of writing the body.

#include "core/http/http_client.h"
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

// Every secret of the bodies below holds it; no other text does.
constexpr std::string_view kSecretMark = "S3CRET";

// Drives seven request kinds of an enrolled communicator against a simulated service and searches
// what comes back for a marker planted in the reply bodies. The test crosses the kinds with four
// statuses and four bodies, 7 x 4 x 4 = 112 rounds. Each round scripts one reply, runs one
// operation, reduces its result or exception to a text, and looks for the marker in that text and
// in the captured log messages. The rounds share one task, so its state carries over from round to
// round, while replies, journal and logs are cleared before each.
struct Body {
    const char* name;
    std::string text;
};

std::vector<Body> bodies() {
    return {
        {"plain",
         R"({"isSuccessful":false,"error":"{\"password\":\"S3CRET-in-error\"}","cfg":{"antiTamperBypassSeeds":)"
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

class ReplySecretsTest : public testing::ServerCommunicatorFixture {
protected:
    static nlohmann::json scripted(const char* method, const char* path, int status, const std::string& body) {
        // Each inner list is a pair that starts with a string, which is why nlohmann::json builds
        // an object here and not an array.
        nlohmann::json reply{{"method", method}, {"status", status}, {"body", body}, {"times", 1}};
        if (std::string_view(path).starts_with("^")) {
            reply["path_regex"] = path;
        } else {
            reply["path"] = path;
        }
        return reply;
    }
    // The outcome of an operation that throws on failure: what it answers or the error's text.
    static std::string outcome_of(const std::function<std::string()>& operation) {
        // A thrown error's text is returned like a normal answer, so it goes through the same
        // search and the remaining rounds still run.
        try {
            return operation();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }
};

TEST_F(ReplySecretsTest, NoKindStatusOrWritingOfABodyBringsACredentialIntoTheLogOrAnError) {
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
    };
    // The lambdas capture by reference and run later in the loops, so the task, the directory and
    // the upload parameters must stay alive until the loops end.
    const std::vector<Kind> kinds = {
        {"status", "POST", "/api/epp-online/endpoint/sync/UpdateClientStatus",
         [&] {
             // The returned words are dumped into the outcome, so a credential carried over into a
             // notification would be found too.
             const auto words = send_status_update(ctx.report, ctx.shared, *ctx.clients.online, ctx.cfg.current);
             return "notifications " + nlohmann::json(words).dump();
         }},
        {"configuration", "POST", "/api/epp-config/getCfg",
         [&] { return update_cfg(ctx.cfg, ctx.shared, *ctx.clients.config) ? "new" : "none"; }},
        {"core configuration", "POST", "/api/endpoint-registration/get-core-config",
         [&] { return registration.get_core_cfg() ? "seeds" : "none"; }},
        {"events", "POST", "/api/epp-online/endpoint/events/uploadV2",
         [&] {
             // An event is added on every run, so the send has something to upload whatever the
             // earlier rounds left behind.
             add_event(ctx.events, ctx.report.status, ctx.shared, 1000, nlohmann::json{{"eventType", 4}});
             const auto sent = send_events(ctx.events, ctx.event_target(), ctx.shared);
             return sent ? std::string("sent") : "failed: " + sent.error().message;
         }},
        {"log upload", "POST", "^/upload_vpn_logs/v1/.*",
         [&] {
             const auto uploaded = upload_logs(*ctx.clients.log_upload, bundle, "zip", upload_params, 1765000000);
             // A failure comes back as a value here, so its message is put into the outcome by
             // hand.
             return uploaded ? "uploaded " + *uploaded : "failed: " + uploaded.error().message;
         }},
        {"region refresh", "GET", "/api/endpoint-registration/region/refresh",
         [&] { return registration.get_regional_urls_using_cert() ? "urls" : "none"; }},
        {"region lookup", "POST", "/api/endpoint-registration/region",
         [&] { return registration.get_regional_urls_using_token("tok-lookup").ok ? "urls" : "none"; }},
    };
    set_http_verbose(true);
    for (const auto& kind : kinds) {
        for (const int status : kStatuses) {
            for (const auto& body : bodies()) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(status) + ", " + body.name);
                // Clearing comes before add_reply, which would otherwise lose its reply; it also
                // limits the checks below to this round.
                sim_->clear_replies();
                sim_->clear_journal();
                logs_.clear();
                sim_->add_reply(scripted(kind.method, kind.path, status, body.text));
                const std::string outcome = outcome_of(kind.run);
                // With no request made, the searches below would pass without having tested a
                // reply; a second request would mean more than the one scripted exchange.
                ASSERT_EQ(sim_->journal().size(), 1u) << outcome;
                EXPECT_EQ(outcome.find(kSecretMark), std::string::npos) << outcome;
                const auto messages = logs_.messages();
                // An empty list would let the loop below pass without checking anything.
                ASSERT_FALSE(messages.empty());
                for (const auto& message : messages) {
                    EXPECT_EQ(message.find(kSecretMark), std::string::npos) << message;
                }
                // The reply was logged all the same, masked: at debug when it was a success, as a warning else.
                EXPECT_TRUE(logs_.contains_substring("********")) << nlohmann::json(messages).dump();
            }
        }
    }
    set_http_verbose(false);
}

}  // namespace
}  // namespace zelk
