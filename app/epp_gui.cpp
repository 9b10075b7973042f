// epp_gui: the command-line stand-in for the GUI program, speaking to the daemon over its local socket.
//
//   epp_gui [--json] state | quarantine | enroll TOKEN | upload-logs | scan start|stop | watch
//
// Readable output by default; --json prints the daemon's replies and pushes as JSON for scripts.
// The daemon accepts this program only when it is signed by the GUI's code-signing team (the build signs it).
// The program keeps a log of its own (GuiProgramLog::default_folder()) and answers the daemon's request for its
// logs with a zip archive of that log.

#include "gui/gui_program_log.h"
#include "gui/ipc_client.h"

#include "ipc.pb.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using proto::ipc::ClientToService;
using proto::ipc::S2cEppState;
using proto::ipc::ServiceToClient;
using namespace std::chrono_literals;

constexpr auto kReplyTimeout = 10s;
constexpr auto kUploadTimeout = 300s;

volatile std::sig_atomic_t g_stop = 0;

void usage() {
    std::cerr << "usage: epp_gui [--json] state | quarantine | enroll TOKEN | upload-logs | scan start|stop | watch\n";
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

ClientToService make_request(ClientToService::Commands cmd) {
    ClientToService request;
    request.set_timestamp(now_ms());
    request.set_cmd(cmd);
    return request;
}

std::string to_json(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(message, &out, options);
    return out;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string app_state_text(int state) {
    switch (state) {
        case proto::ipc::AppStateEppProtected: return "Protected";
        case proto::ipc::AppStateEppNotProtected: return "Not protected";
        case proto::ipc::AppStateEppNeedAttention: return "Needs attention";
        case proto::ipc::AppStateEppStarting: return "Starting";
        default: return proto::ipc::AppState_Name(static_cast<proto::ipc::AppState>(state));
    }
}

std::string time_text(std::int64_t seconds) {
    if (seconds <= 0) return "never";
    const std::time_t t = static_cast<std::time_t>(seconds);
    char buffer[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buffer;
}

void print_state(const S2cEppState& s) {
    auto module = [](S2cEppState::ModuleStatus m) { return S2cEppState::ModuleStatus_Name(m); };
    auto db = [](S2cEppState::DbState d, std::int64_t t) {
        return S2cEppState::DbState_Name(d) + " (updated " + time_text(t) + ")";
    };
    std::printf("State:                  %s\n", app_state_text(s.state()).c_str());
    std::printf("Connected to server:    %s\n", yes_no(s.connectedtoserver()).c_str());
    std::printf("Enrolment:              %s%s\n", S2cEppState::OnboardingStatus_Name(s.onboardingstatus()).c_str(),
                s.onboardingreason().empty() ? "" : (" (" + s.onboardingreason() + ")").c_str());
    std::printf("Endpoint deleted:       %s\n", yes_no(s.endpointdeleted()).c_str());
    std::printf("Certificate expired:    %s\n", yes_no(s.certexpired()).c_str());
    if (!s.endpointid().empty()) {
        std::printf("Endpoint / account:     %s / %d\n", s.endpointid().c_str(), s.accountid());
    }
    std::printf("Profile:                %s\n", s.currentprofilename().empty() ? "-" : s.currentprofilename().c_str());
    std::printf("Real-time protection:   %s\n", module(s.realtimeprotection()).c_str());
    std::printf("Behavioural protection: %s\n", module(s.behavioralprotection()).c_str());
    std::printf("Anti-tamper:            %s\n", module(s.antitamperprotection()).c_str());
    std::printf("Anti-exploit:           %s\n", module(s.antiexploitprotection()).c_str());
    std::printf("EDR:                    %s\n", module(s.edrprotection()).c_str());
    std::printf("Malware database:       %s\n", db(s.malwaredbstate(), s.malwaredbupdatetime()).c_str());
    std::printf("Signatures:             %s\n", db(s.signaturesstate(), s.signaturesupdatetime()).c_str());
    std::printf("Behavioural database:   %s\n", db(s.behavioraldbstate(), s.behavioraldbupdatetime()).c_str());
    std::printf("Anti-exploit database:  %s\n", db(s.antiexploitdbstate(), s.antiexploitdbupdatetime()).c_str());
    if (s.has_ondemandprotection() && s.ondemandprotection().isinprogress()) {
        std::printf("On-demand scan:         %.0f%% (%s)\n", s.ondemandprotection().progress() * 100.0,
                    s.ondemandprotection().lastscannedfile().c_str());
    }
    for (const auto& error : s.errors()) {
        std::printf("Error:                  %s\n", error.c_str());
    }
}

void print_quarantine(const proto::ipc::S2cQuarantineFileList& list) {
    if (list.files_size() == 0) {
        std::printf("Quarantine is empty\n");
        return;
    }
    std::printf("%d quarantined file(s):\n", list.files_size());
    for (const auto& file : list.files()) {
        // The engine reports the quarantine time in seconds; the daemon passes it through unchanged.
        std::printf("  %s  %s  %s\n", file.id().c_str(),
                    time_text(static_cast<std::int64_t>(file.quarantined_date())).c_str(), file.file_path().c_str());
    }
}

void print_push(const ServiceToClient& push, bool json) {
    if (json) {
        std::printf("%s\n", to_json(push).c_str());
    } else {
        switch (push.cmd()) {
            case ServiceToClient::UserNotification:
                std::printf("Notification: %s\n", push.usernotification().message().c_str());
                break;
            case ServiceToClient::GetPlatformLogData:
                std::printf("The daemon asks for this program's log archive (%s upload)\n",
                            push.begin_upload_logs().from_gui() ? "GUI" : "administrator");
                break;
            case ServiceToClient::FinishedUploadLogs:
                std::printf("Log upload finished: %s\n", push.finished_upload_logs().reference_id().c_str());
                break;
            default:
                std::printf("Message %s\n", ServiceToClient::Commands_Name(push.cmd()).c_str());
                break;
        }
    }
    std::fflush(stdout);
}

// The program's own log, when it could be opened (otherwise the program works without one).
std::unique_ptr<zelk::GuiProgramLog> open_program_log() {
    const auto folder = zelk::GuiProgramLog::default_folder();
    if (folder.empty()) {
        std::fprintf(stderr, "No log of this program: neither XDG_STATE_HOME nor HOME is set\n");
        return nullptr;
    }
    try {
        return std::make_unique<zelk::GuiProgramLog>(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "No log of this program: %s\n", e.what());
        return nullptr;
    }
}

// Requests and their replies, the daemon's pushes, and the answer to its request for this program's logs.
class Session {
public:
    Session(bool json, zelk::GuiProgramLog* log) : json_(json), log_(log) {
        client_.set_message_handler([this](const std::optional<std::string>& bytes) {
            ServiceToClient push;
            if (!bytes || !push.ParseFromString(*bytes)) return;
            print_push(push, json_);
            if (log_) log_->logger().info("push {}", ServiceToClient::Commands_Name(push.cmd()));
            std::lock_guard lock(mu_);
            if (push.cmd() == ServiceToClient::GetPlatformLogData) {
                // Answered from the waiting thread: a request may not wait on the thread that reads its reply.
                log_requests_.push_back(push.begin_upload_logs().from_gui());
            }
            pushes_.push_back(push);
            cv_.notify_all();
        });
        // A refused or lost channel never answers: stop waiting at once.
        client_.observe_connection_validity([this](bool valid) {
            std::lock_guard lock(mu_);
            failed_ = !valid;
            cv_.notify_all();
        });
    }

    // Nothing when the daemon did not answer (not running, or it refused this program).
    std::optional<std::optional<ServiceToClient>> call(const ClientToService& request) {
        bool done = false;
        std::optional<std::string> reply;
        {
            std::lock_guard lock(mu_);
            failed_ = false;
        }
        client_.send_message_to_agent(request.SerializeAsString(), [&](std::optional<std::string> bytes) {
            std::lock_guard lock(mu_);
            reply = std::move(bytes);
            done = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kReplyTimeout, [&] { return done || failed_; }) || !done) {
            return std::nullopt;
        }
        std::optional<ServiceToClient> message;
        if (reply) {
            message.emplace();
            if (!message->ParseFromString(*reply)) message.reset();
        }
        return message;
    }

    // Waits for a push with the command, answering the daemon's requests for the logs meanwhile; nothing on
    // time-out or stop.
    std::optional<ServiceToClient> wait_push(ServiceToClient::Commands cmd, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!g_stop && std::chrono::steady_clock::now() < deadline) {
            std::vector<bool> requests;
            {
                std::unique_lock lock(mu_);
                for (const auto& push : pushes_) {
                    if (push.cmd() == cmd) return push;
                }
                requests.swap(log_requests_);
                if (requests.empty()) {
                    cv_.wait_for(lock, 200ms);
                    continue;
                }
            }
            for (bool from_gui : requests) answer_log_request(from_gui);
        }
        return std::nullopt;
    }

    bool connection_is_valid() const { return client_.connection_is_valid(); }

private:
    // Hands the daemon the path of a fresh archive of this program's log, or an empty path when there is none.
    void answer_log_request(bool from_gui) {
        std::string path;
        if (log_) {
            try {
                path = log_->make_archive(now_ms()).string();
                log_->logger().info("log archive for the daemon: {}", path);
            } catch (const std::exception& e) {
                log_->logger().error("cannot make the log archive: {}", e.what());
                std::fprintf(stderr, "Cannot make the log archive: %s\n", e.what());
            }
        }
        auto request = make_request(ClientToService::PlatformLogData);
        request.mutable_platformlogdata()->set_zipfilepath(path);
        request.mutable_platformlogdata()->set_fromgui(from_gui);
        if (!call(request) && log_) {
            log_->logger().error("the daemon did not take the log archive");
        }
    }

    bool json_;
    zelk::GuiProgramLog* log_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ServiceToClient> pushes_;
    std::vector<bool> log_requests_;  // from_gui of each request for the logs not answered yet
    bool failed_ = false;
    // Last: its threads, which call back into the members above, end first.
    zelk::EppIpcClient client_;
};

int report_no_answer() {
    std::fprintf(stderr, "No answer from the daemon (is it running, and is this program signed?)\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool json = false;
    if (!args.empty() && args.front() == "--json") {
        json = true;
        args.erase(args.begin());
    }
    if (args.empty()) {
        usage();
        return 2;
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    const std::string& command = args[0];
    auto log = open_program_log();
    if (log) log->logger().info("epp_gui {}", command);  // the command only: an enrolment token is a secret
    Session session(json, log.get());
    const auto no_answer = [&] {
        if (log) log->logger().error("no answer from the daemon");
        return report_no_answer();
    };

    if (command == "state" && args.size() == 1) {
        auto reply = session.call(make_request(ClientToService::QueryEppState));
        if (!reply || !*reply) return no_answer();
        if (json) {
            std::printf("%s\n", to_json(**reply).c_str());
        } else {
            print_state((*reply)->vpn_state());
        }
        return 0;
    }
    if (command == "quarantine" && args.size() == 1) {
        auto reply = session.call(make_request(ClientToService::GetQuarantineFiles));
        if (!reply || !*reply) return no_answer();
        if (json) {
            std::printf("%s\n", to_json(**reply).c_str());
        } else {
            print_quarantine((*reply)->quarantine_files_list());
        }
        return 0;
    }
    if (command == "enroll" && args.size() == 2) {
        auto request = make_request(ClientToService::RegisterAgent);
        request.mutable_registrationtoken()->set_token(args[1]);
        auto reply = session.call(request);
        if (!reply || !*reply) return no_answer();
        const bool processing = (*reply)->registration_request_received().processing();
        if (json) {
            std::printf("%s\n", to_json(**reply).c_str());
        } else {
            std::printf(processing ? "Enrolment request received; the daemon is processing it\n"
                                   : "Enrolment request not accepted\n");
        }
        return processing ? 0 : 1;
    }
    if (command == "scan" && args.size() == 2 && (args[1] == "start" || args[1] == "stop")) {
        const auto cmd = args[1] == "start" ? ClientToService::StartOnDemandScan : ClientToService::StopOnDemandScan;
        if (!session.call(make_request(cmd))) return no_answer();
        if (!json) std::printf("On-demand scan %s requested\n", args[1] == "start" ? "start" : "stop");
        return 0;
    }
    if (command == "upload-logs" && args.size() == 1) {
        if (!session.call(make_request(ClientToService::UploadLogs))) return no_answer();
        if (!json) std::printf("Log upload requested; waiting for it to finish\n");
        const auto finished = session.wait_push(ServiceToClient::FinishedUploadLogs, kUploadTimeout);
        if (!finished) {
            if (log) log->logger().error("the log upload did not finish in time");
            return 1;
        }
        const std::string& reference = finished->finished_upload_logs().reference_id();
        if (log) log->logger().info("log upload finished: {}", reference);
        return reference == "FAILED" ? 1 : 0;
    }
    if (command == "watch" && args.size() == 1) {
        // Registering makes this connection the target of the daemon's pushes.
        auto reply = session.call(make_request(ClientToService::UiRegister));
        if (!reply) return no_answer();
        if (!json) {
            std::printf("Watching; stop with Ctrl-C\n");
            std::fflush(stdout);
        }
        while (!g_stop && session.connection_is_valid()) {
            session.wait_push(ServiceToClient::NotSet, 1s);
        }
        return session.connection_is_valid() || g_stop ? 0 : 1;
    }
    usage();
    return 2;
}
