/*
 * Each task runs on a thread of its own and takes its messages, one at a time, from its own queue.
 * add_task registers a task and starts its thread, which waits until signal_all_started releases
 * it; after that tick turns due timers into queued messages and the threads run them. The
 * Scheduler lock guards the task map and the timers, and each record has a second lock for its
 * queue. Where both are needed, the Scheduler lock is taken first. Teardown signals all tasks,
 * waits for each, and removes them only if every one stopped.
 */
#include "core/scheduler/scheduler.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/logging.h"
#include "core/scheduler/general_messages.h"
#include "core/scheduler/timer_store.h"

namespace zelk {

// Shared by the Scheduler and every task thread, so that an abandoned thread never outlives what it uses.
struct Scheduler::State {
    // The operations object gets a plain pointer to the State that contains it; an owning pointer
    // there would keep the State alive for good.
    explicit State(std::shared_ptr<IClock> steady_clock)
        : logger(get_logger("scheduler")), clock(std::move(steady_clock)), operations(this) {}
    ~State();

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<IClock> clock;
    // Guards tasks and timers. It is not recursive, so code that holds it must not call the
    // methods below that take it themselves.
    std::mutex lock;
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<TaskDetails>, std::less<>> tasks;
    TimerStore timers;
    // Atomic because request_reset sets it without the lock. Nothing here clears it, so every tick
    // after a request reports the reset.
    std::atomic<bool> reset_requested{false};
    TaskOperations operations;

    // Whole seconds of the injected clock, with the fraction cut off: 12.9 s counts as 12.
    // Deadlines are compared on this scale and not as times of day.
    std::int64_t now_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now().time_since_epoch()).count();
    }
    std::int64_t timer_period(std::string_view task_name, std::optional<std::int64_t> period);
    // Caller holds the Scheduler lock.
    void queue_message(TaskDetails& details, AnyMessage message, std::shared_ptr<TaskTimer> timer);
    void signal_task_to_stop(const std::string& name);
    // Fails, with the reason for the log, when the task is unknown or did not stop within its limit.
    Result<void> wait_for_task_to_finish(const std::string& name);
    void remove_task(const std::string& name);

    static void task_thread(std::shared_ptr<State> state, std::shared_ptr<TaskDetails> details);
};

// Runs on whichever thread drops the last reference, which can be an abandoned task thread.
Scheduler::State::~State() {
    // Queued timer messages hold their timer, which holds its task record: break that cycle.
    for (auto& [name, details] : tasks) {
        // Declared outside the inner block so that the messages are destroyed after the queue lock
        // is released.
        std::deque<QueuedMessage> left;
        {
            std::lock_guard guard(details->queue_lock);
            left.swap(details->queue);
        }
        // Destroying a std::thread that is still joinable ends the program, and a join here could
        // make a thread wait for itself.
        if (details->thread.joinable()) {
            details->thread.detach();
        }
    }
    timers.clear();
}

// No period becomes kNeverSeconds, 30 stays 30, and 0 or -5 becomes 1 with a warning.
std::int64_t Scheduler::State::timer_period(std::string_view task_name, std::optional<std::int64_t> period) {
    if (!period) {
        return kNeverSeconds;
    }
    // A period of 0 would fire on every tick.
    if (*period < 1) {
        SPDLOG_LOGGER_WARN(logger, "Timer period of {} seconds for task {} is below 1 second, using 1 second", *period,
                           task_name);
        return 1;
    }
    return *period;
}

// The timer is null for a message that no timer caused. It travels with the message so that the
// task thread can refresh it after the run.
void Scheduler::State::queue_message(TaskDetails& details, AnyMessage message, std::shared_ptr<TaskTimer> timer) {
    SPDLOG_LOGGER_TRACE(logger, "sending msg {} to task {}", message.name(), details.name);
    {
        std::lock_guard guard(details.queue_lock);
        details.queue.push_back(QueuedMessage{std::move(message), std::move(timer)});
    }
    // Notifying after the queue lock is released lets the woken thread take that lock at once.
    details.queue_condition.notify_one();
}

