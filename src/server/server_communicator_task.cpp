/*
 * Keeps an endpoint in touch with its service: it enrols, reports status, uploads events and logs,
 * checks the certificate and refreshes the configuration and service addresses. The constructor
 * builds one context and restores the stored status into it; start_timers then schedules the
 * messages that run_task passes to dispatch, which hands each operation the parts of the context
 * it needs. Keywords returned by a status report start further operations. The status is worked on
 * in memory and written to storage by the tick and by an enrolment's outcome. Nothing here locks
 * the context, so messages have to be handled one at a time.
 */
#include "server/server_communicator_task.h"

#include "core/data_files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/self_update_messages.h"
#include "messages/server_communicator_messages.h"
#include "server/server_communicator_context.h"
#include "storage/events/event_info.h"
#include "storage/events/events.h"

#include <filesystem>
#include <system_error>

namespace zelk {
namespace msg = messages::server_communicator;

namespace {

HttpClientOptions request_options(const ServerCommunicatorTaskParams& params) {
    return HttpClientOptions{.default_timeout = params.registration_options.request_timeout};
}

RegistrationParams registration_params(const ServerCommunicatorTaskParams& params,
                                       const ClientCertificate& certificate) {
    // These values are read once, while the context is being built. A setting such as the triple
    // DES switch, changed later, takes effect here only when the task is made again.
    return RegistrationParams{
        .env_folder = params.env_folder,
        .registration_url = params.service_urls.registrationServiceUrl,
        .certified_registration_url = params.service_urls.certifiedRegistrationServiceUrl,
        .ca_bundle = params.ca_bundle,
        .verify_peer = params.verify_peer,
        .client_certificate = certificate,
        .use_legacy_triple_des = params.configuration.get_bool("general.use_legacy_triple_des"),
        .machine_info = params.machine_info,
        .socket_registration_url = params.socket_registration_url,
    };
}

// One certificate description serves the registration, the configuration and online clients and
// the certificate check, so they agree on which file they mean.
ClientCertificate make_certificate(const ServerCommunicatorTaskParams& params) {
    return ClientCertificate(params.data_folder, params.env_folder, params.key_passphrase);
}

// The zipped logs folder is put together from the same two parts as the folder the constructor
// creates; change both together, or bundles would be aimed at a folder nobody prepared.
LogBundleSources make_log_bundle_sources(const ServerCommunicatorTaskParams& params) {
    return LogBundleSources{
        .data_folder = params.data_folder,
        .env_folder = params.env_folder,
        .support_folder = params.support_folder,
        .log_folder = params.log_folder,
        .core_dumps_folder = data_file_path(params.data_folder, DataFile::core_dumps),
        .zipped_logs_folder = params.data_folder / data_file_name(DataFile::zipped_logs),
        .database_file = params.database_file,
        .excluded_files = params.log_bundle_excluded_files,
    };
}

// The bundle's folder is the daemon's own: a link or a file in its place is refused, never written through.
void create_zipped_logs_folder(const std::filesystem::path& folder) { create_private_directories(folder); }

}  // namespace

// The base addresses carry a path, so the configuration client's "actions" request ends up at
// /api/epp-config/actions. The log upload client differs from the other two: it verifies its peer
// whatever params.verify_peer says, and it presents no client certificate, which is why
// ServiceClients::reload_certificate leaves it out. Members are initialised in the order the
// header declares them, not the order written here.
ServerCommunicatorContext::ServerCommunicatorContext(const ServerCommunicatorTaskParams& params,
                                                     const ClientCertificate& certificate)
    : shared{.logger = get_logger("http"),
             .clock = params.registration_options.clock,
             .machine_info = params.machine_info},
      enrolment{.registration =
                    Registration::create(registration_params(params, certificate), params.registration_options),
                .core_cfg = params.units.core_cfg},
      // Every request to the service has the registration's limit.
      clients{.config = std::make_unique<HttpClient>(params.service_urls.configServiceUrl + "/api/epp-config",
                                                     params.ca_bundle.string(), params.verify_peer, certificate,
                                                     request_options(params)),
              .online = std::make_unique<HttpClient>(params.service_urls.onlineServiceUrl + "/api/epp-online/endpoint",
                                                     params.ca_bundle.string(), params.verify_peer, certificate,
                                                     request_options(params)),
              .log_upload = std::make_unique<HttpClient>(params.service_urls.logUploadServiceUrl,
                                                         params.ca_bundle.string(), true, std::nullopt,
                                                         request_options(params))},
      addresses{.unit = params.units.service_urls, .urls = params.service_urls},
      report{.unit = params.units.server_communication_status,
             .security_status = params.units.security_status,
             .dus = params.units.dus,
             .self_update_status = params.units.self_update_status,
             .period_sec = params.configuration.get_int("general.server_communication_status_update_timeout_sec")},
      cfg{.unit = params.units.cfg, .current = {}},
      events(params.database, params.max_unstored_events, params.unjournaled_events, params.event_pass_limit,
             data_file_path(params.data_folder, DataFile::core_dumps)),
      logs{.sources = make_log_bundle_sources(params), .upload_key = params.log_upload_key},
      certificate{.certificate_file = certificate.certificate_path,
                  .expire_threshold_sec = params.cert_expire_threshold_sec,
                  .initial_delay_min = params.configuration.get_int("general.cert_check_initial_delay_min"),
                  .period_min = params.configuration.get_int("general.cert_check_timeout_min")},
      periods{.tick_sec = params.configuration.get_int("general.server_communication_timeout_sec"),
              .cfg_update_sec = params.configuration.get_int("general.update_cfg_period_seconds"),
              .regional_urls_sec = params.configuration.get_int("general.update_regional_urls_period_seconds")} {}

// The order matters: the stored status is loaded first because the migration and the core
// configuration step both depend on it, and the identity comes after, so that what the
// registration holds replaces what was stored.
ServerCommunicatorTask::ServerCommunicatorTask(const ServerCommunicatorTaskParams& params)
    : Task(params.stop_timeout) {
    const ClientCertificate certificate = make_certificate(params);
    create_zipped_logs_folder(params.data_folder / data_file_name(DataFile::zipped_logs));
    ctx_ = std::make_unique<ServerCommunicatorContext>(params, certificate);
    auto& ctx = *ctx_;
    const auto& logger = ctx.shared.logger;
    auto& status = ctx.report.status;
    auto& registration = *ctx.enrolment.registration;

    if (auto stored = ctx.report.unit.get()) {
        ServerCommunicatorStatus loaded = **stored;
        // Tests whether the optional flag is set at all, not whether it is true. An unset flag
        // becomes false, while a stored true survives and later makes start_timers choose the
        // slower reporting.
        if (!loaded.deleted) loaded.deleted = false;
        if (!loaded.cert_expired) loaded.cert_expired = false;
        ctx.report.unit.store(loaded);
        status = std::move(loaded);
    } else {
        logger->warn("Invalid server comm status (OK if this is the first time running agent)");
    }
    // After the stored status: with the initial one every cached event would look unenrolled and be dropped.
    try {
        migrate_cached_events(ctx.events, status, ctx.shared, params.data_folder);
    } catch (const std::exception& e) {
        logger->error("Failed to migrate cached events: {}", e.what());
    }

    // Enrolment fetches the core configuration as its very last step, so a failure there leaves an
    // enrolled endpoint with an empty unit. This fills the gap at the next start.
    if (status.onboarding_state.status == OnboardingStatus::Certified && !ctx.enrolment.core_cfg.get()) {
        // Storing may fail (disk, key); the daemon starts regardless.
        try {
            update_core_cfg(registration, ctx.enrolment.core_cfg, ctx.shared);
        } catch (const std::exception& e) {
            logger->error("Failed to store the core cfg: {}", e.what());
        }
    }
    // take_registration_result stores the outcome before it clears the record, so a stop between
    // the two leaves both behind. on_tick looks at records only while the endpoint is not
    // Certified, so it would never remove this one.
    const bool certified = status.onboarding_state.status == OnboardingStatus::Certified;
    if (certified && registration.has_pending_enrolment()) {
        // The enrolment's outcome was stored; only the record's removal did not happen.
        logger->info("Removing the record of an enrolment that is finished");
        registration.clear_pending_enrolment();
    }
    // Without registration data the identity loaded from storage stays as it is; the agent ID
    // below is taken from the registration in either case.
    if (auto identity = registration.get_data()) {
        logger->info("Agent is registered.");
        status.identity = *identity;
        logger->info("Identity - accId:{}, endpointId: {}", identity->accountId, identity->endpointId);
    }
    status.agentId = registration.get_agent_uuid();
    auto& machine = ctx.shared.machine_info;
    logger->info("Agent ID: {}", status.agentId);
    logger->info("osName: {}", machine.machine_os_name());
    logger->info("osVersion: {}", machine.machine_os_version());
    logger->info("machineName: {}", machine.machine_name());
    logger->info("logged-in-user: {}", machine.logged_in_user().value_or("<NO-USER>"));
    // The stored configuration is not applied yet: that needs the task operations, which the
    // constructor does not have, so on_tick does it on its first run.
    reset_cfg(ctx.cfg);
    init_client_status(ctx.report, machine);
}

// Defined here because the context's full type is known in this file, and destroying the pointer
// to it needs that type.
ServerCommunicatorTask::~ServerCommunicatorTask() = default;

// Delays and periods are in seconds. Tick and the status report both start with a delay of 0; the
// rest wait, so a start does not set off all the work at once.
void ServerCommunicatorTask::start_timers(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    const auto& status = ctx.report.status;
    const auto name = kServerCommunicatorTaskName;
    add_task_timer<msg::Tick>(name, 0, ctx.periods.tick_sec, ops);
    // Starts from the normal period and is replaced when the stored status says the endpoint was
    // detached before the restart. An expired certificate is tested first, so it decides when both
    // flags are set.
    std::optional<std::int64_t> status_period = ctx.report.period_sec;
    if (status.cert_expired.value_or(false)) {
        ctx.shared.logger->info("Detected certificate expiration on startup, initiating certificate expired state.");
        status_period = ctx.report.expired_period;
    } else if (status.deleted.value_or(false)) {
        ctx.shared.logger->info("Detected endpoint deletion on startup, initiating deleted state.");
        // The setting is in hours and the timer wants seconds: 24 hours become 86400.
        status_period = ctx.report.deleted_period_hours * 3600;
    }
    add_task_timer<msg::SendStatusUpdate>(name, 0, status_period, ops);
    // The minutes are widened to 64 bits before the multiplication, so a large setting cannot
    // overflow an int. For example, 1440 minutes give 86400 seconds.
    add_task_timer<msg::CheckCertificate>(name, std::int64_t{ctx.certificate.initial_delay_min} * 60,
                                          std::int64_t{ctx.certificate.period_min} * 60, ops);
    // The first fetch comes one whole period after the start; until then the endpoint works with
    // the stored configuration that the first tick applies.
    add_task_timer<msg::UpdateCfg>(name, ctx.periods.cfg_update_sec, ctx.periods.cfg_update_sec, ops);
    add_task_timer<msg::UpdateRegionalUrls>(name, 600, ctx.periods.regional_urls_sec, ops);
}

// A client certificate exception ends only the message being handled, and the task goes on with
// the next one. Any other exception passes through to the caller.
void ServerCommunicatorTask::run_task(AnyMessage message, ITaskOperations& ops) {
    try {
        dispatch(message, ops);
    } catch (const CurlClientCertException&) {
        ctx_->shared.logger->error("Caught bad client certificate exception");
    }
}

// The type number picks the case, and the case picks the concrete message it is unpacked to, so
// the two have to stay paired. There is no default branch: a number without a case does nothing.
void ServerCommunicatorTask::dispatch(AnyMessage& message, ITaskOperations& ops) {
    auto* typed = message.cast<IServerCommunicatorMessage>();
    auto& ctx = *ctx_;
    const auto& logger = ctx.shared.logger;
    switch (static_cast<ServerCommunicatorMessageType>(typed->type())) {
        case ServerCommunicatorMessageType::Tick:
            on_tick(ops);
            break;
        case ServerCommunicatorMessageType::SendStatusUpdate:
            // Before enrolment the timer fires but nothing is sent. A deleted endpoint keeps
            // reporting although it may no longer be Certified, only at the longer period.
            if (ctx.report.status.onboarding_state.status == OnboardingStatus::Certified ||
                ctx.report.status.deleted.value_or(false)) {
                on_status_update(ops);
            }
            break;
        case ServerCommunicatorMessageType::Events:
            // The events are only taken in here; sending them is left to on_tick, so a burst of
            // messages does not cause an upload for each.
            add_events(ctx.events, ctx.report.status, ctx.shared, unpack_message<msg::Events>(typed).data());
            break;
        // The upload runs to its end inside this message, so other messages wait for it. The
        // braces confine the local result, since a switch may not jump past its initialisation
        // into a later case.
        case ServerCommunicatorMessageType::BeginLogUpload: {
            auto finished = run_log_upload(ctx.logs, ctx.report.status.identity, *ctx.clients.log_upload, ctx.shared,
                                           unpack_message<msg::BeginLogUpload>(typed).data());
            ops.send_message_to_task(kGuiCommunicatorTaskName,
                                     make_message<messages::gui_communicator::LogUploadFinished>(std::move(finished)));
            break;
        }
        case ServerCommunicatorMessageType::Register:
            on_register(unpack_message<msg::Register>(typed).data(), ops);
            break;
        case ServerCommunicatorMessageType::CheckCertificate:
            // Only the Expired outcome changes the endpoint's state here. The check is handed the
            // registration and the clients as well, because a renewed certificate has to reach
            // both.
            if (check_certificate(ctx.certificate, ctx.report.status, *ctx.enrolment.registration, ctx.clients,
                                  ctx.shared) == CertificateCheckOutcome::Expired) {
                mark_certificate_expired(ctx.report, ctx.cfg, ctx.shared, ops);
                logger->error("certificate is invalid");
            }
            break;
        case ServerCommunicatorMessageType::UpdateCfg:
            logger->debug("Starting periodice cfg update");
            update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops);
            break;
        case ServerCommunicatorMessageType::UpdateRegionalUrls:
            logger->debug("Starting regional URL update");
            update_regional_urls(ctx.addresses, *ctx.enrolment.registration, ctx.clients, ctx.shared, ops);
            break;
    }
}

