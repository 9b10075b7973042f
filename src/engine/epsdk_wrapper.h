#pragma once

// The engine driver: loads the engine library, registers the daemon's two callbacks with it, runs JSON
// command batches on its command queue with a time-out, decodes the replies and keeps the on-access status.

#include "engine/bw_reply_models.h"
#include "engine/delayed_runner.h"
#include "engine/epsdk_api.h"
#include "engine/epsdk_driver.h"
#include "os/concurrent_queue.h"
#include "os/main_queue.h"

#include <spdlog/logger.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelk {

using namespace std::chrono_literals;

// Waits and time-outs of the driver; tests shorten them.
struct EPSDKWrapperOptions {
    std::chrono::milliseconds command_timeout = 30s;     // every command but the exclusion list
    std::chrono::milliseconds exclusions_timeout = 15s;  // "SetExclusions"
    int enable_attempts = 12;
    std::chrono::milliseconds enable_retry_wait = 5s;
    int library_checks = 6;  // the load step looks for the library file this often...
    std::chrono::milliseconds library_check_wait = 5s;  // ...this far apart
    // Used for the waits of the load step; empty: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Besides root, the owner the library file and its folders may have (tests running unprivileged).
    uid_t trusted_library_owner = 0;
    // For the installation: package installation limit and the pause between download attempts.
    std::chrono::milliseconds install_timeout = 120s;
    std::chrono::milliseconds download_retry_wait = 10s;
};

// Receives every product event: its name and JSON data (copies).
using ProductEventHandler = std::function<void(const std::string& name, const std::string& json)>;

// The reply callback of one waiting batch: (batch context, the engine's int, result JSON or null).
using ReplyCallback = std::function<void(const std::string& batch_context, int result, const char* result_json)>;

class EPSDKWrapper;

// Carries out an installation request (download, package installation, then the load step) with the
// driver's hooks below. It may keep the driver alive through shared_from_this() while it works.
class IEpsdkInstaller {
public:
    virtual ~IEpsdkInstaller() = default;
    virtual void install_and_register(EPSDKWrapper& driver, InstallCompletion completion) = 0;
};

class EPSDKWrapper final : public IEpsdkDriver, public std::enable_shared_from_this<EPSDKWrapper> {
    struct Token {};

public:
    static constexpr const char* kQueueName = "com.zelknetworks.ep-commands";

    // The library path is taken from the root folder now (epsdk_library_path()).
    static std::shared_ptr<EPSDKWrapper> create(std::string data_dir, std::string env_dir, std::string config_url,
                                                ProductEventHandler on_product_event, os::MainQueue& main_queue,
                                                EPSDKWrapperOptions options = {},
                                                std::shared_ptr<IEpsdkInstaller> installer = nullptr);
    EPSDKWrapper(Token, std::string data_dir, std::string env_dir, std::string config_url,
                 ProductEventHandler on_product_event, os::MainQueue& main_queue, EPSDKWrapperOptions options,
                 std::shared_ptr<IEpsdkInstaller> installer);
    // Unregisters when registered, then releases the instance. The library stays loaded.
    ~EPSDKWrapper() override;
    EPSDKWrapper(const EPSDKWrapper&) = delete;
    EPSDKWrapper& operator=(const EPSDKWrapper&) = delete;

    // --- IEpsdkDriver
    EPSDKState state() const override { return state_.load(); }
    bool is_registered() const override { return registered_.load(); }
    // Hands the request to the installer; without one it completes at once with the current state and the
    // error "BrightWall SDK installation failed".
    void install_and_register(InstallCompletion completion) override;
    void enable_on_access(std::function<void(bool)> completion) override;
    Result<void> disable_on_access() override;
    void enable_brightwall_ui(bool enabled) override;
    Result<void> apply_configuration(const OnAccessCfg& on_access) override;
    Result<void> update_exclusion_list(const Exclusions& exclusions) override;
    std::vector<QuarantinedFile> list_quarantined_files() override;
    // Asks for one page of `limit` entries; an engine that lists newest first (as the stand-in does) answers
    // exactly those, so a large quarantine costs no more than a small one. A page in another order, or one
    // that cannot tell (a full page of one time), falls back to the whole list.
    std::vector<QuarantinedFile> list_newest_quarantined_files(std::size_t limit) override;
    Result<void> restore_from_quarantine(const std::string& id, bool delete_entry, bool overwrite) override;
    std::optional<std::string> quarantine_failure() const override;
    std::optional<std::size_t> quarantine_total() const override;
    OnAccessModuleStatus get_status() const override;

