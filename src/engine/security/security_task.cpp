/*
 * Carries out the security task: it turns messages into calls on the engine driver, starts the
 * engine when the conditions are met, and publishes status and events. run_task handles one
 * message, then runs common_tail, which may start the engine, and wake_waiting_actions, which
 * releases postponed restores. Longer engine work ends in completions that hold only weak
 * references; they note failures in the shared state and ask for a new status by message. Product
 * events take a separate path into the pending events, where send_status collects them. Refresh
 * requests need the operations that init sets.
 */
#include "engine/security/security_task.h"

#include "core/actions/action_handle.h"
#include "messages/endpoint_actions_messages.h"
#include "core/logging.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "engine/install/engine_installer.h"
#include "engine/security/security_task_impl.h"
#include "os/dispatch_common.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace zelk {

namespace msg = messages::security;

// The queue is captured by reference, so it has to outlive the returned factory. The options are
// copied for every driver, which lets the factory be called again after a failed attempt.
EpsdkDriverFactory epsdk_wrapper_factory(os::MainQueue& main_queue, EPSDKWrapperOptions options,
                                         std::shared_ptr<IEpsdkInstaller> installer) {
    return [&main_queue, options = std::move(options), installer = std::move(installer)](
               const std::string& data_dir, const std::string& env_dir, const std::string& config_url,
               ProductEventHandler on_product_event) -> std::shared_ptr<IEpsdkDriver> {
        // An installer passed in is shared by all drivers from this factory; without one, each
        // driver gets its own.
        auto engine_installer = installer ? installer : std::make_shared<EngineInstaller>();
        return EPSDKWrapper::create(data_dir, env_dir, config_url, std::move(on_product_event), main_queue, options,
                                    std::move(engine_installer));
    };
}

// The shared part is built from logger, and members are initialised in the order the class
// declares them, so logger has to stay declared before shared.
SecurityTask::Impl::Impl(IConfiguration& settings_ref, SecurityTaskUnits units_ref, SecurityTaskOptions options)
    : logger(get_logger("sec-tsk")),
      settings(settings_ref),
      units(units_ref),
      shared(std::make_shared<SecurityTaskShared>(logger, SecurityTaskShared::Refs{settings_ref, units_ref},
                                                  options.pending_events, options.unjournaled_events)),
      data_dir(std::move(options.data_dir)),
      env_dir(std::move(options.env_dir)),
      device_posture_file(std::move(options.device_posture_file)),
      config_service_url(std::move(options.config_service_url)),
      driver_factory(std::move(options.driver_factory)),
      timers(options.timers),
      settings_problems(std::move(options.settings_problems)) {
    // Bound to the shared part only: the engine may call it after this record is gone.
    product_event_handler = [weak = std::weak_ptr<SecurityTaskShared>(shared)](const std::string& name,
                                                                                  const std::string& data) {
        // An event that arrives after the shared state is gone is dropped. While one is being
        // handled, the locked pointer keeps the pending events and the logger alive.
        if (auto state = weak.lock()) {
            handle_product_event(name, data, state->pending_events, *state->logger);
        }
    };
}

// The order matters: the shared state is detached while the driver still exists, then the driver
// is released, then the pending events are detached. The reset drops only this object's reference;
// a completion that is running may hold the driver a little longer.
SecurityTask::Impl::~Impl() {
    shared->detach();
    {
        // The same mutex guards the creation of the driver, so a release cannot overlap with it.
        std::lock_guard lock(wrapper_mutex);
        wrapper.reset();
    }
    // After the driver: an engine event that arrives until the engine lets go is still journaled.
    shared->pending_events.detach();
}

// The lock is held during the factory call, so two threads cannot create two drivers. A failure is
// not remembered: the result is null and the next caller tries again, which happens at the latest
// with the next message. Callers therefore have to cope with null.
std::shared_ptr<IEpsdkDriver> SecurityTask::Impl::get_or_create_epsdk_wrapper() {
    std::lock_guard lock(wrapper_mutex);
    if (wrapper) {
        return wrapper;
    }
    if (driver_factory) {
        try {
            wrapper = driver_factory(data_dir, env_dir, config_service_url, product_event_handler);
        } catch (const std::exception& error) {
            // Not rethrown: an exception ends like a factory that returns null, with the general
            // error below logged as well.
            SPDLOG_LOGGER_ERROR(logger, "Creating the engine driver failed: {}", error.what());
        }
    }
    if (!wrapper) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to create EPSDKWrapper instance");
    }
    return wrapper;
}