// A failed report and a failed notification are treated differently: the first ends the whole
// message, the second is logged and the loop goes on. With "get_actions" and "deleted" in one
// reply, an error in acknowledging the old actions does not keep the deletion from being handled.
void ServerCommunicatorTask::on_status_update(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    std::vector<std::string> notifications;
    try {
        notifications = send_status_update(ctx.report, ctx.shared, *ctx.clients.online, ctx.cfg.current);
    } catch (const std::exception& e) {
        ctx.shared.logger->error("Failed to send status update: {}", e.what());
        // Passed on after logging so that run_task can still recognise a client certificate
        // exception; no notifications exist at this point, so none are lost.
        throw;
    }
    for (const auto& keyword : notifications) {
        try {
            on_notification(keyword, ops);
        } catch (const std::exception& e) {
            ctx.shared.logger->warn("Failed processing action '{}': {}", keyword, e.what());
        }
    }
}

// Carries out one keyword from a report's reply. An unknown keyword is ignored without a log line,
// and a branch may throw, since on_status_update catches it for each keyword separately.
void ServerCommunicatorTask::on_notification(std::string_view keyword, ITaskOperations& ops) {
    auto& ctx = *ctx_;
    const auto& logger = ctx.shared.logger;
    if (keyword == "deleted") {
        // A deleted endpoint goes on reporting and may be told "deleted" again; the check keeps
        // the change of state from being run a second time.
        if (!ctx.report.status.deleted.value_or(false)) {
            logger->info("Got endpoint deletion notification.");
            mark_endpoint_deleted(ctx.report, ctx.cfg, ctx.shared, ops);
        }
    } else if (keyword == "get_actions") {
        // These actions are answered directly through the configuration client, while the
        // "get_actions_v2" branch only asks another task to fetch them.
        acknowledge_old_actions(*ctx.clients.config, ctx.shared);
    } else if (keyword == "get_actions_v2") {
        ops.send_message_to_task(kEndpointActionsTaskName, make_message<messages::endpoint_actions::FetchActions>());
    } else if (keyword == "deleted_uninstall") {
        logger->info("Got endpoint deletion and uninstallation notification.");
        // The endpoint's state is marked as wiped before the uninstall is requested, so this task
        // has finished its part by the time the other one acts.
        mark_endpoint_wiped(ctx.report, ctx.cfg, ctx.enrolment.core_cfg);
        ops.send_message_to_task(kSelfUpdateTaskName, make_message<messages::self_update::Uninstall>());
    } else if (keyword == "update_configuration") {
        update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops);
    } else if (keyword == "update_core_configuration") {
        update_core_cfg(*ctx.enrolment.registration, ctx.enrolment.core_cfg, ctx.shared);
    }
}

