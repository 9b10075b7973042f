/*
 * Carries an agent upgrade across a restart. run_task, driven by the timer or by messages, has
 * run_self_update ask the service for a version, fetch and verify the package, write
 * new_version_tag, get anti-tamper switched off and run the installer. The outcome is known at the
 * next start, when init compares the tag with the running version, sends the event and, after a
 * failure, keeps the version in failed_upgrade_version, which later checks send back to the
 * service. The steps share one SelfUpdateContext, and request_stop may arrive while a download or
 * wait is in progress.
 */
#include "selfupdate/self_update_task.h"

#include "core/actions/action_handle.h"
#include "core/data_files.h"
#include "os/files/durable_file.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/redaction.h"
#include "core/settings/environment_settings.h"
#include "core/utils.h"
#include "core/package/package_installable.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "selfupdate/installer_address.h"
#include "selfupdate/self_update_context.h"
#include "messages/self_update_messages.h"
#include "selfupdate/update_installer.h"
#include "selfupdate/version_update_info.h"
#include "messages/server_communicator_messages.h"
#include "storage/events/events.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#ifndef ZELK_MAKER_TEAM_ID
#error "ZELK_MAKER_TEAM_ID must be defined by the build"
#endif

namespace zelk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUpgradeType = "WINDOWS_EPP";
constexpr const char* kUnknownVersion = "UNKNOWN_VERSION";

std::int64_t unix_seconds(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// Seconds of the steady clock, which a change of the system time does not move; the anti-tamper
// deadline is given on this scale.
std::int64_t steady_seconds(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now().time_since_epoch()).count();
}

