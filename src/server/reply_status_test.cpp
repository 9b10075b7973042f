// The server communicator's replies are read whatever their HTTP status: a JSON body decides by what it says, a
// body that is not JSON fails naming the status and the start of the body.

#include "server/event_upload.h"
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
    return "HTTP status " + std::to_string(status) + ", a reply that is not JSON: " + body;
}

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
         "failed: the service refused the batch: quota exceeded", "failed: sending failed: "},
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
            // An error status is logged with the start of its body.
            if (shape.status != 200) {
                EXPECT_TRUE(logs_.contains_substring(" of status " + std::to_string(shape.status) + " for "))
                    << nlohmann::json(logs_.messages()).dump();
            }
        }
    }
    // The refused batch stayed each time; the old action was reported as delivered whenever its list was read.
    EXPECT_EQ(ctx.events.stores.count(), 5);
}

}  // namespace
}  // namespace zelk