// The parameters are taken by value, so the thread owns a reference to the State and to its record
// for as long as it runs.
void Scheduler::State::task_thread(std::shared_ptr<State> state, std::shared_ptr<TaskDetails> details) {
    const auto& logger = state->logger;
    auto& task = *details->task;
    // Thread names hold at most 15 bytes.
    pthread_setname_np(pthread_self(), details->name.substr(0, 15).c_str());

    SPDLOG_LOGGER_DEBUG(logger, "task {}: waiting for startup", details->name);
    // Messages sent before the release stay in the queue and are run in order after init.
    task.wait_for_startup();
    SPDLOG_LOGGER_DEBUG(logger, "task {}: woken up, initializing", details->name);
    try {
        // Called on the task's own thread without any scheduler lock, so init may send messages.
        task.init(state->operations);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger, "Error caught in init of task {}: {}", details->name, error.what());
        return;
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger, "Unknown error occured during init of task {}", details->name);
        return;
    }
    SPDLOG_LOGGER_DEBUG(logger, "task {}: done initializing", details->name);

    for (;;) {
        std::optional<QueuedMessage> entry;
        {
            std::unique_lock guard(details->queue_lock);
            // The condition is checked before waiting, so a message queued earlier is found at
            // once, and a wake-up without a message goes back to waiting.
            details->queue_condition.wait(guard, [&] { return !details->queue.empty(); });
            // The entry is moved out and the lock released before it runs, so others can keep
            // queueing during a long message.
            entry.emplace(std::move(details->queue.front()));
            details->queue.pop_front();
        }
        // Checked once an entry has arrived, whichever it is: after a stop request that entry is
        // dropped unrun. It is destroyed before mark_finished, so that this is over when the
        // waiting teardown goes on. Entries still queued are cleared by remove_task.
        if (task.is_stop_requested()) {
            entry.reset();
            task.mark_finished();
            return;
        }
        // Copied now because the message is moved into run_task, and the handlers below still need
        // its name.
        const std::string message_name = entry->message.name();
        try {
            task.run_task(std::move(entry->message), state->operations);
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_WARN(logger, "Task {} failed running message {}: {}", details->name, message_name,
                               error.what());
        } catch (...) {
            // No throw may end a task thread.
            SPDLOG_LOGGER_WARN(logger, "Task {} failed running message {}: {}", details->name, message_name,
                               "unknown exception");
        }
        // Both handlers above fall through to here, so a message that throws does not end its
        // timer. The time is read after the run, and the lock is needed because tick and the timer
        // operations use the same store.
        if (entry->timer) {
            std::lock_guard guard(state->lock);
            state->timers.refresh(entry->timer, state->now_seconds());
        }
    }
}

// Takes the Scheduler lock itself, so the caller must not hold it.
void Scheduler::State::signal_task_to_stop(const std::string& name) {
    std::lock_guard guard(lock);
    auto found = tasks.find(name);
    if (found == tasks.end()) {
        SPDLOG_LOGGER_WARN(logger, "Task does not exist: {}", name);
        return;
    }
    auto& details = *found->second;
    SPDLOG_LOGGER_DEBUG(logger, "Signaling to stop task {}...", name);
    // Stop first, release after: a task that was never released runs its init and then ends at its
    // first entry, without running a message that was queued for it earlier.
    details.task->request_stop();
    if (!details.task->is_started()) {
        details.task->signal_started();
    }
    // An idle task sits in its queue wait and would not notice the request. This entry only gets
    // it past the wait; it is dropped there without being run.
    queue_message(details, make_message<messages::general::WakeUp>(), nullptr);
    SPDLOG_LOGGER_DEBUG(logger, "Signaled task {} to stop...", name);
}

Result<void> Scheduler::State::wait_for_task_to_finish(const std::string& name) {
    std::shared_ptr<TaskDetails> details;
    {
        std::lock_guard guard(lock);
        auto found = tasks.find(name);
        if (found == tasks.end()) {
            return fail(fmt::format("Task does not exist: {}", name));
        }
        // The copied pointer keeps the record alive after the lock is released. Waiting with the
        // lock held would block a task whose last message sends to another task or has a timer to
        // refresh, and it could not finish.
        details = found->second;
    }
    SPDLOG_LOGGER_DEBUG(logger, "Waiting for task {} to stop (with max timeout of {} seconds)...", name,
                        details->task->stop_timeout_seconds());
    if (!details->task->wait_until_finished()) {
        return fail(fmt::format("task {} failed to stop in a timely matter", name));
    }
    SPDLOG_LOGGER_DEBUG(logger, "Task {} responded to our stop request, waiting for the thread to finish...", name);
    // Only the program thread joins; a second teardown finds the thread joined already.
    if (details->thread.joinable()) {
        // mark_finished comes right before the thread function returns, so this join has little
        // left to wait for.
        details->thread.join();
    }
    SPDLOG_LOGGER_DEBUG(logger, "Task {} had stopped", name);
    return {};
}

