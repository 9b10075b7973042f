/*
 * Loads the engine library, registers with it and turns its asynchronous batch calls into blocking
 * ones. load_and_register has to succeed first; until then batches are turned down without
 * reaching the engine. run_with_batch files a callback under a fresh context string, submits the
 * batch through the command queue and waits; the engine answers on its own thread through on_ran,
 * which finds the callback by that string and wakes the caller. The on-access status decides
 * whether a batch may run beside others or needs the queue to itself.
 */
#include "engine/epsdk_wrapper.h"

#include "core/logging.h"
#include "core/redaction.h"
#include "engine/epsdk_batch.h"
#include "engine/epsdk_library.h"
#include "os/semaphore.h"

#include <dlfcn.h>

#include <thread>

namespace zelk {

// Held jointly by the waiting caller, the queued block and the reply callback, because the caller
// may time out and leave while the other two can still run. mu guards reply; submit_result is
// atomic and set before done is signalled.
struct EPSDKWrapper::RunShared {
    os::Semaphore done;
    std::atomic<int> submit_result{0};
    std::mutex mu;
    std::optional<std::string> reply;
};

std::shared_ptr<EPSDKWrapper> EPSDKWrapper::create(std::string data_dir, std::string env_dir, std::string config_url,
                                                   ProductEventHandler on_product_event, os::MainQueue& main_queue,
                                                   EPSDKWrapperOptions options,
                                                   std::shared_ptr<IEpsdkInstaller> installer) {
    // run_with_batch calls shared_from_this, which works only while a shared_ptr owns the driver,
    // so instances are made here.
    return std::make_shared<EPSDKWrapper>(Token{}, std::move(data_dir), std::move(env_dir), std::move(config_url),
                                          std::move(on_product_event), main_queue, std::move(options),
                                          std::move(installer));
}

EPSDKWrapper::EPSDKWrapper(Token, std::string data_dir, std::string env_dir, std::string config_url,
                           ProductEventHandler on_product_event, os::MainQueue& main_queue,
                           EPSDKWrapperOptions options, std::shared_ptr<IEpsdkInstaller> installer)
    : data_dir_(std::move(data_dir)),
      env_dir_(std::move(env_dir)),
      config_url_(std::move(config_url)),
      library_path_(epsdk_library_path()),
      options_(std::move(options)),
      installer_(std::move(installer)),
      on_product_event_(std::move(on_product_event)),
      main_queue_(main_queue),
      logger_(get_logger("sec-tsk")),
      queue_(std::make_unique<os::ConcurrentQueue>(kQueueName)),
      retry_timer_(std::make_unique<DelayedRunner>("ep-cmd-retry")) {
    on_access_status_.status = ModuleStatus::Disabled;
}

EPSDKWrapper::~EPSDKWrapper() {
    EPSDK_Instance* instance = instance_.load();
    // The engine was given this object as its callback context, so the registration is undone
    // before the instance is released and before any member goes away.
    if (registered_.load() && instance != nullptr) instance->Unregister(instance, nullptr);
    if (instance != nullptr && release_instance_ != nullptr) release_instance_(instance);
    // Blocks of the driver hand their last reference to the main queue (let_go); should another holder on
    // one of these threads still end the driver, the thread cannot join itself and the clean-up moves to a
    // thread of its own.
    if (queue_ && queue_->is_current()) {
        std::thread([q = std::move(queue_)]() mutable { q.reset(); }).detach();
    }
    if (retry_timer_ && retry_timer_->is_current()) {
        std::thread([t = std::move(retry_timer_)]() mutable { t.reset(); }).detach();
    }
}

// Drops a reference without running the destructor on the current thread when it is the last one.
// The parameter is an rvalue reference, so the caller's own pointer is emptied.
void EPSDKWrapper::let_go(std::shared_ptr<EPSDKWrapper>&& self) {
    if (!self) return;
    // With a count of 1 nobody else holds the driver, and nobody can take it up again.
    if (self.use_count() == 1) {
        // Taken before self is moved into the block; afterwards self is null and could not be
        // followed to the queue.
        os::MainQueue& main = self->main_queue_;
        main.async([last = std::move(self)]() mutable { last.reset(); });
        return;
    }
    self.reset();
}

void EPSDKWrapper::install_and_register(InstallCompletion completion) {
    if (installer_) {
        installer_->install_and_register(*this, std::move(completion));
        return;
    }
    SPDLOG_LOGGER_ERROR(logger_, "No engine installer is available");
    if (completion) {
        // Without an installer the completion runs right here on the caller's thread, and the
        // state is reported as it stands, not changed to Failed.
        completion(state_value(state()),
                   EPSDKError::driver_failure("BrightWall SDK installation failed"));
    }
}

// ---------------------------------------------------------------------------------------------- status

void EPSDKWrapper::execute_with_status_lock(const std::function<void()>& block) {
    std::lock_guard lk(status_lock_);
    block();
}

OnAccessModuleStatus EPSDKWrapper::on_access_status() const {
    std::lock_guard lk(status_record_mu_);
    return on_access_status_;
}

void EPSDKWrapper::set_on_access_status(const OnAccessModuleStatus& status) {
    std::lock_guard lk(status_record_mu_);
    on_access_status_ = status;
}

void EPSDKWrapper::set_on_access_status_value(ModuleStatus value) {
    // status_lock_ comes first and the record mutex second, the same order as in get_status and in
    // blocks run by execute_with_status_lock; reversing it here could deadlock.
    std::lock_guard lk(status_lock_);
    std::lock_guard rk(status_record_mu_);
    on_access_status_.status = value;
}

OnAccessModuleStatus EPSDKWrapper::get_status() const {
    // Waits for a running execute_with_status_lock block to end, so the copy does not show a
    // half-finished change.
    std::lock_guard lk(status_lock_);
    return on_access_status();
}

std::size_t EPSDKWrapper::pending_callbacks() const {
    std::lock_guard lk(callbacks_mu_);
    return callbacks_.size();
}

// ------------------------------------------------------------------------------------------- load step

bool EPSDKWrapper::library_file_exists() const {
    // The error_code form does not throw on a failed lookup; such a path simply counts as missing
    // and is checked again.
    std::error_code ec;
    return std::filesystem::exists(library_path_, ec);
}

bool EPSDKWrapper::wait_for_library_file() {
    // Sleeps after each failed check, the last one included, so with 3 checks the full wait is
    // three times library_check_wait. With 0 checks the answer is false at once.
    for (int check = 1; check <= options_.library_checks; ++check) {
        if (library_file_exists()) return true;
        if (options_.sleep) {
            options_.sleep(options_.library_check_wait);
        } else {
            std::this_thread::sleep_for(options_.library_check_wait);
        }
    }
    return false;
}

std::optional<EPSDKError> EPSDKWrapper::load_and_register() {
    if (registered_.load()) return std::nullopt;  // one registration per driver

    SPDLOG_LOGGER_INFO(logger_, "Endpoint SDK dylib path expected at {:s}: ", library_path_.string());
    if (!wait_for_library_file()) {
        SPDLOG_LOGGER_ERROR(logger_, "BrightWall SDK not found");
        state_.store(EPSDKState::Failed);
        return EPSDKError::driver_failure("BrightWall SDK not found");
    }
    SPDLOG_LOGGER_INFO(logger_, "BrightWall SDK appears to be installed - dylib found");

    // A refused file, a failed open and a missing symbol all leave a null pointer behind and meet
    // at the single failure exit below, before any earlier instance is touched.
    void* library = nullptr;
    const auto checked = check_library_file(library_path_, options_.trusted_library_owner);
    if (const auto* refusal = std::get_if<LibraryRefusal>(&checked)) {
        SPDLOG_LOGGER_ERROR(logger_, "Refusing the EPSDK dylib, it could be replaced by others: {}", refusal->reason);
        SPDLOG_LOGGER_ERROR(logger_, "Unable to open EPSDK dylib");
    } else {
        std::string error;
        library = open_engine_library(std::get<std::filesystem::path>(checked), error);
        if (library == nullptr) {
            SPDLOG_LOGGER_ERROR(logger_, "Unable to open EPSDK dylib");
            SPDLOG_LOGGER_DEBUG(logger_, "dlopen: {}", error);
        }
    }

    EPSDK_GetInstanceFn get_instance = nullptr;
    EPSDK_ReleaseInstanceFn release_instance = nullptr;
    if (library != nullptr) {
        get_instance = reinterpret_cast<EPSDK_GetInstanceFn>(::dlsym(library, EPSDK_GET_INSTANCE_SYMBOL));
        if (get_instance == nullptr) {
            SPDLOG_LOGGER_ERROR(logger_, "Unable to find EPSDK {:s} symbol", EPSDK_GET_INSTANCE_SYMBOL);
        } else {
            release_instance =
                reinterpret_cast<EPSDK_ReleaseInstanceFn>(::dlsym(library, EPSDK_RELEASE_INSTANCE_SYMBOL));
            if (release_instance == nullptr) {
                SPDLOG_LOGGER_ERROR(logger_, "Unable to find EPSDK {:s} symbol", EPSDK_RELEASE_INSTANCE_SYMBOL);
            }
        }
    }
    if (get_instance == nullptr || release_instance == nullptr) {
        SPDLOG_LOGGER_ERROR(logger_, "BrightWall SDK initialization appears to have failed");
        state_.store(EPSDKState::Failed);
        return EPSDKError::driver_failure("BrightWall SDK initialization appears to have failed");
    }

    // An instance left from a failed registration is not reused.
    if (EPSDK_Instance* stale = instance_.exchange(nullptr); stale != nullptr && release_instance_ != nullptr) {
        // Uses the release function that was stored with the old instance, so this has to come
        // before release_instance_ is overwritten.
        release_instance_(stale);
    }
    release_instance_ = release_instance;

    handle_.size = 0;
    handle_.OnProductEvent = &EPSDKWrapper::on_product_event_entry;
    handle_.OnRan = &EPSDKWrapper::on_ran_entry;

    std::optional<EPSDKError> error;
    EPSDK_Instance* instance = nullptr;
    if (const int rc = get_instance(&instance, 0); rc != 0 || instance == nullptr) {
        SPDLOG_LOGGER_ERROR(logger_, "EPSDK_GetInstance failed with error:{}", rc);
        // A result of 0 with a null instance also gets here; fill_error stores nothing for code 0,
        // so the driver's own error takes its place.
        if (!fill_error(&error, rc)) error = EPSDKError::driver_failure("BrightWall SDK initialization appears to have failed");
        state_.store(EPSDKState::Failed);
        return error;
    }
    // Stored before Register so that an instance whose registration fails is still released,
    // either by the next load attempt or by the destructor.
    instance_.store(instance);
    if (const int rc = instance->Register(instance, &handle_, this); rc != 0) {
        SPDLOG_LOGGER_ERROR(logger_, "EPSDK instance Register failed with error: {}", rc);
        fill_error(&error, rc);
        state_.store(EPSDKState::Failed);
        return error;
    }
    SPDLOG_LOGGER_INFO(logger_, "Successfully regiserted with Endpoint SDK instance");
    // Set before the state, so whoever sees Registered also finds batches accepted.
    registered_.store(true);
    state_.store(EPSDKState::Registered);
    return std::nullopt;
}

// ------------------------------------------------------------------------------------------ run routine

int EPSDKWrapper::async_run_with_batch(const std::string& batch, const std::string& batch_context) {
    if (!registered_.load()) {
        SPDLOG_LOGGER_WARN(logger_, "asyncRunWithBatch failed since EPSDK isn't registered");
        // Any non-zero value tells run_with_batch that no reply will come; -1 is the driver's own,
        // other values are whatever Run returned.
        return -1;
    }
    EPSDK_Instance* instance = instance_.load();
    return instance->Run(instance, batch.c_str(), batch_context.c_str());
}

std::optional<BWResponseData> EPSDKWrapper::run_with_batch(const std::string& batch,
                                                           std::chrono::milliseconds timeout,
                                                           bool ignore_on_access_status) {
    if (!registered_.load()) {
        SPDLOG_LOGGER_WARN(logger_, "runWithBatch failed since EPSDK isn't registered");
        return std::nullopt;
    }
    // Reads the record without status_lock_, so a batch can be sent from inside an
    // execute_with_status_lock block. Unless on-access is Running or the caller opts out, the
    // batch goes in as a barrier.
    const bool plain = ignore_on_access_status || on_access_status().status == ModuleStatus::Running;

    auto shared = std::make_shared<RunShared>();
    const std::string context = new_batch_context();
    {
        std::lock_guard lk(callbacks_mu_);
        // Filed before the batch is submitted, since the engine may answer on its own thread
        // before Run has even returned. A null result still wakes the caller, which then returns
        // nothing.
        callbacks_[context] = [shared](const std::string&, int, const char* result_json) {
            if (result_json != nullptr) {
                std::lock_guard rk(shared->mu);
                shared->reply = std::string(result_json);
            }
            shared->done.signal();
        };
    }

    // The block keeps its own copies: a barrier whose wait expired still runs after this call returned.
    auto submit = [self = shared_from_this(), shared, batch, context]() mutable {
        const int rc = self->async_run_with_batch(batch, context);
        shared->submit_result.store(rc);
        if (rc != 0) shared->done.signal();  // no reply will come
        let_go(std::move(self));
    };
    if (queue_->is_current()) {
        // Already on the command queue: a submission would wait behind any barrier queued meanwhile, which in
        // turn waits for this very block.
        submit();
    } else if (plain) {
        queue_->async(std::move(submit));
    } else {
        queue_->async_barrier(std::move(submit));
    }

    // For a queued batch the timeout also covers the time spent behind other blocks, so it can
    // expire before the engine has seen the batch.
    const bool answered = shared->done.wait_for(timeout);

    std::optional<BWResponseData> result;
    // Checked before the timeout because a failed submission signals done as well and would
    // otherwise pass for an answer.
    if (const int rc = shared->submit_result.load(); rc != 0) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to asyncRunWithBatch failed with error:{}", rc);
    } else if (!answered) {
        SPDLOG_LOGGER_ERROR(logger_, "asyncRunWithBatch timed out sending batch:\n{}",
                            escaped_excerpt(batch, kLoggedReplyBytes, batch.size()));
    } else {
        std::optional<std::string> reply;
        {
            std::lock_guard rk(shared->mu);
            reply = shared->reply;
        }
        if (reply) result = parse_result(*reply);
    }
    {
        std::lock_guard lk(callbacks_mu_);
        // Removed on success, failure and timeout alike, or the map would grow with each
        // unanswered batch. A reply that arrives later finds no entry and is only logged by
        // on_ran.
        callbacks_.erase(context);
    }
    return result;
}

