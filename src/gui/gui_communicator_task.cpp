/*
 * Carries messages between the GUI and the daemon's other tasks through two queues, each under its
 * own mutex. Work for other tasks enters the outbox on whichever thread handles a request and
 * leaves it in tick, which has the ITaskOperations needed to send it. Messages for the GUI enter
 * gui_queue and leave it in flush_gui_messages, which run_task triggers at its end through a
 * destructor. An upload-logs action also starts a wait that tick ends, either when an archive
 * passes through the outbox or when time runs out. Requests arrive only after init has installed
 * the handler, and the destructor takes it out again.
 */
#include "gui/gui_communicator_task.h"

#include "core/logging.h"
#include "gui/gui_communicator_impl.h"
#include "os/dispatch_common.h"
#include "storage/events/event_info.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace zelk {

// Members are initialised in the order they are declared, so service has to stay declared after
// options: it reads options.service once opts has been moved from.
GuiCommunicatorTask::Impl::Impl(AtomicReadOnlyStorage<SecurityTaskStatus>& security,
                                AtomicReadOnlyStorage<Cfg>& configuration,
                                AtomicReadOnlyStorage<ServerCommunicatorStatus>& server,
                                AtomicReadOnlyStorage<DbUpdaterStatus>& db_status, GuiCommunicatorOptions opts)
    : logger(get_logger("gui-comm")),
      security_status(security),
      server_communication_status(server),
      cfg(configuration),
      dus(db_status),
      options(std::move(opts)),
      service(options.service ? *options.service : EppIpcService::shared()) {
    // A caller may set the clock to null explicitly; steady_seconds and unix_seconds dereference
    // it without a check.
    if (!options.clock) options.clock = SystemClock::instance();
}

// Whole seconds, cut off rather than rounded, so a difference can be almost a second off: from
// 10.9 to 71.0 it gives 71 - 10 = 61 although 60.1 s have passed.
std::int64_t GuiCommunicatorTask::Impl::steady_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options.clock->steady_now().time_since_epoch()).count();
}

// Wall-clock time, which jumps when the system time is set; the wait in tick is therefore measured
// with steady_seconds.
std::int64_t GuiCommunicatorTask::Impl::unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options.clock->system_now().time_since_epoch()).count();
}

// The entry keeps only a view of the target, so its characters must live until a tick has
// forwarded the message.
void GuiCommunicatorTask::Impl::queue_task_message(std::string_view target, AnyMessage message) {
    std::lock_guard lock(outbox_mutex);
    outbox.push_back(OutboxEntry{target, std::move(message)});
}

namespace {
// Decides what waiting_notifications counts. Queueing and removing must agree on it, or the
// unsigned count would drift or wrap below zero.
bool is_notification(const proto::ipc::ServiceToClient& message) {
    return message.cmd() == proto::ipc::ServiceToClient::UserNotification;
}
}  // namespace

std::string untold_notifications_text(std::uint64_t count) {
    return fmt::format("{} more notification{} could not be shown", count, count == 1 ? "" : "s");
}

// Only notifications are limited; messages of other kinds are queued however many wait. With a
// limit of 50 and 1000 events queued before a flush, 50 are kept and 950 are merely counted.
void GuiCommunicatorTask::Impl::queue_gui_message(proto::ipc::ServiceToClient message) {
    std::lock_guard lock(gui_queue_mutex);
    if (is_notification(message)) {
        if (waiting_notifications >= options.max_waiting_notifications) {
            ++untold_notifications;
            return;
        }
        // The count goes where the notifications it stands for would have been.
        sum_up_untold_notifications();
        // A summary queued just before counts too, so the limit can be passed by one: with 49
        // waiting, a limit of 50 and some untold, the summary makes 50 and this message 51.
        ++waiting_notifications;
    }
    gui_queue.push_back(std::move(message));
}

void GuiCommunicatorTask::Impl::sum_up_untold_notifications() {
    if (untold_notifications == 0) {
        return;
    }
    SPDLOG_LOGGER_WARN(logger, "{} notifications were not kept for the GUI, which did not take them in time",
                       untold_notifications);
    // The summary is itself a notification and is counted like one, since the flush subtracts one
    // for it when it leaves the queue.
    gui_queue.push_back(make_user_notification(untold_notifications_text(untold_notifications)));
    ++waiting_notifications;
    untold_notifications = 0;
}

