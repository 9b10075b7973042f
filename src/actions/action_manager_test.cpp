#include "actions/testing/action_manager_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ActionManagerTest;
using testing::RecordingOperations;

TEST_F(ActionManagerTest, ANewActionIsStoredReportedAndStartedWhenDue) {
    auto manager = make_manager();
    const std::int64_t created = kNow + 5000;  // created "in the future": due five seconds from now
    sim_->queue_actions(json::array({action("a-1", "RESTORE_QUARANTINE", created, {{"quarantineId", "q-1"}})}));
    manager->process_server_actions();

    const auto first = reports("a-1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (json{{"updateSyncIndex", 1}, {"stage", "DELIVERED"}, {"terminationAck", false},
                              {"timestamp", kNow}, {"message", nullptr}}));
    auto entry = stored("a-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status.stage, EndpointActionStatus::DELIVERED);
    EXPECT_TRUE(entry->status.server_is_synced);
    EXPECT_EQ(entry->info.params, (json{{"quarantineId", "q-1"}}));
    EXPECT_TRUE(sim_->actions()["pending"].empty());

    manager->iterate_actions();
    EXPECT_TRUE(ops.sent().empty());
    clock->advance(5s);
    manager->iterate_actions();
    const auto started = ops.sent();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].task, kSecurityTaskName);
    EXPECT_EQ(started[0].type, 7);
    EXPECT_EQ(stored("a-1")->status.times_executed, 1u);

    // The security task restores the item: DONE is reported at the next pass and the row is deleted.
    handed_over()->set_stage(EndpointActionStatus::DONE);
    manager->iterate_actions();
    const auto all = reports("a-1");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["stage"], "DONE");
    EXPECT_EQ(all[1]["updateSyncIndex"], 2);
    EXPECT_FALSE(stored("a-1"));
    // Nothing more to start or report.
    manager->iterate_actions();
    EXPECT_EQ(ops.sent().size(), 1u);
    EXPECT_EQ(reports("a-1").size(), 2u);
}

