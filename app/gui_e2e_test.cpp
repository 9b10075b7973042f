// The daemon binary and epp_gui over the GUI channel, in a temporary root: state, quarantine list, an enrolment
// by token, and a client without a valid signature refused; then, with the simulated service as the "local"
// environment, a real enrolment by token and a log upload that carries epp_gui's own log.

#include "core/crypto/ssl_utils.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/testing/credential_forms.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/zip/testing/zip_reader.h"
#include "gui/ipc_service.h"
#include "os/unix_socket.h"
#include "core/version.h"
#include "server/registration_check.h"
#include "app/testing/gui_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class GuiE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon trusts the build's GUI signing anchor, as the demo installs it.
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::create_directories(resources);
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem");
        use_temporary_gui_state();

        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.agentId = "agent-e2e";
        enrolled.identity = AgentIdentity{4242, "ep-e2e"};
        {
            auto opened = open_server_communication_status(false);
            opened.unit->store(enrolled);
        }

        daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(wait_for_log("IPC service listening on"));
    }
    void TearDown() override {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            int status = 0;
            ::waitpid(daemon_, &status, 0);
        }
        ::unsetenv("XDG_STATE_HOME");
    }

    // epp_gui keeps its own log in the temporary root, not in the home folder of the user running the tests.
    void use_temporary_gui_state() { ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1); }

    testing::ProgramRun gui(std::vector<std::string> args, const std::string& exe = ZELK_EPP_GUI_PATH,
                            const std::optional<std::string>& input = std::nullopt) {
        args.insert(args.begin(), exe);
        return testing::run_program(args, root.path(), {}, input);
    }

    std::string log() const { return read_file(root.data_dir() / "logs" / "epp.log").value_or(""); }
    // A whole daemon under the sanitizers is slower to reach a state than one component.
    bool wait_for_log(const std::string& text) const {
        return testing::eventually([&] { return log().find(text) != std::string::npos; }, 2 * testing::kWaitLimit);
    }

    testing::TempRoot root;
    pid_t daemon_ = -1;
};

TEST_F(GuiE2E, StateQuarantineEnrolmentAndAnUnsignedClientRefused) {
    auto state = gui({"state"});
    EXPECT_EQ(state.status, 0) << state.out;
    EXPECT_NE(state.out.find("Enrolment:              CERTIFIED"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("Endpoint / account:     ep-e2e / 4242"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("Connected to server:    no"), std::string::npos) << state.out;

    auto json = gui({"--json", "state"});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"cmd\":\"VPNStateAndStats\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"endpointId\":\"ep-e2e\""), std::string::npos) << json.out;

    auto quarantine = gui({"quarantine"});
    EXPECT_EQ(quarantine.status, 0) << quarantine.out;
    EXPECT_NE(quarantine.out.find("Quarantine is empty"), std::string::npos) << quarantine.out;
    auto quarantine_json = gui({"--json", "quarantine"});
    EXPECT_NE(quarantine_json.out.find("\"cmd\":\"QuarantineFileList\""), std::string::npos) << quarantine_json.out;

    // This endpoint is enrolled: the token is not sent (EnrolmentFormsAndWhyOneIsNotSent).
    const std::string token = "e2e-token-5f3a";
    auto enroll = gui({"enroll", token});
    EXPECT_EQ(enroll.status, 1) << enroll.out;
    EXPECT_NE(enroll.err.find("this endpoint is already enrolled"), std::string::npos) << enroll.err;
    EXPECT_EQ(log().find(token), std::string::npos);

    // The same program without its signature beside it.
    const fs::path unsigned_copy = root.path() / "epp_gui_unsigned";
    fs::copy_file(ZELK_EPP_GUI_PATH, unsigned_copy);
    fs::permissions(unsigned_copy, fs::perms(0755));
    auto refused = gui({"state"}, unsigned_copy.string());
    EXPECT_EQ(refused.status, 4) << refused.err;
    EXPECT_EQ(refused.err, "epp_gui: the daemon refused this program (see its log)\n");
    EXPECT_TRUE(wait_for_log("Failed validation: code signature of " + unsigned_copy.string()));

    // The daemon still serves the signed program afterwards.
    EXPECT_EQ(gui({"state"}).status, 0);
}

// One command line of epp_gui: the exit code, and a text on stdout or on stderr while the other stays empty.
struct GuiCase {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string text;
};

void expect_case(const GuiCase& c, const testing::ProgramRun& run) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((c.on_stdout ? run.out : run.err).find(c.text), std::string::npos) << run.out << run.err;
    EXPECT_EQ(c.on_stdout ? run.err : run.out, "");
    // The usage text comes once with the help and after a wrong command line, and nowhere else.
    const bool help = (!c.args.empty() && c.args[0] == "help") ||
                      std::ranges::any_of(c.args, [](const std::string& a) { return a == "-h" || a == "--help"; });
    const bool shows_usage = c.status == 2 || help;
    const std::string both = run.out + run.err;
    std::size_t usages = 0;
    for (auto at = both.find("usage: epp_gui"); at != std::string::npos; at = both.find("usage: epp_gui", at + 1)) {
        ++usages;
    }
    EXPECT_EQ(usages, shows_usage ? 1u : 0u) << both;
}