// An unknown name is ignored. Both locals are declared before the locked block and therefore
// outlive it.
void Scheduler::State::remove_task(const std::string& name) {
    SPDLOG_LOGGER_DEBUG(logger, "Trying to remove task {} from map", name);
    std::shared_ptr<TaskDetails> details;
    std::deque<QueuedMessage> left;
    {
        std::lock_guard guard(lock);
        auto found = tasks.find(name);
        if (found == tasks.end()) {
            return;
        }
        // Timers hold the task record, so they must go too or the record would outlive its map
        // entry.
        timers.remove_task(name);
        details = std::move(found->second);
        {
            std::lock_guard queue_guard(details->queue_lock);
            // Emptying the queue breaks the circle in which a queued entry holds a timer, the
            // timer holds the record, and the record holds the queue.
            left.swap(details->queue);
        }
        tasks.erase(found);
        SPDLOG_LOGGER_DEBUG(logger, "Removed task {} from map", name);
    }
    // The never-run messages and the task itself are destroyed outside the lock.
}

Scheduler::Scheduler(std::shared_ptr<IClock> clock) : state_(std::make_shared<State>(std::move(clock))) {}

Scheduler::~Scheduler() {
    if (remove_all_tasks() == TeardownResult::TasksHanging) {
        // A hanging thread may still use the state: it keeps its own reference, and the state goes
        // when the last thread lets go of it.
        std::lock_guard guard(state_->lock);
        for (auto& [name, details] : state_->tasks) {
            if (details->thread.joinable()) {
                SPDLOG_LOGGER_ERROR(state_->logger, "Abandoning hanging task {}", name);
                details->thread.detach();
            }
        }
    }
    // The guard above has ended by now, which matters because this may destroy the State together
    // with its mutex.
    state_.reset();
}

// Throws on a null task and on a name already in use, in both cases before a thread is started.
void Scheduler::add_task(const std::string& name, std::shared_ptr<Task> task) {
    if (!task) {
        SPDLOG_LOGGER_ERROR(state_->logger, "Got a nullptr task when trying to add a task named {}", name);
        throw std::runtime_error(fmt::format("Got a nullptr task when trying to add a task named {}", name));
    }
    std::lock_guard guard(state_->lock);
    SPDLOG_LOGGER_INFO(state_->logger, "Adding task {}", name);
    if (state_->tasks.contains(name)) {
        throw std::runtime_error(fmt::format("Task named {} already exists in schedular", name));
    }
    auto details = std::make_shared<TaskDetails>();
    details->name = name;
    details->task = task;
    // The record must be in the map before start_timers runs, because add_task_timer looks the
    // task up by name.
    state_->tasks.emplace(name, details);
    details->thread = std::thread(&State::task_thread, state_, details);
    // Runs with the Scheduler lock held, so from here a task may add timers but must not send
    // messages or change a period: those operations take the same lock again.
    task->start_timers(state_->operations);
}

// Releases the tasks registered at this moment; one added later keeps waiting until another call
// or until teardown releases it.
void Scheduler::signal_all_started() {
    std::lock_guard guard(state_->lock);
    for (auto& [name, details] : state_->tasks) {
        details->task->signal_started();
    }
}

TickResult Scheduler::tick() {
    std::lock_guard guard(state_->lock);
    for (auto& timer : state_->timers.pop_due(state_->now_seconds())) {
        // The factory builds a new message for each firing and runs under the Scheduler lock, so
        // it must not call back into operations that take that lock.
        state_->queue_message(*timer->task, timer->factory(), timer);
    }
    return state_->reset_requested.load() ? TickResult::ResetRequested : TickResult::KeepRunning;
}