// One action that cannot be read is reported as ERROR (when it names an id) and skipped; the others are handled.
// Only a reply that cannot be read as a whole is left unapplied.
TEST_F(ActionManagerTest, EachFetchedActionStandsAlone) {
    struct Case {
        const char* name;
        std::string reply;
        bool throws;
        std::vector<std::string> stored_ids;
        std::vector<std::string> refused_ids;  // reported as ERROR "Action could not be read"
        const char* reason = "";               // found in the refusals' internal message
    };
    const json good = action("ok", "FULL_SCAN", kTenMinutesAgo);
    json no_type = action("bad", "FULL_SCAN", kTenMinutesAgo);
    no_type.erase("type");
    json yesterday = action("s", "FULL_SCAN", 0);
    yesterday["createdAt"] = "yesterday";
    // 100,000 levels of parameters, beside a valid action.
    const std::string deep = R"({"newActions":[{"id":"deep","createdAt":1,"createdBy":1,"application":"console",)"
                             R"("type":"FULL_SCAN","params":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}," + good.dump() + "]}";
    const std::vector<Case> cases = {
        {"neither member", "{}", false, {}, {}},
        {"null members", json{{"newActions", nullptr}, {"terminateActions", nullptr}}.dump(), false, {}, {}},
        {"one valid, one malformed", json{{"newActions", {good, no_type}}}.dump(), false, {"bad", "ok"}, {"bad"},
         "key 'type' not found"},
        {"createdAt in words", json{{"newActions", {yesterday, good}}}.dump(), false, {"ok", "s"}, {"s"},
         "type must be number, but is string"},
        {"parameters nested too deep", deep, false, {"deep", "ok"}, {"deep"}, "nested deeper than 64 levels"},
        {"an element with no id", json{{"newActions", {42, json::object(), good}}}.dump(), false, {"ok"}, {}},
        {"termination not a string", json{{"newActions", {good}}, {"terminateActions", {7}}}.dump(), false, {"ok"},
         {}},
        {"newActions not a list", json{{"newActions", good}}.dump(), true, {}, {}},
        {"not an object", "[]", true, {}, {}},
        {"not JSON", "{\"newActions\":[", true, {}, {}},
        {"valid", json{{"newActions", {good}}}.dump(), false, {"ok"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch;
        SqliteDb own(scratch.path() / "db.dat");
        ActionManager manager(std::make_unique<ActionsStorage>(own, "endpoint_actions"),
                              std::make_unique<EppActionMapper>(ops, clock),
                              std::make_unique<EppHttpClientAdapter>(HttpClient(
                                  sim_->url("/api/endpoint-registration"), sim_->ca_path().string(), true,
                                  *certificate_, testing::sim_client_options())),
                              clock);
        sim_->clear_replies();
        sim_->clear_actions();
        sim_->add_reply({{"method", "GET"}, {"path", "/api/endpoint-registration/actions"}, {"body", c.reply}});
        if (c.throws) {
            EXPECT_ANY_THROW(manager.process_server_actions());
        } else {
            manager.process_server_actions();
        }
        std::vector<std::string> ids;
        for (const auto& [start, id] : ActionsStorage(own, "endpoint_actions").ids_by_start_time()) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.stored_ids);
        std::vector<std::string> refused;
        const json book = sim_->actions();
        for (const auto& [id, history] : book["history"].items()) {
            const auto& report = history.at(0).at("body");
            if (report["stage"] == "ERROR" && report["message"]["data"]["msg"] == "Action could not be read") {
                refused.push_back(id);
                EXPECT_NE(report["message"]["data"]["internal_msg"].get<std::string>().find(c.reason),
                          std::string::npos)
                    << report;
            }
        }
        EXPECT_EQ(refused, c.refused_ids);
        if (std::find(c.stored_ids.begin(), c.stored_ids.end(), "ok") != c.stored_ids.end()) {
            ASSERT_FALSE(reports("ok").empty());
            EXPECT_EQ(reports("ok")[0]["stage"], "DELIVERED");
        }
        // A refused action leaves once its report went through, like any finished one.
        manager.iterate_actions();
        for (const auto& id : c.refused_ids) EXPECT_FALSE(ActionsStorage(own, "endpoint_actions").find(id)) << id;
    }
}

// Whatever befalls one action of a reply (here a database that refuses its row), the others are handled.
TEST_F(ActionManagerTest, AnActionThatCannotBeStoredDoesNotStopTheReply) {
    auto manager = make_manager();
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON endpoint_actions WHEN NEW.id = 'doomed' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    sim_->queue_actions(json::array({action("doomed", "FULL_SCAN", kNow + 60'000),
                                     action("fine", "FULL_SCAN", kNow + 60'000)}));
    sim_->terminate_actions({"fine"});
    manager->process_server_actions();
    EXPECT_TRUE(logs.contains_substring("Failed handling action doomed: "));
    EXPECT_FALSE(stored("doomed"));
    ASSERT_TRUE(stored("fine"));
    EXPECT_EQ(stored("fine")->status.stage, EndpointActionStatus::TERMINATED);
    const auto sent = reports("fine");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["stage"], "DELIVERED");
    EXPECT_EQ(sent[1]["stage"], "TERMINATED");
}

// A stored row that cannot be read is skipped at start; the same id from the service replaces it.
TEST_F(ActionManagerTest, AnUnreadableStoredRowGivesWayToTheSameIdFromTheService) {
    {
        ActionsStorage storage(db, "endpoint_actions");
        storage.upsert(ActionEntry(action("torn", "FULL_SCAN", kTenMinutesAgo).get<ActionInfo>()));
    }
    db.exec("UPDATE endpoint_actions SET params = '{\"paths\":' WHERE id = 'torn'");
    auto manager = make_manager();
    EXPECT_TRUE(logs.contains_substring("Skipping unreadable action torn in endpoint_actions: "));
    sim_->queue_actions(json::array({action("torn", "FULL_SCAN", kNow + 60'000, {{"paths", {"/home"}}}),
                                     action("after", "FULL_SCAN", kNow + 60'000)}));
    manager->process_server_actions();
    EXPECT_FALSE(logs.contains_substring("Failed handling action"));
    ASSERT_TRUE(stored("torn"));
    EXPECT_EQ(stored("torn")->info.params, (json{{"paths", {"/home"}}}));
    EXPECT_EQ(stored("torn")->status.stage, EndpointActionStatus::DELIVERED);
    EXPECT_EQ(reports("torn").size(), 1u);
    EXPECT_EQ(reports("after").size(), 1u);
}

TEST_F(ActionManagerTest, AnActionReceivedAgainIsReportedWithItsStoredState) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("dup", "FULL_SCAN", kNow + 60'000)}));
    // The first report fails: the action stays unsynced.
    sim_->script_action_replies("dup", json::array({{{"isSuccessful", false}, {"error", "busy"}}}));
    manager->process_server_actions();
    EXPECT_FALSE(stored("dup")->status.server_is_synced);
    // The service sends it again (with another type, which is ignored).
    const json again = {{"newActions", {action("dup", "UPLOAD_LOGS", kNow)}}};
    sim_->add_reply({{"method", "GET"}, {"path", "/api/endpoint-registration/actions"}, {"json", again}, {"times", 1}});
    manager->process_server_actions();
    EXPECT_TRUE(logs.contains("Server sent an action that is already stored in our DB."));
    const auto sent = reports("dup");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(stored("dup")->info.type, "FULL_SCAN");
    EXPECT_TRUE(stored("dup")->status.server_is_synced);

    // Sent again while marked synced: reported again all the same, and flagged as odd.
    sim_->add_reply({{"method", "GET"}, {"path", "/api/endpoint-registration/actions"}, {"json", again}, {"times", 1}});
    manager->process_server_actions();
    EXPECT_TRUE(logs.contains(
        "Server sent an action that is already stored in our DB, even though it's marked as synced."));
    ASSERT_EQ(reports("dup").size(), 3u);
    EXPECT_EQ(reports("dup")[2]["updateSyncIndex"], 1);
}

TEST_F(ActionManagerTest, ReportRepliesDecideTheSyncedFlag) {
    struct Case {
        json envelope;
        bool synced;
    };
    const std::vector<Case> cases = {
        {{{"isSuccessful", true}, {"error", ""}}, true},
        {{{"isSuccessful", false}, {"error", "Action status not found"}}, true},
        {{{"isSuccessful", false}, {"error", "Action status not found "}}, false},
        {{{"isSuccessful", false}, {"error", "Internal"}}, false},
        {{{"isSuccessful", true}}, false},  // no "error": the port answers a failed envelope
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope.dump());
        const std::string id = "r-" + std::to_string(n++);
        sim_->script_action_replies(id, json::array({c.envelope}));
        sim_->queue_actions(json::array({action(id, "FULL_SCAN", kNow + 60'000)}));
        auto manager = make_manager();
        manager->process_server_actions();
        EXPECT_EQ(stored(id)->status.server_is_synced, c.synced);
        manager.reset();
        // Whatever the service did not take is reported again by the manager's last flush.
        EXPECT_EQ(reports(id).size(), c.synced ? 1u : 2u);
    }
}

TEST_F(ActionManagerTest, TerminationRequests) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("waiting", "FULL_SCAN", kNow + 600'000),
                                     action("upload", "UPLOAD_LOGS", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();  // starts "upload"
    ASSERT_EQ(ops.sent().size(), 1u);
    auto upload = handed_over();

    // Unknown: only logged. Waiting: TERMINATED and acknowledged. Executing but not yet RUNNING: unchanged.
    sim_->terminate_actions({"ghost", "waiting", "upload"});
    manager->process_server_actions();
    EXPECT_TRUE(logs.contains("Got terminatation for unknown action ghost"));
    EXPECT_TRUE(logs.contains("Action upload is in currently executing queue, but has not actually started yet. "
                              "cannot perform termination unless it either starts, or requeues the action"));
    const auto waiting = reports("waiting");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[1]["stage"], "TERMINATED");
    EXPECT_EQ(waiting[1]["terminationAck"], true);
    EXPECT_EQ(waiting[1]["updateSyncIndex"], 2);
    EXPECT_EQ(reports("upload").size(), 1u);
    EXPECT_EQ(upload->get_stage(), EndpointActionStatus::DELIVERED);
    EXPECT_EQ(sim_->actions()["terminating"], json::array({"ghost", "upload"}));

    // The next pass deletes the acknowledged TERMINATED row.
    manager->iterate_actions();
    EXPECT_FALSE(stored("waiting"));

    // Once the upload runs, a termination is acknowledged and the upload goes on (it has no terminate message).
    upload->set_stage(EndpointActionStatus::RUNNING);
    manager->iterate_actions();
    EXPECT_EQ(reports("upload").back()["stage"], "RUNNING");
    const std::size_t sent_before = ops.sent().size();
    manager->process_server_actions();
    const auto acked = reports("upload").back();
    EXPECT_EQ(acked["stage"], "RUNNING");
    EXPECT_EQ(acked["terminationAck"], true);
    EXPECT_TRUE(upload->get_entry().status.terminate_ack);
    EXPECT_EQ(ops.sent().size(), sent_before);
    EXPECT_EQ(sim_->actions()["terminating"], json::array({"ghost"}));
}

TEST_F(ActionManagerTest, TerminatingAFinishedActionKeepsItsEndStage) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("done", "FULL_SCAN", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();
    handed_over()->set_stage_with_error(EndpointActionStatus::ERROR, ActionError("scan failed"));
    // The report of ERROR fails, so the row stays and the object is dropped.
    sim_->script_action_replies("done", json::array({{{"isSuccessful", false}, {"error", "down"}}}));
    manager->iterate_actions();
    ASSERT_TRUE(stored("done"));
    sim_->terminate_actions({"done"});
    manager->process_server_actions();
    const auto last = reports("done").back();
    EXPECT_EQ(last["stage"], "ERROR");
    EXPECT_EQ(last["terminationAck"], true);
    EXPECT_EQ(last["message"]["data"]["msg"], "scan failed");
    manager->iterate_actions();
    EXPECT_FALSE(stored("done"));
}

TEST_F(ActionManagerTest, AnActionNobodyUpdatesTimesOutAfterMoreThan900Seconds) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("scan", "FULL_SCAN", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();
    ASSERT_EQ(ops.sent().size(), 1u);
    clock->advance(900s);
    manager->iterate_actions();
    EXPECT_EQ(stored("scan")->status.stage, EndpointActionStatus::DELIVERED);
    EXPECT_EQ(reports("scan").size(), 1u);
    clock->advance(1s);
    manager->iterate_actions();
    const auto sent = reports("scan");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["stage"], "ERROR");
    EXPECT_EQ(sent[1]["message"], (json{{"type", "error"}, {"data", {{"msg", "Action timed out"}, {"internal_msg", nullptr}}}}));
    EXPECT_FALSE(stored("scan"));
    // Nothing else is started for it.
    EXPECT_EQ(ops.sent().size(), 1u);
}

TEST_F(ActionManagerTest, ADelayCountsFromTheRequest) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("up", "UPLOAD_LOGS", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();
    ASSERT_EQ(ops.sent().size(), 1u);
    EXPECT_EQ(stored("up")->status.times_executed, 1u);

    manager->delay_action("up", 120);
    auto entry = stored("up");
    EXPECT_EQ(entry->status.stage, EndpointActionStatus::DELIVERED);
    // Put back in the stage the service has acknowledged: nothing new to report.
    EXPECT_EQ(entry->status.status_change_id, 1u);
    EXPECT_TRUE(entry->status.server_is_synced);
    EXPECT_EQ(entry->status.times_executed, 0u);
    // Not before 120 seconds from now, although the action was created ten minutes ago.
    manager->iterate_actions();
    EXPECT_EQ(ops.sent().size(), 1u);
    ASSERT_EQ(reports("up").size(), 1u);
    EXPECT_EQ(reports("up").back()["stage"], "DELIVERED");
    clock->advance(119s);
    manager->iterate_actions();
    EXPECT_EQ(ops.sent().size(), 1u);
    clock->advance(1s);
    manager->iterate_actions();
    ASSERT_EQ(ops.sent().size(), 2u);
    EXPECT_EQ(stored("up")->status.times_executed, 1u);

    manager->delay_action("other", 120);
    EXPECT_TRUE(logs.contains("Cannot delay action other which is not running"));
}

TEST_F(ActionManagerTest, StartUpPassEndsInterruptedActionsAndDropsOldOnes) {
    {
        ActionsStorage storage(db, "endpoint_actions");
        auto make = [&](const std::string& id, std::int64_t created, EndpointActionStatus stage, std::uint64_t starts) {
            ActionEntry e(action(id, "FULL_SCAN", created).get<ActionInfo>());
            e.status.set_stage(stage, *clock);
            e.status.times_executed = starts;
            e.status.server_is_synced = true;
            storage.upsert(e);
        };
        make("running", kTenMinutesAgo, EndpointActionStatus::RUNNING, 1);
        make("tried-3", kTenMinutesAgo, EndpointActionStatus::DELIVERED, 3);
        make("tried-2", kTenMinutesAgo + 1, EndpointActionStatus::DELIVERED, 2);
        make("old", kNow - ActionManager::kMaxAgeMs - 1, EndpointActionStatus::DELIVERED, 0);
        make("just-7-days", kNow - ActionManager::kMaxAgeMs, EndpointActionStatus::DELIVERED, 0);
        make("old-running", kNow - ActionManager::kMaxAgeMs - 1, EndpointActionStatus::RUNNING, 1);
    }
    auto manager = make_manager();
    struct Expect {
        std::string id;
        std::optional<std::string> error;  // reported error text, if any
        bool kept;
    };
    for (const auto& e : std::vector<Expect>{{"running", "Endpoint restarted while action was running", true},
                                             {"tried-3", "Action failed to start", true},
                                             {"tried-2", std::nullopt, true},
                                             {"old", std::nullopt, false},
                                             {"just-7-days", std::nullopt, true},
                                             {"old-running", "Endpoint restarted while action was running", false}}) {
        SCOPED_TRACE(e.id);
        const auto sent = reports(e.id);
        ASSERT_EQ(sent.size(), e.error ? 1u : 0u);
        if (e.error) {
            EXPECT_EQ(sent[0]["stage"], "ERROR");
            EXPECT_EQ(sent[0]["message"]["data"]["msg"], *e.error);
        }
        EXPECT_EQ(stored(e.id).has_value(), e.kept);
    }
    // The actions ended as ERROR are deleted by the first pass, and the oldest due one starts.
    manager->iterate_actions();
    EXPECT_FALSE(stored("running"));
    EXPECT_FALSE(stored("tried-3"));
    ASSERT_EQ(ops.sent().size(), 1u);
    EXPECT_EQ(handed_over()->get_id(), "just-7-days");
    EXPECT_EQ(stored("just-7-days")->status.times_executed, 1u);
}

TEST_F(ActionManagerTest, AnUnknownTypeEndsAsNotSupported) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("odd", "MAKE_COFFEE", kTenMinutesAgo),
                                     action("next", "FULL_SCAN", kTenMinutesAgo + 1)}));
    manager->process_server_actions();
    manager->iterate_actions();
    const auto sent = reports("odd");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["stage"], "ERROR");
    EXPECT_EQ(sent[1]["message"]["data"]["msg"], "Action MAKE_COFFEE not supported");
    EXPECT_EQ(stored("odd")->status.times_executed, 1u);
    // The next due action starts in the same pass.
    ASSERT_EQ(ops.sent().size(), 1u);
    EXPECT_EQ(handed_over()->get_id(), "next");
    manager->iterate_actions();
    EXPECT_FALSE(stored("odd"));
}

TEST_F(ActionManagerTest, ResetProgramReportsDoneInThePassThatStartsIt) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("reset", "RESET_PROGRAM", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();
    EXPECT_EQ(ops.resets(), 1);
    const auto sent = reports("reset");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["stage"], "DONE");
    // The program tears down: the manager's last flush stores DONE as acknowledged, and the next instance deletes
    // it without another report.
    manager.reset();
    EXPECT_EQ(stored("reset")->status.stage, EndpointActionStatus::DONE);
    auto next = make_manager();
    next->iterate_actions();
    EXPECT_FALSE(stored("reset"));
    EXPECT_EQ(reports("reset").size(), 2u);
    EXPECT_EQ(ops.resets(), 1);
}

TEST_F(ActionManagerTest, AStageSetWhileAReportIsSentIsReportedToo) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("race", "UPLOAD_LOGS", kTenMinutesAgo)}));
    manager->process_server_actions();
    // The GUI channel starts the upload at once, and finishes it while RUNNING is being reported.
    ops.set_on_send([](const testing::SentMessage& sent) {
        (*testing::payload_if<messages::gui_communicator::UploadLogsAction>(sent))
            ->set_stage(EndpointActionStatus::RUNNING);
    });
    ActionHandlePtr handle;
    port_->during_patch = [&] {
        if (!ops.sent().empty() && !handle) {
            handle = handed_over();
            handle->set_stage_with_message(EndpointActionStatus::DONE, std::string("ref-1"));
        }
    };
    manager->iterate_actions();
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->get_entry().status.server_is_synced);
    manager->iterate_actions();
    const auto sent = reports("race");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["stage"], "RUNNING");
    EXPECT_EQ(sent[2]["stage"], "DONE");
    EXPECT_EQ(sent[2]["message"]["data"]["reference_id"], "ref-1");
    EXPECT_FALSE(stored("race"));
}