// Sends a message instead of building the status here, so completions on other threads leave that
// work to run_task. Before init has set the operations, or once the references are gone, the
// request is dropped without an error.
void SecurityTaskShared::request_refresh() {
    std::lock_guard lock(life_mutex_);
    if (refs_ && operations_) {
        operations_->send_message_to_task(kSecurityTaskName, make_message<msg::SendStatus>());
    }
}

namespace {

bool registered(const std::shared_ptr<IEpsdkDriver>& driver) { return driver && driver->is_registered(); }

// A missing driver counts as Idle, so callers can ask for the state without a null check of their
// own.
EPSDKState state_of(const std::shared_ptr<IEpsdkDriver>& driver) {
    return driver ? driver->state() : EPSDKState::Idle;
}

// The enabling completion after installation: apply the profile, then the console setting.
std::function<void(bool)> after_install_enabled(std::weak_ptr<SecurityTaskShared> weak_shared,
                                                std::weak_ptr<IEpsdkDriver> weak_driver, OnAccessCfg on_access) {
    // The weak references let a waiting completion outlive the task without keeping the driver or
    // the shared state alive. The profile is held by value, so it is the one that was stored when
    // enabling was requested.
    return [weak_shared = std::move(weak_shared), weak_driver = std::move(weak_driver),
            on_access = std::move(on_access)](bool success) {
        auto shared = weak_shared.lock();
        auto driver = weak_driver.lock();
        if (!shared || !driver) {
            return;
        }
        const auto& logger = shared->logger;
        shared->request_refresh();
        if (!success) {
            shared->set_init_error("Internal error 2");
            SPDLOG_LOGGER_ERROR(logger, "Failed to enable OnAccess");
            return;
        }
        if (!driver->apply_configuration(on_access)) {
            shared->set_init_error("Internal error 3");
            SPDLOG_LOGGER_ERROR(logger, "Failed to apply OnAccess configuration");
            // Asked for again, because the refresh requested above may have been handled before
            // this error was noted.
            shared->request_refresh();
            return;
        }
        bool enable_ui = false;
        // Only the setting is read inside the callback; the driver is called after it has
        // returned. A false result means the task is already detached, and nothing further is
        // done.
        if (!shared->with_refs([&](SecurityTaskShared::Refs& refs) {
                enable_ui = refs.settings.get_bool("epsdk.enable_brightwall_ui");
            })) {
            return;
        }
        SPDLOG_LOGGER_INFO(logger, "Value of epsdk.enable_brightwall_ui in ini file:{}", enable_ui);
        driver->enable_brightwall_ui(enable_ui);
    };
}

// The installation completion: enable (or disable) on-access scanning by the stored configuration, then note
// which databases are present.
InstallCompletion after_install(std::weak_ptr<SecurityTaskShared> weak_shared,
                                std::weak_ptr<IEpsdkDriver> weak_driver) {
    // Runs when the driver reports the outcome of install_and_register. The shared state is locked
    // first, because a failure has to be recorded even if the driver no longer exists.
    return [weak_shared = std::move(weak_shared), weak_driver = std::move(weak_driver)](
               std::uint64_t state, const std::optional<EPSDKError>& error) {
        auto shared = weak_shared.lock();
        if (!shared) {
            return;
        }
        const auto& logger = shared->logger;
        // Only Registered leads on to the configuration. Another state becomes an init error only
        // if it comes with a description; without one it is passed over.
        if (state != state_value(EPSDKState::Registered)) {
            if (error && !error->localized_description.empty()) {
                shared->set_init_error("Internal error 1");
                SPDLOG_LOGGER_ERROR(logger, "Failed to install and register EPSDK: {:s}", error->localized_description);
                shared->request_refresh();
            }
            return;
        }
        auto driver = weak_driver.lock();
        if (!driver) {
            return;
        }
        // Both records are fetched as shared pointers to constant data, so they stay valid and
        // unchanged after the callback even if a newer version is stored meanwhile.
        std::optional<std::shared_ptr<const Cfg>> cfg;
        std::optional<std::shared_ptr<const DbUpdaterStatus>> dus;
        if (!shared->with_refs([&](SecurityTaskShared::Refs& refs) {
                cfg = refs.units.cfg.get();
                dus = refs.units.dus.get();
            })) {
            return;
        }
        if (!cfg) {
            // Cleared while the installation ran: the engine stays registered but idle until the next update.
            SPDLOG_LOGGER_WARN(logger, "No configuration stored after registration; on-access scanning left as is");
        } else if ((*cfg)->onAccessCfg) {
            // No refresh is requested here, since the enabling completion does that; the disabling
            // branch has no completion and asks for it itself.
            driver->enable_on_access(after_install_enabled(shared, driver, *(*cfg)->onAccessCfg));
        } else {
            if (!driver->disable_on_access()) {
                shared->set_init_error("Internal error 7b");
                SPDLOG_LOGGER_ERROR(logger, "Failed to disable OnAccess");
            }
            shared->request_refresh();
        }
        if (dus) {
            // A shorter record counts its missing slots as not filled.
            const DbUpdaterStatus& status = **dus;
            // The slots are passed in the order 1, 2, 0, not by index. The result does not decide
            // whether the engine starts: common_tail only writes it to its debug line.
            shared->set_prerequisites(StartPrerequisites{status.slot(1).has_value(), status.slot(2).has_value(),
                                                         status.slot(0).has_value()});
        } else {
            SPDLOG_LOGGER_WARN(logger, "DB updater status is not valid (probably because it didn't exist)");
        }
    };
}

// The enabling completion after a configuration update.
std::function<void(bool)> after_update_enabled(std::weak_ptr<SecurityTaskShared> weak_shared,
                                               std::weak_ptr<IEpsdkDriver> weak_driver, OnAccessCfg on_access) {
    // Differs from the completion after installation in that the console setting is left alone. A
    // single refresh at the end is enough, because either error has been noted by then and the new
    // status can show it.
    return [weak_shared = std::move(weak_shared), weak_driver = std::move(weak_driver),
            on_access = std::move(on_access)](bool success) {
        auto shared = weak_shared.lock();
        auto driver = weak_driver.lock();
        if (!shared || !driver) {
            return;
        }
        if (!success) {
            shared->set_init_error("Internal error 5");
            SPDLOG_LOGGER_ERROR(shared->logger, "Failed to enable OnAccess");
        } else if (!driver->apply_configuration(on_access)) {
            shared->set_init_error("Internal error 6");
            SPDLOG_LOGGER_ERROR(shared->logger, "Failed to set configuration");
        }
        shared->request_refresh();
    };
}

}  // namespace

