/*
 * Drives the task by calling run_task and start_timers directly, with no scheduler running: timers
 * land in a recorder, and the manager talks to a simulated service. What reached the manager is
 * judged by its log lines and by the requests the simulator saw. The two service addresses, /one
 * and /two, tell which URL was in use for a fetch.
 */
#include "messages/endpoint_actions_messages.h"
#include "actions/endpoint_actions_task.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "messages/gui_communicator_messages.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using nlohmann::json;
namespace ea = messages::endpoint_actions;

// The task over a real manager whose service needs no certificate (scripted replies only).
class EndpointActionsTaskTest : public testing::MgmtSimSuite {
protected:
    // The base set-up goes first because the replies are added to its simulator. The empty
    // newActions list lets a fetch succeed while leaving nothing to store.
    void SetUp() override {
        MgmtSimSuite::SetUp();
        for (const char* base : {"/one", "/two"}) {
            sim_->add_reply({{"method", "GET"}, {"path", std::string(base) + "/actions"}, {"cert_required", false},
                             {"json", {{"newActions", json::array()}}}});
        }
    }

    // The manager starts on /one. It is given ops and db, which are fixture members and so outlive
    // the task that each test holds as a local.
    std::unique_ptr<EndpointActionsTask> make_task() {
        ActionManager manager(std::make_unique<ActionsStorage>(db, "endpoint_actions"),
                              std::make_unique<EppActionMapper>(ops),
                              std::make_unique<EppHttpClientAdapter>(
                                  HttpClient(sim_->url("/one"), sim_->ca_path().string(), true, std::nullopt,
                                             testing::sim_client_options())));
        return std::make_unique<EndpointActionsTask>(std::move(manager));
    }

    testing::LogCapture logs;
    testing::TempDir dir;
    SqliteDb db{dir.path() / "db.dat"};
    testing::RecordingOperations ops;
};

TEST_F(EndpointActionsTaskTest, TimerRunsAtOnceThenEveryThirtySeconds) {
    auto task = make_task();
    task->start_timers(ops);
    const auto timers = ops.timers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0], std::make_tuple(std::string(kEndpointActionsTaskName), std::int64_t{0},
                                         std::optional<std::int64_t>(30), 0));
    // The factory makes the message the timer will send; type 0 is the IterateActions message run
    // by hand below.
    EXPECT_EQ(ops.timer_factory(0)().type(), 0);
    task->run_task(make_message<ea::IterateActions>(), ops);
    EXPECT_TRUE(logs.contains("Iterating actions.. currently executing 0 actions. currenty 0 stored in db"));
}

TEST_F(EndpointActionsTaskTest, FetchAndServiceAddressMessagesReachTheManager) {
    auto task = make_task();
    task->run_task(make_message<ea::FetchActions>(), ops);
    task->run_task(make_message<ea::UpdateServiceUrl>(sim_->url("/two")), ops);
    EXPECT_TRUE(logs.contains("Got request to update service url to " + sim_->url("/two")));
    task->run_task(make_message<ea::FetchActions>(), ops);
    // One request each: the address change took effect between the two fetches, and nothing was
    // fetched again, since the empty replies left no actions behind.
    EXPECT_EQ(sim_->requests_to("/one/actions").size(), 1u);
    EXPECT_EQ(sim_->requests_to("/two/actions").size(), 1u);

    task->run_task(make_message<ea::DelayAction>(DelayActionData{"nobody", 120}), ops);
    EXPECT_TRUE(logs.contains("Cannot delay action nobody which is not running"));

    ActionInfo info;
    info.id = "stale";
    task->run_task(make_message<ea::UpdateStaleAction>(ActionEntry(info)), ops);
    EXPECT_TRUE(logs.contains("Got request to update action stale that might be stale already"));
}

TEST_F(EndpointActionsTaskTest, UnknownValuesAreIgnoredAndOtherInterfacesRefused) {
    auto task = make_task();
    // The interface is right, so the cast passes, but value 5 has no case in the switch and
    // nothing is requested.
    task->run_task(make_message<TaskMessage<EndpointActionsMessageType, static_cast<EndpointActionsMessageType>(5),
                                            void, IEndpointActionsMessage>>(),
                   ops);
    EXPECT_TRUE(sim_->journal().empty());
    try {
        task->run_task(make_message<messages::gui_communicator::UploadLogsAction>(nullptr), ops);
        // Reached when nothing was thrown. A try block is used here instead of EXPECT_THROW so
        // that the text can be compared too.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad cast from AnyMessage to a specific message type");
    }
    // A message with a known value but the wrong payload is refused too.
    EXPECT_THROW(task->run_task(make_message<TaskMessage<EndpointActionsMessageType, EndpointActionsMessageType::DelayAction,
                                                          void, IEndpointActionsMessage>>(),
                                ops),
                 std::runtime_error);
    // The task goes on.
    task->run_task(make_message<ea::FetchActions>(), ops);
    // The refused messages made no request, so the one counted here is this last fetch.
    EXPECT_EQ(sim_->requests_to("/one/actions").size(), 1u);
}

}  // namespace
}  // namespace zelk
