/*
 * Takes batches of calls from the host, runs them in the background and hands replies and events
 * back through the host's callbacks. run queues a batch for the reply thread, while the event
 * thread sends posted events and repeats undelivered ones; both go through deliver. work_mu_
 * guards the queues and the stop flag, gate_mu_ the registration and the count of running
 * callbacks. The host must register before it runs a batch. The threads own a share of the engine,
 * so dropping the last outside pointer does not end it: shutdown does.
 */
#include "engine/standin/engine.h"
#include "engine/standin/index_store.h"

#include "engine/standin/controls.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace zelk::standin {

namespace {
// The engine whose callback the current thread is running, if any.
thread_local const Engine* t_in_callback = nullptr;

// With the replace handler, bytes that are not valid UTF-8, as a file name may hold, become
// replacement characters; the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A batch: {"data": {"<category>": [{"@name": "<method>", "input": ...}, ...], ...}, "type": "epsdk"}.
bool well_formed_batch(const nlohmann::json& b) {
    // Looking up a missing key with [] is undefined on a const object, so contains has to come
    // first each time.
    if (!b.is_object() || !b.contains("type") || b["type"] != "epsdk") return false;
    if (!b.contains("data") || !b["data"].is_object() || b["data"].empty()) return false;
    for (const auto& [category, calls] : b["data"].items()) {
        if (!calls.is_array() || calls.empty()) return false;
        for (const auto& c : calls) {
            // "input" must be present but may hold anything, null included. One malformed call
            // refuses the whole batch.
            if (!c.is_object() || !c.contains("@name") || !c["@name"].is_string() || !c.contains("input")) return false;
        }
    }
    return true;
}
}  // namespace

Engine::Engine(Config config)
    : config_(std::move(config)), quarantine_(config_.quarantine_dir, QuarantineIndex::kCompactAfter, &restored_),
      restored_(config_.quarantine_dir) {
    quarantine_.on_restore_step(at_restore_step);
    // Whether this quarantine was kept before anything of this instance opened it: then a missing on-access mark
    // is a lost one, not a first start.
    struct stat st {};
    // Either name is enough. lstat does not follow links, so even a dangling link under one of the
    // names counts as a quarantine kept before.
    kept_before_ = ::lstat((config_.quarantine_dir + "/" + IndexStore::kSnapshotName).c_str(), &st) == 0 ||
                   ::lstat((config_.quarantine_dir + "/" + IndexStore::kLogName).c_str(), &st) == 0;
}

std::shared_ptr<Engine> Engine::create(Config config) {
    std::shared_ptr<Engine> e(new Engine(std::move(config)));
    // This cannot move into the constructor: shared_from_this works only once a shared_ptr owns
    // the engine.
    e->start_threads();
    return e;
}

Engine::~Engine() {
    std::lock_guard lk(watcher_mu_);
    stop_catch_up();
}

void Engine::start_threads() {
    // The threads keep the engine alive, so a release from inside a callback stays safe.
    auto self = shared_from_this();
    reply_thread_ = std::thread([self] { self->reply_loop(); });
    event_thread_ = std::thread([self] { self->event_loop(); });
}

// The order matters. Unregistering first waits out running callbacks and lets no new one start;
// then stopping_ ends both loops and makes the post functions drop what still comes in. The joins
// happen without work_mu_, which the loops need in order to wake and see the flag.
void Engine::shutdown() {
    unregister_notifications();
    {
        std::lock_guard lk(work_mu_);
        stopping_ = true;
        jobs_.clear();
        // Their quarantined items are reported at the next start.
        events_.clear();
        queued_items_.clear();
    }
    work_cv_.notify_all();
    for (auto* t : {&reply_thread_, &event_thread_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            t->detach();  // released from its own callback: it ends after the callback returns
        } else {
            t->join();
        }
    }
    std::lock_guard lk(watcher_mu_);
    stop_catch_up();
    watcher_.reset();
}

// The answer may be out of date once the lock is released. run uses it only to refuse early;
// deliver checks again under the lock.
bool Engine::registered() {
    std::lock_guard lk(gate_mu_);
    return registered_;
}