void SecurityTask::Impl::install_bw_and_register(const std::shared_ptr<IEpsdkDriver>& driver) {
    if (!driver) {
        return;
    }
    const EPSDKState state = driver->state();
    // Only an idle driver may be installed. Any later state means that an installation has begun
    // or finished, and a second call would start it twice.
    if (state != EPSDKState::Idle) {
        SPDLOG_LOGGER_WARN(logger, "EPSDK already in some state of install: {}", state_value(state));
        return;
    }
    // The driver and the shared state turn into weak references in this call, so the completion
    // handed to the driver does not own the driver.
    driver->install_and_register(after_install(shared, driver));
}

// Opening with trunc is the whole effect: the file is created or emptied and nothing is written to
// it. An empty path turns the step off, and a failure is only logged, so it cannot stop the status
// from being stored.
void SecurityTask::Impl::touch_device_posture_file() {
    if (device_posture_file.empty()) {
        return;
    }
    std::ofstream file(device_posture_file, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        SPDLOG_LOGGER_ERROR(logger, "failed to open device posture data file");
    }
}

// Stores the status and keeps the record of the database's health up to date. That record is
// itself part of the status text, which is why a change in it makes the status be built a second
// time.
void SecurityTask::Impl::store_status(const std::shared_ptr<IEpsdkDriver>& driver) {
    SecurityTaskStatus status = generate_current_status(driver);
    touch_device_posture_file();
    try {
        // Stores a copy, because the original is still needed for publishing if the write throws.
        units.security_status.store(SecurityTaskStatus(status));
        if (shared->store_health.succeeded()) {
            SPDLOG_LOGGER_INFO(logger, "The database takes writes again");
            // The status just stored still told of the failure.
            units.security_status.store(generate_current_status(driver));
        }
    } catch (const std::exception& error) {
        // The status was built before this write failed, so it has to be built again to mention
        // the failure. If failed() returns false, the existing status is published as it is.
        if (shared->store_health.failed(error.what())) {
            SPDLOG_LOGGER_ERROR(logger, "Failed to store the security status: {}", error.what());
            status = generate_current_status(driver);
        }
        // Shown all the same, with the failure in its error text, until the database takes writes again.
        units.security_status.publish_unstored(std::move(status));
    }
}