TEST_F(ActionManagerTest, AFinishedActionKeepsItsRowUntilTheReportGoesThrough) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("a b/c", "FULL_SCAN", kTenMinutesAgo), action("later", "FULL_SCAN", kTenMinutesAgo + 1)}));
    manager->process_server_actions();
    manager->iterate_actions();
    handed_over()->set_stage(EndpointActionStatus::DONE);
    // The service is out of reach: the object is dropped, the row stays, and the next action may start.
    manager->set_url("https://127.0.0.1:1/api/endpoint-registration");
    manager->iterate_actions();
    ASSERT_TRUE(stored("a b/c"));
    EXPECT_FALSE(stored("a b/c")->status.server_is_synced);
    ASSERT_EQ(ops.sent().size(), 2u);
    EXPECT_EQ(handed_over(1)->get_id(), "later");
    manager->set_url(sim_->url("/api/endpoint-registration"));
    manager->iterate_actions();
    EXPECT_FALSE(stored("a b/c"));
    // The identifier travelled percent-encoded, as one path segment.
    EXPECT_EQ(reports("a b/c").back()["stage"], "DONE");
    EXPECT_EQ(sim_->requests_to("/api/endpoint-registration/actions/a%20b%2Fc").size(), 2u);
}


TEST_F(ActionManagerTest, ADelayedRunningActionIsDeliveredAgainOnce) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("up", "UPLOAD_LOGS", kTenMinutesAgo)}));
    manager->process_server_actions();
    manager->iterate_actions();
    handed_over()->set_stage(EndpointActionStatus::RUNNING);
    manager->iterate_actions();
    manager->delay_action("up", 0);
    manager->iterate_actions();  // reported, and started again
    manager->delay_action("up", 0);
    manager->iterate_actions();
    std::vector<std::string> seen;
    for (const auto& report : reports("up")) seen.push_back(report["stage"]);
    EXPECT_EQ(seen, (std::vector<std::string>{"DELIVERED", "RUNNING", "DELIVERED"}));
}