int Engine::register_notifications(const EPSDK_Notifications* notifications, void* context) {
    controls().count("Register");
    if (notifications == nullptr) return EPSDK_E_INVALID_ARGUMENT;
    if (controls().consume_failure("Register")) return EPSDK_E_FAILED;
    {
        std::lock_guard lk(gate_mu_);
        if (registered_) return EPSDK_E_ALREADY_REGISTERED;
        // Only the pointers are kept, so the host's table and context must stay valid until
        // unregister_notifications has returned.
        notes_ = notifications;
        notes_context_ = context;
        registered_ = true;
    }
    {
        std::lock_guard lk(work_mu_);
        // Wakes the event thread to call redeliver. It is set after registered_, so deliver
        // already finds the host's table by then.
        redeliver_due_ = true;
    }
    work_cv_.notify_all();
    return EPSDK_OK;
}

int Engine::unregister_notifications() {
    std::unique_lock lk(gate_mu_);
    const bool was = registered_;
    // Cleared before the wait, so deliver turns new callbacks away and the count can only fall.
    registered_ = false;
    // A callback that unregisters from inside itself waits only for the others.
    const int own = t_in_callback == this ? 1 : 0;
    // If OnRan unregisters while an event callback is also running, the count is 2 and own is 1,
    // so the wait ends when the event callback returns. Waiting for 0 would never end, as the
    // caller is itself counted.
    gate_cv_.wait(lk, [&] { return active_callbacks_ <= own; });
    notes_ = nullptr;
    notes_context_ = nullptr;
    return was ? EPSDK_OK : EPSDK_E_NOT_REGISTERED;
}

int Engine::run(const char* batch_json, const char* batch_context) {
    if (batch_json == nullptr) return EPSDK_E_INVALID_ARGUMENT;
    auto& c = controls();
    {
        std::lock_guard lk(c.mu);
        if (c.refuse) return EPSDK_E_REFUSED;
    }
    if (!registered()) return EPSDK_E_NOT_REGISTERED;
    nlohmann::json batch = nlohmann::json::parse(batch_json, nullptr, false);
    if (batch.is_discarded() || !well_formed_batch(batch)) return EPSDK_E_BAD_BATCH;
    {
        std::lock_guard lk(c.mu);
        c.last_batch = batch_json;
        for (const auto& [category, calls] : batch["data"].items()) {
            // Counted on acceptance, not on execution: a batch with two calls of one method adds 2
            // before either has run.
            for (const auto& call : calls) ++c.counts[call["@name"].get<std::string>()];
        }
    }
    // A null context stays apart from an empty one, and deliver hands it back as null.
    Job job{std::move(batch), batch_context ? std::optional<std::string>(batch_context) : std::nullopt};
    // The reply thread needs work_mu_ to take the job, and this lock is released only as Run
    // returns: the reply can never overtake the return.
    std::lock_guard lk(work_mu_);
    if (stopping_) return EPSDK_E_REFUSED;
    jobs_.push_back(std::move(job));
    work_cv_.notify_all();
    return EPSDK_OK;
}

void Engine::post_event(std::string name, std::string json, std::vector<std::string> items) {
    std::lock_guard lk(work_mu_);
    if (stopping_) return;
    queued_items_.insert(items.begin(), items.end());
    events_.push_back(Outgoing{false, std::move(name), std::nullopt, 0, std::move(json), std::move(items)});
    work_cv_.notify_all();
}

// Goes through the event queue, so OnRan may be called on the event thread while the reply thread
// is in a callback too. It carries a null context.
void Engine::post_unsolicited_reply(std::string json) {
    std::lock_guard lk(work_mu_);
    if (stopping_) return;
    events_.push_back(Outgoing{true, {}, std::nullopt, 0, std::move(json), {}});
    work_cv_.notify_all();
}