// A file removed by someone else while we look at it.
bool vanished(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

// The same events to the service and, unless `service_only`, to the GUI.
void send_events(ITaskOperations& operations, const EventList& events, bool service_only = false) {
    operations.send_message_to_task(kServerCommunicatorTaskName,
                                    make_message<messages::server_communicator::Events>(EventList(events)));
    if (!service_only) {
        operations.send_message_to_task(kGuiCommunicatorTaskName,
                                        make_message<messages::gui_communicator::Events>(EventList(events)));
    }
}

// The private folder the installer lands in (one level; an existing folder is fine).
void create_data_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create the data folder", folder, std::error_code(errno, std::generic_category()));
    }
    // symlink_status does not follow links, so a link in the folder's place is refused even when
    // it points to a folder.
    if (!fs::is_directory(fs::symlink_status(folder))) {
        throw fs::filesystem_error("the data folder is not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

// What an update check found worth installing: the verified installer and its version.
struct VerifiedInstaller {
    std::string version;
    fs::path path;
};

}  // namespace

CodeSigningTrust maker_installer_trust() { return {get_resources_dir() / "gui_anchor.pem", ZELK_MAKER_TEAM_ID}; }

// Members are initialised in the order self_update_context.h declares them. http_client therefore
// reads task_options.http before options, the last member, moves the whole struct away; declaring
// options earlier would leave http_client a moved-from struct.
SelfUpdateContext::SelfUpdateContext(const SelfUpdateTaskParams& params, SelfUpdateTaskOptions task_options)
    : configuration(params.configuration),
      // Peer verification is always on here and the service takes no client certificate.
      http_client(params.client_upgrade_service_url, params.ca_bundle_path, true, std::nullopt, task_options.http),
      logger(get_logger("self-update")),
      upgrade_log_folder(params.upgrade_log_folder),
      data_folder(params.data_folder),
      new_version_tag(data_file_path(params.data_folder, DataFile::new_version_tag)),
      failed_upgrade_version(data_file_path(params.data_folder, DataFile::failed_upgrade_version)),
      drivers_to_upgrade(params.drivers_folder / "drivers_to_upgrade"),
      server_communication_status(params.server_communication_status),
      security_status(params.security_status),
      self_update_status(params.self_update_status),
      allow_downgrade(params.allow_downgrade),
      install_target(params.install_target),
      self_update_timeout_min(0),
      self_update_delay_min(0),
      upgrade_skip_certificate_validation(false),
      options(std::move(task_options)) {
    if (install_target.empty()) {
        throw std::invalid_argument("the self-update task needs an install target");
    }
    // Makes one level and accepts an existing folder; a missing parent or a file in the way throws
    // and fails the construction.
    fs::create_directory(upgrade_log_folder);
    self_update_timeout_min = configuration.get_int("general.self_update_timeout_min");
    self_update_delay_min = configuration.get_int("general.self_update_delay_min");
    upgrade_skip_certificate_validation = configuration.get_bool("general.upgrade_skip_certificate_validation");
    const auto maker = maker_installer_trust();
    // Anchor and team are filled in separately, so options that set just one of them get the
    // maker's value for the other.
    if (options.installer_trust.anchor_pem.empty()) options.installer_trust.anchor_pem = maker.anchor_pem;
    if (options.installer_trust.team_id.empty()) options.installer_trust.team_id = maker.team_id;
    if (options.installer_program.empty()) options.installer_program = package_installer_program();
}

// The base class is initialised first, so stop_timeout is read before options is moved into the
// context.
SelfUpdateTask::SelfUpdateTask(const SelfUpdateTaskParams& params, SelfUpdateTaskOptions options)
    : Task(options.stop_timeout), context_(std::make_unique<SelfUpdateContext>(params, std::move(options))) {}

// Defined here because the header only forward-declares SelfUpdateContext, and unique_ptr needs
// the full type to delete it.
SelfUpdateTask::~SelfUpdateTask() = default;

// Sets the base class's flag first and then wakes pause_unless_stopping; in the reverse order the
// waiter could find the flag unset and sleep on. A running download sees the flag through its
// cancelled callback instead.
void SelfUpdateTask::request_stop() {
    Task::request_stop();
    {
        // The flag is not set under wait_lock_, so a waiter may have just tested it and not yet be
        // asleep. Taking the lock once waits until that waiter has released it by sleeping, and
        // the notify then reaches it.
        std::lock_guard lock(wait_lock_);
    }
    wait_condition_.notify_all();
}

bool SelfUpdateTask::pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(wait_lock_);
    // wait_for returns the predicate's value, so true means a stop and is negated here. A spurious
    // wakeup just tests the flag again, and a stop requested before the call returns at once.
    return !wait_condition_.wait_for(lock, pause, [this] { return is_stop_requested(); });
}

void SelfUpdateTask::start_timers(ITaskOperations& operations) {
    // First the delay, then the period, both turned from minutes into seconds: settings of 2 and 5
    // give 120 and 300. Widening before the multiplication keeps large settings from overflowing
    // an int.
    ITask::add_task_timer<messages::self_update::CheckForUpdate>(
        kSelfUpdateTaskName, std::int64_t{context_->self_update_delay_min} * 60,
        std::int64_t{context_->self_update_timeout_min} * 60, operations);
}