void GuiCommunicatorTask::Impl::flush_gui_messages() {
    os::set_current_thread_name(kGuiCommunicatorThreadName);
    // Held across the pushes, which only queue the bytes on the connection.
    std::lock_guard lock(gui_queue_mutex);
    // True when the message is finished with, which includes NoClient: without a GUI the queue is
    // emptied rather than kept for the next one. QueueFull alone leaves the message at the head.
    const auto sent_or_dropped = [&](const proto::ipc::ServiceToClient& message) {
        const IpcPushOutcome outcome = send_gui_message(message);
        note_push_outcome(outcome);
        return outcome != IpcPushOutcome::QueueFull;
    };
    while (!gui_queue.empty()) {
        // A GUI that is busy takes the rest at a later flush, in order.
        if (!sent_or_dropped(gui_queue.front())) break;
        // Has to come before the pop, which destroys the message being looked at.
        if (is_notification(gui_queue.front())) --waiting_notifications;
        gui_queue.pop_front();
    }
    if (gui_queue.empty() && untold_notifications > 0) {
        // Once the GUI has taken the others; it waits in the queue like them.
        sum_up_untold_notifications();
        // The queue was empty, so its front is the summary just added. If the GUI is busy it stays
        // there, and the count it replaced is already back to zero.
        if (sent_or_dropped(gui_queue.front())) {
            --waiting_notifications;
            gui_queue.pop_front();
        }
    }
}

// The first drop of an episode is logged and the later ones counted, so 30 drops give one warning
// and then "29 more". A single drop leaves the count at zero and adds no second line.
void GuiCommunicatorTask::Impl::note_push_outcome(IpcPushOutcome outcome) {
    if (outcome == IpcPushOutcome::NoClient) {
        // Without a GUI the periodic messages would repeat this every second: once until a GUI takes one again,
        // which is then told how many more were dropped.
        if (!std::exchange(without_gui, true)) {
            SPDLOG_LOGGER_WARN(logger, "Failed to send message to GUI client");
        } else {
            ++dropped_without_gui;
        }
        return;
    }
    // Queued or waiting for a busy GUI: one is there.
    if (std::exchange(without_gui, false) && dropped_without_gui > 0) {
        SPDLOG_LOGGER_INFO(logger, "A GUI is connected again; {} more messages for it were dropped meanwhile",
                           std::exchange(dropped_without_gui, 0));
    }
}

IpcPushOutcome GuiCommunicatorTask::Impl::send_gui_message(const proto::ipc::ServiceToClient& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        // Reporting NoClient makes the flush drop a message that cannot be serialised; QueueFull
        // would keep it at the head and hold up all those behind it.
        return IpcPushOutcome::NoClient;
    }
    return service.push_to_client(std::move(bytes), [](std::optional<IpcBytes>) {});
}

void GuiCommunicatorTask::Impl::tick(ITaskOperations& operations) {
    // An idle GUI of a user who left the console is closed within a tick of the console user being read again.
    service.close_unauthorised_connections();
    // Held while sending, so nothing reached from send_message_to_task on this thread may call
    // queue_task_message: the mutex is not recursive.
    std::lock_guard lock(outbox_mutex);
    while (!outbox.empty()) {
        OutboxEntry& entry = outbox.front();
        if (entry.target == kServerCommunicatorTaskName &&
            entry.message.type() == static_cast<int>(ServerCommunicatorMessageType::BeginLogUpload) &&
            log_request_time) {
            // The GUI has answered the request for its archive.
            log_request_time.reset();
        }
        // Moved out after its type was checked and before the pop, which ends the life of entry.
        AnyMessage message = std::move(entry.message);
        const std::string_view target = entry.target;
        outbox.pop_front();
        operations.send_message_to_task(target, std::move(message));
    }
    // Checked after the outbox is emptied, so an archive that arrived in time for this tick wins
    // over the timeout. With the default of 60, a difference of 60 still waits and 61 ends it.
    if (log_request_time && steady_seconds() - *log_request_time > options.log_wait_seconds) {
        SPDLOG_LOGGER_WARN(logger, "No logs from GUI, continuing without it");
        // Sent directly, because outbox_mutex is still held here and queue_task_message would lock
        // it again. No path means an upload without the GUI's archive.
        operations.send_message_to_task(
            kServerCommunicatorTaskName,
            make_message<messages::server_communicator::BeginLogUpload>(BeginLogUploadData{std::nullopt, false, {}}));
        log_request_time.reset();
    }
}

proto::ipc::ServiceToClient make_user_notification(const std::string& text) {
    proto::ipc::ServiceToClient message;
    message.set_cmd(proto::ipc::ServiceToClient::UserNotification);
    // Protobuf string fields must hold valid UTF-8, while event texts can contain arbitrary bytes
    // such as those of file names.
    message.mutable_usernotification()->set_message(rt::valid_utf8(text));
    return message;
}