// Put back again and again (as while the engine's download keeps failing), an action ends at the bound counted
// from its first wait: neither the new handle of each start nor a restart of the daemon renews it.
TEST_F(ActionManagerTest, AWaitingActionEndsInErrorAtItsBound) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted while waiting" : "one run");
        sim_->clear_actions();
        ops.take();
        const std::string id = restart ? "restore-r" : "restore";
        auto manager = make_manager();
        sim_->queue_actions(json::array({action(id, "RESTORE_QUARANTINE", now_ms() - 1000, {{"quarantineId", "q"}})}));
        manager->process_server_actions();
        std::int64_t waited_ms = 0;
        std::size_t starts = 0;
        while (true) {
            manager->iterate_actions();
            const auto sent = ops.take();
            if (sent.empty()) break;
            ++starts;
            ASSERT_LE(starts, 40u);
            EXPECT_EQ(stored(id)->status.stage, EndpointActionStatus::DELIVERED);
            manager->delay_action(id, 0, "the engine is not ready");
            if (restart && starts == 10) {
                manager.reset();
                manager = make_manager();
            }
            clock->advance(30s);
            waited_ms += 30000;
        }
        // Started at 0, 30, ..., 900 s after the first wait: the start at 900 s asks to wait again, and ends.
        EXPECT_EQ(starts, 31u);
        EXPECT_EQ(waited_ms, 31 * 30000);
        const auto sent = reports(id);
        ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
        EXPECT_EQ(sent[0]["stage"], "DELIVERED");
        EXPECT_EQ(sent[1]["stage"], "ERROR");
        EXPECT_EQ(sent[1]["message"]["data"]["msg"], "Action could not start within 900 seconds: the engine is not ready");
        EXPECT_FALSE(stored(id));
        // Nothing of it is left behind in the store, so a new action of that id waits afresh.
        EXPECT_EQ(ActionsStorage(db, "endpoint_actions").size(), 0u);
    }
}

