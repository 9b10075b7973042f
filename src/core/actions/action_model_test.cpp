#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/actions/action_handle.h"
#include "core/actions/action_model.h"

namespace zelk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::int64_t now_ms(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

ActionInfo sample_info() {
    return json{{"id", "a-1"},        {"createdAt", 1700000000000}, {"createdBy", 7},
                {"application", "x"}, {"type", "RESTORE_QUARANTINE"}, {"params", {{"quarantineId", "q9"}}}}
        .get<ActionInfo>();
}

TEST(ActionModelTest, StageNames) {
    EXPECT_EQ(to_string(EndpointActionStatus::PENDING), "PENDING");
    EXPECT_EQ(to_string(EndpointActionStatus::DELIVERED), "DELIVERED");
    EXPECT_EQ(to_string(EndpointActionStatus::ERROR), "ERROR");
    EXPECT_EQ(to_string(static_cast<EndpointActionStatus>(7)), "UNKNOWN");
    EXPECT_EQ(to_string(static_cast<EndpointActionStatus>(-1)), "UNKNOWN");
    EXPECT_TRUE(is_end_stage(EndpointActionStatus::TERMINATED));
    EXPECT_FALSE(is_end_stage(EndpointActionStatus::EXPIRED));
}

TEST(ActionModelTest, ActionInfoFromJson) {
    const auto info = sample_info();
    EXPECT_EQ(info.id, "a-1");
    EXPECT_EQ(info.createdAt, 1700000000000);
    EXPECT_EQ(info.createdBy, 7u);
    EXPECT_EQ(info.params["quarantineId"], "q9");

    json fractional = json{{"id", "a"}, {"createdAt", 5.7}, {"createdBy", 1}, {"application", ""},
                           {"type", "t"},  {"params", nullptr}};
    EXPECT_EQ(fractional.get<ActionInfo>().createdAt, 5);

    struct Case {
        const char* key;
        json value;
        int error_id;
    };
    for (const auto& c : std::vector<Case>{{"createdAt", "5", 302},
                                           {"createdAt", true, 302},
                                           {"createdBy", false, 302},
                                           {"id", 3, 302},
                                           {"params", nullptr, 403}}) {
        json body = fractional;
        if (c.error_id == 403) {
            body.erase(c.key);
        } else {
            body[c.key] = c.value;
        }
        try {
            body.get<ActionInfo>();
            ADD_FAILURE() << "accepted " << body.dump();
        } catch (const json::exception& error) {
            EXPECT_EQ(error.id, c.error_id) << body.dump();
        }
    }
}

TEST(ActionModelTest, ErrorAndUploadMessages) {
    EXPECT_EQ(json(ActionError("Action timed out")).dump(), R"({"internal_msg":null,"msg":"Action timed out"})");
    const auto message = make_error_message(ActionError("Internal error during log gathering", "disk full"));
    EXPECT_EQ(message.type, "error");
    EXPECT_EQ(message.data, (json{{"msg", "Internal error during log gathering"}, {"internal_msg", "disk full"}}));
    const auto upload = make_upload_result_message("123456789");
    EXPECT_EQ(json(upload), (json{{"type", "upload_result"}, {"data", {{"reference_id", "123456789"}}}}));
}

TEST(ActionModelTest, StatusSetStageCountsStampsAndKeepsOrReplacesTheMessage) {
    FakeClock clock;
    ActionStatus status;
    status.server_is_synced = true;
    status.set_stage(EndpointActionStatus::ERROR, make_error_message(ActionError("x")), clock);
    EXPECT_EQ(status.status_change_id, 1u);
    EXPECT_FALSE(status.server_is_synced);
    EXPECT_EQ(status.timestamp, now_ms(clock));
    clock.advance(2s);
    status.set_stage(EndpointActionStatus::TERMINATED, clock);
    EXPECT_EQ(status.status_change_id, 2u);
    EXPECT_EQ(status.timestamp, now_ms(clock));
    EXPECT_EQ(status.message.type, "error");
}

TEST(ActionModelTest, UpdateBody) {
    FakeClock clock;
    ActionEntry entry(sample_info());
    entry.status.set_stage(EndpointActionStatus::DELIVERED, clock);
    EXPECT_EQ(build_update_json(entry), (json{{"updateSyncIndex", 1},
                                              {"stage", "DELIVERED"},
                                              {"terminationAck", false},
                                              {"timestamp", now_ms(clock)},
                                              {"message", nullptr}}));
    // A message with a type but null data is reported as null.
    entry.status.message = ActionMessage{"error", nullptr};
    EXPECT_TRUE(build_update_json(entry)["message"].is_null());
    entry.status.message = make_upload_result_message("5");
    EXPECT_EQ(build_update_json(entry)["message"]["data"]["reference_id"], "5");
    EXPECT_FALSE(build_update_json(entry).contains("id"));
}

TEST(ActionHandleTest, SetStageClearsTheMessageAndTouches) {
    auto clock = std::make_shared<FakeClock>();
    auto handle = std::make_shared<ActionHandle>(ActionEntry(sample_info()), clock);
    EXPECT_EQ(handle->get_type(), "RESTORE_QUARANTINE");
    EXPECT_EQ(handle->get_params()["quarantineId"], "q9");
    handle->set_stage_with_error(EndpointActionStatus::ERROR, ActionError("failed"));
    EXPECT_EQ(handle->get_entry().status.message.type, "error");
    handle->set_stage(EndpointActionStatus::DONE);
    const auto entry = handle->get_entry();
    EXPECT_EQ(entry.status.stage, EndpointActionStatus::DONE);
    EXPECT_EQ(entry.status.message, ActionMessage{});
    EXPECT_EQ(entry.status.status_change_id, 2u);
    handle->set_stage_with_message(EndpointActionStatus::DONE, std::string("987654321"));
    EXPECT_EQ(handle->get_entry().status.message.data["reference_id"], "987654321");
    handle->set_server_synced(true);
    EXPECT_TRUE(handle->get_entry().status.server_is_synced);
}

TEST(ActionHandleTest, SyncedOnlyWhileNoNewerStageWasSet) {
    ActionHandle handle{ActionEntry(sample_info())};
    handle.set_stage(EndpointActionStatus::RUNNING);
    const auto sent = handle.get_entry();
    EXPECT_TRUE(handle.set_server_synced_if_unchanged(sent.status.status_change_id, true));
    EXPECT_TRUE(handle.get_entry().status.server_is_synced);
    const auto running = handle.get_entry();
    handle.set_stage(EndpointActionStatus::DONE);
    EXPECT_FALSE(handle.set_server_synced_if_unchanged(running.status.status_change_id, true));
    EXPECT_FALSE(handle.get_entry().status.server_is_synced);
}

TEST(ActionHandleTest, StaleExactlyAfterNineHundredSecondsWithoutATouch) {
    auto clock = std::make_shared<FakeClock>();
    ActionHandle handle(ActionEntry(sample_info()), clock);
    clock->advance(900s);
    EXPECT_FALSE(handle.is_stale());
    // Reading and the synced flag do not touch.
    handle.get_entry();
    handle.set_server_synced(true);
    clock->advance(1s);
    EXPECT_TRUE(handle.is_stale());
    handle.ack_termination();
    EXPECT_FALSE(handle.is_stale());
    EXPECT_TRUE(handle.get_entry().status.terminate_ack);
    clock->advance(901s);
    EXPECT_TRUE(handle.is_stale());
    handle.set_stage(EndpointActionStatus::RUNNING);
    EXPECT_FALSE(handle.is_stale());
}

TEST(ActionHandleTest, WallClockJumpsDoNotCountTowardsStaleness) {
    auto clock = std::make_shared<FakeClock>();
    ActionHandle handle(ActionEntry(sample_info()), clock);
    clock->set_system(clock->system_now() + 7200s);
    EXPECT_FALSE(handle.is_stale());
    handle.set_stage(EndpointActionStatus::RUNNING);
    clock->set_system(clock->system_now() - 86400s);
    clock->advance(900s);
    EXPECT_FALSE(handle.is_stale());
    clock->advance(1s);
    EXPECT_TRUE(handle.is_stale());
}

TEST(ActionHandleTest, ConcurrentWritersNeverLoseAChange) {
    auto handle = std::make_shared<ActionHandle>(ActionEntry(sample_info()));
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([handle] {
            for (int n = 0; n < 200; ++n) {
                handle->set_stage(EndpointActionStatus::RUNNING);
                (void)handle->get_entry();
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(handle->get_entry().status.status_change_id, 800u);
}

}  // namespace
}  // namespace zelk