// Settles what the previous run left: judges a pending upgrade by its tag, drops
// drivers_to_upgrade and prunes old logs. A file that cannot be removed is logged and does not
// stop the start. The pruning comes last because an error in its walk is thrown out of here, and
// the upgrade has been reported by then.
void SelfUpdateTask::init(ITaskOperations& operations) {
    SelfUpdateContext& c = *context_;
    std::error_code ec;
    if (fs::exists(c.new_version_tag, ec)) {
        // A tag that exists but cannot be read, such as a folder, produces no event; it is still
        // removed below.
        if (const auto text = read_file(c.new_version_tag)) {
            VersionUpdateInfo info;
            try {
                info = parse_tag_text(*text);
            } catch (const std::exception& error) {
                SPDLOG_LOGGER_WARN(c.logger, "failed to parse update info: {}", error.what());
                // Text that does not parse is taken whole as the expected version. A bare 1.2.0
                // can so still match the running version, while a JSON object lacking a member
                // does not and ends as a failed upgrade.
                info = {.new_ver = *text, .old_ver = kUnknownVersion};
            }
            const std::string& running = c.options.agent_version;
            std::shared_ptr<EventInfo> event;
            if (info.new_ver == running) {
                SPDLOG_LOGGER_INFO(c.logger, "Agent has successfully upgraded from version {} to version {}",
                                   info.old_ver, info.new_ver);
                // With the file gone the next check sends an empty rolledBackFrom. A missing file
                // is no error for remove.
                fs::remove(c.failed_upgrade_version, ec);
                if (ec) {
                    SPDLOG_LOGGER_WARN(c.logger, "Failed to remove failed upgrade version file: {}", ec.value());
                }
                c.self_update_status.store(SelfUpdateTaskStatus{.last_update_time = unix_seconds(*c.options.clock)});
                event = std::make_shared<SelfUpdateSucceededEvent>(std::string(info.new_ver), std::string(info.old_ver));
            } else {
                // The version that did not come up goes into failed_upgrade_version, and
                // run_self_update sends it as rolledBackFrom until a success or a forced upgrade
                // removes the file.
                SPDLOG_LOGGER_ERROR(c.logger, "Agent is expected to run under version {}, but is actually running version {}",
                                    info.new_ver, running);
                (void)write_file_durable(c.failed_upgrade_version, info.new_ver);
                event = std::make_shared<SelfUpdateFailedEvent>(std::string(info.new_ver), std::string(info.old_ver),
                                                                running.c_str(), running.size());
            }
            send_events(operations, {event});
        }
        // Removed whatever the outcome, so that an upgrade is reported at one start and not again
        // at the ones after it.
        fs::remove(c.new_version_tag, ec);
        if (ec) {
            SPDLOG_LOGGER_WARN(c.logger, "Failed to remove version update info file: {}", ec.value());
        }
    }
    if (fs::exists(c.drivers_to_upgrade, ec)) {
        fs::remove(c.drivers_to_upgrade, ec);
        if (ec) {
            SPDLOG_LOGGER_ERROR(c.logger, "Failed to drivers to upgrade file: {}", ec.value());
        }
    }
    clear_old_log_files(c);
}

void SelfUpdateTask::clear_old_log_files(SelfUpdateContext& c) {
    const auto now = c.options.clock->system_now();
    const auto max_age = std::chrono::seconds(kLogMaxAgeSeconds);
    // Errors of the walk itself end init; a file that goes away meanwhile is simply skipped.
    for (fs::recursive_directory_iterator it(c.upgrade_log_folder), end; it != end; ++it) {
        const fs::path path = it->path();
        std::error_code ec;
        const bool regular = it->is_regular_file(ec);
        if (ec) {
            if (vanished(ec)) continue;
            throw fs::filesystem_error("cannot read the file type", path, ec);
        }
        if (!regular) continue;
        const auto written = fs::last_write_time(path, ec);
        if (ec) {
            if (vanished(ec)) continue;
            throw fs::filesystem_error("cannot read the file time", path, ec);
        }
        // A file exactly 30 days old, 2592000 seconds, stays; one second more and it goes.
        // last_write_time is on the file clock, hence the conversion to system time.
        if (now - std::chrono::file_clock::to_sys(written) <= max_age) continue;
        SPDLOG_LOGGER_INFO(c.logger, "upgrade log file {} is older than 30 days, deleting...", path.string());
        try {
            fs::remove(path);
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(c.logger, "Failed deleting file {} - Error:{}", path.string(), error.what());
        }
    }
}

void SelfUpdateTask::clear_failed_update(SelfUpdateContext& c) {
    std::error_code ec;
    fs::remove(c.failed_upgrade_version, ec);
    if (ec) {
        SPDLOG_LOGGER_WARN(c.logger, "Failed to remove failed update file: {}", ec.value());
    }
}

