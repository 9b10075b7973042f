#include "server/server_communicator_task.h"

#include "core/logging.h"
#include "messages/gui_communicator_messages.h"
#include "server/certificate_check_step.h"
#include "server/cfg_update.h"
#include "server/event_upload.h"
#include "server/log_upload_step.h"
#include "messages/server_communicator_messages.h"
#include "server/status_update.h"
#include "storage/events/event_info.h"
#include "storage/events/events.h"

#include <filesystem>
#include <system_error>

namespace zelk {
namespace msg = messages::server_communicator;

namespace {

RegistrationParams registration_params(const ServerCommunicatorTaskParams& params,
                                       const ClientCertificate& certificate) {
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

ClientCertificate make_certificate(const ServerCommunicatorTaskParams& params) {
    return ClientCertificate(params.data_folder, params.env_folder, params.key_passphrase);
}

LogBundleSources make_log_bundle_sources(const ServerCommunicatorTaskParams& params) {
    return LogBundleSources{
        .data_folder = params.data_folder,
        .env_folder = params.env_folder,
        .support_folder = params.support_folder,
        .log_folder = params.log_folder,
        .core_dumps_folder = params.data_folder / "core_dumps",
        .zipped_logs_folder = params.data_folder / "zipped_logs",
        .database_file = params.database_file,
        .excluded_files = params.log_bundle_excluded_files,
    };
}

void create_zipped_logs_folder(const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) {
        std::filesystem::create_directories(folder);
    }
}

}  // namespace

ServerCommunicatorContext::ServerCommunicatorContext(const ServerCommunicatorTaskParams& params,
                                                     const ClientCertificate& certificate)
    : logger(get_logger("http")),
      event_pass_limit(params.event_pass_limit),
      service_urls(params.service_urls),
      registration(Registration::create(registration_params(params, certificate), params.registration_options)),
      config_client(std::make_unique<HttpClient>(params.service_urls.configServiceUrl + "/api/epp-config",
                                                 params.ca_bundle.string(), params.verify_peer, certificate)),
      online_client(std::make_unique<HttpClient>(params.service_urls.onlineServiceUrl + "/api/epp-online/endpoint",
                                                 params.ca_bundle.string(), params.verify_peer, certificate)),
      log_upload_client(std::make_unique<HttpClient>(params.service_urls.logUploadServiceUrl,
                                                     params.ca_bundle.string(), true, std::nullopt)),
      units(params.units),
      configuration(params.configuration),
      env_folder(params.env_folder),
      data_folder(params.data_folder),
      support_folder(params.support_folder),
      log_folder(params.log_folder),
      core_dumps_folder(params.data_folder / "core_dumps"),
      zipped_logs_folder(params.data_folder / "zipped_logs"),
      log_bundle_sources(make_log_bundle_sources(params)),
      log_upload_key(params.log_upload_key),
      clock(params.registration_options.clock),
      certificate_file(certificate.certificate_path),
      event_stores(params.database),
      event_journal(params.database),
      max_unstored_events(params.max_unstored_events),
      unjournaled_events(params.unjournaled_events),
      machine_info(params.machine_info),
      cert_expire_threshold_sec(params.cert_expire_threshold_sec),
      tick_period_sec(params.configuration.get_int("general.server_communication_timeout_sec")),
      status_period_sec(params.configuration.get_int("general.server_communication_status_update_timeout_sec")),
      cert_check_initial_delay_min(params.configuration.get_int("general.cert_check_initial_delay_min")),
      cert_check_period_min(params.configuration.get_int("general.cert_check_timeout_min")),
      cfg_update_period_sec(params.configuration.get_int("general.update_cfg_period_seconds")),
      regional_urls_period_sec(params.configuration.get_int("general.update_regional_urls_period_seconds")) {}

ServerCommunicatorTask::ServerCommunicatorTask(const ServerCommunicatorTaskParams& params)
    : Task(params.stop_timeout) {
    const ClientCertificate certificate = make_certificate(params);
    create_zipped_logs_folder(params.data_folder / "zipped_logs");
    ctx_ = std::make_unique<ServerCommunicatorContext>(params, certificate);
    auto& ctx = *ctx_;

    if (auto stored = ctx.units.server_communication_status.get()) {
        ServerCommunicatorStatus status = **stored;
        if (!status.deleted) status.deleted = false;
        if (!status.cert_expired) status.cert_expired = false;
        ctx.units.server_communication_status.store(status);
        ctx.status = std::move(status);
    } else {
        ctx.logger->warn("Invalid server comm status (OK if this is the first time running agent)");
    }
    // After the stored status: with the initial one every cached event would look unenrolled and be dropped.
    try {
        migrate_cached_events(ctx);
    } catch (const std::exception& e) {
        ctx.logger->error("Failed to migrate cached events: {}", e.what());
    }

    if (ctx.status.onboarding_state.status == OnboardingStatus::Certified && !ctx.units.core_cfg.get()) {
        // Storing may fail (disk, key); the daemon starts regardless.
        try {
            update_core_cfg(ctx);
        } catch (const std::exception& e) {
            ctx.logger->error("Failed to store the core cfg: {}", e.what());
        }
    }
    const bool certified = ctx.status.onboarding_state.status == OnboardingStatus::Certified;
    if (certified && ctx.registration->has_pending_enrolment()) {
        // The enrolment's outcome was stored; only the record's removal did not happen.
        ctx.logger->info("Removing the record of an enrolment that is finished");
        ctx.registration->clear_pending_enrolment();
    }
    if (auto identity = ctx.registration->get_data()) {
        ctx.logger->info("Agent is registered.");
        ctx.status.identity = *identity;
        ctx.logger->info("Identity - accId:{}, endpointId: {}", identity->accountId, identity->endpointId);
    }
    ctx.status.agentId = ctx.registration->get_agent_uuid();
    ctx.logger->info("Agent ID: {}", ctx.status.agentId);
    ctx.logger->info("osName: {}", ctx.machine_info.machine_os_name());
    ctx.logger->info("osVersion: {}", ctx.machine_info.machine_os_version());
    ctx.logger->info("machineName: {}", ctx.machine_info.machine_name());
    ctx.logger->info("logged-in-user: {}", ctx.machine_info.logged_in_user().value_or("<NO-USER>"));
    reset_cfg(ctx);
    init_client_status(ctx);
}

ServerCommunicatorTask::~ServerCommunicatorTask() = default;

void ServerCommunicatorTask::start_timers(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    const auto name = kServerCommunicatorTaskName;
    add_task_timer<msg::Tick>(name, 0, ctx.tick_period_sec, ops);
    std::optional<std::int64_t> status_period = ctx.status_period_sec;
    if (ctx.status.cert_expired.value_or(false)) {
        ctx.logger->info("Detected certificate expiration on startup, initiating certificate expired state.");
        status_period = ctx.expired_status_period;
    } else if (ctx.status.deleted.value_or(false)) {
        ctx.logger->info("Detected endpoint deletion on startup, initiating deleted state.");
        status_period = ctx.deleted_status_period_hours * 3600;
    }
    add_task_timer<msg::SendStatusUpdate>(name, 0, status_period, ops);
    add_task_timer<msg::CheckCertificate>(name, std::int64_t{ctx.cert_check_initial_delay_min} * 60,
                                          std::int64_t{ctx.cert_check_period_min} * 60, ops);
    add_task_timer<msg::UpdateCfg>(name, ctx.cfg_update_period_sec, ctx.cfg_update_period_sec, ops);
    add_task_timer<msg::UpdateRegionalUrls>(name, 600, ctx.regional_urls_period_sec, ops);
}

void ServerCommunicatorTask::run_task(AnyMessage message, ITaskOperations& ops) {
    try {
        dispatch(message, ops);
    } catch (const CurlClientCertException&) {
        ctx_->logger->error("Caught bad client certificate exception");
    }
}

void ServerCommunicatorTask::dispatch(AnyMessage& message, ITaskOperations& ops) {
    auto* typed = message.cast<IServerCommunicatorMessage>();
    auto& ctx = *ctx_;
    switch (static_cast<ServerCommunicatorMessageType>(typed->type())) {
        case ServerCommunicatorMessageType::Tick:
            on_tick(ops);
            break;
        case ServerCommunicatorMessageType::SendStatusUpdate:
            if (ctx.status.onboarding_state.status == OnboardingStatus::Certified ||
                ctx.status.deleted.value_or(false)) {
                try {
                    send_status_update(ctx, ops);
                } catch (const std::exception& e) {
                    ctx.logger->error("Failed to send status update: {}", e.what());
                    throw;
                }
            }
            break;
        case ServerCommunicatorMessageType::Events:
            add_events(ctx, unpack_message<msg::Events>(typed).data());
            break;
        case ServerCommunicatorMessageType::BeginLogUpload: {
            auto finished = run_log_upload(ctx, unpack_message<msg::BeginLogUpload>(typed).data());
            ops.send_message_to_task(kGuiCommunicatorTaskName,
                                     make_message<messages::gui_communicator::LogUploadFinished>(std::move(finished)));
            break;
        }
        case ServerCommunicatorMessageType::Register:
            on_register(unpack_message<msg::Register>(typed).data(), ops);
            break;
        case ServerCommunicatorMessageType::CheckCertificate:
            check_certificate(ctx, ops);
            break;
        case ServerCommunicatorMessageType::UpdateCfg:
            ctx.logger->debug("Starting periodice cfg update");
            update_cfg_and_restart(ctx, ops);
            break;
        case ServerCommunicatorMessageType::UpdateRegionalUrls:
            ctx.logger->debug("Starting regional URL update");
            update_regional_urls(ctx, ops);
            break;
    }
}

void ServerCommunicatorTask::on_tick(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    if (ctx.first_tick) {
        ctx.first_tick = false;
        if (auto stored = ctx.units.cfg.get()) {
            ctx.current_cfg = **stored;
            apply_cfg(ctx, ops, false);
        }
        check_core_dump_marker(ctx);
    }
    // An enrolment whose certificate request was answered and whose outcome is not stored yet.
    if (ctx.status.onboarding_state.status != OnboardingStatus::Certified &&
        ctx.registration->has_pending_enrolment()) {
        finish_pending_enrolment(ops);
    }
    std::string error;
    bool stored = true;
    try {
        ctx.units.server_communication_status.store(ctx.status);
    } catch (const std::exception& e) {
        stored = false;
        error = e.what();
    }
    if (!store_unstored_events(ctx, error)) {
        stored = false;
    }
    note_store_outcome(ctx, stored, error);
    if (should_send_events(ctx)) {
        send_events(ctx);
    }
    send_unjournaled_events(ctx);
}

void ServerCommunicatorTask::on_register(const std::string& token, ITaskOperations& ops) {
    auto& ctx = *ctx_;
    if (ctx.status.onboarding_state.status == OnboardingStatus::Certified) {
        ctx.logger->warn("Got register command when we are already registered");
        return;
    }
    take_registration_result(ctx.registration->register_agent(token), ops);
}

void ServerCommunicatorTask::finish_pending_enrolment(ITaskOperations& ops) {
    auto& ctx = *ctx_;
    auto result = ctx.registration->finish_pending_enrolment();
    if (!result) {
        return;
    }
    if (result->state != RegistrationState::Completed && ctx.registration->has_pending_enrolment()) {
        ctx.logger->warn("The pending enrolment is not finished yet, trying again later: {}", result->reason);
        return;
    }
    take_registration_result(*result, ops);
}

void ServerCommunicatorTask::take_registration_result(const RegistrationResult& result, ITaskOperations& ops) {
    auto& ctx = *ctx_;
    std::string text;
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
        ctx.service_urls = result.urls.get<EppServiceUrls>();
        update_service_urls(ctx, ops);
    }
    ops.send_message_to_task(kGuiCommunicatorTaskName,
                             make_message<messages::gui_communicator::Events>(EventList{std::move(event)}));
    ctx.config_client->reload_certificate();
    ctx.online_client->reload_certificate();
    ctx.status.onboarding_state.status = onboarding_status_of(result.state);
    ctx.status.onboarding_state.reason = result.reason;
    ctx.status.identity = result.identity;
    ctx.status.agentId = ctx.registration->get_agent_uuid();
    if (result.state == RegistrationState::Completed && ctx.status.is_detached_from_account()) {
        resume_protecting_state(ctx, ops);
        ctx.status.deleted = false;
        ctx.status.cert_expired = false;
    }
    ctx.units.server_communication_status.store(ctx.status);
    if (result.state == RegistrationState::Completed) {
        // Only now that the outcome is stored: a restart before this point finishes the enrolment again.
        ctx.registration->clear_pending_enrolment();
    }
    update_core_cfg(ctx);
}

}  // namespace zelk
