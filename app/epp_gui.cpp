// epp_gui: the command-line stand-in for the GUI program, speaking to the daemon over its local socket.
// `epp_gui --help` shows the commands, options and exit codes (kUsage below is the one copy of the usage text).
//
// Readable output by default; --json prints the daemon's replies and pushes as JSON for scripts.
// The daemon accepts this program only when it is signed by the GUI's code-signing team (the build signs it).
// The program keeps a log of its own (GuiProgramLog::default_folder()) and answers the daemon's request for its
// logs with a zip archive of that log.

#include "core/version.h"
#include "gui/gui_program_log.h"
#include "gui/ipc_client.h"
#include "gui/ipc_service.h"

#include "ipc.pb.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using proto::ipc::ClientToService;
using proto::ipc::S2cEppState;
using proto::ipc::ServiceToClient;
using namespace std::chrono_literals;

constexpr auto kReplyTimeout = 10s;
constexpr auto kUploadTimeout = 300s;

volatile std::sig_atomic_t g_stop = 0;

// The usage text: printed by --help and after every command-line error.
constexpr std::string_view kUsage =
    "usage: epp_gui [--json] COMMAND [ARGUMENT]\n"
    "       epp_gui --help | --version\n"
    "\n"
    "Commands:\n"
    "  state            the protection state the daemon reports\n"
    "  quarantine       the files in quarantine\n"
    "  enroll TOKEN     enrols this endpoint with the management service by the enrolment TOKEN\n"
    "  upload-logs      has the daemon upload its logs, with this program's, and waits for the reference\n"
    "  scan start|stop  sends the on-demand scan command; the daemon hands it to its security task, which does\n"
    "                   not act on it: no on-demand scan runs (exit code 1)\n"
    "  watch            prints the daemon's notifications until interrupted (Ctrl-C)\n"
    "\n"
    "Options, anywhere on the line (\"--\" ends them):\n"
    "  --json           prints the daemon's replies and pushes as JSON, fields at their defaults included\n"
    "  -h, --help       prints this help and exits\n"
    "  --version        prints the version and exits\n";

enum ExitCode : int {
    kDone = 0,
    kFailed = 1,
    kUsageError = 2,
    kNotRunning = 3,
    kRefused = 4,
    kNoAnswer = 5,
};

constexpr struct {
    ExitCode code;
    std::string_view meaning;
} kExitCodes[] = {
    {kDone, "done"},
    {kFailed, "the daemon answered, but the command failed or had no effect (enrolment not accepted,\n"
              "     log upload failed or unfinished, scan start|stop, connection lost while watching)"},
    {kUsageError, "the command line is wrong"},
    {kNotRunning, "the daemon is not running (no socket, or nothing listening on it)"},
    {kRefused, "the daemon refused this program: it closed the connection without an answer (its log says why)"},
    {kNoAnswer, "the daemon did not answer in time"},
};

void print_help() {
    std::printf("%.*s\nThe command-line stand-in for the GUI program: it speaks to the endpoint-protection daemon over\n"
                "%s\n\nExit codes:\n",
                static_cast<int>(kUsage.size()), kUsage.data(), zelk::ipc_service_socket_path().c_str());
    for (const auto& entry : kExitCodes) {
        std::printf("  %d  %.*s\n", entry.code, static_cast<int>(entry.meaning.size()), entry.meaning.data());
    }
}

int usage_error(const std::string& error) {
    std::fprintf(stderr, "epp_gui: %s\n%.*s", error.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return kUsageError;
}

struct CommandLine {
    bool json = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> words;  // the command and its arguments
};

// Options may stand anywhere; after "--" every word is the command's (a token may start with '-').
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    bool options_ended = false;
    for (const auto& arg : args) {
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            line.words.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--json") {
            line.json = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else {
            return std::unexpected("unknown option '" + arg + "'");
        }
    }
    return line;
}

