/*
 * Checks that each action type string maps to its own class and what running and terminating that
 * action does. The usual path is entry_of, then EppActionMapper::map, then safe_run or
 * safe_terminate, after which the test looks at the action's status and at what
 * RecordingOperations received in place of real tasks. Actions either post a message carrying
 * their shared handle to a task or act in place, and the last test swaps in operations that throw
 * to see how the guards report it.
 */
#include "actions/action_mapper.h"
#include "actions/epp_actions.h"
#include "core/scheduler/testing/recording_operations.h"
#include "core/testing/log_capture.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/self_update_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;
using testing::RecordingOperations;

// The entry starts out as DELIVERED, the stage an action has when it is started. This set_stage is
// also the first status change, which the reset test counts on when it expects change id 2.
ActionEntry entry_of(const std::string& type, json params = json::object()) {
    ActionInfo info;
    info.id = "act-1";
    info.createdAt = 1;
    info.type = type;
    info.params = std::move(params);
    ActionEntry entry(std::move(info));
    entry.status.set_stage(EndpointActionStatus::DELIVERED);
    return entry;
}

TEST(EppActionMapperTest, TypesMapToTheirClassesAndHandTheHandleToTheirTask) {
    struct Case {
        std::string type;
        std::string_view task;         // "" = runs in place
        int run_type;
        std::optional<int> terminate_type;
    };
    // Numbers are the message types the named task must receive: FULL_SCAN posts 5 when run and 6
    // when terminated. A row with nullopt posts nothing on termination.
    const std::vector<Case> cases = {
        {"FULL_SCAN", kSecurityTaskName, 5, 6},
        {"DISABLE_ANTI_TAMPER", kSecurityTaskName, 8, 9},
        {"RESTORE_QUARANTINE", kSecurityTaskName, 7, std::nullopt},
        {"UPLOAD_LOGS", kGuiCommunicatorTaskName, 2, std::nullopt},
        {"REINSTALL_DRIVERS", kSecurityTaskName, 14, std::nullopt},
        {"FORCE_UPGRADE", kSelfUpdateTaskName, 1, std::nullopt},
        {"UNINSTALL", kSelfUpdateTaskName, 3, std::nullopt},
        {"QUARANTINE_FILE", kSecurityTaskName, 15, std::nullopt},
        {"DELETE_QUARANTINED", kSecurityTaskName, 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        RecordingOperations ops;
        EppActionMapper mapper(ops);
        auto action = mapper.map(entry_of(c.type));
        ASSERT_NE(action, nullptr);
        action->safe_run();
        // Taking the messages here empties the recorder, so the take after safe_terminate sees
        // only what the termination posted.
        const auto run = ops.take();
        ASSERT_EQ(run.size(), 1u);
        EXPECT_EQ(run[0].task, c.task);
        EXPECT_EQ(run[0].type, c.run_type);
        // The stage is the receiving task's business.
        EXPECT_EQ(action->get_stage(), EndpointActionStatus::DELIVERED);

        action->safe_terminate();
        // The acknowledgement is expected for every row, including those whose termination sends
        // no message to a task.
        EXPECT_TRUE(action->get_entry().status.terminate_ack);
        const auto terminate = ops.take();
        ASSERT_EQ(terminate.size(), c.terminate_type ? 1u : 0u);
        if (c.terminate_type) {
            EXPECT_EQ(terminate[0].task, c.task);
            EXPECT_EQ(terminate[0].type, *c.terminate_type);
        }
    }
}

TEST(EppActionMapperTest, ThePostedMessageCarriesTheActionsOwnHandle) {
    RecordingOperations ops;
    EppActionMapper mapper(ops);
    auto action = mapper.map(entry_of("RESTORE_QUARANTINE", json{{"quarantineId", "q-1"}}));
    ASSERT_NE(action, nullptr);
    action->safe_run();
    const auto sent = ops.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* handle = testing::payload_if<messages::security::RestoreFromQuarantine>(sent[0]);
    ASSERT_NE(handle, nullptr);
    // Comparing the pointers proves that message and action share one object. An equal copy would
    // pass the parameter check below, but a stage set by the task would then not reach the action.
    EXPECT_EQ(handle->get(), action->handle().get());
    EXPECT_EQ((*handle)->get_params()["quarantineId"], "q-1");
    // The carrying task's change is what the action sees.
    (*handle)->set_stage(EndpointActionStatus::DONE);
    EXPECT_EQ(action->get_stage(), EndpointActionStatus::DONE);
}

TEST(EppActionMapperTest, OnlyExactTypeStringsAreRecognised) {
    RecordingOperations ops;
    EppActionMapper mapper(ops);
    // These two are exact names and must map; they show that the null results below come from the
    // spelling and not from a mapper that refuses everything.
    for (const char* type : {"KILL_PROCESS", "RESET_PROGRAM"}) {
        EXPECT_NE(mapper.map(entry_of(type)), nullptr) << type;
    }
    // Near misses of real names: other case, a space before or after, a trailing newline, a part
    // of a name and the empty string. The mapper must neither trim nor fold case.
    for (const char* type : {"full_scan", "Full_Scan", "FULL_SCAN ", " FULL_SCAN", "RESET_PROGRAM\n", "", "SCAN"}) {
        EXPECT_EQ(mapper.map(entry_of(type)), nullptr) << '"' << type << '"';
    }
}

// The checks sit in a function of their own because a failed ASSERT returns only from the function
// it is in, so the remaining types of the list are still checked. The cast matters: a non-null
// result alone would not show that the right class was chosen.
template <typename Action>
void expect_maps_to_its_class(EppActionMapper& mapper) {
    SCOPED_TRACE(Action::name);
    const auto action = mapper.map(entry_of(std::string(Action::name)));
    ASSERT_NE(action, nullptr);
    EXPECT_NE(dynamic_cast<const Action*>(action.get()), nullptr);
    EXPECT_EQ(action->get_entry().info.type, Action::name);
    EXPECT_EQ(action->get_entry().info.id, "act-1");
}

// The list argument carries no data; it is there to let the compiler deduce Actions, and the fold
// then runs the check once for each type in order.
template <typename... Actions>
void expect_each_maps_to_its_class(ActionList<Actions...>, EppActionMapper& mapper) {
    (expect_maps_to_its_class<Actions>(mapper), ...);
}

TEST(EppActionMapperTest, EveryListedTypeMapsToItsOwnClass) {
    RecordingOperations ops;
    EppActionMapper mapper(ops);
    expect_each_maps_to_its_class(EppActions{}, mapper);
    // The list holds every type the service sends, each once.
    const std::set<std::string_view> listed(EppActions::names.begin(), EppActions::names.end());
    // A set drops duplicates, so equal sizes mean that no name is listed twice.
    EXPECT_EQ(listed.size(), EppActions::names.size());
    EXPECT_EQ(listed, (std::set<std::string_view>{"FULL_SCAN", "DISABLE_ANTI_TAMPER", "RESTORE_QUARANTINE",
                                                  "UPLOAD_LOGS", "REINSTALL_DRIVERS", "FORCE_UPGRADE", "UNINSTALL",
                                                  "QUARANTINE_FILE", "DELETE_QUARANTINED", "KILL_PROCESS",
                                                  "RESET_PROGRAM"}));
    // Mapping hands nothing to a task yet.
    EXPECT_TRUE(ops.sent().empty());
    EXPECT_EQ(ops.resets(), 0);
}

TEST(KillProcessActionTest, ParameterTable) {
    struct Case {
        json params;
        std::optional<std::string> logged;         // what reached the handler
        std::optional<std::string> internal_msg;   // or the error it ended with
    };
    // Each row sets either logged or internal_msg. The byte counts are the length of the dumped
    // parameters: {"process":5.5} has 15 characters and {"pid":1} has 9. The id
    // 18446744073709551615 is the largest unsigned 64-bit value and would not survive a signed
    // conversion. The array row fails earlier, inside the json library, because a string key
    // cannot index an array.
    const std::vector<Case> cases = {
        {{{"process", "sshd"}}, "Action act-1 asks to end the process named sshd; not carried out", std::nullopt},
        {{{"process", 4242}}, "Action act-1 asks to end process id 4242; not carried out", std::nullopt},
        {{{"process", 18446744073709551615ull}}, "Action act-1 asks to end process id 18446744073709551615; not carried out",
         std::nullopt},
        {{{"process", 5.5}}, std::nullopt,
         R"(Received an exception when running action - Cannot parse process parameter from json of 15 bytes)"},
        {{{"process", true}}, std::nullopt,
         R"(Received an exception when running action - Cannot parse process parameter from json of 16 bytes)"},
        {{{"process", nullptr}}, std::nullopt,
         R"(Received an exception when running action - Cannot parse process parameter from json of 16 bytes)"},
        {{{"pid", 1}}, std::nullopt,
         R"(Received an exception when running action - Cannot parse process parameter from json of 9 bytes)"},
        {json::array({1, 2}), std::nullopt,
         "Received an exception when running action - [json.exception.type_error.305] cannot use operator[] with a "
         "string argument with array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        testing::LogCapture logs;
        RecordingOperations ops;
        // The mapper is a temporary and is gone after this statement, while ops, declared before
        // the action, outlives it.
        auto action = EppActionMapper(ops).map(entry_of("KILL_PROCESS", c.params));
        ASSERT_NE(action, nullptr);
        action->safe_run();
        EXPECT_TRUE(ops.sent().empty());
        const auto status = action->get_entry().status;
        if (c.logged) {
            EXPECT_TRUE(logs.contains(*c.logged));
            // A handled request leaves the stage alone: the action neither fails nor reports
            // itself as done.
            EXPECT_EQ(status.stage, EndpointActionStatus::DELIVERED);
        } else {
            EXPECT_EQ(status.stage, EndpointActionStatus::ERROR);
            EXPECT_EQ(status.message.type, "error");
            EXPECT_EQ(status.message.data["msg"], "Internal error when executing action");
            EXPECT_EQ(status.message.data["internal_msg"], *c.internal_msg);
        }
    }
}

TEST(ResetProgramActionTest, AsksForAResetAndIsDoneAtOnce) {
    RecordingOperations ops;
    auto action = EppActionMapper(ops).map(entry_of("RESET_PROGRAM"));
    ASSERT_NE(action, nullptr);
    action->safe_run();
    EXPECT_EQ(ops.resets(), 1);
    EXPECT_EQ(action->get_stage(), EndpointActionStatus::DONE);
    // The id was 1 after entry_of set DELIVERED; the single change to DONE makes it 2. A second
    // change on the way would show up here.
    EXPECT_EQ(action->get_entry().status.status_change_id, 2u);
    action->safe_terminate();
    EXPECT_EQ(ops.resets(), 1);
    EXPECT_TRUE(ops.sent().empty());
}

// A task that refuses the message: the guard turns the failure into stage ERROR.
TEST(EndpointActionTest, GuardsTurnFailuresIntoError) {
    // The two throwing methods cover both guard branches: the runtime_error has a text that ends
    // up in internal_msg, while the thrown int is no std::exception and gives the fixed "unknown
    // exception" text.
    struct Refusing final : ITaskOperations {
        void send_message_to_task(std::string_view, AnyMessage) override { throw std::runtime_error("queue full"); }
        void request_reset() override { throw 42; }
        void change_timer_period(std::string_view, std::optional<std::int64_t>, int) override {}
        void add_task_timer(std::string_view, std::int64_t, std::optional<std::int64_t>, MessageFactory, int) override {}
    } refusing;
    EppActionMapper mapper(refusing);

    auto scan = mapper.map(entry_of("FULL_SCAN"));
    scan->safe_run();
    auto message = scan->get_entry().status.message.data;
    EXPECT_EQ(message, (json{{"msg", "Internal error when executing action"},
                             {"internal_msg", "Received an exception when running action - queue full"}}));
    scan->safe_terminate();
    message = scan->get_entry().status.message.data;
    EXPECT_EQ(message, (json{{"msg", "Internal error when terminating action"},
                             {"internal_msg", "Received an exception when terminating action - queue full"}}));
    // The termination counts as acknowledged although its message could not be delivered.
    EXPECT_TRUE(scan->get_entry().status.terminate_ack);

    auto reset = mapper.map(entry_of("RESET_PROGRAM"));
    reset->safe_run();
    EXPECT_EQ(reset->get_stage(), EndpointActionStatus::ERROR);
    EXPECT_EQ(reset->get_entry().status.message.data["internal_msg"],
              "Received an unknown exception when running an action");
}

}  // namespace
}  // namespace zelk
