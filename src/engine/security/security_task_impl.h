#pragma once

// The private record of the security task and the part of it that outlives the task for late engine callbacks.

#include "core/actions/action_handle.h"
#include "core/error.h"
#include "engine/security/pending_events.h"
#include "engine/security/product_event_intake.h"
#include "engine/security/security_task.h"

#include <spdlog/logger.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

struct StartPrerequisites {
    bool scanner_db = false;
    bool ctc_db = false;
    bool atc_db = false;
};

// Reached by the installation and enabling completions and by the product-event handler through a weak pointer:
// a warm reset may destroy the task while the engine still calls them.
class SecurityTaskShared {
public:
    struct Refs {
        IConfiguration& settings;
        SecurityTaskUnits units;
    };

    SecurityTaskShared(std::shared_ptr<spdlog::logger> logger, Refs refs, PendingEventsLimits limits,
                       std::shared_ptr<UnjournaledEvents> unjournaled)
        : logger(std::move(logger)),
          pending_events(refs.units.database, store_health, this->logger, limits, std::move(unjournaled)),
          refs_(std::move(refs)) {}

    // Runs f with the program's settings and units while the task lives; false once it is gone.
    template <class F>
    bool with_refs(F&& f) {
        std::lock_guard lock(life_mutex_);
        if (!refs_) {
            return false;
        }
        f(*refs_);
        return true;
    }
    // From now on with_refs refuses; waits for a caller inside it.
    void detach() {
        std::lock_guard lock(life_mutex_);
        refs_.reset();
        operations_ = nullptr;
    }
    // The scheduler's operations, from the task's init on.
    void set_operations(ITaskOperations& operations) {
        std::lock_guard lock(life_mutex_);
        operations_ = &operations;
    }
    // Protection changed (on-access on or off, a failure): a status refresh now, while the task lives, so that the
    // status shows it before the next period.
    void request_refresh();

    // Once the engine failed to start, the failure stays; a later failure replaces its text.
    void set_init_error(std::string text) {
        std::lock_guard lock(outcome_mutex_);
        init_result_ = fail(std::move(text));
    }
    // Fine until the engine failed to start; then failed with the text the status shows.
    Result<void> init_result() const {
        std::lock_guard lock(outcome_mutex_);
        return init_result_;
    }
    void set_prerequisites(const StartPrerequisites& value) {
        std::lock_guard lock(outcome_mutex_);
        prerequisites_ = value;
    }
    StartPrerequisites prerequisites() const {
        std::lock_guard lock(outcome_mutex_);
        return prerequisites_;
    }

    const std::shared_ptr<spdlog::logger> logger;
    // Whether the database takes the journal's and the status's writes; a failure shows in the status.
    StoreHealth store_health;
    PendingEvents pending_events;

private:
    std::mutex life_mutex_;
    std::optional<Refs> refs_;
    ITaskOperations* operations_ = nullptr;
    mutable std::mutex outcome_mutex_;
    Result<void> init_result_;
    StartPrerequisites prerequisites_;
};

struct SecurityTask::Impl {
    Impl(IConfiguration& settings, SecurityTaskUnits units, SecurityTaskOptions options);
    // Cuts off the late callbacks, then drops the driver (its last owner unregisters from the engine).
    ~Impl();

    std::shared_ptr<IEpsdkDriver> get_or_create_epsdk_wrapper();
    void install_bw_and_register(const std::shared_ptr<IEpsdkDriver>& driver);
    SecurityTaskStatus generate_current_status(const std::shared_ptr<IEpsdkDriver>& driver);
    // The status from the engine, the stored configuration and the enrolment alone.
    SecurityTaskStatus generate_engine_status(const std::shared_ptr<IEpsdkDriver>& driver);
    void send_status(const std::shared_ptr<IEpsdkDriver>& driver, ITaskOperations& operations);
    void configuration_updated(const std::shared_ptr<IEpsdkDriver>& driver);
    void restore_from_quarantine(const std::shared_ptr<IEpsdkDriver>& driver, const ActionHandlePtr& handle,
                                 ITaskOperations& operations);
    // Whether the engine is not registered yet but will be: a configuration is stored, nothing failed and the
    // endpoint is attached to its account.
    bool engine_on_its_way(const std::shared_ptr<IEpsdkDriver>& driver) const;
    // Asks the action manager for a pass once actions no longer wait for the engine, so they start now.
    void wake_waiting_actions(const std::shared_ptr<IEpsdkDriver>& driver, ITaskOperations& operations);
    void common_tail(const std::shared_ptr<IEpsdkDriver>& driver);
    void touch_device_posture_file();
    void store_status(const std::shared_ptr<IEpsdkDriver>& driver);

    std::shared_ptr<spdlog::logger> logger;
    IConfiguration& settings;
    SecurityTaskUnits units;
    bool detached_from_account = false;
    bool actions_wait_for_engine = false;  // an action was put back until the engine is ready
    std::atomic<bool> cfg_error_logged{false};  // an unreadable stored configuration is logged once
    std::shared_ptr<SecurityTaskShared> shared;
    std::string data_dir;
    std::string env_dir;
    std::string device_posture_file;
    std::string config_service_url;
    ProductEventHandler product_event_handler;
    EpsdkDriverFactory driver_factory;
    SecurityTaskTimers timers;
    std::vector<std::string> settings_problems;
    std::mutex wrapper_mutex;
    std::shared_ptr<IEpsdkDriver> wrapper;
};

// The restore action's quarantine item: its parameter "quarantineId" as text; throws the JSON library's error.
std::string params_by_type(const ActionHandle& handle);

// Greatest timestamp first, at most `limit` entries; logs when the engine's order had to be fixed.
std::vector<QuarantinedFile> order_quarantine_list(std::vector<QuarantinedFile> list, std::size_t limit,
                                                   spdlog::logger& logger);

}  // namespace zelk
