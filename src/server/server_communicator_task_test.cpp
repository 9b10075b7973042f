/*
 * Drives the server communicator task from outside against a simulated management service and
 * checks four things: what the task stores, what it sends to other tasks, how it changes its
 * timers and what it logs. Each test builds a task on the fixture's storage, hands it messages
 * through run_task and then reads the recorded operations, the service's journal and the stored
 * status. Most scenarios first enrol the device, because status reports and event storage need an
 * enrolment. Building a second task on the same storage plays the part of a restart. Scripted
 * replies replace the service's own answers, so failures can be placed at a chosen request.
 */
#include "server/server_communicator_task.h"

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/redaction.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/security_messages.h"
#include "messages/self_update_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "server/server_communicator_context.h"
#include "server/status_update.h"
#include "server/testing/server_task_storage.h"
#include "storage/events/event_info.h"
#include "storage/events/events.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
namespace sc = messages::server_communicator;
using namespace std::chrono_literals;
using testing::LogCapture;

// Shared by the tasks a test makes one after the other, since it protects the private key file
// that an earlier task may have left in the same storage.
constexpr const char* kPassphrase = "pass-phrase-of-19c";
constexpr const char* kRegion = "/api/endpoint-registration/region";
constexpr const char* kStart = "/api/endpoint-registration/registration/start";
constexpr const char* kCoreCfg = "/api/endpoint-registration/get-core-config";
constexpr const char* kStatus = "/api/epp-online/endpoint/sync/UpdateClientStatus";
// Recorded period changes name the affected timer by its message type as a plain int, so the
// enumerator is converted once here for those comparisons.
constexpr int kStatusType = static_cast<int>(ServerCommunicatorMessageType::SendStatusUpdate);

using testing::payload;
using testing::RecordingOperations;

// The notification texts of the events a message to the GUI communicator carries.
std::vector<std::string> event_texts(const testing::SentMessage& sent) {
    // Keeps the order of the events in the message, so comparing with a one-element vector checks
    // both the text and that exactly one event was sent.
    std::vector<std::string> texts;
    for (const auto& e : payload<messages::gui_communicator::Events>(sent)) texts.push_back(e->notification_text());
    return texts;
}

using Unknown = TaskMessage<ServerCommunicatorMessageType, static_cast<ServerCommunicatorMessageType>(9), void,
                            IServerCommunicatorMessage>;

// Holds the storage, the log capture and the recorded operations for one test, while the tests
// build the tasks themselves. That lets a test prepare stored state before construction, or build
// a second task on what the first one left behind.
class ServerCommunicatorTaskTest : public testing::MgmtSimSuite {
protected:
    // Account 4242 and endpoint "ep-1901" are the identity that a successful enrolment must store,
    // and "ep-1901" is also the name under which the tests queue notifications. Changing either
    // value here means changing those assertions too.
    void SetUp() override {
        MgmtSimSuite::SetUp();
        sim_->set_state({{"tokens", nullptr},
                         {"used_tokens", nlohmann::json::array()},
                         {"account_id", 4242},
                         {"endpoint_id", "ep-1901"},
                         {"urls", nullptr}});
    }

    // Builds fresh parameters on each call, but they refer to the same fixture storage, so state
    // that one task stores is what the next one reads at construction.
    ServerCommunicatorTaskParams params() {
        return storage_.params(*sim_, kPassphrase, nullptr);
    }

    // A second call in one test acts as a restart: the in-memory context starts anew while the
    // stored units and files stay.
    std::unique_ptr<ServerCommunicatorTask> make() { return std::make_unique<ServerCommunicatorTask>(params()); }

    // Runs the message to its end on the calling thread, so its effects can be checked on the next
    // line. An exception that leaves run_task reaches the test, which the failure cases rely on.
    template <typename M, typename... Args>
    void send(ServerCommunicatorTask& task, Args&&... args) {
        task.run_task(make_message<M>(std::forward<Args>(args)...), ops_);
    }

    // Enrols through the simulated service; the device is certified afterwards.
    void enrol(ServerCommunicatorTask& task) {
        // Goes through the real registration exchange instead of writing a certified status, so
        // the certificate, service URLs and core configuration exist as well. Later reports and
        // fetches depend on them.
        send<sc::Register>(task, std::string("token-19"));
        ASSERT_EQ(task.context().report.status.onboarding_state.status, OnboardingStatus::Certified)
            << task.context().report.status.onboarding_state.reason;
        // Registration itself sends messages and makes requests. Dropping them here lets a test
        // count from zero, for example expect exactly one status request after one report.
        ops_.clear();
        sim_->clear_journal();
    }

    // Reads the stored unit rather than the task's context, so it shows what a restart would find.
    // It returns a copy, or nullopt when no status has been stored, which is different from a
    // stored status with default values.
    std::optional<ServerCommunicatorStatus> stored_status() {
        auto s = world_.server_communication_status().get();
        if (!s) return std::nullopt;
        return **s;
    }

    // Counts what the journal holds now, so the result covers the time since the last
    // clear_journal, not the whole test.
    std::size_t count(const char* path) const { return sim_->requests_to(path).size(); }

    // Members are built in this order: the log capture comes before the storage so that it is
    // already listening, and the references below bind to parts of storage_, which must therefore
    // be declared ahead of them.
    LogCapture logs_;
    testing::ServerTaskStorage storage_;
    const fs::path& data_ = storage_.data;
    const fs::path& env_ = storage_.env;
    SqliteDb& db_ = storage_.db;
    WorldStorage& world_ = storage_.world;
    RecordingOperations ops_;
};