// No daemon in this root: the command line alone, and a daemon that is not there.
TEST(GuiCommandLine, HelpVersionErrorsAndAMissingDaemon) {
    testing::TempRoot root;
    ::setenv("XDG_STATE_HOME", (root.path() / "gui_state").c_str(), 1);
    const std::string socket = (root.path() / "run/zelknetworks/com.zelknetworks.mac.client.epp.daemon").string();
    const std::string not_running = "epp_gui: the daemon is not running (no socket at " + socket + ")\n";
    const GuiCase cases[] = {
        {{"--help"}, 0, true, "usage: epp_gui [--json] COMMAND [ARGUMENT]\n"},
        {{"-h"}, 0, true, "\nExit codes:\n  0  done\n"},
        {{"state", "--json", "-h"}, 0, true, "usage: epp_gui"},
        {{"help"}, 0, true, socket},
        {{"--version"}, 0, true, "epp_gui " + get_agent_version() + " (built "},
        {{"frobnicate"}, 2, false, "epp_gui: unknown command 'frobnicate'\nusage: epp_gui"},
        {{"--frob", "state"}, 2, false, "epp_gui: unknown option '--frob'\n"},
        {{}, 2, false, "epp_gui: no command given\n"},
        {{"--json"}, 2, false, "epp_gui: no command given\n"},
        {{"state", "extra"}, 2, false, "epp_gui: 'state' takes no argument (got 'extra')\n"},
        {{"scan"}, 2, false, "epp_gui: 'scan' needs start or stop\n"},
        {{"scan", "go"}, 2, false, "epp_gui: 'scan': unknown argument 'go' (start or stop)\n"},
        {{"enroll"}, 2, false, "epp_gui: 'enroll' needs the enrolment TOKEN\n"},
        {{"enroll", "tok-1", "tok-2"}, 2, false, "takes one argument, the enrolment TOKEN (got 2)\n"},
        {{"state"}, 3, false, not_running},
        {{"state", "--json"}, 3, false, not_running},
        {{"--json", "quarantine"}, 3, false, not_running},
        {{"enroll", "--", "-token-with-a-dash"}, 3, false, not_running},
        {{"scan", "--json", "start"}, 3, false, not_running},
        {{"watch"}, 3, false, not_running},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{ZELK_EPP_GUI_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = testing::run_program(args, root.path());
        expect_case(c, run);
        // An enrolment token is never repeated.
        EXPECT_EQ(run.err.find("tok-"), std::string::npos) << run.err;
    }

    // A socket left behind by a daemon that is gone: present, but nothing listens.
    fs::create_directories(fs::path(socket).parent_path());
    {
        std::string error;
        ASSERT_TRUE(os::listen_unix(socket, 0666, &error)) << error;
    }
    ASSERT_TRUE(fs::is_socket(socket));
    const auto stale = testing::run_program({ZELK_EPP_GUI_PATH, "state"}, root.path());
    EXPECT_EQ(stale.status, 3);
    EXPECT_TRUE(stale.err.starts_with("epp_gui: the daemon is not running (nothing listens at " + socket + ": "))
        << stale.err;
    ::unsetenv("XDG_STATE_HOME");
}

TEST_F(GuiE2E, EnrolmentFormsAndWhyOneIsNotSent) {
    const std::string socket = (root.path() / "run/zelknetworks/com.zelknetworks.mac.client.epp.daemon").string();
    const std::string enrolled = "epp_gui: this endpoint is already enrolled (endpoint ep-e2e); the token was not sent\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"token as the argument", {"enroll", "tok-arg"}, std::nullopt, 1, enrolled},
        {"token on standard input", {"enroll", "-"}, "tok-stdin\n", 1, enrolled},
        {"token on standard input, JSON", {"--json", "enroll", "-"}, "  tok-stdin  ", 1, enrolled},
        {"nothing on standard input", {"enroll", "-"}, "", 2, "epp_gui: no enrolment token on standard input\n"},
        {"blank standard input", {"enroll", "-"}, " \n\n", 2, "epp_gui: no enrolment token on standard input\n"},
        {"two words on standard input", {"enroll", "-"}, "tok-a tok-b\n", 2,
         "epp_gui: the enrolment token on standard input is more than one word\n"},
        {"standard input too long", {"enroll", "-"}, std::string(5000, 't'), 2,
         "epp_gui: the enrolment token on standard input is longer than 4096 bytes\n"},
        // A token holds printable characters only; the reason never repeats it.
        {"escape and NUL on standard input", {"enroll", "-"}, std::string("tok\x1b[2Jx\0y\n", 11), 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 4 of 10); a token holds printable characters only\n"},
        {"NUL on standard input", {"enroll", "-"}, std::string("tok\0x\n", 6), 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 4 of 5); a token holds printable characters only\n"},
        {"DEL and C1 on standard input", {"enroll", "-"}, "tokx\x7f\xc2\x9b\n", 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 5 of 7); a token holds printable characters only\n"},
        {"right-to-left override as the argument", {"enroll", "tok\xe2\x80\xae" "x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 4 of 7); a token holds printable characters only\n"},
        {"escape as the argument", {"enroll", "tok\x1b]0;x\a"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 4 of 9); a token holds printable characters only\n"},
        {"not UTF-8 as the argument", {"enroll", "tok\xff"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a control character, a direction mark or a byte that is not UTF-8 "
         "(byte 4 of 4); a token holds printable characters only\n"},
        {"a blank in the argument", {"enroll", "tok x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a blank (byte 4 of 5)\n"},
        // Nor white space of another width, nor an invisible format character.
        {"no-break space as the argument", {"enroll", "tok\xc2\xa0x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a blank (byte 4 of 6)\n"},
        {"em space as the argument", {"enroll", "tok\xe2\x80\x83x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds a blank (byte 4 of 7)\n"},
        {"ideographic space on standard input", {"enroll", "-"}, "tok\xe3\x80\x80x\n", 2,
         "epp_gui: the enrolment token holds a blank (byte 4 of 7)\n"},
        {"zero width space as the argument", {"enroll", "tok\xe2\x80\x8bx"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible format character (byte 4 of 7); a token holds visible "
         "characters only\n"},
        {"leading byte order mark on standard input", {"enroll", "-"}, "\xef\xbb\xbftok-bom\n", 2,
         "epp_gui: the enrolment token holds an invisible format character (byte 1 of 10); a token holds visible "
         "characters only\n"},
        {"soft hyphen as the argument", {"enroll", "tok\xc2\xadx"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible format character (byte 4 of 6); a token holds visible "
         "characters only\n"},
        {"word joiner as the argument", {"enroll", "tok\xe2\x81\xa0x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible format character (byte 4 of 7); a token holds visible "
         "characters only\n"},
        {"tag character as the argument", {"enroll", "tok\xf3\xa0\x81\x81"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible format character (byte 4 of 7); a token holds visible "
         "characters only\n"},
        // Nor what Unicode lets show as nothing, nor a mark that joins what stands before the token.
        {"Hangul filler as the argument", {"enroll", "tok\xe3\x85\xa4x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 7); a token holds visible characters "
         "only\n"},
        {"Hangul filler alone on standard input", {"enroll", "-"}, "\xe3\x85\xa4\n", 2,
         "epp_gui: the enrolment token holds an invisible character (byte 1 of 3); a token holds visible characters "
         "only\n"},
        {"Hangul choseong filler as the argument", {"enroll", "\xe1\x85\x9ftok"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 1 of 6); a token holds visible characters "
         "only\n"},
        {"halfwidth Hangul filler as the argument", {"enroll", "tok\xef\xbe\xa0"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 6); a token holds visible characters "
         "only\n"},
        {"combining grapheme joiner as the argument", {"enroll", "tok\xcd\x8fx"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 6); a token holds visible characters "
         "only\n"},
        {"variation selector as the argument", {"enroll", "tok\xef\xb8\x8fx"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 7); a token holds visible characters "
         "only\n"},
        {"Mongolian variation selector on standard input", {"enroll", "-"}, "tok\xe1\xa0\x8bx\n", 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 7); a token holds visible characters "
         "only\n"},
        {"unassigned default-ignorable as the argument", {"enroll", "tok\xe2\x81\xa5x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 7); a token holds visible characters "
         "only\n"},
        {"supplementary variation selector as the argument", {"enroll", "tok\xf3\xa0\x84\x80x"}, std::nullopt, 2,
         "epp_gui: the enrolment token holds an invisible character (byte 4 of 8); a token holds visible characters "
         "only\n"},
        {"leading combining acute as the argument", {"enroll", "\xcc\x81tok"}, std::nullopt, 2,
         "epp_gui: the enrolment token starts with a combining mark (byte 1 of 5); a token starts with a character "
         "of its own\n"},
        {"leading enclosing circle on standard input", {"enroll", "-"}, "\xe2\x83\x9dtok\n", 2,
         "epp_gui: the enrolment token starts with a combining mark (byte 1 of 6); a token starts with a character "
         "of its own\n"},
        {"leading spacing mark as the argument", {"enroll", "\xe0\xa4\x83tok"}, std::nullopt, 2,
         "epp_gui: the enrolment token starts with a combining mark (byte 1 of 6); a token starts with a character "
         "of its own\n"},
        // A mark after a letter is part of that letter.
        {"combining acute after a letter", {"enroll", "tok-e\xcc\x81"}, std::nullopt, 1, enrolled},
        {"an empty argument", {"enroll", ""}, std::nullopt, 2, "epp_gui: the enrolment token is empty\n"},
    };
    for (const auto& c : cases) {
        const auto run = gui(c.args, ZELK_EPP_GUI_PATH, c.input);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
    // No token reached the daemon, nor its log.
    EXPECT_EQ(log().find("Command from GUI: RegisterAgent"), std::string::npos) << log();
    EXPECT_EQ(log().find("tok-"), std::string::npos);

    // The socket is there, but a user who may not pass the folders on its way cannot reach it: said with the
    // system's reason, not as a missing socket.
    if (::geteuid() != 0) GTEST_SKIP() << "running epp_gui as another user needs root";
    fs::permissions(root.path(), fs::perms(0700));
    testing::GuiProcess other(65534, {"enroll", "tok-other"}, root.path() / "gui-other.out");
    EXPECT_EQ(other.wait(), 3);
    const std::string out = other.out();
    EXPECT_NE(out.find("epp_gui: cannot reach the daemon at " + socket + ": connect failed: Permission denied\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("no socket"), std::string::npos) << out;
}

TEST_F(GuiE2E, CommandLinesAgainstARunningDaemon) {
    const GuiCase cases[] = {
        // Fields at their default values are printed too.
        {{"state", "--json"}, 0, true, "\"endpointDeleted\":false,\"certExpired\":false"},
        {{"--json", "state"}, 0, true, "\"endpointId\":\"ep-e2e\""},
        {{"quarantine", "--json"}, 0, true, "\"cmd\":\"QuarantineFileList\""},
        {{"scan", "start"}, 1, false, "security task, which does not act on it: no on-demand scan runs\n"},
        {{"--json", "scan", "stop"}, 1, false, "there is no on-demand scan to stop\n"},
    };
    for (const auto& c : cases) expect_case(c, gui(c.args));
    // The daemon took both scan commands.
    EXPECT_TRUE(wait_for_log("Command from GUI: StartOnDemandScan"));
    EXPECT_TRUE(wait_for_log("Command from GUI: StopOnDemandScan"));

    // The same program without its signature beside it: the daemon closes the connection unanswered.
    const fs::path unsigned_copy = root.path() / "epp_gui_unsigned";
    fs::copy_file(ZELK_EPP_GUI_PATH, unsigned_copy);
    fs::permissions(unsigned_copy, fs::perms(0755));
    for (const auto& args : {std::vector<std::string>{"state"}, {"--json", "quarantine"}, {"scan", "start"}}) {
        expect_case({args, 4, false, "epp_gui: the daemon refused this program (see its log)\n"},
                    gui(args, unsigned_copy.string()));
    }
}

constexpr const char* kUploadKey = "E2e-Upload-1";
constexpr const char* kStatusPath = "/api/epp-online/endpoint/sync/UpdateClientStatus";

// A daemon that is not enrolled, in the "local" environment whose region lookup is the simulated service.
class GuiE2EWithService : public GuiE2E {
protected:
    void SetUp() override {
        sim.set_state({{"tokens", {"e2e-enrol-token"}}, {"used_tokens", nlohmann::json::array()},
                       {"account_id", 31337}, {"endpoint_id", "ep-e2e-real"}, {"urls", nullptr},
                       {"log_upload_key", kUploadKey}});
        const fs::path resources = root.path() / "usr/share/zelk-epp";
        fs::create_directories(resources);
        fs::copy_file(ZELK_GUI_ANCHOR, resources / "gui_anchor.pem");
        fs::copy_file(sim.ca_path(), resources / "libcurl_ca_certs.pem");
        const fs::path data = root.data_dir();
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        // The status report every second keeps the test short.
        ASSERT_TRUE(write_file(data / "config.ini", "[general]\nenv=local\nlocal_region_lookup_url=" +
                                                        sim.base_url() +
                                                        "\nserver_communication_status_update_timeout_sec=1\n"
                                                        "http_verbose=1\n"));
        // The shared upload key is provisioned beside the local secrets, as an installation would.
        ASSERT_TRUE(write_file(data / "secrets.ini", std::string("[secrets]\nkey_passphrase=") +
                                                         std::string(18, 'p') + "\ncore_cfg_key=" +
                                                         std::string(32, 'k') + "\ncore_cfg_iv=" +
                                                         std::string(16, 'v') + "\nlog_upload_key=" + kUploadKey +
                                                         "\n"));
        fs::permissions(data / "config.ini", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(data / "secrets.ini", fs::perms::owner_read | fs::perms::owner_write);
        use_temporary_gui_state();

        daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(wait_for_log("IPC service listening on"));
    }
    // Waits for a status report that carries a client certificate: the daemon is enrolled.
    bool wait_for_certified_report() const {
        return testing::eventually(
            [&] {
                for (const auto& entry : sim.requests_to(kStatusPath)) {
                    if (!entry.at("client_cert").is_null()) return true;
                }
                return false;
            },
            2 * testing::kWaitLimit);
    }
    testing::MgmtSim sim;
};

TEST_F(GuiE2EWithService, EnrolmentByTokenThenALogUploadWithTheGuisArchive) {
    // The token on standard input, as people are told to give it.
    auto enroll = gui({"enroll", "-"}, ZELK_EPP_GUI_PATH, "e2e-enrol-token\n");
    ASSERT_EQ(enroll.status, 0) << enroll.out;
    // The daemon enrols for real and reports its status with the certificate it got.
    ASSERT_TRUE(wait_for_certified_report()) << log();
    const auto report = sim.requests_to(kStatusPath).front();
    EXPECT_TRUE(report.at("client_cert").at("subject").get<std::string>().starts_with("CN=ep-e2e-real,"))
        << report.at("client_cert");
    EXPECT_EQ(sim.requests_to("/api/endpoint-registration/registration/done").size(), 1u);
    EXPECT_EQ(log().find("e2e-enrol-token"), std::string::npos);

    auto upload = gui({"upload-logs"});
    ASSERT_EQ(upload.status, 0) << upload.out << upload.err << log();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(upload.out, found, std::regex("Log upload finished: ([0-9]{9})"))) << upload.out;
    const std::string reference = found[1];

    // The archive on the service: the daemon's bundle, with epp_gui's own zip inside it.
    std::vector<nlohmann::json> uploads;
    for (const auto& entry : sim.journal()) {
        if (entry.at("path").get<std::string>().starts_with("/upload_vpn_logs/v1/")) uploads.push_back(entry);
    }
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].at("path").get<std::string>().find("-31337-ep-e2e-real-"), std::string::npos);
    EXPECT_NE(uploads[0].at("path").get<std::string>().find("-" + reference + "/"), std::string::npos);
    const fs::path bundle = root.path() / "received_bundle.zip";
    ASSERT_TRUE(write_file(bundle, base64_decode(uploads[0].at("body_b64").get<std::string>())));
    const auto entries = testing::read_zip(bundle);
    const auto gui_zip = std::find_if(entries.begin(), entries.end(), [](const testing::ZipEntry& e) {
        return e.name.starts_with("epp_gui_logs_") && e.name.ends_with(".zip");
    });
    ASSERT_NE(gui_zip, entries.end());
    const bool has_daemon_log = std::any_of(entries.begin(), entries.end(),
                                            [](const testing::ZipEntry& e) { return e.name.ends_with("epp.log"); });
    EXPECT_TRUE(has_daemon_log);
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.name.ends_with("secrets.ini") || entry.name.ends_with("core_cfg") ||
                     entry.name.ends_with("privkey.pem"))
            << entry.name;
    }
    const fs::path inner = root.path() / "received_gui.zip";
    ASSERT_TRUE(write_file(inner, gui_zip->content));
    const auto gui_entries = testing::read_zip(inner);
    ASSERT_EQ(gui_entries.size(), 1u);
    EXPECT_EQ(gui_entries[0].name, "epp_gui/epp_gui.log");
    EXPECT_NE(gui_entries[0].content.find("epp_gui enroll"), std::string::npos) << gui_entries[0].content;
    EXPECT_NE(gui_entries[0].content.find("epp_gui upload-logs"), std::string::npos) << gui_entries[0].content;
    // The GUI's log never holds the enrolment token.
    EXPECT_EQ(gui_entries[0].content.find("e2e-enrol-token"), std::string::npos);

    // A proxy that refuses the bundle: the failure comes with its reason, the status and what was answered.
    sim.add_reply(nlohmann::json{{"method", "POST"},
                                 {"path_regex", "/upload_vpn_logs/v1/.*"},
                                 {"status", 413},
                                 {"body", "<html><title>413 Request Entity Too Large</title></html>"},
                                 {"times", 1}});
    auto refused = gui({"upload-logs"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    std::smatch reason;
    ASSERT_TRUE(std::regex_search(refused.out, reason, std::regex("Log upload finished: FAILED: (.*)\n")))
        << refused.out;
    // The status and the page's size, never its text.
    EXPECT_EQ(reason[1].str(), "Uploading logs failed: request_status=413, reponse=56 bytes");
}

// Replies that carry credentials (the anti-tamper seeds, a password, JSON written into a text), written plainly,
// with blanks, with escaped names or cut short, at a success or an error status, reach no line of the daemon's log,
// its console, epp_gui's output or the uploaded log bundle; and no reply, however long, makes a log line longer
// than the bound of a reply's excerpt.
TEST_F(GuiE2EWithService, CredentialsInRepliesReachNoLogConsoleOutputOrBundle) {
    constexpr std::string_view kMark = "S3CRET";
    const std::vector<std::string> bodies = {
        R"({"isSuccessful":false,"error":"refused","detail":"{\"password\":\"S3CRET-in-detail\"}","cfg":{"antiTamperBypassSeeds":)"
        R"({"upgrade":"S3CRET-up","uninstall":"S3CRET-un"}},"password":"S3CRET-pw"})",
        "{\n  \"isSuccessful\" : false,\n  \"error\" : \"refused\",\n  \"cfg\" : { \"antiTamperBypassSeeds\" :\t{\n"
        "    \"upgrade\"  :  \"S3CRET-up\",\r\n    \"uninstall\"\t:\t\"S3CRET-un\" } },\n  \"password\" :\n"
        "    \"S3CRET-pw\"\n}\n",
        R"({"isSuccessful":false,"error":"refused","cfg":{"antiTamperBypassSeeds":{"\u0075pgrade":"S3CRET-up",)"
        R"("\u0075n\u0069nstall":"S3CRET-un"}},"pa\u0073sword":"S3CRET-pw"})",
        R"({"isSuccessful":false,"cfg":{"antiTamperBypassSeeds":{"\u0075pgrade" : "S3CRET-up", "uninstall":)"
        "\n\"S3CRET-un\"}},\"password\": \"S3CRET-pw",
    };
    constexpr int kStatuses[] = {200, 403, 500, 502};
    const auto scripted = [](const char* method, const std::string& path, int status, const std::string& body) {
        return nlohmann::json{{"method", method}, {"path", path}, {"status", status},
                              {"body_b64", base64_encode(body)}, {"times", 1}};
    };
    std::string gui_output;

    // Enrolment: the region lookup refuses the token once, the core configuration is refused once.
    sim.add_reply(scripted("POST", "/api/endpoint-registration/region", 500, bodies[2]));
    sim.add_reply(scripted("POST", "/api/endpoint-registration/get-core-config", 403, bodies[0]));
    auto refused = gui({"enroll", "e2e-enrol-token"});
    gui_output += refused.out + refused.err;
    ASSERT_TRUE(wait_for_log("Failed to get regional service urls. Response = ")) << log();
    // The token again (refused with 1 when the daemon took it up by itself in between).
    auto enroll = gui({"enroll", "e2e-enrol-token"});
    gui_output += enroll.out + enroll.err;
    ASSERT_TRUE(wait_for_certified_report()) << log();
    ASSERT_FALSE(sim.requests_to("/api/endpoint-registration/get-core-config").empty()) << log();

    // The status report, the configuration and the list of actions, each at every status with every body.
    struct Kind {
        const char* method;
        std::string path;
        std::vector<std::string> notification;  // what makes the daemon ask; none: its own period
    };
    const Kind kinds[] = {
        {"POST", kStatusPath, {}},
        {"POST", "/api/epp-config/getCfg", {"update_configuration"}},
        {"GET", "/api/endpoint-registration/actions", {"get_actions_v2"}},
    };
    for (const auto& kind : kinds) {
        for (const int status : kStatuses) {
            for (std::size_t b = 0; b < bodies.size(); ++b) {
                SCOPED_TRACE(kind.path + ", " + std::to_string(status) + ", body " + std::to_string(b));
                const std::size_t before = sim.requests_to(kind.path).size();
                sim.add_reply(scripted(kind.method, kind.path, status, bodies[b]));
                if (!kind.notification.empty()) sim.queue_notifications("*", kind.notification);
                // Asked for twice more: the scripted reply was certainly taken and handled.
                bool asked_again = kind.notification.empty();
                ASSERT_TRUE(testing::eventually(
                    [&] {
                        const std::size_t now = sim.requests_to(kind.path).size();
                        if (!asked_again && now == before + 1) {
                            sim.queue_notifications("*", kind.notification);
                            asked_again = true;
                        }
                        return now >= before + 2;
                    },
                    2 * testing::kWaitLimit))
                    << log();
            }
        }
    }

    // Every form of testing::credential_forms once as the status report's reply and once as the configuration's,
    // each class of status in turn (the forms at every status are ReplyStatusTest's, on the same clients).
    const auto forms = testing::credential_forms();
    constexpr int kFormStatuses[] = {200, 403, 502};
    const auto form_limit = testing::kWaitLimit * 2 + std::chrono::seconds(3) * forms.size();
    {
        const std::size_t before = sim.requests_to(kStatusPath).size();
        for (std::size_t i = 0; i < forms.size(); ++i) {
            sim.add_reply(scripted("POST", kStatusPath, kFormStatuses[i % 3], forms[i].body));
        }
        ASSERT_TRUE(testing::eventually([&] { return sim.requests_to(kStatusPath).size() > before + forms.size(); },
                                        form_limit))
            << log();
    }
    // The same forms as the configuration's and the list of actions' replies, each at another status than as the
    // status report's: one notification at a time, since each status reply takes the words queued and asks once.
    const auto answer_every_form = [&](const char* method, const std::string& path, const char* word, int shift) {
        const std::size_t before = sim.requests_to(path).size();
        for (std::size_t i = 0; i < forms.size(); ++i) {
            sim.add_reply(scripted(method, path, kFormStatuses[(i + shift) % 3], forms[i].body));
        }
        std::size_t asked_at = before;
        sim.queue_notifications("*", {word});
        return testing::eventually(
            [&] {
                const std::size_t now = sim.requests_to(path).size();
                if (now > asked_at) {
                    asked_at = now;
                    sim.queue_notifications("*", {word});
                }
                return now > before + forms.size();
            },
            form_limit);
    };
    ASSERT_TRUE(answer_every_form("POST", "/api/epp-config/getCfg", "update_configuration", 1)) << log();
    ASSERT_TRUE(answer_every_form("GET", "/api/endpoint-registration/actions", "get_actions_v2", 2)) << log();

    // Headers that carry credentials, seen only in the trace.
    {
        const std::size_t before = sim.requests_to(kStatusPath).size();
        sim.add_reply(nlohmann::json{
            {"method", "POST"}, {"path", kStatusPath}, {"status", 200}, {"json", {{"actions", nlohmann::json::array()}}},
            {"times", 1},
            {"headers",
             {{"Set-Cookie", "sid=S3CRET-cookie; HttpOnly\r\n folded=S3CRET-fold"},
              {"WWW-Authenticate", "Bearer realm=\"S3CRET-realm\""},
              {"X-Session", "S3CRET-session"},
              {"Location", "https://admin:S3CRET-ui@h.invalid/?q=S3CRET-query"}}}});
        ASSERT_TRUE(testing::eventually([&] { return sim.requests_to(kStatusPath).size() >= before + 2; },
                                        2 * testing::kWaitLimit))
            << log();
    }

    // Replies as long as a status report takes: 900 KB at an error status, 16,000 controls at a success.
    std::string page = "<html>";
    while (page.size() < 900 * 1024) page += "\x1b[2J\r\n<p>password=S3CRET-long</p>";
    const std::size_t reports = sim.requests_to(kStatusPath).size();
    sim.add_reply(scripted("POST", kStatusPath, 500, page));
    sim.add_reply(scripted("POST", kStatusPath, 200, std::string(16000, '\x01')));
    ASSERT_TRUE(testing::eventually([&] { return sim.requests_to(kStatusPath).size() >= reports + 3; },
                                    2 * testing::kWaitLimit))
        << log();

    // The log upload refused with the credentials in its reply, then a bundle that arrives.
    sim.add_reply(nlohmann::json{{"method", "POST"}, {"path_regex", "/upload_vpn_logs/v1/.*"}, {"status", 502},
                                 {"body", bodies[1]}, {"times", 1}});
    auto upload_refused = gui({"upload-logs"});
    gui_output += upload_refused.out + upload_refused.err;
    EXPECT_EQ(upload_refused.status, 1) << upload_refused.out << upload_refused.err;
    EXPECT_NE(upload_refused.out.find("Log upload finished: FAILED: "), std::string::npos) << upload_refused.out;
    auto upload = gui({"upload-logs"});
    gui_output += upload.out + upload.err;
    ASSERT_EQ(upload.status, 0) << upload.out << upload.err << log();

    std::vector<nlohmann::json> uploads;
    for (const auto& entry : sim.journal()) {
        if (entry.at("path").get<std::string>().starts_with("/upload_vpn_logs/v1/")) uploads.push_back(entry);
    }
    ASSERT_EQ(uploads.size(), 2u);
    const fs::path bundle = root.path() / "received_bundle.zip";
    ASSERT_TRUE(write_file(bundle, base64_decode(uploads.back().at("body_b64").get<std::string>())));
    const auto entries = testing::read_zip(bundle);
    bool has_daemon_log = false;
    for (const auto& entry : entries) {
        has_daemon_log = has_daemon_log || entry.name.ends_with("epp.log");
        EXPECT_EQ(entry.content.find(kMark), std::string::npos) << entry.name;
    }
    EXPECT_TRUE(has_daemon_log);

    // The daemon's log (all of it, its debug lines included), its console and epp_gui's output.
    ASSERT_TRUE(wait_for_log("Sending upload finished with params")) << log();
    const std::string text = log();
    const auto leak = text.find(kMark);
    EXPECT_EQ(leak, std::string::npos) << text.substr(leak - std::min<std::size_t>(leak, 300), 400);
    // Every status but 200 is warned of by its number alone; the replies were logged all the same, masked, at debug.
    for (const int status : {403, 500, 502}) {
        EXPECT_NE(text.find("] Got response of status " + std::to_string(status) + "\n"), std::string::npos) << status;
    }
    EXPECT_EQ(text.find("Got response of status 403 for"), std::string::npos);
    // The lines of a reply keep their member names; a value is shown only where its member is listed.
    EXPECT_NE(text.find(R"(response of getCfg: {"isSuccessful":false,"error":"refused","detail":<text, 35 bytes>,"cfg":)"
                        R"({"antiTamperBypassSeeds":{"upgrade":<text, 9 bytes>,"uninstall":<text, 9 bytes>}},)"
                        R"("password":<text, 9 bytes>})"),
              std::string::npos);
    EXPECT_NE(text.find(R"(response of actions: {"settings":[{"key":"upgrade","value":<text, 18 bytes>}]})"),
              std::string::npos);
    // The trace is on: plain headers shown, any other described.
    EXPECT_NE(text.find("<  Set-Cookie: <text, "), std::string::npos);
    EXPECT_NE(text.find("<  X-Session: <text, 14 bytes>"), std::string::npos);
    EXPECT_NE(text.find("<  Content-Type: application/json"), std::string::npos);
    EXPECT_NE(text.find("Failed to get regional service urls. Response = "), std::string::npos);
    // No warning or error line holds a piece of a reply: the forms' first characters are in none.
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string_view line(text.data() + start, end - start);
        if (line.find("] [W] [") == std::string_view::npos && line.find("] [E] [") == std::string_view::npos) continue;
        for (const auto& form : forms) {
            if (form.body.size() >= 12 && form.body[0] != '{') {
                EXPECT_EQ(line.find(form.body.substr(0, 12)), std::string_view::npos) << line;
            }
        }
    }
    for (const fs::path& console : {root.path() / "daemon.out", root.path() / "daemon.out.err"}) {
        const std::string out = read_file(console).value_or("");
        EXPECT_EQ(out.find(kMark), std::string::npos) << console;
    }
    EXPECT_EQ(gui_output.find(kMark), std::string::npos) << gui_output;

    // The longest line: a reply's excerpt at debug is at most 16 KiB; the record's head and the path add little.
    std::size_t longest = 0;
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        longest = std::max(longest, end - start);
    }
    RecordProperty("longest_log_line_bytes", static_cast<int>(longest));
    std::printf("longest line of epp.log: %zu bytes\n", longest);
    // The 16,000 controls are no JSON: described by their size.
    EXPECT_NE(text.find("response of sync/UpdateClientStatus: <text, 16000 bytes>\n"), std::string::npos);
    EXPECT_LE(longest, 16 * 1024u + 512u);
}

// A refused enrolment shows the person enrolling the service's own reason, whole; a warning only describes it.
TEST_F(GuiE2EWithService, RefusedEnrolmentShowsTheServiceReasonWholeAndTheLogDescribesIt) {
    constexpr const char* kStart = "/api/endpoint-registration/registration/start";
    struct Case {
        const char* name;
        std::string error;
        std::string shown;  // the reason `epp_gui state` shows
    };
    const Case cases[] = {
        {"plain", "Endpoint limit reached", "Endpoint limit reached"},
        {"names the token", "The enrolment token was already used", "The enrolment token was already used"},
        {"quotes what it was sent", "Rejected: password: S3CRET-e2e", "Rejected: password: S3CRET-e2e"},
    };
    std::string shown;  // what the last case showed: each case waits for the status to change
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.add_reply(nlohmann::json{{"method", "POST"},
                                     {"path", kStart},
                                     {"times", 1},
                                     {"json", {{"isSuccessful", false}, {"error", c.error}}}});
        const auto before = sim.requests_to(kStart).size();
        auto enroll = gui({"enroll", "e2e-enrol-token"});
        ASSERT_EQ(enroll.status, 0) << enroll.out << enroll.err;
        const std::string previous = shown;
        ASSERT_TRUE(testing::eventually(
            [&] {
                if (sim.requests_to(kStart).size() == before) return false;
                const auto state = gui({"state"});
                std::smatch found;
                if (!std::regex_search(state.out, found, std::regex("Enrolment: +FAILED \\((.*)\\)\n"))) return false;
                shown = found[1].str();
                return shown != previous;
            },
            2 * testing::kWaitLimit))
            << log();
        EXPECT_EQ(shown, c.shown);
        auto opened = open_server_communication_status(false);
        const auto status = opened.unit->get();
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)->onboarding_state.reason, c.shown);
    }
    ASSERT_TRUE(testing::eventually([&] {
        const std::string text = log();
        const std::string line = "Failed to obtain certificate from server, reason: 2 ";
        return text.find(line) != text.rfind(line);
    })) << log();
    const std::string text = log();
    EXPECT_NE(text.find("Failed to obtain certificate from server, reason: 2 the registration service refused it with "
                        "a text of 22 bytes\n"),
              std::string::npos)
        << text;
    // No warning or error line holds the service's words.
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string_view line(text.data() + start, end - start);
        if (line.find("] [W] [") == std::string_view::npos && line.find("] [E] [") == std::string_view::npos) continue;
        EXPECT_EQ(line.find("Endpoint limit"), std::string_view::npos) << line;
        EXPECT_EQ(line.find("already used"), std::string_view::npos) << line;
        EXPECT_EQ(line.find("Rejected"), std::string_view::npos) << line;
        EXPECT_EQ(line.find(testing::kPlantedMark), std::string_view::npos) << line;
    }
    for (const fs::path& console : {root.path() / "daemon.out", root.path() / "daemon.out.err"}) {
        EXPECT_EQ(read_file(console).value_or("").find(testing::kPlantedMark), std::string::npos) << console;
    }
}

TEST_F(GuiE2EWithService, EnrolmentKilledRightAfterTheCertificateWasIssuedIsFinishedByTheRestart) {
    constexpr const char* kStart = "/api/endpoint-registration/registration/start";
    constexpr const char* kDone = "/api/endpoint-registration/registration/done";
    // The service has answered the certificate request and spent the token; it holds the daemon's next request, the
    // confirmation, and the daemon is killed while it waits.
    sim.add_reply(nlohmann::json{{"method", "POST"},
                                 {"path", kDone},
                                 {"delay_ms", 60000},
                                 {"times", 1},
                                 {"json", {{"isSuccessful", true}, {"error", ""}}}});
    auto enroll = gui({"enroll", "e2e-enrol-token"});
    ASSERT_EQ(enroll.status, 0) << enroll.out;
    ASSERT_TRUE(testing::eventually([&] { return !sim.requests_to(kDone).empty(); }, 2 * testing::kWaitLimit))
        << log();
    ::kill(daemon_, SIGKILL);
    int wait_status = 0;
    ::waitpid(daemon_, &wait_status, 0);
    daemon_ = -1;

    ASSERT_EQ(sim.requests_to(kStart).size(), 1u);
    const std::string agent_id =
        nlohmann::json::parse(sim.requests_to(kStart)[0].at("body").get<std::string>()).at("agentID");
    ASSERT_EQ(sim.issued().size(), 1u);
    const std::string serial = sim.issued()[0].at("serial");
    // What the stop left is not taken for an enrolment.
    EXPECT_EQ(check_registration(false), false);
    EXPECT_TRUE(fs::exists(root.data_dir() / "local" / "pending_enrolment.json"));

    daemon_ = spawn({ZELK_DAEMON_PATH}, root.path() / "daemon.out");
    ASSERT_GT(daemon_, 0);
    // The restarted daemon reports its status with the certificate of the spent token.
    ASSERT_TRUE(wait_for_certified_report()) << log();
    EXPECT_EQ(sim.requests_to(kStatusPath).front().at("client_cert").at("serial"), serial);
    EXPECT_EQ(sim.requests_to(kStart).size(), 1u);
    EXPECT_EQ(sim.requests_to(kDone).size(), 2u);
    EXPECT_EQ(sim.issued().size(), 1u);
    EXPECT_EQ(check_registration(false), true);
    auto opened = open_server_communication_status(false);
    const auto status = opened.unit->get();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)->agentId, agent_id);
    EXPECT_EQ((*status)->identity, (AgentIdentity{31337, "ep-e2e-real"}));
    EXPECT_FALSE(fs::exists(root.data_dir() / "local" / "pending_enrolment.json"));
    EXPECT_NE(log().find("Finishing the pending enrolment of agent " + agent_id), std::string::npos);
    EXPECT_EQ(log().find("e2e-enrol-token"), std::string::npos);
}

}  // namespace
}  // namespace zelk