void SecurityTask::Impl::send_status(const std::shared_ptr<IEpsdkDriver>& driver, ITaskOperations& operations) {
    // Taken first: what waited in memory goes to the journal, and the status tells whether it could.
    PendingEvents::Taken taken = shared->pending_events.take_all();
    // Moves the lists out, so it may run only once per call; the two places that use it exclude
    // each other. An empty list sends no message.
    const auto forward = [&] {
        if (!taken.server.empty()) {
            operations.send_message_to_task(
                kServerCommunicatorTaskName,
                make_message<messages::server_communicator::Events>(std::move(taken.server)));
        }
        if (!taken.gui.empty()) {
            operations.send_message_to_task(kGuiCommunicatorTaskName,
                                            make_message<messages::gui_communicator::Events>(std::move(taken.gui)));
        }
    };
    // store_status handles a failed write itself, but it builds the status outside its own try
    // block, so an exception can still arrive here.
    try {
        store_status(driver);
    } catch (...) {
        // Taken events are forwarded whatever became of the status: this run would not take them again.
        forward();
        throw;
    }
    forward();
}

// Applies the stored configuration to a running engine; the message itself is not consulted. If
// nothing is stored it throws, which also skips the closing steps in run_task.
void SecurityTask::Impl::configuration_updated(const std::shared_ptr<IEpsdkDriver>& driver) {
    auto cfg = units.cfg.get();
    if (!cfg) {
        throw std::runtime_error("Trying to get invalid value from StorageImprint");
    }
    if (!registered(driver)) {
        // Applied when the engine starts.
        return;
    }
    if ((*cfg)->onAccessCfg) {
        // The refresh comes from the completion once the engine has answered. Disabling gives its
        // result at once, so the branch below asks for the refresh directly.
        driver->enable_on_access(after_update_enabled(shared, driver, *(*cfg)->onAccessCfg));
    } else {
        if (!driver->disable_on_access()) {
            shared->set_init_error("Internal error 7a");
            SPDLOG_LOGGER_ERROR(logger, "Failed to disable OnAccess");
        }
        shared->request_refresh();
    }
}

// Throws if the id is missing or is no text; restore_from_quarantine turns both into an error on
// the action.
std::string params_by_type(const ActionHandle& handle) {
    return handle.get_params().at("quarantineId").get<std::string>();
}

// Tells whether waiting for the engine makes sense: a driver exists and is not registered yet, no
// init error is recorded, a configuration is stored and the account is not detached. Without a
// server status the account counts as attached. Restoring and waking both use this test, so an
// action is postponed and released by the same rule.
bool SecurityTask::Impl::engine_on_its_way(const std::shared_ptr<IEpsdkDriver>& driver) const {
    if (!driver || driver->is_registered() || !shared->init_result() || !units.cfg.get()) {
        return false;
    }
    const auto status = units.server_communication_status.get();
    return !(status && (*status)->is_detached_from_account());
}