// What is wrong with the command and its arguments, or nothing. An enrolment token is never repeated.
std::optional<std::string> check_command(const std::vector<std::string>& words) {
    if (words.empty()) return "no command given";
    const std::string& command = words[0];
    const std::size_t arguments = words.size() - 1;
    if (command == "state" || command == "quarantine" || command == "upload-logs" || command == "watch") {
        if (arguments == 0) return std::nullopt;
        return "'" + command + "' takes no argument (got '" + words[1] + "')";
    }
    if (command == "enroll") {
        if (arguments == 1) return std::nullopt;
        if (arguments == 0) return std::string("'enroll' needs the enrolment TOKEN");
        return "'enroll' takes one argument, the enrolment TOKEN (got " + std::to_string(arguments) + ")";
    }
    if (command == "scan") {
        if (arguments == 0) return std::string("'scan' needs start or stop");
        if (arguments > 1) return "'scan' takes one argument, start or stop (got " + std::to_string(arguments) + ")";
        if (words[1] == "start" || words[1] == "stop") return std::nullopt;
        return "'scan': unknown argument '" + words[1] + "' (start or stop)";
    }
    return "unknown command '" + command + "'";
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
    // A flag that is false or a count that is 0 is still a field the reader expects to find.
    options.always_print_primitive_fields = true;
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

enum class CallFailure { not_running, refused, no_answer };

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

    // The reply (none when the daemon answered without a body), or why there is none.
    std::expected<std::optional<ServiceToClient>, CallFailure> call(const ClientToService& request) {
        // Shared with the completion, which may still run after a time-out here.
        struct Pending {
            bool done = false;
            std::optional<std::string> reply;
        };
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard lock(mu_);
            failed_ = false;
        }
        client_.send_message_to_agent(request.SerializeAsString(), [this, pending](std::optional<std::string> bytes) {
            std::lock_guard lock(mu_);
            pending->reply = std::move(bytes);
            pending->done = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kReplyTimeout, [&] { return pending->done || failed_; })) {
            return std::unexpected(CallFailure::no_answer);
        }
        if (!pending->done) {
            // A connection that was never made means nobody listens; one that closed unanswered was refused.
            return std::unexpected(client_.connect_error() ? CallFailure::not_running : CallFailure::refused);
        }
        std::optional<ServiceToClient> message;
        if (pending->reply) {
            message.emplace();
            if (!message->ParseFromString(*pending->reply)) message.reset();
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
    std::optional<std::string> connect_error() const { return client_.connect_error(); }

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

// Says why the daemon did not answer, on stderr and in this program's log; answers the exit code.
int report_failure(CallFailure failure, const Session& session, zelk::GuiProgramLog* log) {
    const auto socket = zelk::ipc_service_socket_path();
    std::string text;
    int code = kNoAnswer;
    switch (failure) {
        case CallFailure::not_running: {
            std::error_code ec;
            text = std::filesystem::is_socket(std::filesystem::symlink_status(socket, ec))
                       ? "the daemon is not running (nothing listens at " + socket.string() + ": " +
                             session.connect_error().value_or("") + ")"
                       : "the daemon is not running (no socket at " + socket.string() + ")";
            code = kNotRunning;
            break;
        }
        case CallFailure::refused:
            text = "the daemon refused this program (see its log)";
            code = kRefused;
            break;
        case CallFailure::no_answer:
            text = "the daemon did not answer within " + std::to_string(kReplyTimeout.count()) + " s";
            break;
    }
    std::fprintf(stderr, "epp_gui: %s\n", text.c_str());
    if (log) log->logger().error("{}", text);
    return code;
}

int empty_answer(zelk::GuiProgramLog* log) {
    std::fprintf(stderr, "epp_gui: the daemon's answer was empty or unreadable\n");
    if (log) log->logger().error("the daemon's answer was empty or unreadable");
    return kFailed;
}

void print_json(const ServiceToClient& reply) { std::printf("%s\n", to_json(reply).c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const auto line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!line) return usage_error(line.error());
    if (line->help || (!line->words.empty() && line->words[0] == "help")) {
        print_help();
        return kDone;
    }
    if (line->version) {
        std::printf("epp_gui %s (built %s %s, revision %s)\n", zelk::get_agent_version().c_str(),
                    zelk::get_compilation_date().c_str(), zelk::get_compilation_time().c_str(),
                    zelk::get_git_revision().c_str());
        return kDone;
    }
    if (const auto error = check_command(line->words)) return usage_error(*error);

    const bool json = line->json;
    const std::vector<std::string>& args = line->words;
    const std::string& command = args[0];
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    auto log = open_program_log();
    if (log) log->logger().info("epp_gui {}", command);  // the command only: an enrolment token is a secret
    Session session(json, log.get());
    const auto failed = [&](CallFailure failure) { return report_failure(failure, session, log.get()); };

    if (command == "state" || command == "quarantine") {
        const bool state = command == "state";
        auto reply = session.call(make_request(state ? ClientToService::QueryEppState
                                                     : ClientToService::GetQuarantineFiles));
        if (!reply) return failed(reply.error());
        if (!*reply) return empty_answer(log.get());
        if (json) {
            print_json(**reply);
        } else if (state) {
            print_state((*reply)->vpn_state());
        } else {
            print_quarantine((*reply)->quarantine_files_list());
        }
        return kDone;
    }
    if (command == "enroll") {
        auto request = make_request(ClientToService::RegisterAgent);
        request.mutable_registrationtoken()->set_token(args[1]);
        auto reply = session.call(request);
        if (!reply) return failed(reply.error());
        if (!*reply) return empty_answer(log.get());
        const bool processing = (*reply)->registration_request_received().processing();
        if (json) {
            print_json(**reply);
        } else {
            std::printf(processing ? "Enrolment request received; the daemon is processing it\n"
                                   : "Enrolment request not accepted\n");
        }
        return processing ? kDone : kFailed;
    }
    if (command == "scan") {
        const bool start = args[1] == "start";
        const auto reply = session.call(make_request(start ? ClientToService::StartOnDemandScan
                                                           : ClientToService::StopOnDemandScan));
        if (!reply) return failed(reply.error());
        std::fprintf(stderr,
                     "epp_gui: the daemon handed the on-demand scan %s to its security task, which does not act on "
                     "it: %s\n",
                     args[1].c_str(), start ? "no on-demand scan runs" : "there is no on-demand scan to stop");
        if (log) log->logger().info("on-demand scan {}: not carried out by the daemon", args[1]);
        return kFailed;
    }
    if (command == "upload-logs") {
        if (const auto reply = session.call(make_request(ClientToService::UploadLogs)); !reply) {
            return failed(reply.error());
        }
        if (!json) std::printf("Log upload requested; waiting for it to finish\n");
        const auto finished = session.wait_push(ServiceToClient::FinishedUploadLogs, kUploadTimeout);
        if (!finished) {
            std::fprintf(stderr, "epp_gui: the log upload did not finish in time\n");
            if (log) log->logger().error("the log upload did not finish in time");
            return kFailed;
        }
        const std::string& reference = finished->finished_upload_logs().reference_id();
        if (log) log->logger().info("log upload finished: {}", reference);
        return reference == "FAILED" ? kFailed : kDone;
    }
    // watch: registering makes this connection the target of the daemon's pushes.
    if (const auto reply = session.call(make_request(ClientToService::UiRegister)); !reply) {
        return failed(reply.error());
    }
    if (!json) {
        std::printf("Watching; stop with Ctrl-C\n");
        std::fflush(stdout);
    }
    while (!g_stop && session.connection_is_valid()) {
        session.wait_push(ServiceToClient::NotSet, 1s);
    }
    if (g_stop) return kDone;
    std::fprintf(stderr, "epp_gui: the connection to the daemon was lost\n");
    return kFailed;
}