// An unfinished enrolment comes first because it can change the status, the identity and the
// service addresses, which the storing and sending below then use.
void ServerCommunicatorTask::on_tick(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    auto& status = ctx.report.status;
    if (ctx.first_tick) {
        // Cleared before the work, so an exception in the steps below does not bring them back at
        // the next tick.
        ctx.first_tick = false;
        if (auto stored = ctx.cfg.unit.get()) {
            ctx.cfg.current = **stored;
            apply_cfg(ctx.cfg, ops, false);
        }
        check_core_dump_marker(ctx.events, status, ctx.shared);
    }
    // An enrolment whose certificate request was answered and whose outcome is not stored yet.
    if (status.onboarding_state.status != OnboardingStatus::Certified &&
        ctx.enrolment.registration->has_pending_enrolment()) {
        finish_pending_enrolment(ops);
    }
    // Starts as success. A failure to store the status is kept as a value instead of being thrown,
    // so the events are still stored and sent in the same tick.
    Result<void> stored;
    try {
        ctx.report.unit.store(status);
    } catch (const std::exception& e) {
        stored = fail(e.what());
    }
    // The events' own failure, when there is one, is the one told.
    if (auto events_stored = store_unstored_events(ctx.events, status, ctx.shared); !events_stored) {
        stored = std::move(events_stored);
    }
    // Told of successes as well as failures, once per tick that gets this far, with the two store
    // results merged into one.
    note_store_outcome(ctx.events, ctx.shared, stored);
    // Built anew at each tick, after the enrolment step, so the upload sees the client, status and
    // configuration now in force.
    const auto target = ctx.event_target();
    // Journaled events go only when should_send_events agrees, whereas the unjournaled ones below
    // are tried at each tick. Neither result stops the tick.
    if (should_send_events(ctx.events, status, ctx.shared)) {
        (void)send_events(ctx.events, target, ctx.shared);  // what is left goes at the next pass
    }
    (void)send_unjournaled_events(ctx.events, target, ctx.shared);
}