// The base class is initialised first, so stop_timeout is read before options is moved into the
// Impl.
GuiCommunicatorTask::GuiCommunicatorTask(AtomicReadOnlyStorage<SecurityTaskStatus>& security_status,
                                         AtomicReadOnlyStorage<Cfg>& cfg,
                                         AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status,
                                         AtomicReadOnlyStorage<DbUpdaterStatus>& dus, GuiCommunicatorOptions options)
    : Task(options.stop_timeout),
      impl_(std::make_shared<Impl>(security_status, cfg, server_communication_status, dus, std::move(options))) {}

GuiCommunicatorTask::~GuiCommunicatorTask() {
    // The token is set only by init; a task that was never initialised has no handler to remove.
    if (handler_token_) {
        // Waits for requests still reading this task's storage units, which the program destroys next.
        impl_->service.remove_message_handler(*handler_token_);
    }
}

void GuiCommunicatorTask::init(ITaskOperations& operations) {
    Task::init(operations);
    if (impl_->options.console_user) {
        // Set before the service starts, so that the rule of who may connect is in place for the
        // first connection.
        impl_->service.set_console_user_source(impl_->options.console_user);
    }
    impl_->service.start();
    // A weak pointer keeps the installed handler from owning the Impl; each request locks it and
    // so holds the state for as long as it runs.
    std::weak_ptr<Impl> weak = impl_;
    handler_token_ = impl_->service.set_message_handler(
        [weak](const std::optional<IpcBytes>& request, const IpcPeer& peer) -> std::optional<IpcBytes> {
            if (!request) {
                SPDLOG_LOGGER_WARN(get_logger("gui-comm"), "Received empty message");
                return std::nullopt;
            }
            auto impl = weak.lock();
            if (!impl) {
                return std::nullopt;
            }
            return impl->handle_message_from_client(*request, peer);
        });
}

void GuiCommunicatorTask::start_timers(ITaskOperations& operations) {
    ITask::add_task_timer<messages::gui_communicator::Tick>(kGuiCommunicatorTaskName, 0, 1, operations);
}

// A message of another interface throws at the cast, before the flush guard exists, so nothing is
// flushed for it.
void GuiCommunicatorTask::run_task(AnyMessage message, ITaskOperations& operations) {
    auto* gui_message = message.cast<IGuiCommunicatorMessage>();
    Impl& impl = *impl_;
    // Whatever the message did, what it queued for the GUI goes out; also when it threw.
    struct FlushAtEnd {
        Impl& impl;
        // Destructors are noexcept by default: an exception leaving the flush would end the
        // program.
        ~FlushAtEnd() { impl.flush_gui_messages(); }
    } flush_at_end{impl};

    switch (static_cast<GuiCommunicatorMessageType>(gui_message->type())) {
        case GuiCommunicatorMessageType::Tick:
            impl.tick(operations);
            break;
        case GuiCommunicatorMessageType::Events: {
            auto& events = unpack_message<messages::gui_communicator::Events>(gui_message).data();
            for (const auto& event : events) {
                // A null event still yields a notification, with an empty text.
                impl.queue_gui_message(make_user_notification(event ? event->notification_text() : std::string()));
            }
            break;
        }
        case GuiCommunicatorMessageType::UploadLogsAction: {
            // Set even when begin_upload_logs then delays the action because another is served, so
            // the wait counts from the latest action: with A at 0 s and B at 50 s, it runs from 50
            // s.
            impl.log_request_time = impl.steady_seconds();
            auto& action = unpack_message<messages::gui_communicator::UploadLogsAction>(gui_message).data();
            impl.begin_upload_logs(false, action, &operations, true);
            break;
        }
        case GuiCommunicatorMessageType::LogUploadFinished:
            impl.finished_upload_logs(unpack_message<messages::gui_communicator::LogUploadFinished>(gui_message).data());
            break;
        default:
            break;
    }
}

std::optional<IpcBytes> GuiCommunicatorTask::handle_message_from_client(std::string_view request,
                                                                        const IpcPeer& peer) {
    return impl_->handle_message_from_client(request, peer);
}

std::optional<proto::ipc::ServiceToClient> GuiCommunicatorTask::process_client_command(std::string_view request,
                                                                                       const IpcPeer& peer) {
    return impl_->process_client_command(request, peer);
}

}  // namespace zelk