// Construction prepares a status in memory, including an agent id, but leaves the stored unit
// empty. The first tick is what writes it, so the two halves of the test check the storage before
// and after that tick.
TEST_F(ServerCommunicatorTaskTest, FirstStartWritesNothingUntilTheFirstTick) {
    auto task = make();
    EXPECT_TRUE(logs_.contains("Invalid server comm status (OK if this is the first time running agent)"));
    EXPECT_FALSE(stored_status());
    EXPECT_TRUE(fs::is_directory(data_ / "zipped_logs"));
    // With no stored configuration the current one carries -1 for profile and version, the same
    // values the deleted state falls back to.
    EXPECT_EQ(task->context().cfg.current.profileId, -1);
    EXPECT_EQ(task->context().cfg.current.cfgVersion, -1);
    EXPECT_EQ(task->context().report.status.agentId.size(), 36u);
    EXPECT_TRUE(logs_.contains("Agent ID: " + task->context().report.status.agentId));
    EXPECT_TRUE(logs_.contains("logged-in-user: <NO-USER>"));
    EXPECT_EQ(task->context().report.client_status.endpointInfo.machineName, "lab-mac");
    EXPECT_EQ(task->context().report.client_status.endpointInfo.systemBootTimeEpoch, 1700000000);

    task->start_timers(ops_);
    using T = RecordingOperations::Timer;
    const std::string n(kServerCommunicatorTaskName);
    // The third element of an entry is the period and the last is the message type. The second
    // entry, with period 30, is the one that StatusPeriodFollowsTheStoredState picks out by index,
    // so the order of registration matters to that test as well.
    EXPECT_EQ(ops_.timers(), (std::vector<T>{{n, 0, 10, 0}, {n, 0, 30, 1}, {n, 600, 14400, 2},
                                          {n, 18000, 18000, 6}, {n, 600, 86400, 7}}));

    // The tick finds no enrolment and stores NeedsToken. Both flags are written as an explicit
    // false, not left absent.
    send<sc::Tick>(*task);
    auto status = stored_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->onboarding_state.status, OnboardingStatus::NeedsToken);
    EXPECT_FALSE(status->connected);
    EXPECT_EQ(status->deleted, false);
    EXPECT_EQ(status->cert_expired, false);
    // Not enrolled: no report is sent.
    send<sc::SendStatusUpdate>(*task);
    EXPECT_EQ(count(kStatus), 0u);
}

// The stored flags choose the report period when timers start: 30 normally, 86400 when deleted and
// none when the certificate has expired. The last case sets both flags and expects no period, so
// an expired certificate wins over deletion.
TEST_F(ServerCommunicatorTaskTest, StatusPeriodFollowsTheStoredState) {
    struct Case {
        const char* name;
        std::optional<bool> deleted;
        std::optional<bool> cert_expired;
        // nullopt means the timer is registered without a period, so the report does not repeat.
        std::optional<std::int64_t> period;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"none", false, false, 30, nullptr},
        {"fields absent", std::nullopt, std::nullopt, 30, nullptr},
        {"deleted", true, false, 86400, "Detected endpoint deletion on startup, initiating deleted state."},
        {"certificate expired and deleted", true, true, std::nullopt,
         "Detected certificate expiration on startup, initiating certificate expired state."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerCommunicatorStatus stored;
        stored.deleted = c.deleted;
        stored.cert_expired = c.cert_expired;
        world_.server_communication_status().store(stored);
        logs_.clear();
        ops_.clear();
        // Must come after the store above, because the flags are read during construction. It is
        // also this construction that turns absent flags into a stored false.
        auto task = make();
        // Absent flags come back false and are written back at construction.
        EXPECT_EQ(stored_status()->deleted, c.deleted.value_or(false));
        EXPECT_EQ(stored_status()->cert_expired, c.cert_expired.value_or(false));
        task->start_timers(ops_);
        // All five timers are registered in every case. Only the period of the status entry
        // varies, so the expired state does not simply leave its timer out.
        ASSERT_EQ(ops_.timers().size(), 5u);
        EXPECT_EQ(std::get<1>(ops_.timers()[1]), 0);
        EXPECT_EQ(std::get<2>(ops_.timers()[1]), c.period);
        if (c.line) {
            EXPECT_TRUE(logs_.contains(c.line));
        }
    }
}

struct RegisterCase {
    const char* name;
    // Scripted replies laid over the simulated service. An empty list leaves the service's own
    // answers in place, which lead to a completed enrolment.
    std::vector<nlohmann::json> replies;
    std::string gui_text;
    OnboardingStatus onboarding;
    std::string reason;
    // Whether the attempt ends with an identity. The loop derives the rest from it: the stored
    // core configuration and service URLs, and the message to the telemetry task.
    bool identity;
};