// The token is used only while the endpoint is not Certified, so a repeated command cannot replace
// a working enrolment. An endpoint that has lost that state passes the check and can enrol again.
void ServerCommunicatorTask::on_register(const std::string& token, ITaskOperations& ops) {
    auto& ctx = *ctx_;
    if (ctx.report.status.onboarding_state.status == OnboardingStatus::Certified) {
        ctx.shared.logger->warn("Got register command when we are already registered");
        return;
    }
    take_registration_result(ctx.enrolment.registration->register_agent(token), ops);
}

// There are three ways out: no result changes nothing, an unfinished enrolment waits for a later
// tick, and a final outcome is taken in just like one from a direct registration.
void ServerCommunicatorTask::finish_pending_enrolment(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    auto& registration = *ctx.enrolment.registration;
    auto result = registration.finish_pending_enrolment();
    if (!result) {
        return;
    }
    // The record decides whether a failure is final. A connection error with the record still
    // present is only logged and tried again at the next tick; the same error with the record gone
    // goes on to the user and the stored status.
    if (result->state != RegistrationState::Completed && registration.has_pending_enrolment()) {
        ctx.shared.logger->warn("The pending enrolment is not finished yet, trying again later: {}",
                                result->loggable_reason());
        return;
    }
    take_registration_result(*result, ops);
}

