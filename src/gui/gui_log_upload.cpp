// Log uploads: asking the GUI for its archive, putting back a second upload-logs action, reporting the end to
// the GUI and to the action.

#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/server_communicator_messages.h"
#include "gui/gui_communicator_impl.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zelk {

AnyMessage make_delay_action_message(DelayActionData data) {
    return make_message<messages::endpoint_actions::DelayAction>(std::move(data));
}

// Only requests that carry an action take turns: upload_in_progress holds the action being served,
// and a second action is put back with a delay before the GUI is asked anything. A call without an
// action skips that check and goes straight to the GUI.
void GuiCommunicatorTask::Impl::begin_upload_logs(bool from_gui, const std::shared_ptr<ActionHandle>& action,
                                                  ITaskOperations* ops, bool can_requeue) {
    if (action) {
        if (upload_in_progress) {
            SPDLOG_LOGGER_INFO(logger, "Another upload logs request is in progress. Delaying upload action by {} seconds",
                               options.upload_delay_seconds);
            DelayActionData delay{action->get_id(), options.upload_delay_seconds,
                                  "another log upload is in progress"};
            if (can_requeue && ops != nullptr) {
                ops->send_message_to_task(kEndpointActionsTaskName, make_delay_action_message(std::move(delay)));
            } else {
                SPDLOG_LOGGER_ERROR(logger, "Ops is not valid, can't requeue action!");
            }
            return;
        }
        // Held until finished_upload_logs resets it. Set before the request is queued, so an
        // action that arrives while the GUI is still packing finds it taken.
        upload_in_progress = action;
        action->set_stage(EndpointActionStatus::RUNNING);
    }
    proto::ipc::ServiceToClient request;
    request.set_cmd(proto::ipc::ServiceToClient::GetPlatformLogData);
    request.mutable_begin_upload_logs()->set_from_gui(from_gui);
    // Noted before the message is queued, so that even a very quick answer finds its request open
    // in take_log_archive_request.
    note_log_archive_request();
    queue_gui_message(std::move(request));
}

namespace {
// An action's request and the GUI's own may be open at once; more only repeat them.
constexpr std::size_t kMaxOpenLogArchiveRequests = 2;
}  // namespace

void GuiCommunicatorTask::Impl::note_log_archive_request() {
    std::lock_guard lock(outbox_mutex);
    // Appending keeps the times in order, so the front is the oldest. With requests noted at 100
    // and 110, a third at 120 leaves 110 and 120.
    log_archive_requests.push_back(steady_seconds());
    if (log_archive_requests.size() > kMaxOpenLogArchiveRequests) {
        log_archive_requests.pop_front();
    }
}

// Uses up one open request for each true answer, so an archive nobody asked for, or a repeated
// one, gets false.
bool GuiCommunicatorTask::Impl::take_log_archive_request() {
    const std::int64_t now = steady_seconds();
    std::lock_guard lock(outbox_mutex);
    // An age equal to the expiry still counts. If the expiry were 60, at 161 a request from 100 is
    // dropped (61 > 60), while one from 150 stays and is taken below.
    while (!log_archive_requests.empty() &&
           now - log_archive_requests.front() > options.log_request_expiry_seconds) {
        log_archive_requests.pop_front();
    }
    if (log_archive_requests.empty()) {
        return false;
    }
    log_archive_requests.pop_front();
    return true;
}

void GuiCommunicatorTask::Impl::finished_upload_logs(FinishedLogUpload finished) {
    proto::ipc::ServiceToClient message;
    message.set_cmd(proto::ipc::ServiceToClient::FinishedUploadLogs);
    auto& body = *message.mutable_finished_upload_logs();
    if (finished.result) {
        const std::string& reference_id = *finished.result;
        // Protobuf string fields must hold valid UTF-8, so only the GUI's copy is converted; the
        // action gets the text as it came.
        body.set_reference_id(rt::valid_utf8(reference_id));
        SPDLOG_LOGGER_DEBUG(logger, "Sending upload finished with params {}, {}", reference_id, finished.from_gui);
        if (upload_in_progress) {
            upload_in_progress->set_stage_with_message(EndpointActionStatus::DONE, reference_id);
        }
    } else {
        body.set_reference_id("FAILED");
        // The GUI shows why: a proxy's refusal or the service's error reads the same there as in the log.
        body.set_error(rt::valid_utf8(finished.result.error()));
        SPDLOG_LOGGER_DEBUG(logger, "Sending upload logs failed, from gui: {}", finished.from_gui);
        if (upload_in_progress) {
            upload_in_progress->set_stage_with_error(
                EndpointActionStatus::ERROR,
                ActionError("Internal error during log gathering",
                            fmt::format("The upload log operation has failed due to - {}", finished.result.error())));
        }
    }
    // Released on success and failure alike, and only after the stage was set through it. If it
    // stayed set, begin_upload_logs would put back every later action.
    upload_in_progress.reset();
    body.set_from_gui(finished.from_gui);
    queue_gui_message(std::move(message));
}

}  // namespace zelk