TEST_F(ServerCommunicatorTaskTest, RegisterOutcomes) {
    // The refusal is expressed in the body through isSuccessful and error, with no HTTP status
    // scripted, so the task has to judge the outcome from the JSON.
    auto refusal = [](const std::string& path, const std::string& error) {
        return nlohmann::json{{"method", "POST"}, {"path", path},
                              {"json", {{"isSuccessful", false}, {"error", error}}}};
    };
    // Two cases refuse at the region route and still end differently. "Invalid request" becomes
    // BadToken, while "Region unavailable" together with a connectivity check answering 503
    // becomes Blocked, and the connection text replaces the service's own error as the reason. A
    // refusal at the start route keeps the service's error as the reason but gives the GUI a
    // general text.
    const std::vector<RegisterCase> cases = {
        {"completed", {}, "Registration completed successfully", OnboardingStatus::Certified, "", true},
        {"token invalid", {refusal(kRegion, "Invalid request")}, "Token is invalid", OnboardingStatus::BadToken,
         "Token is invalid", false},
        {"refused", {refusal(kStart, "Endpoint limit reached")}, "Endpoint registration failed",
         OnboardingStatus::Failed, "Endpoint limit reached", false},
        {"connection error",
         {refusal(kRegion, "Region unavailable"),
          {{"method", "GET"}, {"path", "/connectivity-check"}, {"status", 503}, {"body", ""}}},
         "Connection error. Check your Internet connection and try again", OnboardingStatus::Blocked,
         "Connection error. Check your Internet connection and try again", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the device back to unenrolled before each case. Left in place, the first case's
        // Certified status would make the next Register a no-op, and its certificate would let the
        // core configuration request go out in cases that expect none.
        fs::remove_all(env_ / "certificate.txt");
        world_.server_communication_status().clear();
        world_.core_cfg().clear();
        world_.service_urls().clear();
        sim_->clear_replies();
        sim_->clear_journal();
        for (const auto& r : c.replies) sim_->add_reply(r);
        ops_.clear();
        auto task = make();
        send<sc::Register>(*task, std::string("token-19"));

        const auto gui = ops_.sent_to(kGuiCommunicatorTaskName);
        // Exactly one message with one event goes to the GUI for each attempt, on success as well
        // as on failure, so the user gets one answer.
        ASSERT_EQ(gui.size(), 1u);
        EXPECT_EQ(gui[0].type, static_cast<int>(GuiCommunicatorMessageType::Events));
        EXPECT_EQ(event_texts(gui[0]), std::vector<std::string>{c.gui_text});
        auto status = stored_status();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->onboarding_state.status, c.onboarding);
        EXPECT_EQ(status->onboarding_state.reason, c.reason);
        EXPECT_EQ(status->identity.has_value(), c.identity);
        // The agent id stays the same whether registration succeeds or fails, and the stored copy
        // must agree with the one in memory.
        EXPECT_EQ(status->agentId, task->context().report.status.agentId);
        // The core configuration is asked for whatever the outcome (without a certificate the client declines).
        EXPECT_EQ(count(kCoreCfg), c.identity ? 1u : 0u);
        EXPECT_EQ(logs_.contains("failed to update the core cfg"), !c.identity);
        EXPECT_EQ(world_.core_cfg().get().has_value(), c.identity);
        EXPECT_EQ(world_.service_urls().get().has_value(), c.identity);
        EXPECT_EQ(ops_.sent_to(kTelemetryTaskName).size(), c.identity ? 1u : 0u);
        // Only a completed enrolment gives the other tasks something to act on. Telemetry learns
        // the service address, and the actions and self-update tasks get one message each.
        if (c.identity) {
            EXPECT_EQ(status->identity->endpointId, "ep-1901");
            EXPECT_EQ(payload<messages::telemetry::UpdateServiceUrl>(ops_.sent_to(kTelemetryTaskName)[0]),
                      sim_->base_url());
            EXPECT_EQ(ops_.sent_to(kEndpointActionsTaskName).size(), 1u);
            EXPECT_EQ(ops_.sent_to(kSelfUpdateTaskName).size(), 1u);
            EXPECT_TRUE(ops_.periods().empty());  // not detached: no resume
        }
    }
}

// The whole stored status is compared before and after, so even a rewritten field would show. As
// enrol empties the recordings, any message or request found here would come from the second
// Register alone.
TEST_F(ServerCommunicatorTaskTest, RegisterWhileCertifiedDoesNothing) {
    auto task = make();
    enrol(*task);
    const auto before = stored_status();
    send<sc::Register>(*task, std::string("token-19"));
    EXPECT_TRUE(logs_.contains("Got register command when we are already registered"));
    EXPECT_TRUE(ops_.sent().empty());
    EXPECT_TRUE(sim_->journal().empty());
    EXPECT_EQ(stored_status(), before);
}

// Registering a device in the deleted state does more than a first enrolment: it also resumes
// protection. Compare the completed case of RegisterOutcomes, where no timer period changes.
TEST_F(ServerCommunicatorTaskTest, RegisterWhileDeletedResumes) {
    ServerCommunicatorStatus stored;
    stored.deleted = true;
    stored.onboarding_state = {OnboardingStatus::NeedsToken, "Endpoint was deleted from previous account"};
    world_.server_communication_status().store(stored);
    auto task = make();
    send<sc::Register>(*task, std::string("token-19"));

    using P = RecordingOperations::PeriodChange;
    // The deleted state slows the status report to a period of 86400. Resuming must bring back 30,
    // otherwise the newly enrolled device would go on reporting at the slow rate.
    EXPECT_EQ(ops_.periods(), (std::vector<P>{{std::string(kServerCommunicatorTaskName), 30, kStatusType}}));
    const auto security = ops_.sent_to(kSecurityTaskName);
    ASSERT_EQ(security.size(), 1u);
    EXPECT_EQ(security[0].type, static_cast<int>(SecurityMessageType::EndpointActivityStatus));
    EXPECT_EQ(payload<messages::security::EndpointActivityStatus>(security[0]).active, true);
    EXPECT_TRUE(logs_.contains("Resuming protecting state"));
    auto status = stored_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->onboarding_state.status, OnboardingStatus::Certified);
    // The old flags must be cleared in storage too, since a task started later would read deleted
    // and enter the deleted state again.
    EXPECT_EQ(status->deleted, false);
    EXPECT_EQ(status->cert_expired, false);
}

