/*
 * The header gives each receiving task its own set of message ids and ties each sendable id to a
 * payload type and to the receiver's message interface. Senders name an alias such as
 * messages::security::RunFullScan, and the template arguments behind it fix the rest at compile
 * time. Ids are unique only within one enum. Code that passes an id as a plain int, as the
 * scheduler's timers do, therefore has to name the task as well.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/delay_action_data.h"
#include "core/scheduler/task_message.h"
#include "gui/anti_tamper_pincode_data.h"
#include "selfupdate/disable_anti_tamper_data.h"
#include "server/endpoint_activity_status.h"
#include "server/log_upload_data.h"

namespace zelk {

// Declarations are enough here because the aliases below only hold shared pointers to these
// classes. A file that creates or dereferences such an object must include its full definition.
class EventInfo;
class ActionHandle;

using EventList = std::vector<std::shared_ptr<EventInfo>>;
using ActionHandlePtr = std::shared_ptr<ActionHandle>;

enum class GeneralMessageType : int {
    WakeUp = 0,
};

// The values are written out and leave 2, 17 and 18 unused, so inserting an enumerator does not
// shift the others.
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
    // The three disabling messages differ in payload: the plain one carries an action handle, this
    // one DisableAntiTamperMessageData, and the next one DisableAntiTamperWithPincodeMessageData.
    // They cannot stand in for each other.
    DisableAntiTamperForUpgrade = 10,
    DisableAntiTamperWithPincode = 11,
    PeriodicCheck = 12,
    DailyCheck = 13,
    ReinstallDrivers = 14,
    QuarantineFile = 15,
    DeleteQuarantinedFile = 16,
    EndpointActivityStatus = 19,
};

// Tick is 0 here and also in the GUI enum, and Events is 3 here but 1 there. Equal names or
// numbers in two enums do not mean the same message.
enum class ServerCommunicatorMessageType : int {
    Tick = 0,
    SendStatusUpdate = 1,
    CheckCertificate = 2,
    Events = 3,
    BeginLogUpload = 4,
    Register = 5,
    UpdateCfg = 6,
    UpdateRegionalUrls = 7,
};

enum class GuiCommunicatorMessageType : int {
    Tick = 0,
    Events = 1,
    UploadLogsAction = 2,
    LogUploadFinished = 3,
};

// UpdateServiceUrl exists in three enums, as 4 here, 1 for telemetry and 4 for self update. Its
// payload is a std::string each time, but each receiver needs its own message.
enum class EndpointActionsMessageType : int {
    IterateActions = 0,
    FetchActions = 1,
    DelayAction = 2,
    UpdateStaleAction = 3,
    UpdateServiceUrl = 4,
};

enum class TelemetryMessageType : int {
    SendTelemetry = 0,
    UpdateServiceUrl = 1,
};

// Uninstall has no payload, while UninstallAction carries the handle of the action that asked for
// it; CheckForUpdate and ForceUpgrade differ in the same way.
enum class SelfUpdateMessageType : int {
    CheckForUpdate = 0,
    ForceUpgrade = 1,
    Uninstall = 2,
    UninstallAction = 3,
    UpdateServiceUrl = 4,
};

// Every message class that exists, by receiver. SecurityMessageType::DbUpdaterStatus and
// EndpointActionsMessageType::UpdateStaleAction are handled by their receivers but never sent.
namespace messages {

namespace general {
using WakeUp = TaskMessage<GeneralMessageType, GeneralMessageType::WakeUp, void, IGeneralMessage>;
}  // namespace general

namespace security {
// V is part of the type, so two messages with the same payload, such as QuarantineFile and
// RestoreFromQuarantine, are still different types. Data defaults to void for a message that
// carries nothing. To add a message, add the enumerator first and then an alias that names its
// payload, if it has one.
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
}  // namespace security

namespace server_communicator {
// Each namespace has its own Message bound to one scoped enum, so an id of another receiver does
// not compile here. Events passes a vector of shared pointers: copying the list copies the
// pointers, and the copies still refer to the same EventInfo objects.
template <ServerCommunicatorMessageType V, typename Data = void>
using Message = TaskMessage<ServerCommunicatorMessageType, V, Data, IServerCommunicatorMessage>;
using Tick = Message<ServerCommunicatorMessageType::Tick>;
using SendStatusUpdate = Message<ServerCommunicatorMessageType::SendStatusUpdate>;
using CheckCertificate = Message<ServerCommunicatorMessageType::CheckCertificate>;
using Events = Message<ServerCommunicatorMessageType::Events, EventList>;
using BeginLogUpload = Message<ServerCommunicatorMessageType::BeginLogUpload, BeginLogUploadData>;
using Register = Message<ServerCommunicatorMessageType::Register, std::string>;
using UpdateCfg = Message<ServerCommunicatorMessageType::UpdateCfg>;
using UpdateRegionalUrls = Message<ServerCommunicatorMessageType::UpdateRegionalUrls>;
}  // namespace server_communicator

namespace gui_communicator {
// Events uses the same EventList as the server communicator, but it is a separate type with its
// own id, so reaching both receivers takes two messages.
template <GuiCommunicatorMessageType V, typename Data = void>
using Message = TaskMessage<GuiCommunicatorMessageType, V, Data, IGuiCommunicatorMessage>;
using Tick = Message<GuiCommunicatorMessageType::Tick>;
using Events = Message<GuiCommunicatorMessageType::Events, EventList>;
using UploadLogsAction = Message<GuiCommunicatorMessageType::UploadLogsAction, ActionHandlePtr>;
using LogUploadFinished = Message<GuiCommunicatorMessageType::LogUploadFinished, FinishedLogUpload>;
}  // namespace gui_communicator

namespace endpoint_actions {
// Of the messages here, DelayAction and UpdateServiceUrl carry data; the other two only tell the
// task to do its work.
template <EndpointActionsMessageType V, typename Data = void>
using Message = TaskMessage<EndpointActionsMessageType, V, Data, IEndpointActionsMessage>;
using IterateActions = Message<EndpointActionsMessageType::IterateActions>;
using FetchActions = Message<EndpointActionsMessageType::FetchActions>;
using DelayAction = Message<EndpointActionsMessageType::DelayAction, DelayActionData>;
using UpdateServiceUrl = Message<EndpointActionsMessageType::UpdateServiceUrl, std::string>;
}  // namespace endpoint_actions

namespace telemetry {
// The periodic kind of message, SendTelemetry, has no payload, which lets a timer's factory build
// it again and again without any stored data.
template <TelemetryMessageType V, typename Data = void>
using Message = TaskMessage<TelemetryMessageType, V, Data, ITelemetryMessage>;
using SendTelemetry = Message<TelemetryMessageType::SendTelemetry>;
using UpdateServiceUrl = Message<TelemetryMessageType::UpdateServiceUrl, std::string>;
}  // namespace telemetry

namespace self_update {
// Payloads of type ActionHandlePtr share ownership of the action, so the handle lives on while its
// message waits in a queue, even after the sender has let go of its own pointer.
template <SelfUpdateMessageType V, typename Data = void>
using Message = TaskMessage<SelfUpdateMessageType, V, Data, ISelfUpdateMessage>;
using CheckForUpdate = Message<SelfUpdateMessageType::CheckForUpdate>;
using ForceUpgrade = Message<SelfUpdateMessageType::ForceUpgrade, ActionHandlePtr>;
using Uninstall = Message<SelfUpdateMessageType::Uninstall>;
using UninstallAction = Message<SelfUpdateMessageType::UninstallAction, ActionHandlePtr>;
using UpdateServiceUrl = Message<SelfUpdateMessageType::UpdateServiceUrl, std::string>;
}  // namespace self_update

}  // namespace messages
}  // namespace zelk