// Works in two halves. Inside the try block it finds, fetches and verifies a package, and an
// exception there is logged and ends the check; after it come the hand-over and the install.
// Nothing is returned to run_task: failures show in the log and, for some, as events.
void SelfUpdateTask::run_self_update(SelfUpdateContext& c, ITaskOperations& operations) {
    const auto status = c.server_communication_status.get();
    if (!status) {
        SPDLOG_LOGGER_WARN(c.logger, "Invalid server_comm_status, can't check for new version");
        return;
    }
    if (!(*status)->identity) {
        SPDLOG_LOGGER_WARN(c.logger, "Identity is missing from server_comm_status, can't check for new version");
        return;
    }
    const AgentIdentity identity = *(*status)->identity;
    const std::string& running = c.options.agent_version;
    SPDLOG_LOGGER_INFO(c.logger, "Checking for new EPP agent version, current version is {}", c.options.agent_version_tag);

    std::optional<VerifiedInstaller> installer;
    try {
        const std::string rolled_back_from = read_file(c.failed_upgrade_version).value_or("");
        const auto path = upgrade_check_path({.account_id = identity.accountId,
                                              .user = identity.endpointId,
                                              .type = kUpgradeType,
                                              .current_version = running,
                                              .rolled_back_from = rolled_back_from});
        const bool revoke_best_effort = get_env_config<bool>(c.configuration, "ignore_unavailable_revocation");
        const auto response = c.http_client.get_request(path, std::nullopt, revoke_best_effort);
        // An error page is no offer, whatever it holds.
        if (!is_success_status(response.status)) {
            throw std::runtime_error(
                fmt::format("upgrade service answered {}", HttpStatusError(response).what()));
        }
        const auto reply = parse_json(response.body);
        if (!reply.is_object() || !reply.contains("version") || !reply.contains("url")) {
            SPDLOG_LOGGER_ERROR(c.logger, "Response from upgrade service is invalid: {}",
                                body_description(response.body, response.content_type));
            throw std::runtime_error("Response from upgrade service does not contain either version or url key");
        }
        const auto version = reply.at("version").get<std::string>();
        const auto url = reply.at("url").get<std::string>();
        // A text comparison, ahead of the ordering by Version: 1.2 offered to 1.2.0 is not equal
        // and goes on to the downgrade check.
        if (version == running) {
            SPDLOG_LOGGER_INFO(c.logger, "EPP Version is up to date");
            return;
        }
        // Tested before the downgrade rule, since with allow_downgrade set that rule would let
        // 0.0.0 through.
        if (version == "0.0.0") {
            SPDLOG_LOGGER_WARN(c.logger,
                               "Got version 0.0.0, this likely means that one of the parameters to getClientVersion "
                               "were invalid. response was {}",
                               body_description(response.body, response.content_type));
            return;
        }
        if (Version(version) < Version(running) && !c.allow_downgrade) {
            SPDLOG_LOGGER_WARN(c.logger,
                               "Got a downgraded version {} from upgrade service. Not downgrading because downgrading "
                               "is disabled",
                               version);
            return;
        }
        SPDLOG_LOGGER_INFO(c.logger, "Detected new version {}, downloading...", version);
        // Sent before the url is examined, so a refused url still leaves a started event behind
        // it.
        send_events(operations, {std::make_shared<SelfUpdateStartedEventInfo>(version, c.options.agent_version_tag)});
        create_data_folder(c.data_folder);

        const auto address = parse_installer_address(url);
        switch (address.error) {
            case InstallerAddressError::NoSlash:
                SPDLOG_LOGGER_ERROR(c.logger, "url {} has no /. cannot upgrade", url);
                return;
            case InstallerAddressError::NotHttps:
                SPDLOG_LOGGER_ERROR(c.logger, "url {} is not an https address. cannot upgrade", url);
                return;
            case InstallerAddressError::NotSimpleName:
                SPDLOG_LOGGER_ERROR(c.logger, "path {} is not a simple filename path. cannot upgrade", address.file_name);
                return;
            case InstallerAddressError::None:
                break;
        }
        // For agent-1.3.zip the download goes to .agent-1.3.zip.unverified beside it. As both
        // names are in one folder, the file takes its final name by a plain rename.
        const fs::path installer_path = c.data_folder / address.file_name;
        // Kept under a name of its own until the signature holds, so a rejected file never sits under the
        // installer's name.
        const fs::path unverified = c.data_folder / ("." + address.file_name + ".unverified");
        SPDLOG_LOGGER_INFO(c.logger, "Downloading update installer into {}", installer_path.string());
        HttpDownloadOptions download;
        download.timeout = c.options.download_timeout;
        // Lets request_stop end a download that could otherwise run up to its timeout, 600 seconds
        // by default; the cancelled download then lands in the catch below.
        download.cancelled = [this] { return is_stop_requested(); };
        c.http_client.download_url(url, unverified, download);

        // Skipping applies to this check alone: install_update_package below still receives the
        // trust.
        if (!c.upgrade_skip_certificate_validation) {
            SPDLOG_LOGGER_DEBUG(c.logger, "Performing signing certificate validation!");
            if (!verify_installer_signature(unverified, c.options.installer_trust)) {
                SPDLOG_LOGGER_ERROR(c.logger, "Installer was not signed properly by Zelk, stopping upgrade");
                std::error_code ec;
                // The error code overload keeps a failed delete from throwing, so the event below
                // still goes out.
                fs::remove(unverified, ec);
                send_events(operations, {std::make_shared<SelfUpdateNotSignedEventInfo>(url)}, true);
                return;
            }
        }
        fs::rename(unverified, installer_path);
        // Written before the hand-over and the install, so an upgrade that breaks off after this
        // point leaves a tag whose version differs from the running one, and the next init reports
        // it as failed.
        if (!write_file_durable(c.new_version_tag, to_tag_text({.new_ver = version, .old_ver = running}))) {
            SPDLOG_LOGGER_ERROR(c.logger, "Failed opening new version tag file for write");
        }
        // The last step of the try block; the early exits return from the method, so below it
        // installer holds a value.
        installer = VerifiedInstaller{version, installer_path};
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(c.logger, "Failed retrieving new version installer from ClientUpgradeService: {}",
                            error.what());
        return;
    }

    SPDLOG_LOGGER_INFO(c.logger, "Disabling anti tamper for upgrade");
    if (!disable_anti_tamper_and_wait(c, operations)) {
        SPDLOG_LOGGER_ERROR(c.logger, "Anti tamper could not be disabled, stopping upgrade to version {}",
                            installer->version);
        return;
    }
    SPDLOG_LOGGER_INFO(c.logger, "Running update installer");
    const auto log_file = c.upgrade_log_folder / fmt::format("upgrade-{}.log", unix_seconds(*c.options.clock));
    // The answer is only logged. Success or failure is reported by init at the next start, which
    // sees which version actually runs.
    const bool installed = install_update_package({.package = installer->path,
                                                   .trust = c.options.installer_trust,
                                                   .program = c.options.installer_program,
                                                   .target = c.install_target,
                                                   .log_file = log_file});
    if (installed) {
        SPDLOG_LOGGER_INFO(c.logger, "Update installer installed version {}; it takes effect at the next start",
                           installer->version);
    } else {
        SPDLOG_LOGGER_ERROR(c.logger, "Update installer failed for version {}, see {}", installer->version,
                            log_file.string());
    }
}