TEST_F(ActionManagerTest, AWaitShorterThanTheBoundLetsTheActionRun) {
    auto manager = make_manager();
    sim_->queue_actions(json::array({action("restore", "RESTORE_QUARANTINE", kTenMinutesAgo, {{"quarantineId", "q"}})}));
    manager->process_server_actions();
    manager->iterate_actions();
    manager->delay_action("restore", 0, "the engine is not ready");
    clock->advance(899s);
    manager->iterate_actions();
    ASSERT_EQ(ops.sent().size(), 2u);
    handed_over(1)->set_stage(EndpointActionStatus::DONE);
    clock->advance(30s);
    manager->iterate_actions();
    std::vector<std::string> seen;
    for (const auto& report : reports("restore")) seen.push_back(report["stage"]);
    EXPECT_EQ(seen, (std::vector<std::string>{"DELIVERED", "DONE"}));
    EXPECT_FALSE(stored("restore"));
}

// A reply of thousands of actions: a share of them is taken per reply and the store is bounded; the rest stays
// with the service until it is fetched again, and the log holds a summary rather than a line per action.
TEST_F(ActionManagerTest, ALargeReplyIsTakenInSharesUpToTheStoreLimit) {
    constexpr std::size_t kActions = 20000;
    json all = json::array();
    for (std::size_t i = 0; i < kActions; ++i) {
        all.push_back(action(fmt::format("bulk-{:05}", i), "RESTORE_QUARANTINE",
                             kTenMinutesAgo + static_cast<std::int64_t>(i), {{"quarantineId", fmt::format("{:032x}", i)}}));
    }
    sim_->queue_actions(all);
    sim_->terminate_actions({"bulk-00000"});
    struct Case {
        std::size_t stored_after;
        std::size_t reported_new;
    };
    const ActionLimits limits{.per_reply = 5, .stored = 12};
    auto manager = make_manager("", limits);
    std::size_t reported = 0;
    for (const Case c : {Case{5, 5}, Case{10, 5}, Case{12, 2}, Case{12, 0}}) {
        SCOPED_TRACE(c.stored_after);
        logs.clear();
        manager->process_server_actions();
        EXPECT_EQ(ActionsStorage(db, "endpoint_actions").size(), c.stored_after);
        std::size_t now_reported = 0;
        const json state = sim_->actions();
        for (const auto& [id, history] : state["history"].items()) now_reported += history.size();
        // One DELIVERED per new action, and the termination's report in the first reply.
        EXPECT_EQ(now_reported - reported, c.reported_new + (reported == 0 ? 1 : 0));
        reported = now_reported;
        EXPECT_EQ(logs.count("Got new action! marking it as Delivered, storing it, and sending update to server."),
                  c.reported_new);
        EXPECT_TRUE(logs.contains_substring("The actions reply lists more than the device takes now")) << c.stored_after;
        // The rest is fetched again at once while a fetch stores some, at the next pass while the store has room,
        // and not at all while it is full.
        EXPECT_EQ(manager->fetch_again_now(), c.stored_after < limits.stored);
        EXPECT_EQ(manager->fetch_at_next_pass(), c.stored_after < limits.stored);
        // Bounded: a few lines per action taken and a summary, whatever the reply holds.
        EXPECT_LE(logs.lines().size(), 7 * c.reported_new + 16);  // the first reply also reports a termination
    }
    EXPECT_EQ(sim_->actions()["pending"].size(), kActions - 12);
    // Passes log the waiting actions as one line.
    logs.clear();
    manager->iterate_actions();
    EXPECT_LE(logs.lines().size(), 16u);
    EXPECT_TRUE(logs.contains_substring("actions wait: 10 behind the running one")) << json(logs.messages()).dump();
}

