#include "server/telemetry_task.h"

#include "core/logging.h"
#include "messages/telemetry_messages.h"
#include "server/telemetry_record.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace zelk {

struct TelemetryTask::Context {
    std::shared_ptr<spdlog::logger> logger;
    HttpClient client;
    std::string service_url;
    MachineInfo machine_info;
    bool report_perf_counters;
    const AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    const AtomicReadOnlyStorage<DbUpdaterStatus>& dus;
    const AtomicReadOnlyStorage<SecurityTaskStatus>& security_status;
    std::optional<std::string> telemetry_key;
    std::int64_t period_seconds;
    TelemetryTaskOptions options;

    void send_telemetry();
};

namespace {

std::string pub_url(const std::string& service_url) { return fmt::format("{}/pub", service_url); }

}  // namespace

TelemetryTask::TelemetryTask(const TelemetryTaskParams& params, const std::filesystem::path& ca_bundle,
                             TelemetryTaskOptions options)
    : Task(options.stop_timeout) {
    auto logger = get_logger("tlmtry");
    // Peer verification is always on here and the collector takes no client certificate.
    HttpClient client(pub_url(params.telemetry_url), ca_bundle.string(), true, std::nullopt, options.http);
    const std::int64_t period = params.configuration.get_int("general.telemetry_timeout_sec");
    if (!params.telemetry_key || params.telemetry_key->empty()) {
        SPDLOG_LOGGER_ERROR(logger, "The telemetry key is missing from the secrets file: telemetry is not sent");
    }
    context_ = std::unique_ptr<Context>(new Context{
        .logger = std::move(logger),
        .client = std::move(client),
        .service_url = params.telemetry_url,
        .machine_info = params.machine_info,
        .report_perf_counters = params.report_perf_counters,
        .server_communication_status = params.server_communication_status,
        .dus = params.dus,
        .security_status = params.security_status,
        .telemetry_key = params.telemetry_key,
        .period_seconds = period,
        .options = std::move(options),
    });
}

TelemetryTask::~TelemetryTask() = default;

std::int64_t TelemetryTask::period_seconds() const { return context_->period_seconds; }

std::string TelemetryTask::service_url() const { return context_->service_url; }

void TelemetryTask::start_timers(ITaskOperations& operations) {
    ITask::add_task_timer<messages::telemetry::SendTelemetry>(kTelemetryTaskName, context_->options.first_delay_seconds,
                                                              context_->period_seconds, operations);
}

void TelemetryTask::run_task(AnyMessage message, ITaskOperations& /*operations*/) {
    Context& context = *context_;
    ITelemetryMessage* telemetry_message = message.cast<ITelemetryMessage>();
    switch (static_cast<TelemetryMessageType>(telemetry_message->type())) {
        case TelemetryMessageType::UpdateServiceUrl: {
            const std::string& url = unpack_message<messages::telemetry::UpdateServiceUrl>(telemetry_message).data();
            SPDLOG_LOGGER_DEBUG(context.logger, "Got request to update service url to {}", url);
            context.service_url = url;
            // An empty address stops telemetry rather than posting to a bare "/pub".
            if (url.empty()) {
                SPDLOG_LOGGER_INFO(context.logger, "Telemetry stopped: the service url is empty");
            } else {
                context.client.set_url(pub_url(url));
            }
            break;
        }
        case TelemetryMessageType::SendTelemetry:
            context.send_telemetry();
            break;
        default:
            break;
    }
}

void TelemetryTask::Context::send_telemetry() {
    if (service_url.empty()) {
        SPDLOG_LOGGER_DEBUG(logger, "Telemetry is stopped: nothing sent");
        return;
    }
    if (!telemetry_key || telemetry_key->empty()) {
        SPDLOG_LOGGER_ERROR(logger, "The telemetry key is missing from the secrets file: telemetry is not sent");
        return;
    }
    const auto status = server_communication_status.get();
    if (!status) {
        SPDLOG_LOGGER_WARN(logger, "Error sending telemetric data because server-comm-status is invalid");
        return;
    }
    const auto security = security_status.get();
    const auto dus_snapshot = dus.get();
    const TelemetryFacts facts{
        .os_type = machine_info.machine_os_name(),
        .os_version = machine_info.machine_os_version(),
        .agent_version = options.agent_version,
    };
    const auto record = build_telemetry_record(**status, security ? security->get() : nullptr,
                                               dus_snapshot ? dus_snapshot->get() : nullptr, facts);
    SPDLOG_LOGGER_DEBUG(logger, "Telemetric data: {}", record.ShortDebugString());

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         options.clock->system_now().time_since_epoch())
                         .count();
    const std::string t = std::to_string(now);
    const HttpRequest request{
        .path = "eppUpdate",
        .content_type = kContentTypeOctetStream,
        .headers = {fmt::format("Authorization: Client {}_{}", t, sign_with_key(t, *telemetry_key))},
    };
    const HttpResponse response = client.send_body_request(request, HttpMethod::Post, record.SerializeAsString());
    SPDLOG_LOGGER_DEBUG(logger, "telemetry service response: {}", body_excerpt(response.body, reply_model(Reply::telemetry)));
}

}  // namespace zelk
