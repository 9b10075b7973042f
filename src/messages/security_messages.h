#pragma once

// The messages of the task "security" and their payloads.

#include "core/actions/action_handle_ptr.h"
#include "core/scheduler/task_message.h"

#include <cstdint>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kSecurityTaskName = "security";

class ISecurityMessage : public ITaskMessage {};

// DbUpdaterStatus is handled but never sent.
enum class SecurityMessageType : int {
    SendStatus = 0,
    CheckProtection = 1,
    DbUpdaterStatus = 3,
    ConfigurationUpdated = 4,
    RunFullScan = 5,
    TerminateFullScan = 6,
    RestoreFromQuarantine = 7,
    DisableAntiTamper = 8,
    EnableAntiTamper = 9,
    DisableAntiTamperForUpgrade = 10,
    DisableAntiTamperWithPincode = 11,
    PeriodicCheck = 12,
    DailyCheck = 13,
    ReinstallDrivers = 14,
    QuarantineFile = 15,
    DeleteQuarantinedFile = 16,
    EndpointActivityStatus = 19,
};

// Sent by the self-update task before an upgrade.
struct DisableAntiTamperMessageData {
    // Steady-clock second until which anti-tamper stays off (the sending second plus kAntiTamperPauseSeconds).
    std::int64_t until = 0;
    static constexpr std::int64_t kAntiTamperPauseSeconds = 900;
};

// Sent by the GUI communicator when the GUI starts an upgrade or an uninstallation.
struct DisableAntiTamperWithPincodeMessageData {
    enum Kind : std::int32_t { Upgrade = 0, Uninstall = 1 };

    // Steady-clock second until which anti-tamper stays off (the sending second plus kAntiTamperPauseSeconds).
    std::int64_t until = 0;
    std::int32_t kind = Upgrade;
    // 0 when the GUI sent none.
    std::uint32_t pincode = 0;

    static constexpr std::int64_t kAntiTamperPauseSeconds = 900;
};

// Sent by the server communicator: false when the endpoint enters the deleted or certificate-expired state, true
// when it resumes.
struct EndpointActivityStatusMessageData {
    bool active = false;
};

namespace messages::security {
template <SecurityMessageType V, typename Data = void>
using Message = TaskMessage<SecurityMessageType, V, Data, ISecurityMessage>;
using SendStatus = Message<SecurityMessageType::SendStatus>;
using CheckProtection = Message<SecurityMessageType::CheckProtection>;
using ConfigurationUpdated = Message<SecurityMessageType::ConfigurationUpdated>;
using RunFullScan = Message<SecurityMessageType::RunFullScan, ActionHandlePtr>;
using TerminateFullScan = Message<SecurityMessageType::TerminateFullScan, ActionHandlePtr>;
using RestoreFromQuarantine = Message<SecurityMessageType::RestoreFromQuarantine, ActionHandlePtr>;
using DisableAntiTamper = Message<SecurityMessageType::DisableAntiTamper, ActionHandlePtr>;
using EnableAntiTamper = Message<SecurityMessageType::EnableAntiTamper, ActionHandlePtr>;
using DisableAntiTamperForUpgrade =
    Message<SecurityMessageType::DisableAntiTamperForUpgrade, DisableAntiTamperMessageData>;
using DisableAntiTamperWithPincode =
    Message<SecurityMessageType::DisableAntiTamperWithPincode, DisableAntiTamperWithPincodeMessageData>;
using PeriodicCheck = Message<SecurityMessageType::PeriodicCheck>;
using DailyCheck = Message<SecurityMessageType::DailyCheck>;
using ReinstallDrivers = Message<SecurityMessageType::ReinstallDrivers, ActionHandlePtr>;
using QuarantineFile = Message<SecurityMessageType::QuarantineFile, ActionHandlePtr>;
using DeleteQuarantinedFile = Message<SecurityMessageType::DeleteQuarantinedFile, ActionHandlePtr>;
using EndpointActivityStatus =
    Message<SecurityMessageType::EndpointActivityStatus, EndpointActivityStatusMessageData>;
}  // namespace messages::security

}  // namespace zelk