struct ReplyCase {
    const char* name;
    nlohmann::json reply;  // scripted reply of the status route; null: the service's own answer
    // Whether the attempt counts as a success, which sets the communication time, or as a failure,
    // which raises the count by one.
    bool ok;
};

// The body decides the result, not the HTTP status: a 500 with a valid "actions" array is a
// success, while a 200 without "actions", or with a number inside it, is a failure.
TEST_F(ServerCommunicatorTaskTest, StatusReplies) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    // "times" 1 uses the reply up after one request, so a scripted failure cannot leak into the
    // next case or into the recovery at the end.
    const auto scripted = [](int status, const std::string& body) {
        return nlohmann::json{{"method", "POST"}, {"path", kStatus}, {"status", status}, {"body", body}, {"times", 1}};
    };
    const std::vector<ReplyCase> cases = {
        {"empty actions", nullptr, true},
        {"no actions", scripted(200, R"({"other":1})"), false},
        {"not JSON", scripted(200, "<html>busy</html>"), false},
        {"actions not strings", scripted(200, R"({"actions":[1]})"), false},
        {"HTTP 500 with JSON", scripted(500, R"({"actions":[]})"), true},
        {"certificate refused", scripted(400, "400 Bad Request: The SSL certificate error"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets values that either outcome must visibly change or keep: a success moves the time
        // above 0, and one failure raises the count to 1 while connected stays true.
        ctx.report.status.connected = true;
        ctx.report.failures = 0;
        ctx.report.status.lastCommunicationTime = 0;
        logs_.clear();
        if (!c.reply.is_null()) sim_->add_reply(c.reply);
        if (c.ok) {
            send<sc::SendStatusUpdate>(*task);
            EXPECT_TRUE(ctx.report.status.connected);
            EXPECT_EQ(ctx.report.failures, 0u);
            EXPECT_GT(ctx.report.status.lastCommunicationTime, 0);
        } else {
            // A failure reaches the runtime, except a refused certificate, which the task catches.
            try {
                send<sc::SendStatusUpdate>(*task);
            } catch (const std::exception&) {
            }
            EXPECT_EQ(ctx.report.failures, 1u);
            EXPECT_TRUE(ctx.report.status.connected);  // one failure leaves it as it was
            EXPECT_TRUE(logs_.contains_substring("Failed to send status update: "));
        }
    }
    EXPECT_TRUE(logs_.contains("Caught bad client certificate exception"));

    // Two failures in a row mark the server offline; a success resets the count.
    logs_.clear();
    // Traces the threshold: the first bad reply takes the count from 0 to 1 and leaves connected
    // true, the second takes it to 2 and turns connected false, and one good reply restores both.
    // A single lost request therefore does not show as an outage.
    ctx.report.failures = 0;
    sim_->add_reply(scripted(200, "nope"));
    EXPECT_ANY_THROW(send<sc::SendStatusUpdate>(*task));
    EXPECT_TRUE(ctx.report.status.connected);
    sim_->add_reply(scripted(200, "nope"));
    EXPECT_ANY_THROW(send<sc::SendStatusUpdate>(*task));
    EXPECT_FALSE(ctx.report.status.connected);
    EXPECT_TRUE(logs_.contains(
        "Marking connectivity to server as offline because the request failed 2 or more times in a row"));
    send<sc::SendStatusUpdate>(*task);
    EXPECT_TRUE(ctx.report.status.connected);
    EXPECT_EQ(ctx.report.failures, 0u);
}

// A proxy's error page in place of the service's reply is logged as its status, with the start of the page.
TEST_F(ServerCommunicatorTaskTest, AnErrorPageIsLoggedAsItsStatusNotAsUnreadableJson) {
    auto task = make();
    enrol(*task);
    struct Case {
        int status;
        std::string body;
        std::string logged;
    };
    // The logged sizes are byte counts of the bodies. The first is 8 + 45 + 7 = 60 with its line
    // ends, the second 12 + 300 + 14 = 326, so editing a body means recounting its number.
    const std::vector<Case> cases = {
        {502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>",
         "Failed to send status update: HTTP status 502, a reply that is not JSON: 60 bytes"},
        {503, "<html><body>" + std::string(300, '.') + "</body></html>",
         "Failed to send status update: HTTP status 503, a reply that is not JSON: 326 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        logs_.clear();
        sim_->add_reply(
            nlohmann::json{{"method", "POST"}, {"path", kStatus}, {"status", c.status}, {"body", c.body}, {"times", 1}});
        // The failure is logged and still leaves run_task as an exception, so the log checks below
        // come after the throw.
        EXPECT_ANY_THROW(send<sc::SendStatusUpdate>(*task));
        EXPECT_TRUE(logs_.contains(c.logged)) << nlohmann::json(logs_.messages()).dump();
        // "parse_error" is part of the JSON library's own exception text. Its absence shows that
        // the message describes the reply and does not pass on the parser's complaint.
        EXPECT_FALSE(logs_.contains_substring("parse_error"));
    }
}

TEST_F(ServerCommunicatorTaskTest, ReportCarriesTheSnapshotsAndReplacesInvalidText) {
    auto task = make();
    enrol(*task);
    SecurityTaskStatus security;
    security.protection_state = 1;
    // The bytes FF and FE are never valid in UTF-8, and the JSON library by default throws when it
    // writes such text. Each is replaced by U+FFFD, encoded as EF BF BD, so two bad bytes become
    // two replacement characters and the report still goes out.
    security.error = std::string("bad \xff\xfe path");
    world_.security_status().store(security);
    send<sc::SendStatusUpdate>(*task);
    auto reports = sim_->requests_to(kStatus);
    ASSERT_EQ(reports.size(), 1u);
    auto body = nlohmann::json::parse(reports[0]["body"].get<std::string>());
    EXPECT_EQ(body["generalSecurityStatus"], 1);
    EXPECT_EQ(body["errorState"], "bad \xEF\xBF\xBD\xEF\xBF\xBD path");
    EXPECT_EQ(body["lastUpdateTime"], -1);  // no self-update status stored
    EXPECT_EQ(body["endpointInfo"]["machineName"], "lab-mac");
    EXPECT_EQ(body["currentProfileId"], -1);
    EXPECT_TRUE(task->context().report.status.connected);

    // Without a security status nothing is sent and nothing counted.
    world_.security_status().clear();
    sim_->clear_journal();
    send<sc::SendStatusUpdate>(*task);
    EXPECT_EQ(count(kStatus), 0u);
    EXPECT_EQ(task->context().report.failures, 0u);
    EXPECT_TRUE(logs_.contains("Failed to get security task status for a status update"));
}

TEST_F(ServerCommunicatorTaskTest, DebugCopyOnTheFirstAndEveryTenthReport) {
    auto task = make();
    enrol(*task);
    // The counter is process-wide; count from wherever earlier tests left it.
    const int start = status_report_counter();
    std::vector<int> with_copy;
    // Twenty-one consecutive numbers hold three multiples of ten only when the first is one: from
    // 0 they are 0, 10 and 20, but from 3 just 10 and 20. Hence the size check after the loop
    // depends on start.
    for (int i = 0; i < 21; ++i) {
        logs_.clear();
        if (i % 2 == 1) {  // failed attempts count too
            sim_->add_reply({{"method", "POST"}, {"path", kStatus}, {"body", "x"}, {"times", 1}});
            EXPECT_ANY_THROW(send<sc::SendStatusUpdate>(*task));
        } else {
            send<sc::SendStatusUpdate>(*task);
        }
        // The opening brace belongs to the pattern so that only a line with the report's JSON
        // counts as a copy.
        if (logs_.contains_substring("Updating status with content {")) with_copy.push_back(start + i);
    }
    std::vector<int> expected;
    for (int n = start; n < start + 21; ++n) {
        if (n % 10 == 0) expected.push_back(n);
    }
    EXPECT_EQ(with_copy, expected);
    EXPECT_EQ(with_copy.size(), start % 10 == 0 ? 3u : 2u);
}

// A quarantine list of long paths makes a report of hundreds of kilobytes: its debug copy is bounded like a reply
// and names the report's size, while the report itself goes out whole.
TEST_F(ServerCommunicatorTaskTest, DebugCopyOfALongReportIsBounded) {
    auto task = make();
    enrol(*task);
    SecurityTaskStatus security;
    security.quarantined_files.emplace();
    // One hundred paths of over 4000 characters give more than 400,000 bytes, so an unbounded copy
    // would clearly exceed the limit checked below.
    for (int i = 0; i < 100; ++i) {
        security.quarantined_files->push_back(
            {"q" + std::to_string(i), "/home/u/" + std::string(4000, 'p') + std::to_string(i), 1, "EICAR", {}});
    }
    world_.security_status().store(security);
    std::optional<std::string> copy;
    // Ten consecutive reports must include one whose number is a multiple of ten, wherever the
    // process-wide counter stands. The loop ends at the first copy, so the last journalled report
    // is the one that was copied.
    for (int i = 0; i < 10 && !copy; ++i) {  // a copy goes with every tenth report
        logs_.clear();
        send<sc::SendStatusUpdate>(*task);
        for (const auto& line : logs_.lines()) {
            if (line.message.starts_with("Updating status with content ")) copy = line.message;
        }
    }
    ASSERT_TRUE(copy);
    // The extra 100 bytes leave room for the text before the copy and the size note after it, as
    // the limit applies to the copied content.
    EXPECT_LE(copy->size(), kLoggedReplyBytes + 100) << copy->size();
    EXPECT_TRUE(copy->ends_with(" bytes)")) << copy->substr(copy->size() - std::min<std::size_t>(copy->size(), 80));
    const auto reports = sim_->requests_to(kStatus);
    ASSERT_FALSE(reports.empty());
    const auto body = nlohmann::json::parse(reports.back()["body"].get<std::string>());
    EXPECT_EQ(body["quarantinedFiles"].size(), 100u);
}

TEST_F(ServerCommunicatorTaskTest, DeletedNotificationEntersTheDeletedStateOnce) {
    auto task = make();
    enrol(*task);
    Cfg cfg;
    cfg.profileId = 7;
    cfg.cfgVersion = 2;
    world_.cfg().store(cfg);
    // The configuration was stored after enrolment, so the context still holds the old one until
    // this tick loads it and tells the security task. Without this step the later return to -1
    // would prove nothing.
    send<sc::Tick>(*task);  // first tick: the stored configuration is applied
    EXPECT_EQ(task->context().cfg.current.profileId, 7);
    ASSERT_EQ(ops_.sent_to(kSecurityTaskName).size(), 1u);
    EXPECT_EQ(ops_.sent_to(kSecurityTaskName)[0].type, static_cast<int>(SecurityMessageType::ConfigurationUpdated));
    ops_.clear();

    // The same word comes twice in one reply. The first enters the deleted state and the second
    // must find it already entered, which is why one period change and one security message are
    // expected, not two.
    sim_->queue_notifications("ep-1901", {"deleted", "deleted"});
    send<sc::SendStatusUpdate>(*task);
    using P = RecordingOperations::PeriodChange;
    EXPECT_EQ(ops_.periods(), (std::vector<P>{{std::string(kServerCommunicatorTaskName), 86400, kStatusType}}));
    const auto security = ops_.sent_to(kSecurityTaskName);
    ASSERT_EQ(security.size(), 1u);
    EXPECT_EQ(payload<messages::security::EndpointActivityStatus>(security[0]).active, false);
    // The configuration has to go from storage and from memory alike. If only the memory were
    // reset, the stored copy would still be there for a later load.
    EXPECT_FALSE(world_.cfg().get());
    EXPECT_EQ(task->context().cfg.current.profileId, -1);
    auto status = stored_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->deleted, true);
    // The report that brought the notification succeeded, yet the status ends as not connected, so
    // entering the deleted state has the last word over the successful exchange.
    EXPECT_FALSE(status->connected);
    EXPECT_EQ(status->onboarding_state,
              (OnboardingState{OnboardingStatus::NeedsToken, "Endpoint was deleted from previous account"}));
    EXPECT_TRUE(logs_.contains("Got endpoint deletion notification."));

    // Still reporting while deleted; "deleted" again changes nothing.
    ops_.clear();
    sim_->queue_notifications("*", {"deleted"});
    send<sc::SendStatusUpdate>(*task);
    EXPECT_EQ(count(kStatus), 2u);
    EXPECT_TRUE(ops_.sent().empty());
    EXPECT_TRUE(ops_.periods().empty());
}

// Works through the notification words one after another on a single enrolled task. The step with
// "deleted_uninstall" has to stay last, because it removes the enrolment that the other steps
// need.
TEST_F(ServerCommunicatorTaskTest, NotificationEffects) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();

    // Unknown words are ignored; "get_actions_v2" asks the actions task to fetch.
    sim_->queue_notifications("ep-1901", {"no_such_word", "get_actions_v2"});
    send<sc::SendStatusUpdate>(*task);
    // Two words were delivered but one message was sent, so the unknown word had no effect and did
    // not stop the word after it.
    ASSERT_EQ(ops_.sent().size(), 1u);
    EXPECT_EQ(ops_.sent()[0].task, kEndpointActionsTaskName);
    EXPECT_EQ(ops_.sent()[0].type, static_cast<int>(EndpointActionsMessageType::FetchActions));

    // "update_core_configuration" fetches and stores the core configuration.
    world_.core_cfg().clear();
    // Enrolment has already stored a core configuration, so it is cleared first and the service is
    // given new seeds. Finding "u-2" in storage afterwards shows that this notification fetched
    // it.
    sim_->set_state({{"bypass_seeds", {{"upgrade", "u-2"}, {"uninstall", "n-2"}}}});
    sim_->queue_notifications("ep-1901", {"update_core_configuration"});
    send<sc::SendStatusUpdate>(*task);
    ASSERT_TRUE(world_.core_cfg().get());
    EXPECT_EQ((*world_.core_cfg().get())->anti_tamper_bypass_seeds.upgrade, "u-2");

    // The old action list: every action acknowledged as delivered, with its id kept as one path segment.
    const nlohmann::json list = {{"isSuccessful", true},
                                 {"error", ""},
                                 {"actions",
                                  {{{"id", "a-1"}, {"type", "SCAN"}, {"params", nullptr}},
                                   {{"id", "a/2"}, {"type", "SCAN"}, {"params", {{"x", 1}}}},
                                   {{"id", "a-3"}, {"type", "SCAN"}, {"params", nullptr}}}}};
    sim_->add_reply({{"method", "GET"}, {"path", "/api/epp-config/actions"}, {"json", list}, {"times", 1}});
    sim_->add_reply({{"method", "PATCH"}, {"path_regex", "/api/epp-config/actions/.*"},
                     {"json", {{"isSuccessful", true}, {"error", ""}}}});
    sim_->clear_journal();
    sim_->queue_notifications("ep-1901", {"get_actions"});
    send<sc::SendStatusUpdate>(*task);
    std::vector<std::string> patched;
    for (const auto& entry : sim_->journal()) {
        if (entry["method"] == "PATCH") {
            patched.push_back(entry["path"]);
            auto body = nlohmann::json::parse(entry["body"].get<std::string>());
            EXPECT_EQ(body["status"]["stage"], "DELIVERED");
            EXPECT_EQ(body["status"]["message"], "");
            // The bound is in milliseconds since the Unix epoch. A timestamp in seconds, about a
            // thousand times smaller, would fail here.
            EXPECT_GT(body["status"]["timestamp"].get<std::int64_t>(), 1700000000000);
        }
    }
    // The slash in "a/2" is percent-encoded as %2F. Sent as it is, it would split the id into two
    // path segments and address a different resource. The acknowledgements keep the order of the
    // list.
    EXPECT_EQ(patched, (std::vector<std::string>{"/api/epp-config/actions/a-1", "/api/epp-config/actions/a%2F2",
                                                 "/api/epp-config/actions/a-3"}));

    // A failing notification is logged and the next one still runs.
    sim_->add_reply({{"method", "GET"}, {"path", "/api/epp-config/actions"}, {"json", {{"isSuccessful", true}}},
                     {"times", 1}});
    ops_.clear();
    // The scripted action list lacks "actions", so the first word fails. Failures are contained
    // per notification: the second word still runs, and the report stays a success with connected
    // true.
    sim_->queue_notifications("ep-1901", {"get_actions", "get_actions_v2"});
    send<sc::SendStatusUpdate>(*task);
    EXPECT_TRUE(logs_.contains_substring("Failed processing action 'get_actions': "));
    EXPECT_EQ(ops_.sent_to(kEndpointActionsTaskName).size(), 1u);
    EXPECT_TRUE(ctx.report.status.connected);

    // "deleted_uninstall" wipes the enrolment and asks for the uninstallation.
    ops_.clear();
    world_.cfg().store(Cfg{});
    // Unlike "deleted", this word drops the identity and leaves the deleted flag false, so no slow
    // reporting period is set. Without an identity the report handler sends nothing, as the last
    // check shows.
    sim_->queue_notifications("ep-1901", {"deleted_uninstall"});
    send<sc::SendStatusUpdate>(*task);
    EXPECT_TRUE(logs_.contains("Got endpoint deletion and uninstallation notification."));
    auto status = stored_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->onboarding_state,
              (OnboardingState{OnboardingStatus::NeedsToken, "Endpoint was wiped from previous account"}));
    EXPECT_FALSE(status->identity);
    EXPECT_FALSE(status->connected);
    EXPECT_EQ(status->deleted, false);
    EXPECT_FALSE(world_.cfg().get());
    EXPECT_FALSE(world_.core_cfg().get());
    const auto self_update = ops_.sent_to(kSelfUpdateTaskName);
    ASSERT_EQ(self_update.size(), 1u);
    EXPECT_EQ(self_update[0].type, static_cast<int>(SelfUpdateMessageType::Uninstall));
    EXPECT_TRUE(ops_.periods().empty());
    // No longer reporting.
    sim_->clear_journal();
    send<sc::SendStatusUpdate>(*task);
    EXPECT_EQ(count(kStatus), 0u);
}

