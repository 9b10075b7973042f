// epp_gui: the command-line stand-in for the GUI program, speaking to the daemon over its local socket.
// `epp_gui --help` shows the commands, options and exit codes; the table kCommands below is the one list of the
// commands, from which the usage text, the argument check and the dispatch all come.
//
// Readable output by default; --json prints the daemon's replies and pushes as JSON for scripts. Readable output
// shows every text that came from elsewhere (a file name, a notification, a reason) escaped, one line per item.
// The daemon accepts this program only when it is signed by the GUI's code-signing team (the build signs it).
// The program keeps a log of its own (GuiProgramLog::default_folder()) and answers the daemon's request for its
// logs with a zip archive of that log.

#include "core/error.h"
#include "core/version.h"
#include "gui/gui_program_log.h"
#include "gui/gui_session.h"
#include "gui/ipc_service.h"
#include "runtime/escaped_text.h"
#include "runtime/utf8.h"

#include "ipc.pb.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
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
    {kFailed, "the daemon answered, but the command failed or had no effect (enrolment not accepted or the\n"
              "     endpoint already enrolled, log upload failed or unfinished, scan start|stop, connection lost while\n"
              "     watching)"},
    {kUsageError, "the command line is wrong"},
    {kNotRunning, "the daemon cannot be reached: it is not running (no socket, or nothing listening on it), or\n"
                  "     this user may not reach its socket"},
    {kRefused, "the daemon refused this program: it closed the connection without an answer (its log says why)"},
    {kNoAnswer, "the daemon did not answer in time"},
};

struct CommandLine {
    bool json = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> words;  // the command and its arguments
};

// Options may stand anywhere; after "--" every word is the command's (a token may start with '-').
zelk::Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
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
            return zelk::fail("unknown option '" + arg + "'");
        }
    }
    return line;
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

// A text from the daemon, the engine or the service as a terminal may show it: a file may be named with escape
// sequences, line breaks or a direction override, and would otherwise rewrite the screen or forge a line.
std::string shown(std::string_view text) { return zelk::rt::escaped_text(text); }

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
                s.onboardingreason().empty() ? "" : (" (" + shown(s.onboardingreason()) + ")").c_str());
    std::printf("Endpoint deleted:       %s\n", yes_no(s.endpointdeleted()).c_str());
    std::printf("Certificate expired:    %s\n", yes_no(s.certexpired()).c_str());
    if (!s.endpointid().empty()) {
        std::printf("Endpoint / account:     %s / %d\n", shown(s.endpointid()).c_str(), s.accountid());
    }
    std::printf("Profile:                %s\n",
                s.currentprofilename().empty() ? "-" : shown(s.currentprofilename()).c_str());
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
                    shown(s.ondemandprotection().lastscannedfile()).c_str());
    }
    for (const auto& error : s.errors()) {
        std::printf("Error:                  %s\n", shown(error).c_str());
    }
}

void print_quarantine(const proto::ipc::S2cQuarantineFileList& list) {
    if (list.files_size() == 0) {
        std::printf("Quarantine is empty\n");
        return;
    }
    if (list.total_count() > static_cast<std::uint64_t>(list.files_size())) {
        std::printf("%d of %llu quarantined file(s), the newest (the rest did not fit one message):\n",
                    list.files_size(), static_cast<unsigned long long>(list.total_count()));
    } else {
        std::printf("%d quarantined file(s):\n", list.files_size());
    }
    for (const auto& file : list.files()) {
        // The engine reports the quarantine time in seconds; the daemon passes it through unchanged. A path is
        // shown by its exact bytes when the daemon sent them, and escaped as a name: two paths that differ never
        // show the same (a byte 0xFF as "\xff", U+FFFD as itself).
        const std::string& path = file.file_path_bytes().empty() ? file.file_path() : file.file_path_bytes();
        std::printf("  %s  %s  %s\n", shown(file.id()).c_str(),
                    time_text(static_cast<std::int64_t>(file.quarantined_date())).c_str(),
                    zelk::rt::escaped_name(path).c_str());
    }
}

