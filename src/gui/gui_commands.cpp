// The synchronous part of every GUI request: parse, age check, the two queries answered from snapshots, and
// commands parked for other tasks.

#include "core/logging.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/server_communicator_messages.h"
#include "gui/gui_communicator_impl.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <string>

namespace zelk {

namespace {

using proto::ipc::ClientToService;
using proto::ipc::S2cEppState;
using proto::ipc::ServiceToClient;

// The first age in seconds that is refused: a command aged 180 still runs, one aged 181 is
// dropped.
constexpr std::uint64_t kStaleAfterSeconds = 181;
constexpr std::size_t kMaxIpcMessageSize = proto::ipc::MaxIpcMessageSize;

// Thin out the frequent debug lines.
std::atomic<std::uint64_t> g_state_query_count{0};
// fetch_add returns the count before the increment, so with "% 10 == 0" the 1st, 11th and 21st
// hits are logged. The counters run on across queries.
std::atomic<std::uint64_t> g_quarantine_exceeded_count{0};
std::atomic<std::uint64_t> g_quarantine_final_trim_count{0};
std::atomic<std::uint64_t> g_quarantine_trimmed_count{0};

// A number the schema does not know is returned as its digits, so unknown commands can still be
// logged.
std::string command_name(int cmd) {
    const auto* value = ClientToService::Commands_descriptor()->FindValueByNumber(cmd);
    return value ? value->name() : std::to_string(cmd);
}

}  // namespace

// Maps by number, so the cases must stay in step with the values of OnboardingStatus. A number
// without a case, such as 3 or 7, is logged and reported as UNKNOWN.
S2cEppState::OnboardingStatus toS2cEppState(int onboarding_status) {
    switch (onboarding_status) {
        case 0: return S2cEppState::UNKNOWN;
        case 1: return S2cEppState::NEEDS_TOKEN;
        case 2: return S2cEppState::FAILED;
        case 4: return S2cEppState::CERTIFIED;
        case 5: return S2cEppState::BLOCKED;
        case 6: return S2cEppState::BAD_TOKEN;
        default:
            SPDLOG_LOGGER_ERROR(get_logger("gui-comm"), "bad OnboardingStatus value: {}", onboarding_status);
            return S2cEppState::UNKNOWN;
    }
}

// Works on the numeric value, so renumbering the internal enum would silently change what the GUI
// shows. 4 and 5 both become ERROR, but 4 is also logged, because it should have been replaced by
// a more exact status before it got here.
S2cEppState::ModuleStatus get_module_status(int module_status) {
    switch (module_status) {
        case 0: return S2cEppState::STARTING;
        case 1: return S2cEppState::RUNNING;
        case 2: return S2cEppState::DISABLED;
        case 3: return S2cEppState::CANT_START;
        case 4:
            SPDLOG_LOGGER_ERROR(get_logger("gui-comm"), "got ModuleStatus::NotRunning, which should have been enriched");
            return S2cEppState::ERROR;
        case 5: return S2cEppState::ERROR;
        case 6: return S2cEppState::PARTIAL;
        default:
            SPDLOG_LOGGER_ERROR(get_logger("gui-comm"), "bad ModuleStatus value: {}", module_status);
            return S2cEppState::UNKNOWN_STATUS;
    }
}

// Returns the state and the time of the last update. An empty slot gives an unknown state with
// time 0, while a slot that has a time but no state keeps its time, so the GUI can still show when
// the last update was.
std::pair<S2cEppState::DbState, std::int64_t> get_db_state(const std::optional<MalwareDbStatus>& slot) {
    if (!slot) {
        return {S2cEppState::UNKNOWN_STATE, 0};
    }
    const std::int64_t time = slot->last_update;
    if (!slot->state) {
        return {S2cEppState::UNKNOWN_STATE, time};
    }
    const int state = static_cast<int>(*slot->state);
    switch (state) {
        case 0: return {S2cEppState::UP_TO_DATE, time};
        case 1: return {S2cEppState::UPDATING, time};
        case 2: return {S2cEppState::OUTDATED, time};
        case 3: return {S2cEppState::OFFLINE, time};
        case 4: return {S2cEppState::INTERNAL_ERROR, time};
        default:
            SPDLOG_LOGGER_ERROR(get_logger("gui-comm"), "bad (MalwareDbStatus::State value: {}", state);
            return {S2cEppState::UNKNOWN_STATE, time};
    }
}

// Turns a request into the serialized reply. nullopt means that nothing is to be sent: the command
// has no answer (starting a scan, for example), it was stale, or the reply could not be
// serialized.
std::optional<IpcBytes> GuiCommunicatorTask::Impl::handle_message_from_client(std::string_view request,
                                                                              const IpcPeer& peer) {
    const auto reply = process_client_command(request, peer);
    if (!reply) {
        return std::nullopt;
    }
    // The buffer has exactly the size protobuf computed; SerializeToArray fails when it is too
    // small.
    std::string bytes(reply->ByteSizeLong(), '\0');
    if (!reply->SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
        SPDLOG_LOGGER_WARN(logger, "Failed to serialize client response");
        return std::nullopt;
    }
    // A message with no field set serializes to zero bytes, which is treated as no reply.
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<ServiceToClient> GuiCommunicatorTask::Impl::process_client_command(std::string_view request,
                                                                                 const IpcPeer& peer) {
    ClientToService command;
    if (!command.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
        // Nothing is dispatched from the fields a failed parse may have left.
        SPDLOG_LOGGER_WARN(logger, "Failed to parse message from GUI");
        // The client gets an explicit parse error here, unlike a stale or unknown command, which
        // gets no answer.
        ServiceToClient reply;
        reply.set_cmd(ServiceToClient::CommandParseError);
        return reply;
    }
    // The timestamp is in milliseconds and is cut to whole seconds. The subtraction is unsigned:
    // with the clock at second 1000, a stamp of 990500 gives age 10, while 1001000 wraps to a huge
    // age and is refused as stale. A command without a timestamp counts from 0 and is refused too.
    const std::uint64_t age = static_cast<std::uint64_t>(unix_seconds()) - command.timestamp() / 1000;
    const int cmd = command.cmd();
    // The command's name only: bodies carry tokens and pin codes.
    if (cmd != ClientToService::QueryEppState || g_state_query_count.fetch_add(1) % 40 == 0) {
        // State queries are logged once in 40; the counter moves for them alone, because the first
        // condition already settles other commands.
        SPDLOG_LOGGER_DEBUG(logger, "Command from GUI: {}, age: {}", command_name(cmd), age);
    }
    // Checked before the switch, so a stale command neither queues work nor gets a reply.
    if (age >= kStaleAfterSeconds) {
        SPDLOG_LOGGER_WARN(logger, "Ignoring stale command");
        return std::nullopt;
    }

    std::optional<ServiceToClient> reply;
    // Switches on the plain number, so values outside the known commands reach the default case.
    // The reply stays empty unless a case fills it, and an empty reply means no answer.
    switch (cmd) {
        case ClientToService::QueryEppState:
        case ClientToService::UiRegister:
            reply.emplace();
            handle_state_query(*reply);
            break;
        case ClientToService::GetQuarantineFiles:
            reply.emplace();
            handle_quarantine_query(*reply);
            break;
        case ClientToService::RegisterAgent: {
            // A command without a token still queues a registration, with an empty string.
            std::string token = command.has_registrationtoken() ? command.registrationtoken().token() : std::string();
            queue_task_message(kServerCommunicatorTaskName,
                               make_message<messages::server_communicator::Register>(std::move(token)));
            reply.emplace();
            // Confirms only that the request was queued. The outcome shows later, in the
            // onboarding status of a state query.
            reply->set_cmd(ServiceToClient::RegistrationRequestReceived);
            reply->mutable_registration_request_received()->set_processing(true);
            break;
        }
        case ClientToService::PlatformLogData: {
            // Each archive starts a bundle and an upload: only one the daemon asked for is taken.
            if (!take_log_archive_request()) {
                SPDLOG_LOGGER_WARN(logger, "Ignoring PlatformLogData: the daemon did not ask for the GUI's logs");
                break;
            }
            BeginLogUploadData data;
            data.zip_path = command.has_platformlogdata() ? command.platformlogdata().zipfilepath() : std::string();
            data.from_gui = command.has_platformlogdata() && command.platformlogdata().fromgui();
            // The owner is taken from the connection's peer, not from the message, so the client
            // cannot state another user's id.
            data.zip_owner_uid = static_cast<std::uint32_t>(peer.uid);
            queue_task_message(kServerCommunicatorTaskName,
                               make_message<messages::server_communicator::BeginLogUpload>(std::move(data)));
            break;
        }
        case ClientToService::UploadLogs:
            begin_upload_logs(true, nullptr, nullptr, false);
            break;
        case ClientToService::StartOnDemandScan:
            // Scans are only queued here and get no reply. The GUI follows them through the
            // on-demand fields of the state query.
            queue_task_message(kSecurityTaskName, make_message<messages::security::RunFullScan>(ActionHandlePtr{}));
            break;
        case ClientToService::StopOnDemandScan:
            queue_task_message(kSecurityTaskName,
                               make_message<messages::security::TerminateFullScan>(ActionHandlePtr{}));
            break;
        case ClientToService::EnableAntiTamper:
            // This command and the next are only logged: neither changes the protection nor gets a
            // reply.
            SPDLOG_LOGGER_WARN(logger, "Received a EnableAntiTamper GUI command, this should not happen!");
            break;
        case ClientToService::DisableAntiTamper:
            SPDLOG_LOGGER_WARN(logger, "Received a DisableAntiTamper GUI command, this should not happen!");
            break;
        case ClientToService::UpgradeStart:
        case ClientToService::UninstallStart: {
            DisableAntiTamperWithPincodeMessageData data;
            // Counted on the steady clock, so setting the system time does not stretch or shorten
            // the pause. At steady second 5000 the pause ends at 5900.
            data.until = steady_seconds() + DisableAntiTamperWithPincodeMessageData::kAntiTamperPauseSeconds;
            data.kind = cmd == ClientToService::UpgradeStart ? DisableAntiTamperWithPincodeMessageData::Upgrade
                                                             : DisableAntiTamperWithPincodeMessageData::Uninstall;
            // A pin code of 0 that was really sent cannot be told from none at all.
            data.pincode = command.has_pincode() ? command.pincode().value() : 0;
            queue_task_message(kSecurityTaskName, make_message<messages::security::DisableAntiTamperWithPincode>(data));
            break;
        }
        default:
            SPDLOG_LOGGER_WARN(logger, "Unknown message command {}", cmd);
            break;
    }
    return reply;
}

// Builds the report from four snapshots, each of which may still be absent; its fields then keep
// their defaults, except the module states, which are set to STARTING. The order matters: the
// server part may raise the overall state to NeedAttention, and the security part must see that
// before it decides.
void GuiCommunicatorTask::Impl::handle_state_query(ServiceToClient& reply) {
    reply.set_cmd(ServiceToClient::VPNStateAndStats);
    S2cEppState& state = *reply.mutable_vpn_state();
    try {
        if (auto stored = cfg.get()) {
            // The cache is shared, so comparing, replacing and reading it all happen under this
            // lock.
            std::lock_guard lock(cfg_cache_mutex);
            const Cfg& current = **stored;
            // The configuration is copied only when it differs from the cached one, which spares a
            // copy on these frequent queries.
            if (!(current == cfg_cache)) {
                cfg_cache = current;
            }
            // Protobuf string fields must hold valid UTF-8, so text from outside goes through
            // valid_utf8 first.
            state.set_currentprofilename(rt::valid_utf8(cfg_cache->profileName));
        }
        // The starting value, which also serves as a mark below: only a state that is still
        // Starting may become Protected or NotProtected.
        state.set_state(proto::ipc::AppStateEppStarting);
        if (auto stored = server_communication_status.get()) {
            const ServerCommunicatorStatus& server = **stored;
            if (server.onboarding_state.status != OnboardingStatus::Certified) {
                state.set_state(proto::ipc::AppStateEppNeedAttention);
                state.add_errors("Device is not registered");
            }
            state.set_connectedtoserver(server.connected);
            state.set_endpointdeleted(server.deleted.value());
            state.set_certexpired(server.cert_expired.value());
            state.set_onboardingstatus(toS2cEppState(static_cast<int>(server.onboarding_state.status)));
            state.set_onboardingreason(rt::valid_utf8(server.onboarding_state.reason));
            if (server.identity) {
                state.set_endpointid(rt::valid_utf8(server.identity->endpointId));
                state.set_accountid(static_cast<std::int32_t>(server.identity->accountId));
            }
        }
        if (auto stored = dus.get()) {
            // The highest slot is read first: with three slots, at(4) throws before any database
            // field has been written, so the GUI never gets half of this group.
            const auto& dbs = (**stored).dbs;
            // A record with fewer slots than the report shows is refused whole (std::out_of_range).
            const auto& slot4 = dbs.at(4);
            // Slots are picked by position: 1 malware, 2 signatures, 0 behavioral, 4 anti-exploit.
            // Slot 3 is not reported.
            const auto malware = get_db_state(dbs.at(1));
            state.set_malwaredbstate(malware.first);
            state.set_malwaredbupdatetime(malware.second);
            const auto signatures = get_db_state(dbs.at(2));
            state.set_signaturesstate(signatures.first);
            state.set_signaturesupdatetime(signatures.second);
            const auto behavioral = get_db_state(dbs.at(0));
            state.set_behavioraldbstate(behavioral.first);
            state.set_behavioraldbupdatetime(behavioral.second);
            const auto anti_exploit = get_db_state(slot4);
            state.set_antiexploitdbstate(anti_exploit.first);
            state.set_antiexploitdbupdatetime(anti_exploit.second);
        }
        if (auto stored = security_status.get()) {
            const SecurityTaskStatus& security = **stored;
            if (security.error) {
                // Added after a possible registration error, so both can be listed. The error text
                // alone does not change the overall state.
                state.add_errors(rt::valid_utf8(*security.error));
            }
            const int protection = security.protection_state;
            // 3 and 4 ask for attention whatever was set before. 1 and 2 count only while the
            // state is still Starting: an unregistered device with protection 1 stays at
            // NeedAttention. Other values leave the state as it is.
            if (protection == 3 || protection == 4) {
                state.set_state(proto::ipc::AppStateEppNeedAttention);
            } else if (state.state() == proto::ipc::AppStateEppStarting) {
                if (protection == 1) state.set_state(proto::ipc::AppStateEppProtected);
                if (protection == 2) state.set_state(proto::ipc::AppStateEppNotProtected);
            }
            state.set_realtimeprotection(get_module_status(static_cast<int>(security.onaccess.status)));
            state.set_behavioralprotection(get_module_status(static_cast<int>(security.atc.status)));
            state.set_antitamperprotection(get_module_status(static_cast<int>(security.anti_tamper.status)));
            state.set_antiexploitprotection(get_module_status(static_cast<int>(security.anti_exploit.status)));
            state.set_edrprotection(get_module_status(static_cast<int>(security.edr.status)));
            auto& on_demand = *state.mutable_ondemandprotection();
            on_demand.set_isinprogress(security.on_demand_scan.is_in_progress);
            on_demand.set_lastscannedfile(rt::valid_utf8(security.on_demand_scan.last_scanned_file));
            on_demand.set_progress(security.on_demand_scan.progress);
            on_demand.set_currentscanid(rt::valid_utf8(security.on_demand_scan.current_scan_id));
        } else {
            // Without a security status the modules are shown as starting; the on-demand fields
            // stay unset.
            state.set_realtimeprotection(S2cEppState::STARTING);
            state.set_behavioralprotection(S2cEppState::STARTING);
            state.set_antitamperprotection(S2cEppState::STARTING);
            state.set_antiexploitprotection(S2cEppState::STARTING);
            state.set_edrprotection(S2cEppState::STARTING);
        }
    } catch (const std::exception& error) {
        // The fields set before the exception stay in the reply, which is still sent; the sections
        // after the failing one are missing from it.
        SPDLOG_LOGGER_WARN(logger, "Exception during handle_state_query: {}", error.what());
    }
}

// Lists the quarantined files within the message size limit. Entries are added in stored order
// until their sizes pass the limit, then the whole reply is measured and cut from the end, so what
// is sent is always an unbroken run from the start of the list.
void GuiCommunicatorTask::Impl::handle_quarantine_query(ServiceToClient& reply) {
    reply.set_cmd(ServiceToClient::QuarantineFileList);
    auto& list = *reply.mutable_quarantine_files_list();
    const auto stored = security_status.get();
    // With no list known yet, the reply still goes out, with no files and no total.
    if (!stored || !(**stored).quarantined_files) {
        return;
    }
    // A reference into the snapshot, so stored must live as long as files is used.
    const auto& files = *(**stored).quarantined_files;
    std::size_t sum = 0;
    for (const auto& file : files) {
        proto::ipc::QuarantinedFileEntry entry;
        entry.set_file_path(rt::valid_utf8(file.path));
        // file_path can hold only valid UTF-8, while a Linux file name may be any bytes; the exact
        // bytes therefore travel in a field of their own.
        if (file.exact_path) entry.set_file_path_bytes(*file.exact_path);
        entry.set_id(rt::valid_utf8(file.id));
        entry.set_quarantined_date(file.timestamp);
        sum += entry.ByteSizeLong();
        // A cheap first bound that spares building entries which cannot fit. It leaves out the tag
        // and length around each entry: with a limit of 1000, ten entries of 100 bytes pass here
        // but take at least 1020 in the message, so trim() is still needed.
        if (sum > kMaxIpcMessageSize) {
            if (g_quarantine_exceeded_count.fetch_add(1) % 10 == 0) {
                SPDLOG_LOGGER_DEBUG(logger, "Exceeded maximum buffer size. Trimming quarantined files displayed.");
            }
            break;
        }
        *list.add_files() = std::move(entry);
    }
    const auto trim = [&] {
        // Measures the complete reply each time. The check for an empty list ends the loop even if
        // the rest of the message were too large by itself.
        while (reply.ByteSizeLong() > kMaxIpcMessageSize && list.files_size() > 0) {
            if (g_quarantine_final_trim_count.fetch_add(1) % 500 == 0) {
                SPDLOG_LOGGER_DEBUG(logger,
                                    "Final msg size exceeded maximum buffer size. Trimming last quarantined files.");
            }
            list.mutable_files()->RemoveLast();
        }
    };
    trim();
    // A cut list says so: the GUI shows "N of M" instead of a shorter list as if it were whole.
    // The list kept in the status may be cut to the newest already: its own total counts then.
    const auto total = std::max<std::uint64_t>(files.size(), (**stored).quarantined_total.value_or(0));
    // With 200 files in the status, a recorded total of 500 and 150 that fit, the total sent is
    // 500. When nothing was left out, total_count stays unset.
    if (static_cast<std::uint64_t>(list.files_size()) < total) {
        list.set_total_count(total);
        // The total itself takes a few bytes and can push the reply over the limit again. Removing
        // more files does not make it wrong, since it counts all files and not those sent.
        trim();
    }
    if (g_quarantine_trimmed_count.fetch_add(1) % 10 == 0) {
        // Compares with the list kept in the status, not with the recorded total, and is also
        // logged when nothing was cut.
        SPDLOG_LOGGER_DEBUG(logger, "Trimmed {} quarantine files out of {}.",
                            files.size() - static_cast<std::size_t>(list.files_size()), files.size());
    }
}

}  // namespace zelk
