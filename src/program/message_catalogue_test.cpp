#include <gtest/gtest.h>

#include <vector>

#include "messages/endpoint_actions_messages.h"
#include "core/scheduler/general_messages.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/self_update_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "core/scheduler/task.h"
#include "core/scheduler/testing/recording_operations.h"

namespace zelk {
namespace {

using namespace messages;

TEST(MessageTest, NameIsTheDecimalValue) {
    EXPECT_EQ(general::WakeUp().name(), "0");
    EXPECT_EQ(security::DailyCheck().name(), "13");
    EXPECT_EQ(security::EndpointActivityStatus(EndpointActivityStatusMessageData{true}).name(), "19");
    EXPECT_EQ(server_communicator::UpdateRegionalUrls().type(), 7);
    EXPECT_EQ(endpoint_actions::UpdateServiceUrl("https://a").type(), 4);
    EXPECT_EQ(make_message<self_update::Uninstall>().name(), "2");
}

TEST(MessageTest, CastChecksTheInterface) {
    AnyMessage message = make_message<security::SendStatus>();
    try {
        message.cast<IGuiCommunicatorMessage>();
        FAIL() << "cast to another interface succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Bad cast from AnyMessage to a specific message type");
    }
    // The general interface is another interface too, even though every message is an ITaskMessage.
    EXPECT_THROW(message.cast<IGeneralMessage>(), std::runtime_error);
    auto* security_message = message.cast<ISecurityMessage>();
    ASSERT_NE(security_message, nullptr);
    EXPECT_EQ(security_message->type(), 0);
}

TEST(MessageTest, PayloadTravelsWithTheMessage) {
    AnyMessage message =
        make_message<server_communicator::BeginLogUpload>(BeginLogUploadData{std::string("/tmp/gui.zip"), true, {}});
    auto* received = message.cast<IServerCommunicatorMessage>();
    ASSERT_EQ(received->type(), static_cast<int>(ServerCommunicatorMessageType::BeginLogUpload));
    const auto& data = static_cast<server_communicator::BeginLogUpload*>(received)->data();
    EXPECT_EQ(data.zip_path, "/tmp/gui.zip");
    EXPECT_TRUE(data.from_gui);

    // The GUI's scan start carries an empty handle.
    AnyMessage scan = make_message<security::RunFullScan>(ActionHandlePtr{});
    EXPECT_EQ(static_cast<security::RunFullScan*>(scan.cast<ISecurityMessage>())->data(), nullptr);

    AnyMessage moved = std::move(message);
    EXPECT_EQ(moved.name(), "4");
    EXPECT_THROW(message.cast<IServerCommunicatorMessage>(), std::runtime_error);  // NOLINT(bugprone-use-after-move)
}

TEST(MessageTest, AddTaskTimerRegistersAFactoryOfFreshMessages) {
    testing::RecordingOperations operations;
    ITask::add_task_timer<security::DailyCheck>(kSecurityTaskName, 600, 86400, operations);
    ITask::add_task_timer<telemetry::SendTelemetry>(kTelemetryTaskName, 10, std::nullopt, operations);
    using Timer = testing::RecordingOperations::Timer;
    EXPECT_EQ(operations.timers(), (std::vector<Timer>{{std::string(kSecurityTaskName), 600, 86400, 13},
                                                       {std::string(kTelemetryTaskName), 10, std::nullopt, 0}}));
    const MessageFactory daily = operations.timer_factory(0);
    AnyMessage first = daily();
    AnyMessage second = daily();
    EXPECT_NE(first.cast<ISecurityMessage>(), second.cast<ISecurityMessage>());
    EXPECT_EQ(second.cast<ISecurityMessage>()->type(), 13);
    EXPECT_NO_THROW(operations.timer_factory(1)().cast<ITelemetryMessage>());
}

}  // namespace
}  // namespace zelk