void print_push(const ServiceToClient& push, bool json) {
    if (json) {
        std::printf("%s\n", to_json(push).c_str());
    } else {
        switch (push.cmd()) {
            case ServiceToClient::UserNotification: {
                // One line per notification: its own line breaks show as "\n" like any other.
                std::string_view message = push.usernotification().message();
                while (message.ends_with('\n')) message.remove_suffix(1);
                std::printf("Notification: %s\n", shown(message).c_str());
                break;
            }
            case ServiceToClient::GetPlatformLogData:
                std::printf("The daemon asks for this program's log archive (%s upload)\n",
                            push.begin_upload_logs().from_gui() ? "GUI" : "administrator");
                break;
            case ServiceToClient::FinishedUploadLogs:
                if (const auto& error = push.finished_upload_logs().error(); !error.empty()) {
                    std::printf("Log upload finished: %s: %s\n", shown(push.finished_upload_logs().reference_id()).c_str(),
                                shown(error).c_str());
                } else {
                    std::printf("Log upload finished: %s\n", shown(push.finished_upload_logs().reference_id()).c_str());
                }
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

using zelk::GuiCallFailure;
using zelk::GuiSession;

// What a command runs with.
struct Invocation {
    const std::vector<std::string>& args;  // the command and its arguments
    bool json;
    GuiSession& session;
    zelk::GuiProgramLog* log;
};

// Says why the daemon did not answer, on stderr and in this program's log; answers the exit code.
int report_failure(GuiCallFailure failure, const Invocation& run) {
    const auto socket = zelk::ipc_service_socket_path().string();
    std::string text;
    int code = kNoAnswer;
    switch (failure) {
        case GuiCallFailure::not_running: {
            const auto connected = run.session.last_connect();
            const zelk::Error error = connected ? zelk::Error{} : connected.error();
            if (error.code == std::errc::no_such_file_or_directory) {
                text = "the daemon is not running (no socket at " + socket + ")";
            } else if (error.code == std::errc::connection_refused) {
                text = "the daemon is not running (nothing listens at " + socket + ": " + error.message + ")";
            } else {
                // The socket or a folder on its way may not be reachable by this user: the system's reason.
                text = "cannot reach the daemon at " + socket + ": " + error.message;
            }
            code = kNotRunning;
            break;
        }
        case GuiCallFailure::refused:
            text = "the daemon refused this program (see its log)";
            code = kRefused;
            break;
        case GuiCallFailure::no_answer:
            text = "the daemon did not answer within " + std::to_string(kReplyTimeout.count()) + " s";
            break;
    }
    std::fprintf(stderr, "epp_gui: %s\n", shown(text).c_str());
    if (run.log) run.log->logger().error("{}", text);
    return code;
}

int empty_answer(zelk::GuiProgramLog* log) {
    std::fprintf(stderr, "epp_gui: the daemon's answer was empty or unreadable\n");
    if (log) log->logger().error("the daemon's answer was empty or unreadable");
    return kFailed;
}

void print_json(const ServiceToClient& reply) { std::printf("%s\n", to_json(reply).c_str()); }

// The reply to a request that needs one, or the exit code that says why there is none.
std::expected<ServiceToClient, int> ask(const Invocation& run, const ClientToService& request) {
    auto reply = run.session.call(request);
    if (!reply) return std::unexpected(report_failure(reply.error(), run));
    if (!*reply) return std::unexpected(empty_answer(run.log));
    return std::move(**reply);
}

// The longest enrolment token read from standard input.
constexpr std::size_t kMaxTokenBytes = 4096;

// Unicode's White_Space characters beyond the controls: the blanks of every width, the no-break ones included.
bool is_unicode_blank(char32_t c) {
    return c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// An enrolment token is one word of visible characters: no white space of any kind, no control, no invisible
// format character, nothing Unicode lets be shown as nothing, no combining mark at the start. The reason names the
// place of what is wrong, never the token, which is a secret.
zelk::Result<std::string> printable_token(std::string token) {
    if (token.empty()) return zelk::fail("the enrolment token is empty");
    for (std::size_t i = 0; i < token.size();) {
        const std::size_t length = zelk::rt::utf8_sequence_length(token, i);
        const auto place = " (byte " + std::to_string(i + 1) + " of " + std::to_string(token.size()) + ")";
        if (length == 0 || zelk::rt::needs_escaping(std::string_view(token).substr(i, length))) {
            return zelk::fail("the enrolment token holds a control character, a direction mark or a byte that is not "
                              "UTF-8" + place + "; a token holds printable characters only");
        }
        const char32_t c = zelk::rt::utf8_code_point(token, i, length);
        if (is_unicode_blank(c)) return zelk::fail("the enrolment token holds a blank" + place);
        if (zelk::rt::is_format_character(c)) {
            return zelk::fail("the enrolment token holds an invisible format character" + place +
                              "; a token holds visible characters only");
        }
        // A filler or a variation selector shows as nothing, or as a blank, where it is not understood.
        if (zelk::rt::is_default_ignorable(c)) {
            return zelk::fail("the enrolment token holds an invisible character" + place +
                              "; a token holds visible characters only");
        }
        // A mark at the start is drawn onto whatever stands before the token (a quote, a prompt).
        if (i == 0 && zelk::rt::is_combining_mark(c)) {
            return zelk::fail("the enrolment token starts with a combining mark" + place +
                              "; a token starts with a character of its own");
        }
        i += length;
    }
    return token;
}

// The token of `enroll`: the argument, or standard input for "-" (kept out of the process list and shell history).
zelk::Result<std::string> enrolment_token(const std::string& argument) {
    if (argument != "-") return printable_token(argument);
    std::string token;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
        token.append(buffer, n);
        if (token.size() > kMaxTokenBytes) {
            return zelk::fail("the enrolment token on standard input is longer than " + std::to_string(kMaxTokenBytes) +
                              " bytes");
        }
    }
    const auto first = token.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return zelk::fail("no enrolment token on standard input");
    token = token.substr(first, token.find_last_not_of(" \t\r\n") - first + 1);
    if (token.find_first_of(" \t\r\n") != std::string::npos) {
        return zelk::fail("the enrolment token on standard input is more than one word");
    }
    return printable_token(std::move(token));
}

int run_enroll(Invocation& run) {
    const auto token = enrolment_token(run.args[1]);
    if (!token) {
        std::fprintf(stderr, "epp_gui: %s\n", token.error().message.c_str());
        return kUsageError;
    }
    // The daemon ignores a token once enrolled (it only logs it): say so here rather than claim it is processing.
    const auto state = ask(run, zelk::make_gui_request(ClientToService::QueryEppState));
    if (!state) return state.error();
    if (state->vpn_state().onboardingstatus() == S2cEppState::CERTIFIED) {
        const std::string endpoint = state->vpn_state().endpointid();
        std::fprintf(stderr, "epp_gui: this endpoint is already enrolled%s; the token was not sent\n",
                     endpoint.empty() ? "" : (" (endpoint " + shown(endpoint) + ")").c_str());
        if (run.log) run.log->logger().info("enroll: already enrolled, token not sent");
        return kFailed;
    }
    auto request = zelk::make_gui_request(ClientToService::RegisterAgent);
    request.mutable_registrationtoken()->set_token(*token);
    const auto reply = ask(run, request);
    if (!reply) return reply.error();
    const bool processing = reply->registration_request_received().processing();
    if (run.json) {
        print_json(*reply);
    } else {
        std::printf(processing ? "Enrolment request received; the daemon is processing it\n"
                               : "Enrolment request not accepted\n");
    }
    return processing ? kDone : kFailed;
}

int run_scan(Invocation& run) {
    const bool start = run.args[1] == "start";
    const auto reply =
        run.session.call(zelk::make_gui_request(start ? ClientToService::StartOnDemandScan
                                                      : ClientToService::StopOnDemandScan));
    if (!reply) return report_failure(reply.error(), run);
    std::fprintf(stderr,
                 "epp_gui: the daemon handed the on-demand scan %s to its security task, which does not act on it: "
                 "%s\n",
                 run.args[1].c_str(), start ? "no on-demand scan runs" : "there is no on-demand scan to stop");
    if (run.log) run.log->logger().info("on-demand scan {}: not carried out by the daemon", run.args[1]);
    return kFailed;
}

int run_upload_logs(Invocation& run) {
    // Held from before the request: the end of the upload may come right after the reply.
    run.session.expect_push(ServiceToClient::FinishedUploadLogs);
    if (const auto reply = run.session.call(zelk::make_gui_request(ClientToService::UploadLogs)); !reply) {
        return report_failure(reply.error(), run);
    }
    if (!run.json) std::printf("Log upload requested; waiting for it to finish\n");
    const auto finished = run.session.wait_push(ServiceToClient::FinishedUploadLogs, kUploadTimeout);
    if (!finished) {
        std::fprintf(stderr, "epp_gui: the log upload did not finish in time\n");
        if (run.log) run.log->logger().error("the log upload did not finish in time");
        return kFailed;
    }
    const std::string& reference = finished->finished_upload_logs().reference_id();
    if (reference == "FAILED") {
        if (run.log) run.log->logger().error("log upload failed: {}", finished->finished_upload_logs().error());
        return kFailed;
    }
    if (run.log) run.log->logger().info("log upload finished: {}", reference);
    return kDone;
}

int run_watch(Invocation& run) {
    // Registering tells the daemon a GUI is here; its pushes go to the newest connection still open.
    if (const auto reply = run.session.call(zelk::make_gui_request(ClientToService::UiRegister)); !reply) {
        return report_failure(reply.error(), run);
    }
    if (!run.json) {
        std::printf("Watching; stop with Ctrl-C\n");
        std::fflush(stdout);
    }
    // Each push is printed as it arrives and not kept.
    while (!g_stop && run.session.connection_is_valid()) {
        run.session.wait_push(ServiceToClient::NotSet, 1s);
    }
    if (g_stop) return kDone;
    std::fprintf(stderr, "epp_gui: the connection to the daemon was lost\n");
    return kFailed;
}

struct Command {
    std::string_view name;
    std::string_view arguments;  // as the usage shows them; empty: none
    std::string_view help;       // lines after the first start with the help column
    // The one argument: its meaning in error texts, and the values it may take (none listed: any word).
    std::string_view argument_meaning;
    std::vector<std::string_view> choices;
    // A query whose reply is printed (or its JSON)...
    std::optional<ClientToService::Commands> request;
    void (*print)(const ServiceToClient&) = nullptr;
    // ...or a command of its own.
    int (*run)(Invocation&) = nullptr;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"state", "", "the protection state the daemon reports", "", {}, ClientToService::QueryEppState,
         [](const ServiceToClient& reply) { print_state(reply.vpn_state()); }},
        {"quarantine", "", "the files in quarantine", "", {}, ClientToService::GetQuarantineFiles,
         [](const ServiceToClient& reply) { print_quarantine(reply.quarantine_files_list()); }},
        {"enroll", "-|TOKEN",
         "enrols this endpoint with the management service by the enrolment token, read from standard\n"
         "input with - (out of the process list and the shell's history: `epp_gui enroll - < token.txt`);\n"
         "an endpoint already enrolled is told so (exit code 1)",
         "the enrolment TOKEN", {}, std::nullopt, nullptr, run_enroll},
        {"upload-logs", "", "has the daemon upload its logs, with this program's, and waits for the reference", "",
         {}, std::nullopt, nullptr, run_upload_logs},
        {"scan", "start|stop",
         "sends the on-demand scan command; the daemon hands it to its security task, which does\n"
         "not act on it: no on-demand scan runs (exit code 1)",
         "start or stop", {"start", "stop"}, std::nullopt, nullptr, run_scan},
        {"watch", "", "prints the daemon's notifications until interrupted (Ctrl-C)", "", {}, std::nullopt, nullptr,
         run_watch},
    };
    return table;
}

// The usage text: printed by --help and after every command-line error.
std::string usage() {
    constexpr std::size_t kHelpColumn = 19;
    std::string text =
        "usage: epp_gui [--json] COMMAND [ARGUMENT]\n"
        "       epp_gui --help | --version\n"
        "\n"
        "Commands:\n";
    for (const auto& command : commands()) {
        std::string head = "  " + std::string(command.name);
        if (!command.arguments.empty()) head += " " + std::string(command.arguments);
        head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
        text += head;
        for (const char c : command.help) {
            text += c;
            if (c == '\n') text += std::string(kHelpColumn, ' ');
        }
        text += '\n';
    }
    text +=
        "\n"
        "Options, anywhere on the line (\"--\" ends them):\n"
        "  --json           prints the daemon's replies and pushes as JSON, fields at their defaults included\n"
        "  -h, --help       prints this help and exits\n"
        "  --version        prints the version and exits\n";
    return text;
}

void print_help() {
    std::printf("%s\nThe command-line stand-in for the GUI program: it speaks to the endpoint-protection daemon over\n"
                "%s\n\nExit codes:\n",
                usage().c_str(), zelk::ipc_service_socket_path().c_str());
    for (const auto& entry : kExitCodes) {
        std::printf("  %d  %.*s\n", entry.code, static_cast<int>(entry.meaning.size()), entry.meaning.data());
    }
}

int usage_error(const std::string& error) {
    std::fprintf(stderr, "epp_gui: %s\n%s", shown(error).c_str(), usage().c_str());
    return kUsageError;
}

const Command* find_command(const std::string& name) {
    for (const auto& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Whether the command and its arguments make sense, or what is wrong with them. An enrolment token is never
// repeated.
zelk::Result<void> check_command(const std::vector<std::string>& words) {
    using zelk::fail;
    if (words.empty()) return fail("no command given");
    const std::string& name = words[0];
    const Command* command = find_command(name);
    if (!command) return fail("unknown command '" + name + "'");
    const std::size_t arguments = words.size() - 1;
    if (command->arguments.empty()) {
        if (arguments == 0) return {};
        return fail("'" + name + "' takes no argument (got '" + words[1] + "')");
    }
    const std::string meaning(command->argument_meaning);
    if (arguments == 0) return fail("'" + name + "' needs " + meaning);
    if (arguments > 1) {
        return fail("'" + name + "' takes one argument, " + meaning + " (got " + std::to_string(arguments) + ")");
    }
    if (command->choices.empty() || std::ranges::find(command->choices, words[1]) != command->choices.end()) {
        return {};
    }
    return fail("'" + name + "': unknown argument '" + words[1] + "' (" + meaning + ")");
}

int run_query(const Command& command, Invocation& run) {
    const auto reply = ask(run, zelk::make_gui_request(*command.request));
    if (!reply) return reply.error();
    if (run.json) {
        print_json(*reply);
    } else {
        command.print(*reply);
    }
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    const auto line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!line) return usage_error(line.error().message);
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
    if (const auto checked = check_command(line->words); !checked) return usage_error(checked.error().message);

    const Command& command = *find_command(line->words[0]);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    auto log = open_program_log();
    // The command only: an enrolment token is a secret.
    if (log) log->logger().info("epp_gui {}", command.name);
    const bool json = line->json;
    GuiSession::Options options;
    options.reply_timeout = kReplyTimeout;
    options.printer = [json](const ServiceToClient& push) { print_push(push, json); };
    // Only the watch shows whatever comes; another command leaves the pushes it does not wait for to the watch.
    options.takes_every_push = command.run == run_watch;
    options.stopped = [] { return g_stop != 0; };
    options.log = log.get();
    GuiSession session(std::move(options));
    Invocation run{line->words, json, session, log.get()};
    return command.run ? command.run(run) : run_query(command, run);
}
