#pragma once

// The state of the GUI communicator, shared by the task thread and the threads of GUI requests.

#include "core/actions/action_handle.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/server_communicator_messages.h"
#include "gui/gui_communicator_task.h"
#include "runtime/utf8.h"

#include <spdlog/logger.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

namespace zelk {

struct OutboxEntry {
    std::string_view target;  // a task name constant
    AnyMessage message;
};

struct GuiCommunicatorTask::Impl {
    Impl(AtomicReadOnlyStorage<SecurityTaskStatus>& security, AtomicReadOnlyStorage<Cfg>& configuration,
         AtomicReadOnlyStorage<ServerCommunicatorStatus>& server, AtomicReadOnlyStorage<DbUpdaterStatus>& db_status,
         GuiCommunicatorOptions opts);

    std::shared_ptr<spdlog::logger> logger;
    AtomicReadOnlyStorage<SecurityTaskStatus>& security_status;
    AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    AtomicReadOnlyStorage<Cfg>& cfg;
    AtomicReadOnlyStorage<DbUpdaterStatus>& dus;
    GuiCommunicatorOptions options;
    EppIpcService& service;

    std::mutex cfg_cache_mutex;
    std::optional<Cfg> cfg_cache;

    std::mutex outbox_mutex;
    std::deque<OutboxEntry> outbox;
    // When each request for the GUI's log archive not yet answered was made (steady seconds), oldest first; under
    // outbox_mutex. An archive is taken only as the answer to one of them.
    std::deque<std::int64_t> log_archive_requests;

    std::mutex gui_queue_mutex;
    // Messages for the GUI, oldest first; those a busy GUI cannot take yet wait here for the next flush.
    std::deque<proto::ipc::ServiceToClient> gui_queue;
    // Under gui_queue_mutex: the user notifications in gui_queue, and those not kept since too many waited
    // (the GUI is told how many once it has taken the others).
    std::size_t waiting_notifications = 0;
    std::uint64_t untold_notifications = 0;
    // Under gui_queue_mutex: while no GUI is connected (an episode, logged once when it begins), how many messages
    // for it were dropped; told when a GUI takes a message again.
    bool without_gui = false;
    std::uint64_t dropped_without_gui = 0;

    // Task thread only.
    std::optional<std::int64_t> log_request_time;
    std::shared_ptr<ActionHandle> upload_in_progress;

    std::int64_t steady_seconds() const;
    std::int64_t unix_seconds() const;

    void queue_task_message(std::string_view target, AnyMessage message);
    void queue_gui_message(proto::ipc::ServiceToClient message);
    void flush_gui_messages();
    // Queues the count of the notifications not kept, if any; under gui_queue_mutex.
    void sum_up_untold_notifications();
    IpcPushOutcome send_gui_message(const proto::ipc::ServiceToClient& message);
    // Logs a GUI that is not there once per episode and what was dropped meanwhile; under gui_queue_mutex.
    void note_push_outcome(IpcPushOutcome outcome);
    void tick(ITaskOperations& operations);

    // Requests of the GUI (gui_commands.cpp).
    std::optional<IpcBytes> handle_message_from_client(std::string_view request, const IpcPeer& peer);
    std::optional<proto::ipc::ServiceToClient> process_client_command(std::string_view request, const IpcPeer& peer);
    void handle_state_query(proto::ipc::ServiceToClient& reply);
    void handle_quarantine_query(proto::ipc::ServiceToClient& reply);

    // Log uploads (gui_log_upload.cpp).
    void begin_upload_logs(bool from_gui, const std::shared_ptr<ActionHandle>& action, ITaskOperations* ops,
                           bool can_requeue);
    void finished_upload_logs(FinishedLogUpload finished);
    void note_log_archive_request();
    // Takes the oldest request still open; false when none is.
    bool take_log_archive_request();
};

proto::ipc::ServiceToClient make_user_notification(const std::string& text);
// What the GUI is told in place of notifications that could not wait for it.
std::string untold_notifications_text(std::uint64_t count);
AnyMessage make_delay_action_message(DelayActionData data);

}  // namespace zelk