// False means that nobody was registered. A registered host that left the callback null still
// gives true. The callback runs with neither gate_mu_ nor work_mu_ held, so it may call run or
// unregister_notifications itself.
bool Engine::deliver(const Outgoing& out) {
    const EPSDK_Notifications* notes = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lk(gate_mu_);
        if (!registered_ || notes_ == nullptr) return false;
        notes = notes_;
        context = notes_context_;
        // Raised under the same lock as the check, so unregister_notifications either stops this
        // call or waits for it.
        ++active_callbacks_;
    }
    const Engine* previous = t_in_callback;
    t_in_callback = this;
    if (out.reply) {
        if (notes->OnRan) {
            notes->OnRan(context, out.context ? out.context->c_str() : nullptr, out.result,
                         out.json ? out.json->c_str() : nullptr);
        }
    } else if (notes->OnProductEvent) {
        notes->OnProductEvent(context, out.name.c_str(), out.json ? out.json->c_str() : "");
    }
    t_in_callback = previous;
    {
        std::lock_guard lk(gate_mu_);
        --active_callbacks_;
    }
    gate_cv_.notify_all();
    return true;
}

// A single thread takes the jobs, so batches run one at a time and are answered in the order run
// accepted them.
void Engine::reply_loop() {
    pthread_setname_np(pthread_self(), "epsdk-replies");
    auto& c = controls();
    for (;;) {
        Job job;
        {
            std::unique_lock lk(work_mu_);
            work_cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        int overall = EPSDK_OK;
        nlohmann::json reply = execute(job.batch, overall);
        Outgoing out{true, {}, job.context, overall, dump(reply), {}};
        int delay_ms = 0;
        bool drop = false;
        {
            // The knobs are read after execute, so a dropped or replaced reply belongs to a batch
            // that has really run. A drop of 2 loses the next two replies. An override changes the
            // text only; the result code stays.
            std::lock_guard lk(c.mu);
            delay_ms = c.delay_ms;
            if (c.drop > 0) {
                --c.drop;
                drop = true;
            }
            if (c.override_reply) {
                out.json = *c.override_reply;
                c.override_reply.reset();
            }
        }
        if (delay_ms > 0) {
            std::unique_lock lk(work_mu_);
            // Waits on work_cv_ instead of sleeping, so shutdown cuts the delay short and the
            // reply is discarded. Wake-ups for new jobs do not shorten it.
            if (work_cv_.wait_for(lk, std::chrono::milliseconds(delay_ms), [&] { return stopping_; })) return;
        }
        if (!drop) deliver(out);
    }
}

void Engine::event_loop() {
    pthread_setname_np(pthread_self(), "epsdk-events");
    for (;;) {
        Outgoing out;
        {
            std::unique_lock lk(work_mu_);
            work_cv_.wait(lk, [&] { return stopping_ || redeliver_due_ || !events_.empty(); });
            if (stopping_) return;
            // The flag is cleared before redeliver runs, so a registration made meanwhile sets it
            // again and causes another round. Unlocking first keeps run and the post functions
            // from blocking during it.
            if (std::exchange(redeliver_due_, false)) {
                lk.unlock();
                redeliver();
                continue;
            }
            out = std::move(events_.front());
            events_.pop_front();
        }
        // Marked only once the handler returned: a crash before leaves them to be reported again.
        if (deliver(out) && !out.items.empty()) quarantine_.mark_delivered(out.items);
        // Done even when nothing was delivered: such items leave the queue without being marked.
        // Erasing by iterator removes one entry at most, and find may come up empty because
        // shutdown clears the set.
        std::lock_guard lk(work_mu_);
        for (const auto& item : out.items) {
            if (auto it = queued_items_.find(item); it != queued_items_.end()) queued_items_.erase(it);
        }
    }
}

std::string Engine::state_json() {
    // Held throughout, so the fields all describe the same moment. Without a current profile,
    // "currentProfile" is null and not left out.
    std::lock_guard lk(state_mu_);
    nlohmann::json profiles = nlohmann::json::object();
    for (const auto& [name, p] : profiles_) profiles[name] = p;
    nlohmann::json ex = nlohmann::json::array();
    for (const auto& e : exclusions_) ex.push_back({{"type", e.type}, {"value", e.value}});
    nlohmann::json doc = {{"onAccessEnabled", on_access_},
                          {"profiles", std::move(profiles)},
                          {"currentProfile", current_profile_ ? nlohmann::json(*current_profile_) : nlohmann::json()},
                          {"exclusions", std::move(ex)},
                          {"console", console_},
                          {"quarantineDir", config_.quarantine_dir}};
    return dump(doc);
}

}  // namespace zelk::standin