// Takes in successes and failures alike. The order lets an interrupted enrolment be finished
// again: addresses and certificate first, then the status, then its storing, and the record's
// removal only after that.
void ServerCommunicatorTask::take_registration_result(const RegistrationResult& result, ITaskOperations& ops) {
    auto& ctx = *ctx_;
    auto& registration = *ctx.enrolment.registration;
    auto& status = ctx.report.status;
    std::string text;
    // The reason is shown to the user for a connection error or an invalid token. Other failures
    // get a general text, while their reason is still kept in the status.
    switch (result.state) {
        case RegistrationState::Completed:
            text = "Registration completed successfully";
            break;
        case RegistrationState::ConnectionError:
        case RegistrationState::TokenInvalid:
            text = result.reason;
            break;
        default:
            text = "Endpoint registration failed";
            break;
    }
    auto event = std::make_shared<StringEvent>(text.data(), text.size());
    // An enrolment finished from a record made without a region lookup keeps the addresses in force.
    if (result.state == RegistrationState::Completed && !result.urls.is_null()) {
        // The addresses are switched before the status is stored, so whoever sees the endpoint as
        // Certified finds the new addresses already in force.
        update_service_urls(ctx.addresses, result.urls.get<EppServiceUrls>(), ctx.clients, ctx.shared, ops);
    }
    ops.send_message_to_task(kGuiCommunicatorTaskName,
                             make_message<messages::gui_communicator::Events>(EventList{std::move(event)}));
    // Enrolment may have put a new certificate on disk; without this the configuration and online
    // clients would go on with what they had loaded before.
    ctx.clients.reload_certificate();
    status.onboarding_state.status = onboarding_status_of(result.state);
    status.onboarding_state.reason = result.reason;
    status.identity = result.identity;
    status.agentId = registration.get_agent_uuid();
    // Applies to an endpoint enrolling again after deletion or expiry. If the flags stayed set,
    // start_timers would choose the slower reporting again after a restart.
    if (result.state == RegistrationState::Completed && status.is_detached_from_account()) {
        resume_protecting_state(ctx.report, ctx.shared, ops);
        status.deleted = false;
        status.cert_expired = false;
    }
    // If this throws, the record below is kept. The status in memory is already updated, so later
    // ticks try to store it again, and the constructor removes the leftover record at the next
    // start.
    ctx.report.unit.store(status);
    if (result.state == RegistrationState::Completed) {
        // Only now that the outcome is stored: a restart before this point finishes the enrolment again.
        registration.clear_pending_enrolment();
    }
    // Comes last because it may throw; by now the outcome is stored, so a failure here cannot undo
    // the enrolment.
    update_core_cfg(registration, ctx.enrolment.core_cfg, ctx.shared);
}

}  // namespace zelk
