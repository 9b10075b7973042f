// The engine driver with a completion queue of its own (no process main queue at hand).

#include "engine/install/engine_installer.h"
#include "engine/security/security_task.h"
#include "os/dispatch_common.h"

#include <thread>
#include <utility>

namespace zelk {

namespace {

// Holders keep the queue draining; the last one to let go stops it. The draining thread owns the queue too, so
// the queue outlives its run() even when the last holder is a block on that very thread.
class CompletionLoop {
public:
    static std::shared_ptr<CompletionLoop> start() {
        auto queue = std::make_shared<os::MainQueue>();
        std::thread([queue] {
            os::set_current_thread_name("sec-completions");
            queue->run();
        }).detach();
        return std::shared_ptr<CompletionLoop>(new CompletionLoop(std::move(queue)));
    }
    ~CompletionLoop() { queue_->stop(); }
    CompletionLoop(const CompletionLoop&) = delete;
    CompletionLoop& operator=(const CompletionLoop&) = delete;

    os::MainQueue& queue() { return *queue_; }

private:
    explicit CompletionLoop(std::shared_ptr<os::MainQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<os::MainQueue> queue_;
};

// Forwards to the real driver; every installation completion holds the loop until it has run.
class OwnQueueDriver final : public IEpsdkDriver {
public:
    OwnQueueDriver(std::shared_ptr<CompletionLoop> loop, std::shared_ptr<EPSDKWrapper> driver)
        : loop_(std::move(loop)), driver_(std::move(driver)) {}

    EPSDKState state() const override { return driver_->state(); }
    bool is_registered() const override { return driver_->is_registered(); }
    void install_and_register(InstallCompletion completion) override {
        driver_->install_and_register(
            [loop = loop_, completion = std::move(completion)](std::uint64_t state,
                                                               const std::optional<EPSDKError>& error) {
                completion(state, error);
            });
    }
    void enable_on_access(std::function<void(bool)> completion) override {
        driver_->enable_on_access(std::move(completion));
    }
    Result<void> disable_on_access() override { return driver_->disable_on_access(); }
    void enable_brightwall_ui(bool enabled) override { driver_->enable_brightwall_ui(enabled); }
    Result<void> apply_configuration(const OnAccessCfg& on_access) override {
        return driver_->apply_configuration(on_access);
    }
    Result<void> update_exclusion_list(const Exclusions& exclusions) override {
        return driver_->update_exclusion_list(exclusions);
    }
    std::vector<QuarantinedFile> list_quarantined_files() override { return driver_->list_quarantined_files(); }
    std::vector<QuarantinedFile> list_newest_quarantined_files(std::size_t limit) override {
        return driver_->list_newest_quarantined_files(limit);
    }
    Result<void> restore_from_quarantine(const std::string& id, bool delete_entry, bool overwrite) override {
        return driver_->restore_from_quarantine(id, delete_entry, overwrite);
    }
    OnAccessModuleStatus get_status() const override { return driver_->get_status(); }
    std::optional<std::string> quarantine_failure() const override { return driver_->quarantine_failure(); }
    std::optional<std::size_t> quarantine_total() const override { return driver_->quarantine_total(); }

private:
    // The driver goes first (it unregisters), then this holder of the loop.
    std::shared_ptr<CompletionLoop> loop_;
    std::shared_ptr<EPSDKWrapper> driver_;
};

}  // namespace

EpsdkDriverFactory epsdk_wrapper_factory_with_own_queue(EPSDKWrapperOptions options,
                                                        std::shared_ptr<IEpsdkInstaller> installer) {
    return [options = std::move(options), installer = std::move(installer)](
               const std::string& data_dir, const std::string& env_dir, const std::string& config_url,
               ProductEventHandler on_product_event) -> std::shared_ptr<IEpsdkDriver> {
        auto loop = CompletionLoop::start();
        auto engine_installer = installer ? installer : std::make_shared<EngineInstaller>();
        // The driver may outlive its forwarder (a pending retry, a queued batch): its own handler keeps the loop,
        // and so the queue it posts to, alive until the driver itself is gone.
        ProductEventHandler handler = [loop, on_product_event = std::move(on_product_event)](auto&&... args) {
            on_product_event(std::forward<decltype(args)>(args)...);
        };
        auto driver = EPSDKWrapper::create(data_dir, env_dir, config_url, std::move(handler), loop->queue(), options,
                                           std::move(engine_installer));
        return std::make_shared<OwnQueueDriver>(std::move(loop), std::move(driver));
    };
}

}  // namespace zelk
