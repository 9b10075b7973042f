// How the action manager reads the service's replies, and what no limit of a reply may hold back: terminations,
// and the new actions a limit left with the service.

#include "actions/endpoint_actions_task.h"
#include "actions/testing/action_manager_fixture.h"
#include "core/redaction.h"
#include "core/http/json_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;
using testing::ActionManagerTest;

constexpr const char* kActionsPath = "/api/endpoint-registration/actions";

// How the service or a proxy in front of it may answer: the request kind's envelope with a success, a client error
// and a server error status, a proxy's page, and a success status with a body that is not JSON.
struct ActionReplyShape {
    const char* name;
    int status;
    bool envelope;
    const char* body = "";
};
constexpr std::array<ActionReplyShape, 5> kActionReplyShapes = {{
    {"2xx envelope", 200, true},
    {"4xx envelope", 404, true},
    {"5xx envelope", 500, true},
    {"5xx HTML", 502, false, "<html><body>Bad Gateway</body></html>"},
    {"200 not JSON", 200, false, "busy, try later"},
}};

std::string not_json_reply(const ActionReplyShape& shape) {
    return fmt::format("HTTP status {}, a reply that is not JSON: {}", shape.status, body_description(shape.body));
}

json shaped_reply(const char* method, const std::string& path, const ActionReplyShape& shape, const json& envelope) {
    json reply{{"method", method}, {"path", path}, {"status", shape.status}, {"times", 1}};
    if (shape.envelope) {
        reply["json"] = envelope;
    } else {
        reply["body"] = shape.body;
    }
    return reply;
}