// Every path past the null check either gives the action a final stage or postpones it, so no
// action is left without an answer. A driver that is neither registered nor expected to be goes on
// to the restore call, and a refusal there becomes an error on the action.
void SecurityTask::Impl::restore_from_quarantine(const std::shared_ptr<IEpsdkDriver>& driver,
                                                 const ActionHandlePtr& handle, ITaskOperations& operations) {
    if (!handle) {
        throw std::runtime_error("Restore from quarantine without an action");
    }
    if (!driver) {
        SPDLOG_LOGGER_WARN(logger, "EPSDK not activated, so unable to restore from quarantine");
        handle->set_stage_with_error(
            EndpointActionStatus::ERROR,
            ActionError(fmt::format("Protection is currently off. Cannot handle action {}.", handle->get_type())));
        return;
    }
    if (engine_on_its_way(driver)) {
        // After a restart the manager starts stored actions at once, while the engine takes a while to register.
        SPDLOG_LOGGER_INFO(logger, "EPSDK is not registered yet; action {} waits for it", handle->get_id());
        // Remembered so that wake_waiting_actions can ask for another pass as soon as the engine
        // is ready, without waiting for the delay to run out.
        actions_wait_for_engine = true;
        operations.send_message_to_task(
            kEndpointActionsTaskName,
            make_message<messages::endpoint_actions::DelayAction>(
                DelayActionData{handle->get_id(), kEngineWaitSeconds, "the engine is not ready"}));
        return;
    }
    std::string id;
    // The action gets its error stage before the exception leaves, because nothing further up in
    // this task would set it. The rethrow also skips the closing steps of run_task for this
    // message.
    try {
        id = params_by_type(*handle);
    } catch (const std::exception& error) {
        handle->set_stage_with_error(
            EndpointActionStatus::ERROR,
            ActionError("Internal Error",
                        fmt::format("Received an exception {} when getting params by type", error.what())));
        throw;
    } catch (...) {
        handle->set_stage_with_error(
            EndpointActionStatus::ERROR,
            ActionError("Internal Error", std::string("Received an uknown exception when getting params by type")));
        throw;
    }
    if (driver->restore_from_quarantine(id, true, true)) {
        handle->set_stage(EndpointActionStatus::DONE);
    } else {
        handle->set_stage_with_error(EndpointActionStatus::ERROR, ActionError("Internal error"));
    }
    // The end is reported by the manager's next pass: asked for now, not up to a period later.
    operations.send_message_to_task(kEndpointActionsTaskName,
                                    make_message<messages::endpoint_actions::IterateActions>());
}

// Ends the wait when the engine has registered, and also when it is no longer expected, for
// example after an init error or a detachment. In the second case the actions run again and
// receive their error instead of being postponed once more.
void SecurityTask::Impl::wake_waiting_actions(const std::shared_ptr<IEpsdkDriver>& driver,
                                              ITaskOperations& operations) {
    if (!actions_wait_for_engine || engine_on_its_way(driver)) {
        return;
    }
    // Cleared before sending, so one wait leads to one extra pass; a restore that has to wait
    // again sets the flag anew.
    actions_wait_for_engine = false;
    SPDLOG_LOGGER_INFO(logger, "Actions waited for EPSDK, which is {}; they may start now",
                       registered(driver) ? "registered" : "not coming");
    operations.send_message_to_task(kEndpointActionsTaskName,
                                    make_message<messages::endpoint_actions::IterateActions>());
}

// Runs after every message that was handled without an exception, so any message, timers included,
// can start an idle engine or switch scanning off after a detachment.
void SecurityTask::Impl::common_tail(const std::shared_ptr<IEpsdkDriver>& driver) {
    // Without a stored status the last known answer stays in force.
    if (auto status = units.server_communication_status.get()) {
        detached_from_account = (*status)->is_detached_from_account();
    }
    const EPSDKState state = state_of(driver);
    if (state != EPSDKState::Idle && detached_from_account) {
        SPDLOG_LOGGER_INFO(logger, "Detached from account, stopping disabling EPSDK OnAccess");
        if (registered(driver)) {
            driver->disable_on_access();
        }
    }
    // An init error blocks the start for as long as it is recorded, and any state other than Idle
    // means that the engine has already been started.
    if (!shared->init_result() || state != EPSDKState::Idle) {
        return;
    }
    const bool has_cfg = units.cfg.get().has_value();
    // Only these two conditions decide. The database flags in the other branch are there for the
    // log, so a missing database does not hold back the start.
    if (has_cfg && !detached_from_account) {
        SPDLOG_LOGGER_INFO(logger, "Starting EPSDK");
        install_bw_and_register(driver);
    } else {
        const StartPrerequisites prerequisites = shared->prerequisites();
        SPDLOG_LOGGER_DEBUG(logger, "Not starting EPSDK because something is missing. ({})",
                            fmt::format("cfg={} scanner_db={} ctc_db={} atc_db={} not_detached_from_account={}",
                                        has_cfg, prerequisites.scanner_db, prerequisites.ctc_db,
                                        prerequisites.atc_db, !detached_from_account));
    }
}

