/*
 * Turns the shared TaskContext into the program's five task objects. Each factory takes from the
 * context the settings, storage units, addresses and secrets that its task needs, and returns the
 * finished task to the caller. The lambdas capture nothing, so all they use is read from the
 * context when they are called, and fields that a start-up step fills must be set by then. Several
 * tasks are given the same world storage units, and two share the store of unjournaled events. A
 * stop time-out in the context replaces each task's own.
 */
#include "program/task_context.h"

#include "core/data_files.h"

#include "actions/endpoint_actions_task.h"
#include "engine/install/engine_installer.h"
#include "engine/security/security_task.h"
#include "gui/gui_communicator_task.h"
#include "server/pending_enrolment.h"
#include "server/server_communicator_task.h"
#include "server/telemetry_task.h"

namespace zelk {

// The factory of each task the program runs; EppProgram::init adds the tasks in their start-up order.
TaskFactories default_task_factories() {
    TaskFactories factories;
    factories.telemetry = [](const TaskContext& ctx) -> std::shared_ptr<Task> {
        WorldStorage& world = ctx.world_storage;
        // report_perf_counters is read here, at the call, so the telemetry step has to set it in
        // the context beforehand; until then it holds the setting's default.
        const TelemetryTaskParams params{
            .configuration = ctx.settings,
            .telemetry_url = ctx.service_urls.telemetryServiceUrl,
            .machine_info = ctx.machine_info,
            .report_perf_counters = ctx.report_perf_counters,
            .server_communication_status = world.server_communication_status(),
            .dus = world.dus(),
            .security_status = world.security_status(),
            .telemetry_key = ctx.secrets.telemetry_key,
        };
        TelemetryTaskOptions options;
        // An empty optional leaves the default of the options in place; it may be dereferenced
        // only after this check.
        if (ctx.task_stop_timeout) {
            options.stop_timeout = *ctx.task_stop_timeout;
        }
        return std::make_shared<TelemetryTask>(params, ctx.ca_bundle, std::move(options));
    };
    factories.gui_communicator = [](const TaskContext& ctx) -> std::shared_ptr<Task> {
        GuiCommunicatorOptions options;
        if (ctx.task_stop_timeout) {
            options.stop_timeout = *ctx.task_stop_timeout;
        }
        // Root and the user at the console may use the GUI channel: the console user as the daemon reads it.
        options.console_user = console_user_by_name(ctx.machine_info.console_user_reader());
        WorldStorage& world = ctx.world_storage;
        return std::make_shared<GuiCommunicatorTask>(world.security_status(), world.cfg(),
                                                     world.server_communication_status(), world.dus(), options);
    };
    factories.server_communicator = [](const TaskContext& ctx) -> std::shared_ptr<Task> {
        WorldStorage& world = ctx.world_storage;
        const ClientCertificate certificate(ctx.paths.data_dir, ctx.paths.environment_dir, ctx.secrets.key_passphrase);
        // cert_expire_threshold_sec and socket_registration_url are also filled by the task's own
        // step just before this call. The units are given by position, so their order must follow
        // the declaration of that member's type. unjournaled_events is the same shared object that
        // the security factory passes on, which is how events the database did not take can get
        // from one task to the other.
        ServerCommunicatorTaskParams params{
            .configuration = ctx.settings,
            .service_urls = ctx.service_urls,
            .log_folder = ctx.log_dir,
            .env_folder = ctx.paths.environment_dir,
            .data_folder = ctx.paths.data_dir,
            .support_folder = ctx.paths.support_dir,
            .machine_info = ctx.machine_info,
            .verify_peer = ctx.verify_peer,
            .units = {world.cfg(), world.core_cfg(), world.server_communication_status(), world.security_status(),
                      world.dus(), world.self_update_status(), world.service_urls()},
            .ca_bundle = ctx.ca_bundle,
            .database = ctx.database,
            .cert_expire_threshold_sec = ctx.cert_expire_threshold_sec,
            .socket_registration_url = ctx.socket_registration_url,
            .key_passphrase = ctx.secrets.key_passphrase,
            .database_file = ctx.paths.database_file,
            .log_bundle_excluded_files = bundle_left_out_files(ctx.paths),
            .log_upload_key = ctx.secrets.log_upload_key,
            .unjournaled_events = ctx.unjournaled_events,
        };
        // The time-out is a field of the parameters here, not of separate options, so params
        // cannot be const as it is for telemetry.
        if (ctx.task_stop_timeout) {
            params.stop_timeout = *ctx.task_stop_timeout;
        }
        return std::make_shared<ServerCommunicatorTask>(params);
    };
    factories.security = [](const TaskContext& ctx) -> std::shared_ptr<Task> {
        SecurityTaskOptions options;
        options.data_dir = ctx.paths.data_dir.string();
        options.env_dir = ctx.paths.environment_dir.string();
        options.config_service_url = ctx.service_urls.configServiceUrl;
        // The engine installer asks the service with the daemon's certificate, CA bundle and peer rule.
        EngineInstallerOptions installer;
        installer.certificate = ClientCertificate(ctx.paths.data_dir, ctx.paths.environment_dir,
                                                  ctx.secrets.key_passphrase);
        installer.ca_bundle = ctx.ca_bundle;
        installer.verify_peer = ctx.verify_peer;
        // Made once and passed to whichever driver factory is chosen below; installer is moved
        // from here, so its fields must be complete before this line.
        auto engine_installer = std::make_shared<EngineInstaller>(std::move(installer));
        // Engine completions run on the main thread's queue; without one (tests) the driver keeps its own.
        options.driver_factory = ctx.main_queue ? epsdk_wrapper_factory(*ctx.main_queue, {}, engine_installer)
                                                : epsdk_wrapper_factory_with_own_queue({}, engine_installer);
        if (ctx.task_stop_timeout) {
            options.stop_timeout = *ctx.task_stop_timeout;
        }
        // Local only, for tests of the whole daemon: the status refresh, which also forwards the events, sooner.
        options.timers.send_status_period = ctx.settings.get_int("mockers.security_status_period_sec");
        // Carries the reasons why settings did not take effect to the task, for the security
        // status to show.
        options.settings_problems = ctx.settings_problems;
        options.unjournaled_events = ctx.unjournaled_events;
        WorldStorage& world = ctx.world_storage;
        // The units are positional again but in another order than for the server communicator:
        // dus comes first here and fifth there, and the database is the last unit instead of a
        // parameter of its own.
        return std::make_shared<SecurityTask>(
            ctx.settings,
            SecurityTaskUnits{world.dus(), world.cfg(), world.core_cfg(), world.server_communication_status(),
                              world.security_status(), ctx.database},
            std::move(options));
    };
    factories.endpoint_actions = [](const TaskContext& ctx) -> std::shared_ptr<Task> {
        // Storage, mapper and client each have one owner: they move into the manager, and the
        // manager moves into the task, so they live as long as the task does.
        auto storage = std::make_unique<ActionsStorage>(ctx.database, "endpoint_actions");
        // The mapper gets the program's task operations by reference, which the program object
        // keeps alive until every task is gone.
        auto mapper = std::make_unique<EppActionMapper>(ctx.task_operations);
        ClientCertificate certificate(ctx.paths.data_dir, ctx.paths.environment_dir, ctx.secrets.key_passphrase);
        // The path is appended as plain text and brings its own leading slash, so a service
        // address that ended in one would give two. The certificate is moved into the client and
        // is not to be used after this.
        auto client = std::make_unique<EppHttpClientAdapter>(
            HttpClient(ctx.service_urls.certifiedRegistrationServiceUrl + "/api/endpoint-registration",
                       ctx.ca_bundle.string(), ctx.verify_peer, std::move(certificate)));
        ActionManager manager(std::move(storage), std::move(mapper), std::move(client));
        // Two constructor calls, because leaving the argument out is what keeps the task's own
        // time-out. Only the chosen branch is evaluated, so the manager is moved from once.
        return ctx.task_stop_timeout
                   ? std::make_shared<EndpointActionsTask>(std::move(manager), *ctx.task_stop_timeout)
                   : std::make_shared<EndpointActionsTask>(std::move(manager));
    };
    // All five members are set by now, so no step of the program finds an empty factory and skips
    // its task.
    return factories;
}

}  // namespace zelk
