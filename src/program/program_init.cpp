// EppProgram::init: assembles one incarnation of the program, in a fixed order.

#include "core/console_output.h"
#include "core/http/http_client.h"
#include "core/paths.h"
#include "core/settings/environment_settings.h"
#include "core/data_files.h"
#include "program/epp_program.h"
#include "program/epp_program_impl.h"
#include "server/service_urls_table.h"
#include "storage/damaged_database.h"

#include <fmt/ranges.h>

#include <exception>
#include <string>
#include <vector>

namespace zelk {
namespace {

// Adds the task its factory builds; a task whose class is not part of this build has no factory.
void add_task_step(Scheduler& scheduler, std::string_view name, const TaskFactory& factory,
                   const TaskContext& context) {
    if (!factory) {
        return;
    }
    scheduler.add_task(std::string(name), factory(context));
}

std::string unknown_environment_problem(const std::string& source, const std::string& env) {
    return fmt::format("{} names the environment '{}', which is none of {}", source, env, fmt::join(kEnvironments, ", "));
}

// Each on stderr and in the log, at error: whoever starts the daemon or reads its journal sees them.
// The log line stays off the console, which under systemd is the journal that stderr already reaches.
void report_settings_problems(const std::vector<std::string>& problems, spdlog::logger& logger) {
    const auto file_log = without_console(logger);
    for (const auto& problem : problems) {
        SPDLOG_LOGGER_ERROR(file_log, "{}", problem);
        print_stderr_line(spdlog::level::err, problem);
    }
}

bool is_enrolled(WorldStorage& storage) {
    auto status = storage.server_communication_status().get();
    return status && (*status)->onboarding_state.status == OnboardingStatus::Certified;
}

}  // namespace

Result<void> EppProgram::init() {
    auto& impl = *impl_;
    const auto& logger = impl.logger;
    try {
        // Settings file and environment. The data directory is the one this object was built with; the process
        // entry's start checks (start_checks.h) found it and its files the daemon's before the first incarnation.
        const std::filesystem::path data_dir = impl.data_dir;
        BaseConfig base_config = read_base_config(data_dir, logger);
        // Shown in the security status too, so that a settings file that does not take effect is seen.
        std::vector<std::string> settings_problems;
        if (base_config.problem) {
            settings_problems.push_back("The settings file cannot be read; the daemon runs without it: " +
                                        *base_config.problem);
        }
        // What the file holds that does not take effect, in one warning: names the daemon does not know and values
        // not of their setting's type (each otherwise noticed only when, or if, its setting is read).
        {
            std::vector<std::string> ignored;
            if (const auto unknown = unknown_local_settings(base_config.tree); !unknown.empty()) {
                ignored.push_back(fmt::format("unknown settings, ignored: {}", fmt::join(unknown, ", ")));
            }
            if (const auto mistyped = mistyped_local_settings(base_config.tree); !mistyped.empty()) {
                ignored.push_back(
                    fmt::format("values not of their type, defaults used: {}", fmt::join(mistyped, ", ")));
            }
            if (!ignored.empty()) {
                SPDLOG_LOGGER_WARN(logger, "{}: {}", data_file_path(data_dir, DataFile::config).string(), fmt::join(ignored, "; "));
            }
        }
        LocalSettings local_settings = std::move(base_config.tree);
        // The global configuration is stored inside the environment, so only the local value can choose it.
        const std::string configured_env = get_base_config_string(local_settings, "general.env");
        SPDLOG_LOGGER_INFO(logger, "configured env is: {}", configured_env);
        if (!is_known_environment(configured_env)) {
            settings_problems.push_back(unknown_environment_problem(data_file_path(data_dir, DataFile::config).string(), configured_env));
        }
        report_settings_problems(settings_problems, *logger);
        const DataPaths& paths = impl.paths.emplace(make_data_paths(data_dir, configured_env, impl.run_as_service));
        // A first start writes the daemon's own secrets here.
        const Secrets& secrets = impl.secrets.emplace(load_or_create_secrets(data_dir));

        // Database, storage and settings. A damaged database must not keep protection off for good.
        impl.database.emplace(open_database_setting_damage_aside(paths.database_file));
        WorldStorage& storage =
            impl.world_storage.emplace(paths.environment_dir, *impl.database, secrets.core_cfg_key, secrets.core_cfg_iv);
        impl.unjournaled_events = std::make_shared<UnjournaledEvents>(
            get_logger("sec-tsk"), data_file_path(paths, DataFile::unjournaled_events));
        auto global_configuration = global_configuration_of(storage.cfg().get().value_or(nullptr));
        EppConfiguration& settings = impl.settings.emplace(std::move(local_settings), std::move(global_configuration));

        // Process-wide switches and machine facts.
        set_http_verbose(settings.get_bool("general.http_verbose"));
        const bool verify_peer = settings.get_bool("general.ssl_verify_peer");
        impl.machine_info = MachineInfo(machine_info_mocks_from(settings), impl.options.machine_root);

        // Service addresses: here the environment may come from the global configuration too.
        const bool enrolled = is_enrolled(storage);
        const std::string env = settings.get_string("general.env");
        if (env != configured_env && !is_known_environment(env)) {
            std::vector<std::string> problems{unknown_environment_problem("The global configuration", env)};
            report_settings_problems(problems, *logger);
            settings_problems.insert(settings_problems.end(), problems.begin(), problems.end());
        }
        const std::string local_address = settings.get_string("general.local_env_ip");
        EppServiceUrls urls = get_service_urls(env, local_address, storage.service_urls(), enrolled);
        // Applied in memory at every start, never written back.
        urls.configServiceUrl = settings.get_string("general.config_server_url", urls.configServiceUrl);
        urls.onlineServiceUrl = settings.get_string("general.online_server_url", urls.onlineServiceUrl);
        urls.registrationServiceUrl = settings.get_string("general.registration_url", urls.registrationServiceUrl);

        TaskContext context{
            .settings = settings,
            .machine_info = impl.machine_info,
            .world_storage = storage,
            .database = *impl.database,
            .unjournaled_events = impl.unjournaled_events,
            .task_operations = impl.scheduler->task_operations(),
            .paths = paths,
            .secrets = secrets,
            .run_as_service = impl.run_as_service,
            .configured_env = configured_env,
            .service_urls = urls,
            .verify_peer = verify_peer,
            .log_dir = data_dir.parent_path() / "ZelkEndpointProtectionLogs",
            .ca_bundle = get_ca_bundle_path(),
            .task_stop_timeout = impl.options.task_stop_timeout,
            .main_queue = impl.options.main_queue,
            .socket_registration_url = {},
            .anti_tamper_seeds = std::nullopt,
            .settings_problems = std::move(settings_problems),
        };
        Scheduler& scheduler = *impl.scheduler;
        const TaskFactories& factories = impl.options.task_factories;

        // The tasks, in this order. Each thread waits until all are released below.

        // Task "telemetry": only with a telemetry address.
        if (!urls.telemetryServiceUrl.empty()) {
            context.report_perf_counters = settings.get_bool("general.report_perf_counters");
            add_task_step(scheduler, kTelemetryTaskName, factories.telemetry, context);
        }

        // Task "gui_communicator".
        add_task_step(scheduler, kGuiCommunicatorTaskName, factories.gui_communicator, context);

        // Task "server_communicator": the region lookup follows the environment of the settings file.
        context.cert_expire_threshold_sec = settings.get_int("general.cert_expire_threshold_sec");
        context.socket_registration_url = get_region_lookup_url(configured_env, settings.local_settings());
        add_task_step(scheduler, kServerCommunicatorTaskName, factories.server_communicator, context);

        // Task "security", with the anti-tamper seeds when both are set.
        const std::string upgrade_seed = settings.get_string("mockers.anti_tamper_bypass_upgrade_seed");
        const std::string uninstall_seed = settings.get_string("mockers.anti_tamper_bypass_uninstall_seed");
        if (!upgrade_seed.empty() && !uninstall_seed.empty()) {
            SPDLOG_LOGGER_INFO(logger, "setting up anti tamper bypass seeds mocks");
            context.anti_tamper_seeds.emplace(upgrade_seed, uninstall_seed);
        }
        add_task_step(scheduler, kSecurityTaskName, factories.security, context);

        // Task "endpoint_actions": its factory builds the storage, the action mapper, the client certificate and
        // the HTTPS client on certifiedRegistrationServiceUrl + "/api/endpoint-registration", which its manager
        // owns.
        add_task_step(scheduler, kEndpointActionsTaskName, factories.endpoint_actions, context);

        scheduler.signal_all_started();
        return {};
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger, "Error: {}", error.what());
        return fail(error.what());
    } catch (...) {
        // Not a standard exception: still a failed start, never a crash of the program thread.
        SPDLOG_LOGGER_ERROR(logger, "Error: {}", "unknown exception");
        return fail("unknown exception");
    }
}

}  // namespace zelk
