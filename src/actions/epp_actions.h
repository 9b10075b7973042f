#pragma once

// The action types the management service may send, one class each; `name` is the type string.

#include "actions/endpoint_action.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/self_update_messages.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zelk {

// The actions that another task carries out, one line each: X(class, type string, carrying task, run message,
// terminate message or void). Each line declares its class, and the action mapper knows it from EppActions below.
#define ZELK_TASK_AWARE_ACTIONS(X)                                                                              \
    X(SystemScanAction, "FULL_SCAN", kSecurityTaskName, messages::security::RunFullScan,                       \
      messages::security::TerminateFullScan)                                                                   \
    X(DisableAntiTamperAction, "DISABLE_ANTI_TAMPER", kSecurityTaskName, messages::security::DisableAntiTamper, \
      messages::security::EnableAntiTamper)                                                                    \
    X(RestoreFromQuaranitneAction, "RESTORE_QUARANTINE", kSecurityTaskName,                                    \
      messages::security::RestoreFromQuarantine, void)                                                         \
    X(UploadLogsAction, "UPLOAD_LOGS", kGuiCommunicatorTaskName, messages::gui_communicator::UploadLogsAction,  \
      void)                                                                                                    \
    X(ResinstallDriversAction, "REINSTALL_DRIVERS", kSecurityTaskName, messages::security::ReinstallDrivers,    \
      void)                                                                                                    \
    X(ForceUpgradeAction, "FORCE_UPGRADE", kSelfUpdateTaskName, messages::self_update::ForceUpgrade, void)     \
    X(UninstallAction, "UNINSTALL", kSelfUpdateTaskName, messages::self_update::UninstallAction, void)         \
    X(QuarantineFileAction, "QUARANTINE_FILE", kSecurityTaskName, messages::security::QuarantineFile, void)    \
    X(DeleteQuratinedFileAction, "DELETE_QUARANTINED", kSecurityTaskName,                                      \
      messages::security::DeleteQuarantinedFile, void)

#define ZELK_DECLARE_TASK_AWARE_ACTION(Class, TypeName, Task, Run, Terminate)                                 \
    class Class final : public TaskAwareAction<Run, Terminate> {                                             \
    public:                                                                                                    \
        static constexpr std::string_view name = TypeName;                                                     \
        Class(const ActionEntry& entry, ITaskOperations& operations,                                          \
              std::shared_ptr<const IClock> clock = SystemClock::instance())                                   \
            : TaskAwareAction(entry, operations, Task, std::move(clock)) {}                                    \
    };

ZELK_TASK_AWARE_ACTIONS(ZELK_DECLARE_TASK_AWARE_ACTION)

#undef ZELK_DECLARE_TASK_AWARE_ACTION

// Names a process to end, by name or by process id. Ending processes is not carried out: the handlers only log
// what was asked, so the action ends by the manager's time-out. Nothing here runs a shell.
class KillProcessAction final : public EndpointAction {
public:
    static constexpr std::string_view name = "KILL_PROCESS";
    using Target = std::variant<std::string, std::uint64_t>;

    explicit KillProcessAction(const ActionEntry& entry,
                               std::shared_ptr<const IClock> clock = SystemClock::instance());

    // The "process" member of the parameters: a string is a name, an integer a process id. Params that are not an
    // object raise the JSON library's type error; a missing or other member raises a runtime error.
    static Target parse_target(const nlohmann::json& params);

protected:
    void run() override;
    void terminate() override {}
};

// Marks itself DONE and asks the program to reset; the manager reports DONE before the reset happens.
class ResetProgramAction final : public EndpointAction {
public:
    static constexpr std::string_view name = "RESET_PROGRAM";

    ResetProgramAction(ITaskOperations& operations, const ActionEntry& entry,
                       std::shared_ptr<const IClock> clock = SystemClock::instance());

protected:
    void run() override;
    void terminate() override {}

private:
    ITaskOperations* operations_;
};

template <typename... Actions>
struct ActionList {
    // The type strings, in list order.
    static constexpr std::array<std::string_view, sizeof...(Actions)> names{Actions::name...};
};

#define ZELK_ACTION_CLASS(Class, ...) Class,
// Every action type of this program: what the action mapper makes, matched by `name`.
using EppActions = ActionList<ZELK_TASK_AWARE_ACTIONS(ZELK_ACTION_CLASS) KillProcessAction, ResetProgramAction>;
#undef ZELK_ACTION_CLASS

// A type string listed twice would leave the second class unreachable.
static_assert([] {
    const auto& names = EppActions::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}(), "an action type string is listed twice");

}  // namespace zelk