TEST_F(ServerCommunicatorTaskTest, CertificateExpiredStateStopsTheReport) {
    auto task = make();
    enrol(*task);
    world_.cfg().store(Cfg{});
    // Enters the state directly instead of through an expired certificate. The nullopt period
    // stops the repeating report altogether, whereas the deleted state only slows it down.
    enter_cert_expired_state(task->context().report, task->context().cfg, task->context().shared, ops_);
    using P = RecordingOperations::PeriodChange;
    EXPECT_EQ(ops_.periods(), (std::vector<P>{{std::string(kServerCommunicatorTaskName), std::nullopt, kStatusType}}));
    ASSERT_EQ(ops_.sent_to(kSecurityTaskName).size(), 1u);
    EXPECT_EQ(payload<messages::security::EndpointActivityStatus>(ops_.sent_to(kSecurityTaskName)[0]).active, false);
    EXPECT_FALSE(world_.cfg().get());
    EXPECT_FALSE(task->context().report.status.connected);
    EXPECT_TRUE(logs_.contains("Entering cert expired state"));
}

TEST_F(ServerCommunicatorTaskTest, EventsAreStoredOnlyWhileEnrolled) {
    auto task = make();
    EventList events{std::make_shared<CoreDumpDetectedEvent>()};
    send<sc::Events>(*task, events);
    EXPECT_EQ(task->context().events.stores.count(), 0);
    enrol(*task);
    send<sc::Events>(*task, events);
    // Two batches were handed over but one event is stored. The batch sent before enrolment was
    // dropped, not kept back and stored once the device was enrolled.
    EXPECT_EQ(task->context().events.stores.count(), 1);
}

