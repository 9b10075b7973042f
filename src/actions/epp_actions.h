#pragma once

// The action types the management service may send, one class each; `name` is the type string.

#include "actions/endpoint_action.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/self_update_messages.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zelk {

#define ZELK_TASK_AWARE_ACTION(Class, TypeName, Task, Run, Terminate)                                         \
    class Class final : public TaskAwareAction<Run, Terminate> {                                             \
    public:                                                                                                    \
        static constexpr std::string_view name = TypeName;                                                     \
        Class(const ActionEntry& entry, ITaskOperations& operations,                                          \
              std::shared_ptr<const IClock> clock = SystemClock::instance())                                   \
            : TaskAwareAction(entry, operations, Task, std::move(clock)) {}                                    \
    }

ZELK_TASK_AWARE_ACTION(SystemScanAction, "FULL_SCAN", kSecurityTaskName, messages::security::RunFullScan,
                       messages::security::TerminateFullScan);
ZELK_TASK_AWARE_ACTION(DisableAntiTamperAction, "DISABLE_ANTI_TAMPER", kSecurityTaskName,
                       messages::security::DisableAntiTamper, messages::security::EnableAntiTamper);
ZELK_TASK_AWARE_ACTION(RestoreFromQuaranitneAction, "RESTORE_QUARANTINE", kSecurityTaskName,
                       messages::security::RestoreFromQuarantine, void);
ZELK_TASK_AWARE_ACTION(UploadLogsAction, "UPLOAD_LOGS", kGuiCommunicatorTaskName,
                       messages::gui_communicator::UploadLogsAction, void);
ZELK_TASK_AWARE_ACTION(ResinstallDriversAction, "REINSTALL_DRIVERS", kSecurityTaskName,
                       messages::security::ReinstallDrivers, void);
ZELK_TASK_AWARE_ACTION(ForceUpgradeAction, "FORCE_UPGRADE", kSelfUpdateTaskName, messages::self_update::ForceUpgrade,
                       void);
ZELK_TASK_AWARE_ACTION(UninstallAction, "UNINSTALL", kSelfUpdateTaskName, messages::self_update::UninstallAction,
                       void);
ZELK_TASK_AWARE_ACTION(QuarantineFileAction, "QUARANTINE_FILE", kSecurityTaskName,
                       messages::security::QuarantineFile, void);
ZELK_TASK_AWARE_ACTION(DeleteQuratinedFileAction, "DELETE_QUARANTINED", kSecurityTaskName,
                       messages::security::DeleteQuarantinedFile, void);

#undef ZELK_TASK_AWARE_ACTION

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

}  // namespace zelk