void EPSDKWrapper::on_ran_entry(void* context, const char* batch_context, int result, const char* result_json) {
    // The context is the this pointer that load_and_register passed to Register.
    static_cast<EPSDKWrapper*>(context)->on_ran(batch_context, result, result_json);
}

void EPSDKWrapper::on_product_event_entry(void* context, const char* name, const char* json) {
    static_cast<EPSDKWrapper*>(context)->on_product_event(name, json);
}

void EPSDKWrapper::on_ran(const char* batch_context, int result, const char* result_json) {
    // Engine thread: nothing may be thrown back into the engine.
    try {
        if (batch_context == nullptr) {
            SPDLOG_LOGGER_DEBUG(logger_,
                                "empty onRan batchCtx - not one of our calls - presumably generated by internal BW "
                                "process");
            return;
        }
        const std::string key(batch_context);
        ReplyCallback callback;
        {
            std::lock_guard lk(callbacks_mu_);
            // Copied so that the callback runs without callbacks_mu_ held; the copy also keeps its
            // RunShared alive if the caller times out and erases the entry meanwhile.
            if (auto it = callbacks_.find(key); it != callbacks_.end()) callback = it->second;
        }
        if (!callback) {
            SPDLOG_LOGGER_ERROR(logger_, "Failed to locate callback with id:{}", key);
            return;
        }
        callback(key, result, result_json);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger_, "Handling an engine reply failed: {}", e.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger_, "Handling an engine reply failed");
    }
}

void EPSDKWrapper::on_product_event(const char* name, const char* json) {
    try {
        // Null texts become empty strings here, so the handler need not expect null.
        if (on_product_event_) on_product_event_(name != nullptr ? name : "", json != nullptr ? json : "");
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger_, "Handling a product event failed: {}", e.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger_, "Handling a product event failed");
    }
}

}  // namespace zelk