// Asks the security task to pause anti-tamper, then polls the status storage until it shows
// something other than Running. The request carries an end time on the steady clock, 900 seconds
// ahead by the tests, while the 90 polls take about 89 seconds at the default pause.
Result<void> SelfUpdateTask::disable_anti_tamper_and_wait(SelfUpdateContext& c, ITaskOperations& operations) {
    operations.send_message_to_task(
        kSecurityTaskName,
        make_message<messages::security::DisableAntiTamperForUpgrade>(DisableAntiTamperMessageData{
            .until = steady_seconds(*c.options.clock) + DisableAntiTamperMessageData::kAntiTamperPauseSeconds}));
    for (int poll = 1; poll <= kAntiTamperPolls; ++poll) {
        const auto security = c.security_status.get();
        if (!security) {
            SPDLOG_LOGGER_WARN(c.logger,
                               "No anti tamper status, therefore we assume that anti tamper is disabled and continue "
                               "with upgrade");
            return {};
        }
        if ((*security)->anti_tamper.status != ModuleStatus::Running) {
            SPDLOG_LOGGER_INFO(c.logger, "Anti tamper is not running, we can continue with upgrade");
            return {};
        }
        SPDLOG_LOGGER_DEBUG(c.logger, "Waiting for anti tamper to disable");
        // No pause follows the last poll, so 90 polls make 89 pauses. A stop request is noticed in
        // the pause.
        if (poll < kAntiTamperPolls && !pause_unless_stopping(c.options.anti_tamper_poll_pause)) {
            auto stopped = fail("Stopped while waiting for anti tamper to disable");
            SPDLOG_LOGGER_INFO(c.logger, "{}", stopped.error().message);
            return stopped;
        }
    }
    auto running = fail(fmt::format("Anti tamper is still running after {} checks", kAntiTamperPolls));
    SPDLOG_LOGGER_ERROR(c.logger, "{}", running.error().message);
    return running;
}