TeardownResult Scheduler::remove_all_tasks() {
    // The names are copied because the methods called below take the lock themselves.
    std::vector<std::string> names;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& [name, details] : state_->tasks) {
            names.push_back(name);
        }
    }
    // Every task is asked to stop before any wait begins, so they stop side by side.
    for (const auto& name : names) {
        state_->signal_task_to_stop(name);
    }
    std::set<std::string> stopped;
    for (const auto& name : names) {
        // The condition is true when the result holds no error. The variable is still in scope in
        // the else branch, which reads the reason from it.
        if (const auto finished = state_->wait_for_task_to_finish(name)) {
            stopped.insert(name);
        } else {
            SPDLOG_LOGGER_ERROR(state_->logger, "{}", finished.error().message);
        }
    }
    bool hanging = false;
    for (const auto& name : names) {
        if (!stopped.contains(name)) {
            SPDLOG_LOGGER_ERROR(state_->logger, "Task {} is hanging", name);
            hanging = true;
        }
    }
    // One hanging task keeps all records in the map, including those already joined, so that the
    // destructor can still find the threads it has to detach.
    if (hanging) {
        SPDLOG_LOGGER_ERROR(state_->logger, "Detected hanging tasks. Cannot shutdown gracefully.");
        return TeardownResult::TasksHanging;
    }
    SPDLOG_LOGGER_DEBUG(state_->logger, "All task threads stopped successfully");
    for (const auto& name : names) {
        state_->remove_task(name);
    }
    return TeardownResult::AllStopped;
}

ITaskOperations& Scheduler::task_operations() { return state_->operations; }

// A message for an unknown task is logged and dropped, and the sender gets no sign of it.
// Otherwise it is only queued here; the receiver's thread runs it later.
void Scheduler::TaskOperations::send_message_to_task(std::string_view task_name, AnyMessage message) {
    std::lock_guard guard(state_->lock);
    auto found = state_->tasks.find(task_name);
    if (found == state_->tasks.end()) {
        SPDLOG_LOGGER_WARN(state_->logger, "Task does not exist: {}. Message was {}", task_name, message.name());
        return;
    }
    state_->queue_message(*found->second, std::move(message), nullptr);
}

// Takes no lock, so it can be called where the Scheduler lock is already held. The next tick
// reports it.
void Scheduler::TaskOperations::request_reset() { state_->reset_requested.exchange(true); }

void Scheduler::TaskOperations::change_timer_period(std::string_view task_name,
                                                    std::optional<std::int64_t> period_seconds, int message_type) {
    std::lock_guard guard(state_->lock);
    const auto period = state_->timer_period(task_name, period_seconds);
    // Task name and message type together pick the timer, since the same number can stand for
    // different messages in different tasks.
    state_->timers.change_period(task_name, message_type, period, state_->now_seconds());
}

void Scheduler::TaskOperations::add_task_timer(std::string_view task_name, std::int64_t first_delay_seconds,
                                               std::optional<std::int64_t> period_seconds, MessageFactory factory,
                                               int message_type) {
    // Runs inside add_task, which holds the Scheduler lock.
    auto found = state_->tasks.find(task_name);
    if (found == state_->tasks.end()) {
        SPDLOG_LOGGER_WARN(state_->logger, "Task does not exist: {}", task_name);
        return;
    }
    const auto period = state_->timer_period(task_name, period_seconds);
    // The log shows 0 for a timer that does not repeat. This is unambiguous because timer_period
    // returns no value below 1.
    SPDLOG_LOGGER_INFO(state_->logger, "Set timer for task {}: next is {} seconds, period is {} seconds", task_name,
                       first_delay_seconds, period == kNeverSeconds ? 0 : period);
    auto timer = std::make_shared<TaskTimer>();
    timer->task = found->second;
    // The first deadline depends on the delay alone: with a delay of 5 and a period of 60, the
    // message is first due 5 seconds from now, and the period matters only afterwards.
    timer->deadline = deadline_after(state_->now_seconds(), first_delay_seconds);
    timer->period = period;
    timer->factory = std::move(factory);
    timer->message_type = message_type;
    state_->timers.add(std::move(timer));
}

}  // namespace zelk