// The list of actions and the report of a stage are read whatever the status: a refusal that the service sends with
// 404 ("Action status not found") counts as it does with 200. A body that is not JSON fails naming the status.
TEST_F(ActionManagerTest, TheListAndTheReportsAreReadWhateverTheStatus) {
    auto manager = make_manager();
    const json not_found{{"isSuccessful", false}, {"error", "Action status not found"}};
    for (std::size_t column = 0; column < kActionReplyShapes.size(); ++column) {
        const ActionReplyShape& shape = kActionReplyShapes[column];
        SCOPED_TRACE(shape.name);
        logs.clear();

        // GET "actions": a new action, stored and reported as DELIVERED; or nothing applied.
        const std::string listed = fmt::format("listed-{}", column);
        sim_->add_reply(shaped_reply(
            "GET", kActionsPath, shape,
            {{"newActions", {action(listed, "FULL_SCAN", kNow + 600'000)}}, {"terminateActions", json::array()}}));
        std::string outcome = "stored";
        try {
            manager->process_server_actions();
        } catch (const ReplyNotJsonError& e) {
            outcome = std::string("failed: ") + e.what();
        }
        EXPECT_EQ(outcome, shape.envelope ? "stored" : "failed: " + not_json_reply(shape));
        EXPECT_EQ(stored(listed).has_value(), shape.envelope);
        EXPECT_EQ(reports(listed).size(), shape.envelope ? 1u : 0u);

        // PATCH "actions/{}": "Action status not found" marks the action synced; a page leaves it unsynced.
        const std::string reported = fmt::format("reported-{}", column);
        sim_->queue_actions(json::array({action(reported, "FULL_SCAN", kNow + 600'000)}));
        sim_->add_reply(shaped_reply("PATCH", std::string(kActionsPath) + "/" + reported, shape, not_found));
        manager->process_server_actions();
        ASSERT_TRUE(stored(reported));
        EXPECT_EQ(stored(reported)->status.server_is_synced, shape.envelope);
        if (shape.envelope) {
            EXPECT_TRUE(logs.contains("Server does not recognize action id " + reported + ". marking server as synced."));
        } else {
            EXPECT_TRUE(logs.contains("Failed sending patch request to server. " + not_json_reply(shape)));
        }
        EXPECT_FALSE(logs.contains_substring("parse_error"));
    }
}

// Terminations of ids the device does not hold (finished and deleted, dropped after seven days) stay listed by the
// service forever: they cost one summary line and never hold back the terminations of held actions.
TEST_F(ActionManagerTest, TerminationsOfUnknownIdsHoldNoTerminationBack) {
    auto manager = make_manager();
    for (const std::size_t unknown : {std::size_t{50}, std::size_t{5000}}) {
        SCOPED_TRACE(unknown);
        sim_->clear_actions();
        std::vector<std::string> held;
        json actions = json::array();
        for (int i = 0; i < 3; ++i) {
            held.push_back(fmt::format("waiting-{}-{}", unknown, i));
            actions.push_back(action(held.back(), "FULL_SCAN", kNow + 600'000));
        }
        sim_->queue_actions(actions);
        manager->process_server_actions();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < unknown; ++i) ids.push_back(fmt::format("gone-{:04}", i));
        ids.insert(ids.end(), held.begin(), held.end());
        sim_->terminate_actions(ids);

        logs.clear();
        manager->process_server_actions();  // one pass
        for (const auto& id : held) {
            const auto last = reports(id).back();
            EXPECT_EQ(last["stage"], "TERMINATED") << id;
            EXPECT_EQ(last["terminationAck"], true) << id;
            EXPECT_EQ(stored(id)->status.stage, EndpointActionStatus::TERMINATED);
        }
        EXPECT_EQ(sim_->actions()["terminating"].size(), unknown);
        const auto messages = logs.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("Got terminatation for "); }),
                  1)
            << json(messages).dump();
        EXPECT_TRUE(logs.contains(fmt::format(
            "Got terminatation for {} unknown actions: gone-0000, gone-0001, gone-0002, gone-0003, gone-0004, ...",
            unknown)));
        EXPECT_LE(logs.lines().size(), 40u);
        EXPECT_FALSE(manager->fetch_at_next_pass());
    }
}

// New actions that a limit left with the service are fetched again by the task, without another notification: at
// once while each fetch stores some, at a pass once the store has room again, and never while it is full.
TEST_F(ActionManagerTest, TheTaskFetchesWhatALimitLeftWithoutANotification) {
    json actions = json::array();
    for (int i = 0; i < 13; ++i) {
        actions.push_back(action(fmt::format("left-{:02}", i), "NO_SUCH_TYPE", kTenMinutesAgo + i));
    }
    sim_->queue_actions(actions);
    EndpointActionsTask task(std::move(*make_manager("", ActionLimits{.per_reply = 5, .stored = 12})));
    const auto fetches = [&] { return sim_->requests_to(kActionsPath).size(); };
    const auto stored_count = [&] { return ActionsStorage(db, "endpoint_actions").size(); };
    // Runs the fetches the task asked of itself; answers how many.
    const auto run_own_fetches = [&] {
        std::size_t runs = 0;
        for (;;) {
            const auto sent = ops.sent();
            ops.clear();
            if (sent.empty()) return runs;
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].task, kEndpointActionsTaskName);
            EXPECT_TRUE(testing::is<messages::endpoint_actions::FetchActions>(sent[0]));
            task.run_task(make_message<messages::endpoint_actions::FetchActions>(), ops);
            ++runs;
        }
    };

    task.run_task(make_message<messages::endpoint_actions::FetchActions>(), ops);  // the one notification
    EXPECT_EQ(stored_count(), 5u);
    EXPECT_EQ(run_own_fetches(), 2u);
    EXPECT_EQ(stored_count(), 12u);
    EXPECT_EQ(fetches(), 3u);
    EXPECT_EQ(sim_->actions()["pending"], json::array({"left-12"}));

    // A pass while the store is full fetches nothing: the twelve end (their type is unknown) and are reported.
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    EXPECT_EQ(fetches(), 3u);
    EXPECT_EQ(run_own_fetches(), 0u);
    // The next pass deletes them, and with room in the store fetches the last one.
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    EXPECT_EQ(fetches(), 4u);
    EXPECT_EQ(run_own_fetches(), 0u);
    ASSERT_EQ(reports("left-12").size(), 1u);
    EXPECT_EQ(reports("left-12")[0]["stage"], "DELIVERED");
    // Nothing is left with the service: passes fetch no more.
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    EXPECT_EQ(fetches(), 4u);
    EXPECT_TRUE(sim_->actions()["pending"].empty());
}

// A fetch that fails (here a proxy's page) is tried again at the next pass, and the pass still runs.
TEST_F(ActionManagerTest, AFailedFetchOfWhatALimitLeftIsTriedAgainAtTheNextPass) {
    json actions = json::array();
    for (int i = 0; i < 3; ++i) actions.push_back(action(fmt::format("later-{}", i), "FULL_SCAN", kNow + 600'000));
    sim_->queue_actions(actions);
    EndpointActionsTask task(std::move(*make_manager("", ActionLimits{.per_reply = 2, .stored = 12})));
    const auto stored_count = [&] { return ActionsStorage(db, "endpoint_actions").size(); };
    const json page{{"method", "GET"}, {"path", kActionsPath}, {"status", 503}, {"body", "<html>busy</html>"},
                    {"times", 1}};
    task.run_task(make_message<messages::endpoint_actions::FetchActions>(), ops);
    EXPECT_EQ(stored_count(), 2u);
    ASSERT_EQ(ops.sent().size(), 1u);  // its own fetch of the rest
    ops.clear();

    sim_->add_reply(page);
    EXPECT_THROW(task.run_task(make_message<messages::endpoint_actions::FetchActions>(), ops), ReplyNotJsonError);
    sim_->add_reply(page);
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    EXPECT_TRUE(logs.contains("Failed fetching the actions the last reply left: HTTP status 503, a reply that is not "
                              "JSON: 17 bytes"));
    EXPECT_TRUE(logs.contains_substring("Iterating actions.. currently executing 0 actions. currenty 2 stored in db"));
    EXPECT_EQ(stored_count(), 2u);
    task.run_task(make_message<messages::endpoint_actions::IterateActions>(), ops);
    EXPECT_EQ(stored_count(), 3u);
    EXPECT_TRUE(ops.sent().empty());
}

}  // namespace
}  // namespace zelk