TEST_F(ServerCommunicatorTaskTest, EnrolmentLeftPendingIsFinishedAtATickWithoutANewToken) {
    constexpr const char* kDone = "/api/endpoint-registration/registration/done";
    const auto gateway_page = nlohmann::json{
        {"method", "POST"}, {"path", kDone}, {"status", 502}, {"body", "<html>Bad gateway</html>"}};
    // Without "times" the reply answers each confirmation until clear_replies, so both the first
    // attempt and the ticks after the restart fail in the same way.
    sim_->add_reply(gateway_page);  // every confirmation fails until the reply goes
    {
        auto task = make();
        send<sc::Register>(*task, std::string("token-19"));
        EXPECT_EQ(event_texts(ops_.sent_to(kGuiCommunicatorTaskName).at(0)),
                  std::vector<std::string>{"Endpoint registration failed"});
    }
    ASSERT_TRUE(fs::exists(env_ / "pending_enrolment.json"));
    ASSERT_EQ(stored_status()->onboarding_state.status, OnboardingStatus::Failed);
    // Taken before the restart and compared at the end: the finished enrolment must belong to the
    // same agent id that began it.
    const std::string agent_id = stored_status()->agentId;

    // A restarted task: while the service cannot confirm, every tick tries again and the status stays as it is.
    auto task = make();
    ops_.clear();
    // The first attempt and these two ticks make three confirmations. The failed retries neither
    // change the status nor notify the GUI, so the user is not told of a failure at each tick.
    for (int tick = 0; tick < 2; ++tick) send<sc::Tick>(*task);
    EXPECT_EQ(count(kDone), 3u);
    EXPECT_EQ(stored_status()->onboarding_state.status, OnboardingStatus::Failed);
    EXPECT_TRUE(logs_.contains_substring("The pending enrolment is not finished yet, trying again later: "));
    EXPECT_TRUE(ops_.sent_to(kGuiCommunicatorTaskName).empty());

    sim_->clear_replies();
    send<sc::Tick>(*task);
    const auto status = stored_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->onboarding_state.status, OnboardingStatus::Certified);
    EXPECT_EQ(status->onboarding_state.reason, "");
    EXPECT_EQ(status->identity, (AgentIdentity{.accountId = 4242, .endpointId = "ep-1901"}));
    EXPECT_EQ(status->agentId, agent_id);
    EXPECT_FALSE(fs::exists(env_ / "pending_enrolment.json"));
    // The counts still cover the first attempt, so 1 means that the tick repeated only the
    // confirmation. The region and start requests were not made again, which is why no new token
    // is needed.
    EXPECT_EQ(count(kStart), 1u);
    EXPECT_EQ(count(kRegion), 1u);
    EXPECT_TRUE(world_.service_urls().get().has_value());
    EXPECT_TRUE(world_.core_cfg().get().has_value());
    EXPECT_EQ(event_texts(ops_.sent_to(kGuiCommunicatorTaskName).at(0)),
              std::vector<std::string>{"Registration completed successfully"});
    // Certified from here on: the next ticks ask nothing more.
    send<sc::Tick>(*task);
    // Three failed confirmations and one that succeeded make four. The number stays there because
    // the pending record is gone and the status is Certified.
    EXPECT_EQ(count(kDone), 4u);
}

