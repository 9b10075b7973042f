/*
 * Exercises how the GUI communicator task treats commands from the GUI: parsing, the age check,
 * dispatch, and the reply. A command goes in as serialized bytes and may yield an immediate reply;
 * work for other tasks is parked until a tick hands it to ops, so tests check the reply first and
 * then tick. State and quarantine replies are built from statuses that a test stores in the shared
 * world beforehand, and the captured log serves as a second witness. The mapping tests at the
 * middle of the suite call the conversion functions directly with raw values, including ones
 * outside the enums.
 */
#include "gui/testing/gui_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

using proto::ipc::ClientToService;
using proto::ipc::S2cEppState;
using proto::ipc::ServiceToClient;
using testing::payload;

// Encodes a protobuf base-128 varint, seven bits per byte with the lowest group first. For
// example, 300 gives 0xac 0x02: the low seven bits are 0x2c, flagged with 0x80 because 2 is left
// over. The do-while matters for zero, which must still produce one byte.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        // The shift has already happened, so a nonzero value here means more bytes follow and the
        // continuation bit is needed.
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}

// Owns a fresh task per test and wraps it with shortcuts for sending commands and seeding
// statuses. The process overloads end in process_client_command, so a test can pass either raw
// bytes, even malformed ones, or a message it has edited.
class GuiCommandsTest : public testing::GuiFixture {
protected:
    GuiCommandsTest() : task(make_task()) {}

    std::optional<ServiceToClient> process(const std::string& bytes) { return task->process_client_command(bytes, peer); }
    std::optional<ServiceToClient> process(const ClientToService& message) {
        return process(message.SerializeAsString());
    }
    // Parses the fixture's ready-made request back into a message, so that a test can add a body
    // or change the timestamp before sending it.
    ClientToService command(ClientToService::Commands cmd) {
        ClientToService message;
        message.ParseFromString(request(cmd));
        return message;
    }
    // What the next tick forwards.
    std::vector<testing::SentMessage> forwarded() {
        // Runs exactly one tick; taking from ops also empties it, so a second call shows just what
        // was sent after the first.
        task->run_task(make_message<messages::gui_communicator::Tick>(), ops);
        return ops.take();
    }
    // Sends a real query rather than reading the task's internals, so each call rebuilds the state
    // from whatever the world holds at that moment.
    S2cEppState state() {
        auto reply = process(request(ClientToService::QueryEppState));
        EXPECT_TRUE(reply);
        EXPECT_EQ(reply->cmd(), ServiceToClient::VPNStateAndStats);
        EXPECT_TRUE(reply->has_vpn_state());
        return reply->vpn_state();
    }
    // Stores a newly built status, so server fields set by an earlier store do not survive the
    // call.
    void store_server(OnboardingStatus onboarding, bool connected = true) {
        ServerCommunicatorStatus status;
        status.onboarding_state.status = onboarding;
        status.onboarding_state.reason = "why";
        status.connected = connected;
        world.server_communication_status().store(status);
    }
    void store_security(int protection, std::optional<std::string> error = std::nullopt) {
        SecurityTaskStatus status;
        status.protection_state = protection;
        status.error = std::move(error);
        world.security_status().store(status);
    }

    std::unique_ptr<GuiCommunicatorTask> task;
};

