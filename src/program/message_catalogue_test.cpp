/*
 * Checks how a message is identified, carried and unpacked. AnyMessage holds a message of any
 * kind, cast gives access through one receiver's interface, and unpack_message goes on to the
 * concrete class and its payload. A type number has meaning only within one interface: SendStatus
 * and SendTelemetry are both 0, so a receiver needs the right interface before it looks at the
 * number. The last test covers timers, which store a factory for messages instead of a message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

// The numbers are written out on purpose: an enumerator that moves, so that DailyCheck is no
// longer 13, fails here, as does a renamed one.
TEST(MessageTest, NameIsTheEnumeratorAndTypeTheValue) {
    EXPECT_EQ(general::WakeUp().name(), "WakeUp");
    EXPECT_EQ(security::DailyCheck().name(), "DailyCheck");
    EXPECT_EQ(security::DailyCheck().type(), 13);
    EXPECT_EQ(security::EndpointActivityStatus(EndpointActivityStatusMessageData{true}).name(), "EndpointActivityStatus");
    EXPECT_EQ(server_communicator::UpdateRegionalUrls().type(), 7);
    EXPECT_EQ(endpoint_actions::UpdateServiceUrl("https://a").type(), 4);
    EXPECT_EQ(make_message<self_update::Uninstall>().name(), "Uninstall");
    // A value that no enumerator names keeps its number.
    using Unnamed = TaskMessage<SecurityMessageType, static_cast<SecurityMessageType>(250), void, ISecurityMessage>;
    EXPECT_EQ(Unnamed().name(), "250");
}

// Each receiver picks the message by its type() and unpacks it as that message; any other message is refused by
// name, whether it shares the interface or only the type value.
TEST(MessageTest, UnpackChecksTheMessage) {
    AnyMessage registered = make_message<server_communicator::Register>(std::string("token"));
    // cast returns a plain pointer to the message that the AnyMessage still holds, so registered
    // has to live as long as received is used.
    auto* received = registered.cast<IServerCommunicatorMessage>();
    EXPECT_EQ(unpack_message<server_communicator::Register>(received).data(), "token");

    struct Case {
        std::string name;
        AnyMessage message;
        std::string expected;
    };
    // A payload-less message made with Register's value, as a wrong sender could.
    using Impostor = TaskMessage<ServerCommunicatorMessageType, ServerCommunicatorMessageType::Register, void,
                                 IServerCommunicatorMessage>;
    std::vector<Case> cases;
    cases.push_back({"another message", make_message<server_communicator::Tick>(), "Message Tick is not Register"});
    // The text names the same message twice because both names come from the shared enumerator. It
    // shows that comparing type values is not enough: the impostor has no payload, and reading it
    // as a Register would touch data that does not exist.
    cases.push_back({"same value, other payload", make_message<Impostor>(), "Message Register is not Register"});
    for (auto& c : cases) {
        auto* typed = c.message.cast<IServerCommunicatorMessage>();
        try {
            unpack_message<server_communicator::Register>(typed);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": unpacked";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
        }
    }
    // A null pointer is refused with the same exception type and is not dereferenced.
    EXPECT_THROW(unpack_message<server_communicator::Register>(nullptr), std::runtime_error);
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
    // The two refused casts have left the message intact, and the right interface still reaches
    // it.
    auto* security_message = message.cast<ISecurityMessage>();
    ASSERT_NE(security_message, nullptr);
    EXPECT_EQ(security_message->type(), 0);
}

TEST(MessageTest, PayloadTravelsWithTheMessage) {
    AnyMessage message =
        make_message<server_communicator::BeginLogUpload>(BeginLogUploadData{std::string("/tmp/gui.zip"), true, {}});
    auto* received = message.cast<IServerCommunicatorMessage>();
    // Has to be an assertion, since the static_cast below checks nothing and is valid only for a
    // message that really is a BeginLogUpload.
    ASSERT_EQ(received->type(), static_cast<int>(ServerCommunicatorMessageType::BeginLogUpload));
    const auto& data = static_cast<server_communicator::BeginLogUpload*>(received)->data();
    EXPECT_EQ(data.zip_path, "/tmp/gui.zip");
    EXPECT_TRUE(data.from_gui);

    // The GUI's scan start carries an empty handle.
    AnyMessage scan = make_message<security::RunFullScan>(ActionHandlePtr{});
    // An empty handle arrives as null and is not refused on the way, so a receiver of RunFullScan
    // has to expect null.
    EXPECT_EQ(static_cast<security::RunFullScan*>(scan.cast<ISecurityMessage>())->data(), nullptr);

    // Moving transfers the message and leaves the source empty. A cast on the emptied source
    // throws instead of returning null.
    AnyMessage moved = std::move(message);
    EXPECT_EQ(moved.name(), "BeginLogUpload");
    EXPECT_THROW(message.cast<IServerCommunicatorMessage>(), std::runtime_error);  // NOLINT(bugprone-use-after-move)
}

TEST(MessageTest, AddTaskTimerRegistersAFactoryOfFreshMessages) {
    testing::RecordingOperations operations;
    // The caller names only the message class; the type number in the recorded timer, 13 here, is
    // taken from that class.
    ITask::add_task_timer<security::DailyCheck>(kSecurityTaskName, 600, 86400, operations);
    ITask::add_task_timer<telemetry::SendTelemetry>(kTelemetryTaskName, 10, std::nullopt, operations);
    using Timer = testing::RecordingOperations::Timer;
    EXPECT_EQ(operations.timers(), (std::vector<Timer>{{std::string(kSecurityTaskName), 600, 86400, 13},
                                                       {std::string(kTelemetryTaskName), 10, std::nullopt, 0}}));
    const MessageFactory daily = operations.timer_factory(0);
    // Both messages are kept alive while their addresses are compared. If the first were already
    // destroyed, the second could be given the same address and the check would fail for no
    // reason.
    AnyMessage first = daily();
    AnyMessage second = daily();
    EXPECT_NE(first.cast<ISecurityMessage>(), second.cast<ISecurityMessage>());
    EXPECT_EQ(second.cast<ISecurityMessage>()->type(), 13);
    // Index 1 is the second timer registered, and its factory makes a message with the telemetry
    // interface, so each timer keeps a factory for its own class.
    EXPECT_NO_THROW(operations.timer_factory(1)().cast<ITelemetryMessage>());
}

}  // namespace
}  // namespace zelk
