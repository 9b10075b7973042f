#pragma once

// The task "self_update": on its timer it asks the client upgrade service which version this endpoint should
// run, downloads that version's signed installer package, verifies it, records the pending upgrade in
// "new_version_tag", asks the security task to switch anti-tamper off and installs the package with the
// package installer. At its next start it reports the upgrade as succeeded or failed. The program object
// does not add it; whoever does fills SelfUpdateTaskParams.

#include "core/clock.h"
#include "core/error.h"
#include "core/crypto/code_signature.h"
#include "core/http/http_client.h"
#include "core/scheduler/task.h"
#include "core/settings/epp_configuration.h"
#include "core/version.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zelk {

struct SelfUpdateTaskParams {
    IConfiguration& configuration;
    std::string client_upgrade_service_url;
    std::string ca_bundle_path;
    std::filesystem::path drivers_folder;      // holds "drivers_to_upgrade"
    std::filesystem::path data_folder;         // "new_version_tag", "failed_upgrade_version", the installer
    std::filesystem::path upgrade_log_folder;  // the installer's logs; pruned at every start
    const AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    const AtomicReadOnlyStorage<SecurityTaskStatus>& security_status;
    AtomicUnitStorage<SelfUpdateTaskStatus>& self_update_status;
    bool allow_downgrade = false;
    // The folder the installer package installs the agent into; required.
    std::filesystem::path install_target;
};

// The maker's code signature: the team identifier the GUI peer check expects (CMake: ZELK_GUI_TEAM_ID) under
// the maker's pinned anchor "gui_anchor.pem" of the resources folder.
CodeSigningTrust maker_installer_trust();

struct SelfUpdateTaskOptions {
    std::shared_ptr<IClock> clock = SystemClock::instance();
    std::string agent_version = get_agent_version();
    std::string agent_version_tag = get_agent_version_tag();
    // Empty anchor or team: maker_installer_trust().
    CodeSigningTrust installer_trust{};
    // Empty: the build's package installer program.
    std::filesystem::path installer_program{};
    std::chrono::seconds download_timeout{600};
    // Pause between two looks at the anti-tamper status during the hand-over.
    std::chrono::milliseconds anti_tamper_poll_pause{1000};
    HttpClientOptions http{};
    std::chrono::milliseconds stop_timeout = Task::kDefaultStopTimeout;
};

struct SelfUpdateContext;

class SelfUpdateTask final : public Task {
public:
    static constexpr int kAntiTamperPolls = 90;
    static constexpr std::int64_t kLogMaxAgeSeconds = 30LL * 24 * 3600;

    // Creates the upgrade-log folder (one level) and reads the task's settings; throws when the folder cannot
    // be made or no install target is given.
    explicit SelfUpdateTask(const SelfUpdateTaskParams& params, SelfUpdateTaskOptions options = {});
    ~SelfUpdateTask() override;

    void init(ITaskOperations& operations) override;
    void run_task(AnyMessage message, ITaskOperations& operations) override;
    void start_timers(ITaskOperations& operations) override;
    // Also cuts short a running download or anti-tamper wait.
    void request_stop() override;

    const SelfUpdateContext& context() const { return *context_; }

private:
    void clear_old_log_files(SelfUpdateContext& context);
    void clear_failed_update(SelfUpdateContext& context);
    void run_self_update(SelfUpdateContext& context, ITaskOperations& operations);
    // Fails when anti-tamper was still running after the last poll, or the task is stopping; either end is
    // logged here, since an uninstallation has nothing to add.
    Result<void> disable_anti_tamper_and_wait(SelfUpdateContext& context, ITaskOperations& operations);
    void run_uninstallation(SelfUpdateContext& context, ITaskOperations& operations);
    // Waits the poll pause; false when the task is stopping.
    bool pause_unless_stopping(std::chrono::milliseconds pause);

    std::unique_ptr<SelfUpdateContext> context_;
    std::mutex wait_lock_;
    std::condition_variable wait_condition_;
};

}  // namespace zelk