// Does the anti-tamper hand-over and nothing else; no file is removed here. The result is dropped,
// so a wait that fails ends the same way for the sender as one that succeeds.
void SelfUpdateTask::run_uninstallation(SelfUpdateContext& c, ITaskOperations& operations) {
    SPDLOG_LOGGER_INFO(c.logger, "Disabling anti tamper for uninstallation");
    disable_anti_tamper_and_wait(c, operations);
}

void SelfUpdateTask::run_task(AnyMessage message, ITaskOperations& operations) {
    SelfUpdateContext& c = *context_;
    auto* update_message = message.cast<ISelfUpdateMessage>();
    switch (static_cast<SelfUpdateMessageType>(update_message->type())) {
        case SelfUpdateMessageType::CheckForUpdate:
            run_self_update(c, operations);
            break;
        // The handle may be null, and then just the stages are skipped. DONE is set once the
        // failed version is cleared, before the check runs, so it says nothing about whether an
        // upgrade was found or installed.
        case SelfUpdateMessageType::ForceUpgrade: {
            const auto& handle = unpack_message<messages::self_update::ForceUpgrade>(update_message).data();
            if (handle) handle->set_stage(EndpointActionStatus::RUNNING);
            clear_failed_update(c);
            if (handle) handle->set_stage(EndpointActionStatus::DONE);
            run_self_update(c, operations);
            break;
        }
        case SelfUpdateMessageType::Uninstall:
            run_uninstallation(c, operations);
            break;
        case SelfUpdateMessageType::UninstallAction: {
            // Held for the hand-over; its stage is left to the action manager.
            const ActionHandlePtr handle = unpack_message<messages::self_update::UninstallAction>(update_message).data();
            run_uninstallation(c, operations);
            break;
        }
        case SelfUpdateMessageType::UpdateServiceUrl: {
            const auto& url = unpack_message<messages::self_update::UpdateServiceUrl>(update_message).data();
            SPDLOG_LOGGER_DEBUG(c.logger, "Got request to update service url to {}", url);
            // The next check goes to the new address. The settings are not changed, so a restart
            // begins with the url from the parameters again.
            c.http_client.set_url(url);
            break;
        }
        default:
            break;
    }
}

}  // namespace zelk