TEST_F(ActionManagerTest, TheDefaultLimitsTakeFiftyActionsOfAReply) {
    json all = json::array();
    for (std::size_t i = 0; i < 20000; ++i) {
        all.push_back(action(fmt::format("bulk-{:05}", i), "FULL_SCAN", kTenMinutesAgo, {{"note", std::string(70, 'x')}}));
    }
    sim_->queue_actions(all);
    auto manager = make_manager();
    manager->process_server_actions();
    EXPECT_EQ(ActionsStorage(db, "endpoint_actions").size(), ActionLimits::kMaxActionsPerReply);
    EXPECT_EQ(logs.count("Got new action! marking it as Delivered, storing it, and sending update to server."),
              ActionLimits::kMaxActionsPerReply);
    EXPECT_TRUE(logs.contains("The actions reply lists more than the device takes now: 19950 items past 50 a list, 0 "
                              "new actions while 50 of at most 500 are stored; they are fetched again while the store "
                              "has room"));
    // Seven lines for each action taken (its arrival, its report and the report's exchange) and the summary.
    EXPECT_LE(logs.lines().size(), 7 * ActionLimits::kMaxActionsPerReply + 4);
    RecordProperty("log_lines", static_cast<int>(logs.lines().size()));
}

}  // namespace
}  // namespace zelk