// Covers the two ways a pending record goes away other than by a successful confirmation: the
// stored status already says Certified, or the service gives a definite refusal. A gateway error,
// by contrast, keeps the record for another try.
TEST_F(ServerCommunicatorTaskTest, PendingEnrolmentWhoseOutcomeIsStoredOrRefusedGoes) {
    struct Case {
        const char* name;
        bool certified;   // the outcome was stored before the stop
        bool refused;     // the service refuses the confirmation
        OnboardingStatus after;
    };
    const Case cases[] = {
        {"stored as enrolled: only the record was left", true, false, OnboardingStatus::Certified},
        {"confirmation refused", false, true, OnboardingStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_.server_communication_status().clear();
        sim_->clear_replies();
        sim_->add_reply(nlohmann::json{{"method", "POST"}, {"path", "/api/endpoint-registration/registration/done"},
                                       {"status", 502}, {"body", "<html>Bad gateway</html>"}, {"times", 1}});
        // The temporary task is destroyed at the end of the statement, so the task built further
        // down starts from storage and files alone.
        make()->run_task(make_message<sc::Register>(std::string("token-19")), ops_);
        ASSERT_TRUE(fs::exists(env_ / "pending_enrolment.json"));
        if (c.certified) {
            // Reproduces a stop between storing the outcome and removing the record. The next task
            // must then drop the record without asking the service, hence the expected count of 0.
            auto stored = *stored_status();
            stored.onboarding_state.status = OnboardingStatus::Certified;
            world_.server_communication_status().store(stored);
        }
        if (c.refused) {
            sim_->add_reply(nlohmann::json{{"method", "POST"},
                                           {"path", "/api/endpoint-registration/registration/done"},
                                           {"json", {{"isSuccessful", false}, {"error", "Endpoint was removed"}}}});
        }
        sim_->clear_journal();
        ops_.clear();
        auto task = make();
        send<sc::Tick>(*task);
        EXPECT_FALSE(fs::exists(env_ / "pending_enrolment.json"));
        EXPECT_EQ(stored_status()->onboarding_state.status, c.after);
        EXPECT_EQ(count("/api/endpoint-registration/registration/done"), c.refused ? 1u : 0u);
        // The status was already Failed after the gateway error, so the status alone cannot show
        // that the refusal was taken in. The new reason and the message to the GUI do.
        if (c.refused) {
            EXPECT_EQ(stored_status()->onboarding_state.reason, "Endpoint was removed");
            EXPECT_EQ(event_texts(ops_.sent_to(kGuiCommunicatorTaskName).at(0)),
                      std::vector<std::string>{"Endpoint registration failed"});
        }
    }
}

// A type value that the task does not handle must pass without an exception, a message to another
// task or a request to the service.
TEST_F(ServerCommunicatorTaskTest, UnknownMessageTypeIsIgnored) {
    auto task = make();
    task->run_task(make_message<Unknown>(), ops_);
    EXPECT_TRUE(ops_.sent().empty());
    EXPECT_TRUE(sim_->journal().empty());
}

TEST(ConvertIpToUint, Table) {
    EXPECT_EQ(convert_ip_to_uint(std::nullopt), std::nullopt);
    EXPECT_EQ(convert_ip_to_uint(std::string()), std::nullopt);
    // The first octet goes into the highest byte: 10, 1, 2 and 3 become 0A, 01, 02 and 03, giving
    // 167838211. Absent, empty and unparsable text yield nullopt rather than 0, which would be the
    // address 0.0.0.0.
    EXPECT_EQ(convert_ip_to_uint(std::string("10.1.2.3")), 0x0A010203u);
    EXPECT_EQ(convert_ip_to_uint(std::string("not-an-ip")), std::nullopt);
}

}  // namespace
}  // namespace zelk