    // --- Batches
    // Runs one batch and waits for its reply at most `timeout`. A plain submission when the on-access
    // status is ignored or running, otherwise a barrier submission; a caller already on the command queue
    // hands the batch to the engine directly. None when refused, timed out, or not decodable.
    std::optional<BWResponseData> run_with_batch(const std::string& batch, std::chrono::milliseconds timeout,
                                                 bool ignore_on_access_status = false);
    // The engine's run operation for the batch, or -1 when not registered.
    int async_run_with_batch(const std::string& batch, const std::string& batch_context);

    // --- Load step: finds the library (several checks apart), checks its ownership, opens it, obtains an
    // instance and registers. Sets the state to Registered on success and Failed on failure; answers the failure's error.
    std::optional<EPSDKError> load_and_register();
    const std::filesystem::path& library_path() const { return library_path_; }
    bool library_file_exists() const;

    // --- State and status
    void set_state(EPSDKState state) { state_.store(state); }
    void execute_with_status_lock(const std::function<void()>& block);
    OnAccessModuleStatus on_access_status() const;
    void set_on_access_status(const OnAccessModuleStatus& status);
    // Sets the status value while holding the status lock.
    void set_on_access_status_value(ModuleStatus value);

    // --- Hooks for the installation
    os::ConcurrentQueue& queue() { return *queue_; }
    os::MainQueue& main_queue() { return main_queue_; }
    const std::string& data_dir() const { return data_dir_; }
    const std::string& env_dir() const { return env_dir_; }
    const std::string& config_url() const { return config_url_; }
    const EPSDKWrapperOptions& options() const { return options_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

    // Batches waiting for their reply.
    std::size_t pending_callbacks() const;

private:
    struct RunShared;

    static void on_ran_entry(void* context, const char* batch_context, int result, const char* result_json);
    static void on_product_event_entry(void* context, const char* name, const char* json);
    void on_ran(const char* batch_context, int result, const char* result_json);
    // "Enum" from the first entry; `requested` 0 asks for all. None (logged) when the engine gave no list.
    std::optional<std::vector<BWQuaratinedItem>> enum_quarantine(std::size_t requested);
    std::vector<QuarantinedFile> quarantined_files(const std::vector<BWQuaratinedItem>& items);
    void on_product_event(const char* name, const char* json);

    // Drops a reference held by a block of the command queue or the retry timer. The last one is handed to
    // the main queue: neither of those threads can end the driver, which joins them.
    static void let_go(std::shared_ptr<EPSDKWrapper>&& self);
    bool wait_for_library_file();
    std::optional<BWResponseData> run_command(const char* category, const char* method, const nlohmann::json& input,
                                              std::chrono::milliseconds timeout, bool ignore_on_access_status,
                                              bool log_batch = false);
    void enable_attempt(int attempt, std::function<void(bool)> completion);

    const std::string data_dir_;
    const std::string env_dir_;
    const std::string config_url_;
    const std::filesystem::path library_path_;
    const EPSDKWrapperOptions options_;
    const std::shared_ptr<IEpsdkInstaller> installer_;
    const ProductEventHandler on_product_event_;
    os::MainQueue& main_queue_;
    std::shared_ptr<spdlog::logger> logger_;

    std::atomic<bool> registered_{false};
    std::atomic<EPSDKState> state_{EPSDKState::Idle};
    std::atomic<EPSDK_Instance*> instance_{nullptr};
    EPSDK_ReleaseInstanceFn release_instance_ = nullptr;  // from the library that made the instance
    EPSDK_Notifications handle_{};

    mutable std::recursive_mutex status_lock_;
    mutable std::mutex status_record_mu_;
    mutable std::mutex quarantine_failure_mu_;
    std::optional<std::size_t> quarantine_total_;  // under quarantine_failure_mu_
    std::optional<std::string> quarantine_failure_;  // under quarantine_failure_mu_  // makes reads and writes of the record atomic
    OnAccessModuleStatus on_access_status_;

    mutable std::mutex callbacks_mu_;
    std::unordered_map<std::string, ReplyCallback> callbacks_;

    std::unique_ptr<os::ConcurrentQueue> queue_;
    std::unique_ptr<DelayedRunner> retry_timer_;
};

}  // namespace zelk