TEST_F(GuiCommandsTest, AgeRule) {
    struct Case {
        const char* name;
        // Each row must hold a value, because the loop dereferences it without checking.
        std::optional<std::uint64_t> timestamp_ms;
        bool handled;
    };
    const std::uint64_t now = static_cast<std::uint64_t>(now_ms());
    // The rows pin both edges of the window: an age of exactly 180 s passes, a single millisecond
    // more is rounded up to 181 and refused, and a timestamp from the future is refused as well.
    const Case cases[] = {
        {"now", now, true},
        {"180 s old", now - 180'000, true},
        {"180.001 s old counts as 181 (whole seconds)", now - 180'001, false},
        {"181 s old", now - 181'000, false},
        {"5 s ahead", now + 5'000, false},
        {"zero", 0, false},
    };
    for (const auto& c : cases) {
        // The log line is checked in both directions, so a line left over from a refused case
        // would fail an accepted case placed after it.
        logs.clear();
        ClientToService message = command(ClientToService::QueryEppState);
        message.set_timestamp(*c.timestamp_ms);
        const auto reply = process(message);
        EXPECT_EQ(reply.has_value(), c.handled) << c.name;
        EXPECT_EQ(logs.contains("Ignoring stale command"), !c.handled) << c.name;
    }
    // A stale command for another task is dropped too.
    ClientToService stale = command(ClientToService::StartOnDemandScan);
    // An accepted StartOnDemandScan gets no reply either, so the empty reply alone proves nothing;
    // the empty tick below shows that the command was dropped.
    stale.set_timestamp(now - 181'000);
    EXPECT_FALSE(process(stale));
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(GuiCommandsTest, UnknownCommandsAreLoggedAndUnanswered) {
    // These bytes supply a current timestamp, so the commands get past the age check and reach the
    // dispatch. The command number is appended afterwards, and protobuf lets the last occurrence
    // of a singular field win.
    const std::string stamp = command(ClientToService::NotSet).SerializeAsString();
    // The cast in the loop turns -1 into 64 one bits, which the varint spreads over ten bytes, the
    // same form protobuf uses for negative enum values.
    for (std::int64_t cmd : {0LL, 7LL, 2LL, 35LL, 46LL, -1LL}) {
        logs.clear();
        // Unknown numbers are set on the wire: field 2, varint.
        const auto reply = process(stamp + "\x10" + varint(static_cast<std::uint64_t>(cmd)));
        EXPECT_FALSE(reply) << cmd;
        EXPECT_TRUE(logs.contains("Unknown message command " + std::to_string(cmd))) << cmd;
    }
    // The log is cleared on each pass, so this relies on -1 being the last value in the list.
    EXPECT_TRUE(logs.contains("Command from GUI: -1, age: 0"));
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(GuiCommandsTest, AFailedParseIsAnsweredWithTheErrorAndDispatchesNothing) {
    ClientToService with_token = command(ClientToService::RegisterAgent);
    with_token.mutable_registrationtoken()->set_token("secret-token");
    std::string torn = with_token.SerializeAsString();
    // Losing the final byte leaves the last field shorter than its encoding promises, so the
    // parser must fail at the end of the input.
    torn.pop_back();
    ClientToService bad_utf8 = command(ClientToService::RegisterAgent);
    // The bytes are appended by hand to put invalid UTF-8 into a string field. 0xe2 0x01 decodes
    // to 226, which is 28 * 8 + 2: field 28, length-delimited. Three bytes follow: tag 0x0a for
    // field 1, length 1, and 0xff, which cannot occur in UTF-8.
    const std::string bad_utf8_bytes =
        bad_utf8.SerializeAsString() + "\xe2\x01\x03\x0a\x01\xff";  // field 28 {token: "\xff"}
    // The third input fails at the first tag: each 0xff has its continuation bit set, so the
    // varint never ends.
    for (const std::string& bytes : {torn, bad_utf8_bytes, std::string("\xff\xff\xff")}) {
        logs.clear();
        const auto reply = process(bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->cmd(), ServiceToClient::CommandParseError);
        // The error reply carries its command number alone, with no body.
        EXPECT_EQ(reply->body_case(), ServiceToClient::BODY_NOT_SET);
        EXPECT_TRUE(logs.contains("Failed to parse message from GUI"));
    }
    EXPECT_TRUE(forwarded().empty());
    EXPECT_FALSE(logs.contains_substring("secret-token"));
}

// Sends one command after another without a tick, then checks that a single tick delivers the
// parked messages in arrival order. The indexes into sent below therefore follow the order of the
// process calls, and inserting a command that is forwarded shifts the later ones.
TEST_F(GuiCommandsTest, EachCommandReachesItsTargetOnTheNextTick) {
    ClientToService register_agent = command(ClientToService::RegisterAgent);
    register_agent.mutable_registrationtoken()->set_token("tok-123");
    auto reply = process(register_agent);
    ASSERT_TRUE(reply);
    // The GUI gets an acknowledgement at once, although the registration itself is still parked
    // and leaves with the tick.
    EXPECT_EQ(reply->cmd(), ServiceToClient::RegistrationRequestReceived);
    EXPECT_TRUE(reply->registration_request_received().processing());
    EXPECT_FALSE(logs.contains_substring("tok-123"));

    // Without a token the command is still accepted; it is forwarded with an empty string, seen in
    // sent[1].
    EXPECT_TRUE(process(command(ClientToService::RegisterAgent)).has_value());

    // Two requests of the GUI's own for its logs, which the two archives below answer.
    EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    ClientToService log_data = command(ClientToService::PlatformLogData);
    log_data.mutable_platformlogdata()->set_zipfilepath("/home/u/gui.zip");
    log_data.mutable_platformlogdata()->set_fromgui(true);
    EXPECT_FALSE(process(log_data));
    ClientToService empty_path = command(ClientToService::PlatformLogData);
    // Calling the mutable accessor is enough to make the body present with its fields at their
    // defaults. It arrives as an empty path, not a missing one, and still uses up one of the two
    // open requests.
    empty_path.mutable_platformlogdata();
    EXPECT_FALSE(process(empty_path));

    EXPECT_FALSE(process(command(ClientToService::StartOnDemandScan)));
    EXPECT_FALSE(process(command(ClientToService::StopOnDemandScan)));
    ClientToService upgrade = command(ClientToService::UpgradeStart);
    upgrade.mutable_pincode()->set_value(123456);
    EXPECT_FALSE(process(upgrade));
    EXPECT_FALSE(process(command(ClientToService::UninstallStart)));
    EXPECT_FALSE(process(command(ClientToService::EnableAntiTamper)));
    EXPECT_FALSE(process(command(ClientToService::DisableAntiTamper)));
    // The two anti-tamper commands end in a log line: they add nothing to the messages forwarded
    // below.
    EXPECT_TRUE(logs.contains("Received a EnableAntiTamper GUI command, this should not happen!"));
    EXPECT_TRUE(logs.contains("Received a DisableAntiTamper GUI command, this should not happen!"));

    EXPECT_TRUE(ops.take().empty()) << "parked, not sent, until the tick";
    const auto sent = forwarded();
    // Eight comes from two registrations, two archives, scan start, scan stop, upgrade and
    // uninstall. The two UploadLogs commands and the two anti-tamper commands forward nothing.
    ASSERT_EQ(sent.size(), 8u);
    namespace sc = messages::server_communicator;
    namespace sec = messages::security;
    EXPECT_EQ(sent[0].task, kServerCommunicatorTaskName);
    EXPECT_EQ(sent[0].type, 5);
    EXPECT_EQ(payload<sc::Register>(sent[0]), "tok-123");
    EXPECT_EQ(payload<sc::Register>(sent[1]), "");
    EXPECT_EQ(sent[2].task, kServerCommunicatorTaskName);
    EXPECT_EQ(sent[2].type, 4);
    const auto& with_archive = payload<sc::BeginLogUpload>(sent[2]);
    EXPECT_EQ(with_archive.zip_path, std::optional<std::string>("/home/u/gui.zip"));
    EXPECT_TRUE(with_archive.from_gui);
    EXPECT_EQ(with_archive.zip_owner_uid, std::optional<std::uint32_t>(::getuid()));
    const auto& empty = payload<sc::BeginLogUpload>(sent[3]);
    EXPECT_EQ(empty.zip_path, std::optional<std::string>(""));
    EXPECT_FALSE(empty.from_gui);
    EXPECT_EQ(sent[4].task, kSecurityTaskName);
    EXPECT_EQ(sent[4].type, 5);
    // The scan messages carry a null payload, so their type number alone tells start from stop.
    EXPECT_EQ(payload<sec::RunFullScan>(sent[4]), nullptr);
    EXPECT_EQ(sent[5].type, 6);
    EXPECT_EQ(payload<sec::TerminateFullScan>(sent[5]), nullptr);
    EXPECT_EQ(sent[6].task, kSecurityTaskName);
    EXPECT_EQ(sent[6].type, 11);
    const auto& up = payload<sec::DisableAntiTamperWithPincode>(sent[6]);
    // The deadline lies 900 seconds ahead, or 15 minutes, and is counted on the steady clock
    // rather than in wall time.
    EXPECT_EQ(up.until, steady_seconds() + 900);
    EXPECT_EQ(up.kind, DisableAntiTamperWithPincodeMessageData::Upgrade);
    EXPECT_EQ(up.pincode, 123456u);
    const auto& un = payload<sec::DisableAntiTamperWithPincode>(sent[7]);
    EXPECT_EQ(un.kind, DisableAntiTamperWithPincodeMessageData::Uninstall);
    // The uninstall command was sent without a pincode body, which is forwarded as 0 rather than
    // being refused.
    EXPECT_EQ(un.pincode, 0u);

    // The first tick drained the queue, so a second one must not deliver the messages again.
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(GuiCommandsTest, AnArchiveIsTakenOnlyAsTheAnswerToARequestForIt) {
    // A refused archive and an accepted one both go unanswered, so the difference shows up just in
    // the forwarded paths and the log.
    auto archive = [&](const std::string& path) {
        ClientToService message = command(ClientToService::PlatformLogData);
        message.mutable_platformlogdata()->set_zipfilepath(path);
        EXPECT_FALSE(process(message));
    };
    // Ticks once and lists the paths in sending order. A missing path becomes "-", which keeps it
    // distinct from an empty one.
    auto forwarded_paths = [&] {
        std::vector<std::string> paths;
        for (const auto& sent : forwarded()) {
            paths.push_back(payload<messages::server_communicator::BeginLogUpload>(sent).zip_path.value_or("-"));
        }
        return paths;
    };
    using Paths = std::vector<std::string>;

    // Nobody asked: nothing starts, however often it comes.
    for (int i = 0; i < 9; ++i) archive("/tmp/unasked.zip");
    EXPECT_EQ(forwarded_paths(), Paths{});
    // Nine lines for nine archives: this refusal is logged every time, unlike the thinned-out log
    // of state queries.
    EXPECT_EQ(logs.count("Ignoring PlatformLogData: the daemon did not ask for the GUI's logs"), 9u);

    // One request, one archive taken; a repeat is dropped.
    EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    archive("/tmp/first.zip");
    archive("/tmp/again.zip");
    // The first archive used up the request, so the second found none open even though no tick had
    // run in between.
    EXPECT_EQ(forwarded_paths(), Paths{"/tmp/first.zip"});

    // Many requests keep at most two open.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    for (const char* path : {"/tmp/a.zip", "/tmp/b.zip", "/tmp/c.zip"}) archive(path);
    // Five requests leave two open, so a.zip and b.zip use them up and c.zip is dropped. No
    // request is left over to affect the timing checks that follow.
    EXPECT_EQ(forwarded_paths(), (Paths{"/tmp/a.zip", "/tmp/b.zip"}));

    // A request stays open ten minutes, not longer.
    EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    // Exactly 600 seconds is still in time, while 601 is too late.
    clock->advance(std::chrono::seconds(600));
    archive("/tmp/in-time.zip");
    EXPECT_FALSE(process(command(ClientToService::UploadLogs)));
    clock->advance(std::chrono::seconds(601));
    archive("/tmp/too-late.zip");
    // The accepted archive sat parked while the clock moved on another 601 seconds and is sent all
    // the same: the limit applies to the open request, not to an archive already taken.
    EXPECT_EQ(forwarded_paths(), Paths{"/tmp/in-time.zip"});
}

TEST_F(GuiCommandsTest, StateWithEveryUnitEmpty) {
    const auto s = state();
    EXPECT_EQ(s.state(), proto::ipc::AppStateEppStarting);
    EXPECT_EQ(s.currentprofilename(), "");
    EXPECT_EQ(s.errors_size(), 0);
    for (auto module : {s.realtimeprotection(), s.behavioralprotection(), s.antitamperprotection(),
                        s.antiexploitprotection(), s.edrprotection()}) {
        // With no security status stored, the modules report STARTING. This differs from
        // UNKNOWN_STATUS, which the test with the throwing query finds when the modules were never
        // filled in.
        EXPECT_EQ(module, S2cEppState::STARTING);
    }
    // The scan section is left out altogether, so the GUI can tell "nothing known" from a scan
    // with zero progress.
    EXPECT_FALSE(s.has_ondemandprotection());
}

TEST_F(GuiCommandsTest, StateTable) {
    struct Case {
        const char* name;
        std::optional<OnboardingStatus> onboarding;
        std::optional<int> protection;
        std::optional<std::string> security_error;
        proto::ipc::AppState expected;
        std::vector<std::string> errors;
    };
    // The rows show the precedence. A stored onboarding status other than Certified gives
    // NeedAttention even when protection is 1, and its text comes before the security error. A
    // missing server status does not count as unregistered, so protection decides there. With a
    // certified device, 0 gives Starting, 1 Protected, 2 NotProtected, and 3 and 4 NeedAttention;
    // 4 does so here without any error text.
    const Case cases[] = {
        {"not enrolled, protected", OnboardingStatus::NeedsToken, 1, std::nullopt,
         proto::ipc::AppStateEppNeedAttention, {"Device is not registered"}},
        {"enrolled, not protected", OnboardingStatus::Certified, 2, std::nullopt, proto::ipc::AppStateEppNotProtected,
         {}},
        {"enrolled, protected", OnboardingStatus::Certified, 1, std::nullopt, proto::ipc::AppStateEppProtected, {}},
        {"enrolled, component failed", OnboardingStatus::Certified, 3, "atc failed",
         proto::ipc::AppStateEppNeedAttention, {"atc failed"}},
        {"enrolled, engine failed", OnboardingStatus::Certified, 4, std::nullopt, proto::ipc::AppStateEppNeedAttention,
         {}},
        {"enrolled, no state yet", OnboardingStatus::Certified, 0, std::nullopt, proto::ipc::AppStateEppStarting, {}},
        {"no server status, protected", std::nullopt, 1, std::nullopt, proto::ipc::AppStateEppProtected, {}},
        {"not enrolled, no security status", OnboardingStatus::Blocked, std::nullopt, std::nullopt,
         proto::ipc::AppStateEppNeedAttention, {"Device is not registered"}},
        {"both errors in order", OnboardingStatus::Failed, 2, "engine error", proto::ipc::AppStateEppNeedAttention,
         {"Device is not registered", "engine error"}},
    };
    for (const auto& c : cases) {
        // Both units are emptied first, because a row without a value means an absent status, not
        // the one left by the previous row.
        world.server_communication_status().clear();
        world.security_status().clear();
        if (c.onboarding) store_server(*c.onboarding);
        if (c.protection) store_security(*c.protection, c.security_error);
        const auto s = state();
        EXPECT_EQ(s.state(), c.expected) << c.name;
        EXPECT_EQ(std::vector<std::string>(s.errors().begin(), s.errors().end()), c.errors) << c.name;
    }
}

TEST_F(GuiCommandsTest, StateCarriesServerDatabaseAndModuleFields) {
    Cfg cfg;
    cfg.profileId = 3;
    cfg.cfgVersion = 9;
    cfg.profileName = "Office";
    world.cfg().store(cfg);
    ServerCommunicatorStatus server;
    server.onboarding_state = {OnboardingStatus::Certified, "ok"};
    server.connected = true;
    server.deleted = true;
    server.cert_expired = false;
    server.identity = AgentIdentity{42, "ep-1"};
    world.server_communication_status().store(server);
    DbUpdaterStatus dus;
    // Each slot gets its own time so that the checks reveal which slot feeds which field: slot 0
    // the behavioral database, 1 the malware database, 2 the signatures. The 999 of slot 3 must
    // not show up as the anti-exploit time, which stays 0 because its own slot is empty.
    dus.dbs[0] = MalwareDbStatus{MalwareDbStatus::State::Outdated, std::nullopt, "", 100, 1};
    dus.dbs[1] = MalwareDbStatus{MalwareDbStatus::State::UpToDate, std::nullopt, "", 200, 1};
    dus.dbs[2] = MalwareDbStatus{std::nullopt, std::nullopt, "", 300, 1};
    dus.dbs[3] = MalwareDbStatus{MalwareDbStatus::State::Offline, std::nullopt, "", 999, 1};
    world.dus().store(dus);
    SecurityTaskStatus security;
    security.protection_state = 1;
    security.onaccess.status = ModuleStatus::Running;
    security.atc.status = ModuleStatus::Disabled;
    security.anti_tamper.status = ModuleStatus::Partial;
    security.anti_exploit.status = ModuleStatus::CannotStart;
    security.edr.status = ModuleStatus::Error;
    // The file name holds a byte that is not valid UTF-8. Protobuf text fields need UTF-8, so the
    // reply carries U+FFFD (0xef 0xbf 0xbd) in its place.
    security.on_demand_scan = {true, std::string("/tmp/bad\xff.bin"), 0.5f, "scan-1"};
    world.security_status().store(security);

    const auto s = state();
    EXPECT_EQ(s.currentprofilename(), "Office");
    EXPECT_TRUE(s.connectedtoserver());
    EXPECT_TRUE(s.endpointdeleted());
    EXPECT_FALSE(s.certexpired());
    EXPECT_EQ(s.onboardingstatus(), S2cEppState::CERTIFIED);
    EXPECT_EQ(s.onboardingreason(), "ok");
    EXPECT_EQ(s.endpointid(), "ep-1");
    EXPECT_EQ(s.accountid(), 42);
    EXPECT_EQ(s.malwaredbstate(), S2cEppState::UP_TO_DATE);
    EXPECT_EQ(s.malwaredbupdatetime(), 200);
    EXPECT_EQ(s.signaturesstate(), S2cEppState::UNKNOWN_STATE);
    EXPECT_EQ(s.signaturesupdatetime(), 300);
    EXPECT_EQ(s.behavioraldbstate(), S2cEppState::OUTDATED);
    EXPECT_EQ(s.behavioraldbupdatetime(), 100);
    EXPECT_EQ(s.antiexploitdbstate(), S2cEppState::UNKNOWN_STATE);
    EXPECT_EQ(s.antiexploitdbupdatetime(), 0);
    EXPECT_EQ(s.realtimeprotection(), S2cEppState::RUNNING);
    EXPECT_EQ(s.behavioralprotection(), S2cEppState::DISABLED);
    EXPECT_EQ(s.antitamperprotection(), S2cEppState::PARTIAL);
    EXPECT_EQ(s.antiexploitprotection(), S2cEppState::CANT_START);
    EXPECT_EQ(s.edrprotection(), S2cEppState::ERROR);
    EXPECT_TRUE(s.ondemandprotection().isinprogress());
    EXPECT_EQ(s.ondemandprotection().lastscannedfile(), "/tmp/bad\xef\xbf\xbd.bin");
    EXPECT_FLOAT_EQ(s.ondemandprotection().progress(), 0.5f);
    EXPECT_EQ(s.ondemandprotection().currentscanid(), "scan-1");
    EXPECT_EQ(s.state(), proto::ipc::AppStateEppProtected);

    // The profile copy changes only with the profile id or version.
    cfg.profileName = "Renamed";
    world.cfg().store(cfg);
    // Id 3 and version 9 are unchanged, so the stored rename stays invisible until the version
    // becomes 10.
    EXPECT_EQ(state().currentprofilename(), "Office");
    cfg.cfgVersion = 10;
    world.cfg().store(cfg);
    EXPECT_EQ(state().currentprofilename(), "Renamed");
}

// The two halves make the query fail at different depths, and together they fix the order of
// filling: profile name, server fields, databases, then security. Moving a step changes what the
// GUI receives after a failure.
TEST_F(GuiCommandsTest, AStateQueryThatThrowsIsAnsweredAsFilledSoFar) {
    Cfg cfg;
    cfg.profileName = "P";
    world.cfg().store(cfg);
    ServerCommunicatorStatus server;
    server.onboarding_state.status = OnboardingStatus::NeedsToken;
    server.connected = true;
    // An empty cert_expired stops the query inside the server part. The name, the connection flag
    // and the NeedAttention for the missing registration are already set by then, while the
    // onboarding status is not.
    server.cert_expired.reset();
    world.server_communication_status().store(server);
    store_security(1);
    auto s = state();
    EXPECT_TRUE(logs.contains_substring("Exception during handle_state_query: "));
    EXPECT_EQ(s.currentprofilename(), "P");
    EXPECT_TRUE(s.connectedtoserver());
    EXPECT_EQ(s.state(), proto::ipc::AppStateEppNeedAttention);
    EXPECT_EQ(s.onboardingstatus(), S2cEppState::UNKNOWN);
    EXPECT_EQ(s.realtimeprotection(), S2cEppState::UNKNOWN_STATUS);

    logs.clear();
    // The fresh status replaces the one with the empty cert_expired, so the query now gets past
    // the server part and fails later.
    store_server(OnboardingStatus::Certified);
    DbUpdaterStatus short_dus;
    // Four slots are too few for the query, which throws while reading the databases.
    short_dus.dbs.resize(4);
    world.dus().store(short_dus);
    s = state();
    EXPECT_TRUE(logs.contains_substring("Exception during handle_state_query: "));
    EXPECT_EQ(s.onboardingstatus(), S2cEppState::CERTIFIED);
    // Protection 1 is still stored from above and would give Protected, but the query fails before
    // it evaluates the security status, so the state remains Starting.
    EXPECT_EQ(s.state(), proto::ipc::AppStateEppStarting);
    EXPECT_EQ(s.realtimeprotection(), S2cEppState::UNKNOWN_STATUS);
}

TEST_F(GuiCommandsTest, OnboardingMapping) {
    const std::pair<int, S2cEppState::OnboardingStatus> table[] = {
        {0, S2cEppState::UNKNOWN}, {1, S2cEppState::NEEDS_TOKEN}, {2, S2cEppState::FAILED},
        {4, S2cEppState::CERTIFIED}, {5, S2cEppState::BLOCKED}, {6, S2cEppState::BAD_TOKEN},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(toS2cEppState(in), out) << in;
    // 3 is a gap inside the range, not just a value beyond its end, so a plain range check in the
    // mapping would not be enough.
    for (int bad : {3, 7, -1}) {
        logs.clear();
        EXPECT_EQ(toS2cEppState(bad), S2cEppState::UNKNOWN);
        EXPECT_TRUE(logs.contains("bad OnboardingStatus value: " + std::to_string(bad)));
    }
}

TEST_F(GuiCommandsTest, ModuleMapping) {
    const std::pair<int, S2cEppState::ModuleStatus> table[] = {
        {0, S2cEppState::STARTING}, {1, S2cEppState::RUNNING},  {2, S2cEppState::DISABLED},
        {3, S2cEppState::CANT_START}, {5, S2cEppState::ERROR}, {6, S2cEppState::PARTIAL},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(get_module_status(in), out) << in;
    // Value 4 is a known status that should have been refined before it got here; it is shown as
    // ERROR and logged, not treated as a bad number.
    EXPECT_EQ(get_module_status(4), S2cEppState::ERROR);
    EXPECT_TRUE(logs.contains("got ModuleStatus::NotRunning, which should have been enriched"));
    for (int bad : {7, -1}) {
        EXPECT_EQ(get_module_status(bad), S2cEppState::UNKNOWN_STATUS);
        EXPECT_TRUE(logs.contains("bad ModuleStatus value: " + std::to_string(bad)));
    }
}

TEST_F(GuiCommandsTest, DatabaseMapping) {
    using State = MalwareDbStatus::State;
    auto slot = [](std::optional<State> state) {
        return std::optional<MalwareDbStatus>(MalwareDbStatus{state, std::nullopt, "", 77, 1});
    };
    // An empty slot gives time 0, whereas a slot without a state keeps its time of 77. The
    // explicit int64 gives make_pair the same type as the function's result, which the comparison
    // needs.
    EXPECT_EQ(get_db_state(std::nullopt), std::make_pair(S2cEppState::UNKNOWN_STATE, std::int64_t{0}));
    EXPECT_EQ(get_db_state(slot(std::nullopt)), std::make_pair(S2cEppState::UNKNOWN_STATE, std::int64_t{77}));
    const std::pair<State, S2cEppState::DbState> table[] = {
        {State::UpToDate, S2cEppState::UP_TO_DATE}, {State::Updating, S2cEppState::UPDATING},
        {State::Outdated, S2cEppState::OUTDATED},   {State::Offline, S2cEppState::OFFLINE},
        {State::InternalError, S2cEppState::INTERNAL_ERROR},
    };
    for (const auto& [in, out] : table) {
        EXPECT_EQ(get_db_state(slot(in)), std::make_pair(out, std::int64_t{77}));
    }
    // A state outside the enum loses its meaning but not its update time.
    EXPECT_EQ(get_db_state(slot(static_cast<State>(9))), std::make_pair(S2cEppState::UNKNOWN_STATE, std::int64_t{77}));
    EXPECT_TRUE(logs.contains("bad (MalwareDbStatus::State value: 9"));
}

TEST_F(GuiCommandsTest, QuarantineListIsCutToTheIpcBound) {
    // With no security status the GUI still gets a list reply, just an empty one.
    EXPECT_EQ(process(request(ClientToService::GetQuarantineFiles))->quarantine_files_list().files_size(), 0);
    SecurityTaskStatus security;
    security.quarantined_files.emplace();
    // Path, id and date take roughly 50 bytes an entry, so 200 entries come to about 10,000 bytes,
    // well over the bound of 8192. Shorter paths or fewer entries could let the list fit and
    // defeat the test.
    for (int i = 0; i < 200; ++i) {
        security.quarantined_files->push_back(QuarantinedFile{
            "q-" + std::to_string(i), "/home/user/Downloads/file-" + std::to_string(i) + ".exe",
            1'700'000'000'000ULL + static_cast<std::uint64_t>(i), std::nullopt, std::nullopt});
    }
    world.security_status().store(security);
    const auto reply = process(request(ClientToService::GetQuarantineFiles));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd(), ServiceToClient::QuarantineFileList);
    const auto& files = reply->quarantine_files_list().files();
    ASSERT_GT(files.size(), 0);
    ASSERT_LT(files.size(), 200);
    // The bound applies to the whole reply, including the total count, not to the entries alone.
    EXPECT_LE(reply->ByteSizeLong(), 8192u);
    EXPECT_EQ(reply->quarantine_files_list().total_count(), 200u) << "a cut list says so";
    // The cut keeps the front of the stored list in its order, so entry i of the reply must be
    // entry i of the source.
    for (int i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].id(), "q-" + std::to_string(i));
        EXPECT_EQ(files[i].file_path(), (*security.quarantined_files)[static_cast<std::size_t>(i)].path);
        EXPECT_EQ(files[i].quarantined_date(), 1'700'000'000'000ULL + static_cast<std::uint64_t>(i));
    }
    // Nothing that fitted was left out.
    ServiceToClient one_more = *reply;
    auto* next = one_more.mutable_quarantine_files_list()->add_files();
    const auto& source = (*security.quarantined_files)[static_cast<std::size_t>(files.size())];
    next->set_file_path(source.path);
    next->set_id(source.id);
    next->set_quarantined_date(source.timestamp);
    EXPECT_GT(one_more.ByteSizeLong(), 8192u);
    EXPECT_TRUE(logs.contains_substring("quarantine files out of 200."));

    // The reply's bytes through the handler path parse back the same.
    const auto bytes = task->handle_message_from_client(request(ClientToService::GetQuarantineFiles), peer);
    ASSERT_TRUE(bytes);
    ServiceToClient parsed;
    ASSERT_TRUE(parsed.ParseFromString(*bytes));
    EXPECT_EQ(parsed.quarantine_files_list().files_size(), files.size());

    // A list that fits is sent whole, without a count.
    security.quarantined_files->resize(3);
    world.security_status().store(security);
    const auto whole = process(request(ClientToService::GetQuarantineFiles));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->quarantine_files_list().files_size(), 3);
    // A count of 0 marks a complete list, so a receiver must not read it as an empty quarantine.
    EXPECT_EQ(whole->quarantine_files_list().total_count(), 0u);

    // A list the security task already cut to the newest carries the quarantine's total.
    security.quarantined_total = 500;
    world.security_status().store(security);
    const auto newest = process(request(ClientToService::GetQuarantineFiles));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->quarantine_files_list().files_size(), 3);
    // The count is sent although the three entries fit easily, because the list was already
    // incomplete when it was stored.
    EXPECT_EQ(newest->quarantine_files_list().total_count(), 500u);
}

// A name that is not UTF-8 goes as text (replaced) and as its exact bytes, which the GUI shows; a name that is UTF-8
// goes as text alone.
TEST_F(GuiCommandsTest, AQuarantinedNameThatIsNotUtf8GoesWithItsExactBytes) {
    SecurityTaskStatus security;
    security.quarantined_files.emplace();
    // The last member holds the exact bytes of the name, and the reply passes them on when they
    // are set.
    security.quarantined_files->push_back({"q-1", "/bad-\xff", 1, std::nullopt, std::nullopt, "/bad-\xff"});
    // This name really contains U+FFFD and is valid UTF-8, yet its exact bytes are set and are
    // sent too. As text it equals the first name after replacement, so just the bytes tell the two
    // files apart.
    security.quarantined_files->push_back(
        {"q-2", "/bad-\xef\xbf\xbd", 2, std::nullopt, std::nullopt, "/bad-\xef\xbf\xbd"});
    security.quarantined_files->push_back({"q-3", "/fine-\xc3\xa9", 3, std::nullopt, std::nullopt});
    world.security_status().store(security);
    const auto reply = process(request(ClientToService::GetQuarantineFiles));
    ASSERT_TRUE(reply);
    const auto& files = reply->quarantine_files_list().files();
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].file_path(), "/bad-\xef\xbf\xbd");
    EXPECT_EQ(files[0].file_path_bytes(), "/bad-\xff");
    EXPECT_EQ(files[1].file_path(), "/bad-\xef\xbf\xbd");
    EXPECT_EQ(files[1].file_path_bytes(), "/bad-\xef\xbf\xbd");
    EXPECT_EQ(files[2].file_path(), "/fine-\xc3\xa9");
    EXPECT_EQ(files[2].file_path_bytes(), "");
    // Through the handler: the reply is a protobuf whose text fields are UTF-8 and parses back.
    const auto bytes = task->handle_message_from_client(request(ClientToService::GetQuarantineFiles), peer);
    ASSERT_TRUE(bytes);
    ServiceToClient parsed;
    ASSERT_TRUE(parsed.ParseFromString(*bytes));
    EXPECT_EQ(parsed.quarantine_files_list().files(0).file_path_bytes(), "/bad-\xff");
}

TEST_F(GuiCommandsTest, StateQueriesAreLoggedOnceInFortyOtherCommandsEachTime) {
    logs.clear();
    // Any 80 queries in a row span two full cycles of 40, so exactly two are logged wherever in
    // the cycle the count begins.
    for (int i = 0; i < 80; ++i) process(request(ClientToService::QueryEppState));
    EXPECT_EQ(logs.count("Command from GUI: QueryEppState, age: 0"), 2u);
    for (int i = 0; i < 3; ++i) process(request(ClientToService::UiRegister));
    EXPECT_EQ(logs.count("Command from GUI: UiRegister, age: 0"), 3u);
    const auto reply = process(request(ClientToService::UiRegister));
    ASSERT_TRUE(reply);
    // Registering the GUI is answered with the same kind of reply as a state query.
    EXPECT_EQ(reply->cmd(), ServiceToClient::VPNStateAndStats);
}

}  // namespace
}  // namespace zelk