// The base class reads stop_timeout before options is moved into Impl, since bases are initialised
// before members. The driver is created early, but a failure here is not final: init and every
// message try again.
SecurityTask::SecurityTask(IConfiguration& settings, SecurityTaskUnits units, SecurityTaskOptions options)
    : Task(options.stop_timeout), impl_(std::make_unique<Impl>(settings, units, std::move(options))) {
    impl_->get_or_create_epsdk_wrapper();
}

SecurityTask::~SecurityTask() = default;

void SecurityTask::init(ITaskOperations& operations) {
    Task::init(operations);
    // Set before anything else here can lead to a refresh, because a request made without
    // operations is lost.
    impl_->shared->set_operations(operations);
    impl_->get_or_create_epsdk_wrapper();
    // Engine callbacks, completions and messages run on threads of their own.
    SPDLOG_LOGGER_INFO(impl_->logger, "Is multithreaded: {}", true);
}

// The three check messages have no case of their own in run_task. Their purpose there is to run
// the closing steps regularly, which start the engine once its conditions are met.
void SecurityTask::start_timers(ITaskOperations& operations) {
    constexpr std::string_view name = kSecurityTaskName;
    const SecurityTaskTimers& t = impl_->timers;
    add_task_timer<msg::SendStatus>(name, t.send_status_first, t.send_status_period, operations);
    add_task_timer<msg::CheckProtection>(name, t.check_protection_first, t.check_protection_period, operations);
    add_task_timer<msg::PeriodicCheck>(name, t.periodic_check_first, t.periodic_check_period, operations);
    add_task_timer<msg::DailyCheck>(name, t.daily_check_first, t.daily_check_period, operations);
}

SecurityTaskStatus SecurityTask::generate_current_status() {
    return impl_->generate_current_status(impl_->get_or_create_epsdk_wrapper());
}

// Handles one message and then runs the closing steps. A missing driver does not end the call: the
// init error is recorded so that the status can show it, and each handler copes with null by
// itself. An exception from a handler skips the closing steps until the next message.
void SecurityTask::run_task(AnyMessage message, ITaskOperations& operations) {
    os::set_current_thread_name(kSecurityTaskThreadName);
    Impl& impl = *impl_;
    auto driver = impl.get_or_create_epsdk_wrapper();
    if (!driver) {
        SPDLOG_LOGGER_ERROR(impl.logger, "Failed to create or fetch EPSDK Wrapper");
        impl.shared->set_init_error("Internal error 4");
    }
    ISecurityMessage* security_message = message.cast<ISecurityMessage>();

    switch (static_cast<SecurityMessageType>(security_message->type())) {
        case SecurityMessageType::SendStatus:
            impl.send_status(driver, operations);
            break;
        case SecurityMessageType::DbUpdaterStatus:
            // Only checks that a status is stored; nothing is copied from it here.
            if (!impl.units.dus.get()) {
                throw std::runtime_error("Invalid db_updater_status");
            }
            break;
        case SecurityMessageType::ConfigurationUpdated:
            impl.configuration_updated(driver);
            break;
        case SecurityMessageType::RestoreFromQuarantine: {
            impl.restore_from_quarantine(driver, unpack_message<msg::RestoreFromQuarantine>(security_message).data(),
                                         operations);
            break;
        }
        case SecurityMessageType::DisableAntiTamper:
            SPDLOG_LOGGER_DEBUG(impl.logger, "Handling anti tamper deactivation msg");
            break;
        case SecurityMessageType::EnableAntiTamper:
            SPDLOG_LOGGER_DEBUG(impl.logger, "Handling anti tamper activation msg");
            break;
        case SecurityMessageType::DisableAntiTamperForUpgrade:
            SPDLOG_LOGGER_DEBUG(impl.logger, "Handling anti tamper deactivation msg for self upgrade");
            break;
        default:
            // Every other message runs only the common tail.
            break;
    }
    impl.common_tail(driver);
    // Comes after the tail, so it judges the engine after a possible start. In the other order, it
    // would decide on the state from before this message's closing step.
    impl.wake_waiting_actions(driver, operations);
}

}  // namespace zelk
