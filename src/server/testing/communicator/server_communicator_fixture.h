#pragma once

// A server communicator on scratch storage, talking to the simulated service, with recorded task operations.

#include "core/clock.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/self_update_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "server/server_communicator_context.h"
#include "server/server_communicator_task.h"
#include "server/testing/server_task_storage.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

// A message handed to another task: its task, type and, for the address messages, the address.
struct SentMessage {
    std::string task;
    int type = 0;
    std::optional<std::string> url;
};

class RecordingTaskOperations final : public ITaskOperations {
public:
    void send_message_to_task(std::string_view task_name, AnyMessage message) override {
        SentMessage s{std::string(task_name), message.type(), std::nullopt};
        if (task_name == kTelemetryTaskName) {
            s.url = static_cast<messages::telemetry::UpdateServiceUrl*>(message.cast<ITelemetryMessage>())->data();
        } else if (task_name == kSelfUpdateTaskName &&
                   message.type() == static_cast<int>(SelfUpdateMessageType::UpdateServiceUrl)) {
            s.url = static_cast<messages::self_update::UpdateServiceUrl*>(message.cast<ISelfUpdateMessage>())->data();
        } else if (task_name == kEndpointActionsTaskName &&
                   message.type() == static_cast<int>(EndpointActionsMessageType::UpdateServiceUrl)) {
            s.url = static_cast<messages::endpoint_actions::UpdateServiceUrl*>(
                        message.cast<IEndpointActionsMessage>())
                        ->data();
        }
        sent.push_back(std::move(s));
    }
    void request_reset() override { ++resets; }
    void change_timer_period(std::string_view, std::optional<std::int64_t>, int) override {}
    void add_task_timer(std::string_view, std::int64_t, std::optional<std::int64_t>, MessageFactory, int) override {}

    std::vector<SentMessage> sent;
    int resets = 0;
};

class ServerCommunicatorFixture : public MgmtSimSuite {
protected:
    void SetUp() override {
        MgmtSimSuite::SetUp();
        sim_->set_state({{"tokens", nullptr},
                         {"used_tokens", nlohmann::json::array()},
                         {"endpoint_id", "ep-events"},
                         {"urls", nullptr},
                         {"cfg", "minimal"},
                         {"cfg_overrides", nullptr},
                         {"cfg_refusal", nullptr},
                         {"events_refusals", 0}});
    }

    ServerCommunicatorTaskParams params() {
        return storage_.params(*sim_, "pass-phrase-of-events", clock_);
    }

    std::unique_ptr<ServerCommunicatorTask> make() { return std::make_unique<ServerCommunicatorTask>(params()); }

    template <typename M, typename... Args>
    void send(ServerCommunicatorTask& task, Args&&... args) {
        task.run_task(make_message<M>(std::forward<Args>(args)...), ops_);
    }

    // Enrols through the simulated service; afterwards the device is certified and counts as connected.
    void enrol(ServerCommunicatorTask& task) {
        send<messages::server_communicator::Register>(task, std::string("token-events"));
        ASSERT_EQ(task.context().report.status.onboarding_state.status, OnboardingStatus::Certified)
            << task.context().report.status.onboarding_state.reason;
        task.context().report.status.connected = true;
        ops_ = RecordingTaskOperations{};
        sim_->clear_journal();
        logs_.clear();
    }

    LogCapture logs_;
    ServerTaskStorage storage_;
    const std::filesystem::path& data_ = storage_.data;
    const std::filesystem::path& env_ = storage_.env;
    SqliteDb& db_ = storage_.db;
    WorldStorage& world_ = storage_.world;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    RecordingTaskOperations ops_;
};

}  // namespace zelk::testing
