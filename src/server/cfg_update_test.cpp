/*
 * Runs the configuration and regional address updates against a simulated server and checks what
 * they leave behind in four places: the task's context, the stored units, the messages and resets
 * recorded in ops_, and the log. Each test makes and enrols a task, shapes the next replies
 * through sim_, calls the update function directly with the context's members and compares. The
 * failure tests check the same places for the absence of change. Tests that loop over cases clear
 * the recorder and the log in each round where they count or search them.
 */
#include "server/cfg_update.h"

#include "messages/security_messages.h"
#include "server/service_addresses.h"
#include "server/testing/communicator/server_communicator_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Requests are looked up and canned replies are registered under this full path, while the code
// under test names only "getCfg" and its client adds the rest.
constexpr const char* kGetCfg = "/api/epp-config/getCfg";

class CfgUpdateTest : public testing::ServerCommunicatorFixture {
protected:
    // Reads the unit through world_ and not through the task's context, so it shows what was
    // written, whatever the configuration in memory says. Answers nothing when no configuration is
    // stored.
    std::optional<Cfg> stored_cfg() {
        auto stored = world_.cfg().get();
        if (!stored) return std::nullopt;
        return **stored;
    }

    // Task and type must both match, so another message to the same task does not raise the count.
    int messages_to(std::string_view task, int type) const {
        int n = 0;
        for (const auto& s : ops_.sent) {
            if (s.task == task && s.type == type) ++n;
        }
        return n;
    }

    // The recorder keeps message types as plain integers, hence the cast.
    static constexpr int kCfgUpdated = static_cast<int>(SecurityMessageType::ConfigurationUpdated);
};

// absent = no globalConfiguration (the server sends null).
TEST_F(CfgUpdateTest, GlobalConfigurationChangeDecidesTheReset) {
    // One fetch per row: `before` is put in memory as the current global part and `after` is what
    // the server sends.
    struct Case {
        const char* name;
        std::optional<json> before;
        json after;  // null: absent
        bool reset;
    };
    // The first five rows must not reset: absent and {} count as equal in both directions, 1
    // equals 1.0, and the order of members does not matter. The last three differ in content and
    // must reset.
    const Case cases[] = {
        {"absent, absent", std::nullopt, nullptr, false},
        {"{}, absent", json::object(), nullptr, false},
        {"absent, {}", std::nullopt, json::object(), false},
        {"1, 1.0", json{{"general.telemetry_timeout_sec", 1}}, json{{"general.telemetry_timeout_sec", 1.0}}, false},
        {"members reordered", json::parse(R"({"b":1,"a":[1,2]})"), json::parse(R"({"a":[1,2],"b":1})"), false},
        {"object, absent", json{{"general.telemetry_timeout_sec", 60}}, nullptr, true},
        {"absent, object", std::nullopt, json{{"general.telemetry_timeout_sec", 60}}, true},
        {"value changed", json{{"general.telemetry_timeout_sec", 60}}, json{{"general.telemetry_timeout_sec", 61}},
         true},
    };
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    int version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.cfg.current.profileId = 5;
        // The current one takes the old value and the server sends the raised one: in the first
        // round 1 is in force and 2 arrives. So the configuration is new in each round, even where
        // the global part is equal.
        ctx.cfg.current.cfgVersion = version++;
        ctx.cfg.current.globalConfiguration = c.before;
        sim_->set_state({{"cfg_overrides", {{"profileId", 5}, {"cfgVersion", version}, {"globalConfiguration", c.after}}}});
        // A fresh recorder and an empty log let the counts below stand for this round alone.
        ops_ = testing::RecordingTaskOperations{};
        logs_.clear();
        update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
        EXPECT_EQ(ctx.cfg.current.cfgVersion, version);
        ASSERT_TRUE(stored_cfg());
        // Earlier rounds have stored a configuration too, so only the version proves that this
        // round wrote its own.
        EXPECT_EQ(stored_cfg()->cfgVersion, version);
        // The announcement is expected in each round; only the reset depends on the global part.
        EXPECT_EQ(messages_to(kSecurityTaskName, kCfgUpdated), 1);
        EXPECT_EQ(ops_.resets, c.reset ? 1 : 0);
        EXPECT_EQ(logs_.contains("Global configuration on the new configuration has changed. initiating restart."),
                  c.reset);
        EXPECT_TRUE(logs_.contains("Received new cfg! Profile: Minimal (id 5). version=" + std::to_string(version)));
    }
    // The member must be present even though the fixture has no logged-in user.
    const auto request = sim_->requests_to(kGetCfg).back();
    EXPECT_EQ(json::parse(request["body"].get<std::string>()), (json{{"loggedInUser", ""}}));
}

// A reply with the profile id and version in force is taken as known without a look at its
// content, so both update functions must leave memory, storage and messages alone.
TEST_F(CfgUpdateTest, SameIdAndVersionWithOtherContentIsNotAdopted) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    ctx.cfg.current = Cfg{};
    ctx.cfg.current.profileId = 42;
    ctx.cfg.current.cfgVersion = 7;
    ctx.cfg.current.profileName = "Old name";
    sim_->set_state({{"cfg", "full"}});  // 42 / 7 with a global configuration and other sections
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    EXPECT_TRUE(logs_.contains("No change detected in configuration from getCfg"));
    EXPECT_EQ(ctx.cfg.current.profileName, "Old name");
    // The reply carries a global configuration, so its absence here shows that nothing was merged
    // in.
    EXPECT_FALSE(ctx.cfg.current.globalConfiguration);
    // The current one was set in memory only, so a stored one could come only from this update.
    EXPECT_FALSE(stored_cfg());
    EXPECT_TRUE(ops_.sent.empty());
    EXPECT_EQ(ops_.resets, 0);
    EXPECT_FALSE(update_cfg(ctx.cfg, ctx.shared, *ctx.clients.config));
}

TEST_F(CfgUpdateTest, OnlyAbsolutePathsStayExcluded) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    sim_->set_state({{"cfg", "full"}});
    const auto previous = update_cfg(ctx.cfg, ctx.shared, *ctx.clients.config);
    ASSERT_TRUE(previous);
    // The context starts with the reset configuration, and that is what update_cfg hands back.
    EXPECT_EQ(previous->profileId, -1);
    const auto& on_access = ctx.cfg.current.onAccessCfg->exclusions_cfg;
    EXPECT_EQ(on_access.folders, (std::vector<std::string>{"/opt/app"}));
    EXPECT_EQ(on_access.files, (std::vector<std::string>{"/etc/x.conf"}));
    // "not/a/path" stays because hashes are not filtered, even when an entry looks like a relative
    // path.
    EXPECT_EQ(on_access.file_hashes, (std::vector<std::string>{"ab12", "not/a/path"}));
    EXPECT_EQ(on_access.local_extensions, (std::vector<std::string>{"iso"}));
    EXPECT_EQ(ctx.cfg.current.onDemandScanCfg->exclusions_cfg->folders, (std::vector<std::string>{"/srv"}));
    // The absent list must stay absent and not turn into an empty one.
    EXPECT_FALSE(ctx.cfg.current.onDemandScanCfg->exclusions_cfg->files);
    // The empty entry is logged as well, as "removing '' from exclusions".
    for (const char* removed : {"relative/dir", "", "x.conf", "srv"}) {
        EXPECT_EQ(logs_.count(std::string("removing '") + removed + "' from exclusions"), 1u) << removed;
    }
    const auto lines = logs_.messages();
    // The total of four shows that no entry beyond those listed above was removed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("removing '"); }),
              4);
}

// Covers the two ways a reply yields no configuration: a well-formed refusal is logged and returns
// normally, while a reply that lacks a member throws.
TEST_F(CfgUpdateTest, RefusalOrAnIncompleteReplyChangesNothing) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    sim_->set_state({{"cfg_refusal", "no profile assigned"}});
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    // "no profile assigned" has 19 characters; this line gives only the length, and the next one
    // has the text.
    EXPECT_TRUE(logs_.contains("Server returned error: a text of 19 bytes"));
    EXPECT_TRUE(logs_.contains("The service's error: no profile assigned"));
    EXPECT_EQ(ctx.cfg.current.profileId, -1);

    // Without "cfg" the reply is malformed whatever "isSuccessful" says.
    sim_->add_reply({{"path", kGetCfg}, {"json", {{"isSuccessful", false}, {"error", "gone"}}}});
    logs_.clear();
    // Reading "cfg" with at() throws before "isSuccessful" is acted on, so the refusal in this
    // reply is not logged.
    EXPECT_THROW(update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_), json::exception);
    EXPECT_FALSE(logs_.contains("Server returned error: gone"));
    EXPECT_EQ(ctx.cfg.current.profileId, -1);
    EXPECT_FALSE(stored_cfg());
    EXPECT_TRUE(ops_.sent.empty());
    EXPECT_EQ(ops_.resets, 0);
}

// A configuration is the largest reply the service sends and is taken up to its own cap; a hostile one (nested
// tens of thousands of levels, or endless) is refused while it is read and changes nothing.
TEST_F(CfgUpdateTest, HostileConfigurationRepliesAreRefusedAndChangeNothing) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    // Opens a valid reply up to the value of "globalConfiguration". The case appends that value
    // and "}}", which closes "cfg" and then the reply.
    const std::string head = R"({"isSuccessful":true,"error":"","cfg":{"profileId":9,"profileName":"Deep",)"
                             R"("cfgVersion":9,"onAccessCfg":null,"atcCfg":null,"antiTamperCfg":{"enabled":false},)"
                             R"("updateDbCfg":{"enabled":false},"globalConfiguration":)";
    struct Case {
        const char* name;
        json reply;
        std::string error;
    };
    // The nested body is small but far past the depth limit of 64. The other one streams 512 MiB
    // and must be stopped by the size cap.
    const Case cases[] = {
        {"42,000 nested arrays", {{"body", head + std::string(42000, '[') + std::string(42000, ']') + "}}"}},
         "JSON nested deeper than 64 levels"},
        {"endless", {{"stream_bytes", 512 * 1024 * 1024}},
         "exceeds the size limit of " + std::to_string(kMaxConfigurationReplyBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = c.reply;
        reply["method"] = "POST";
        reply["path"] = kGetCfg;
        // The canned reply is used up by one request, so it does not answer the next round or the
        // ordinary fetch at the end.
        reply["times"] = 1;
        sim_->add_reply(reply);
        try {
            update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
            // This records the failure without leaving the function, so the state checks below
            // still run.
            ADD_FAILURE() << "the reply was taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(ctx.cfg.current.profileId, -1);
        EXPECT_FALSE(stored_cfg());
        EXPECT_TRUE(ops_.sent.empty());
        EXPECT_EQ(ops_.resets, 0);
    }

    // Larger than any other reply may be: still a configuration.
    const std::string comment(2 * 1024 * 1024, 'c');
    sim_->set_state({{"cfg_overrides", {{"profileId", 10}, {"globalConfiguration", {{"general.comment", comment}}}}}});
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    EXPECT_EQ(ctx.cfg.current.profileId, 10);
    ASSERT_TRUE(stored_cfg());
    EXPECT_EQ((*stored_cfg()->globalConfiguration)["general.comment"], comment);
}

// A failed store must leave the configuration in memory untouched. Otherwise the second fetch
// would take the same reply as known, and it would be neither stored nor announced.
TEST_F(CfgUpdateTest, ConfigurationThatCannotBeStoredIsNotAdoptedAndComesAgain) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    const fs::path unit = env_ / "cfg.json";
    // The folder inside keeps "cfg.json" from being empty, so it cannot be removed or replaced
    // like a plain file.
    fs::create_directories(unit / "in-the-way");  // a folder where the file goes
    EXPECT_ANY_THROW(update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_));
    EXPECT_EQ(ctx.cfg.current.profileId, -1);
    EXPECT_TRUE(ops_.sent.empty());

    fs::remove_all(unit);
    // The server's reply is unchanged; it counts as new only because the first attempt was not
    // adopted.
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    EXPECT_EQ(ctx.cfg.current.profileId, 1);
    ASSERT_TRUE(stored_cfg());
    EXPECT_EQ(stored_cfg()->profileName, "Minimal");
    EXPECT_EQ(messages_to(kSecurityTaskName, kCfgUpdated), 1);
}

// The server sends the same configuration both times. Only the reset to -1 and -1 makes the second
// fetch adopt it again.
TEST_F(CfgUpdateTest, ClearCfgRemovesTheStoredOneAndTheNextCountsAsNew) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    ASSERT_TRUE(stored_cfg());
    clear_cfg(ctx.cfg);
    EXPECT_FALSE(stored_cfg());
    EXPECT_EQ(ctx.cfg.current.profileId, -1);
    EXPECT_EQ(ctx.cfg.current.cfgVersion, -1);
    update_cfg_and_restart(ctx.cfg, ctx.shared, *ctx.clients.config, ops_);
    // The recorder was not cleared in between, so both adoptions are counted.
    EXPECT_EQ(messages_to(kSecurityTaskName, kCfgUpdated), 2);
}

class RegionalUrlsTest : public CfgUpdateTest {
protected:
    // Each address ends in its own member name, so a client or task that was handed the wrong one
    // shows up in the comparison.
    json region(const std::string& base) const {
        json urls;
        for (const char* name : {"registrationServiceUrl", "certifiedRegistrationServiceUrl", "configServiceUrl",
                                 "onlineServiceUrl", "clientUpgradeServiceUrl", "logUploadServiceUrl",
                                 "telemetryServiceUrl"}) {
            urls[name] = base + "/" + name;
        }
        return urls;
    }
};

TEST_F(RegionalUrlsTest, NewAddressesReachTheClientsTheTasksAndTheStoredRow) {
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    const std::string base = sim_->base_url();
    sim_->set_state({{"urls", region(base)}});
    update_regional_urls(ctx.addresses, *ctx.enrolment.registration, ctx.clients, ctx.shared, ops_);

    // The online and config clients add their API path to the address, while the log upload client
    // takes it as it is.
    EXPECT_EQ(ctx.clients.online->url(), base + "/onlineServiceUrl/api/epp-online/endpoint");
    EXPECT_EQ(ctx.clients.config->url(), base + "/configServiceUrl/api/epp-config");
    EXPECT_EQ(ctx.clients.log_upload->url(), base + "/logUploadServiceUrl");
    // The recorder keeps the order of sending, so the order of the three messages is checked too.
    ASSERT_EQ(ops_.sent.size(), 3u);
    EXPECT_EQ(ops_.sent[0].task, kTelemetryTaskName);
    EXPECT_EQ(ops_.sent[0].type, 1);
    EXPECT_EQ(ops_.sent[0].url, base + "/telemetryServiceUrl");
    EXPECT_EQ(ops_.sent[1].task, kSelfUpdateTaskName);
    EXPECT_EQ(ops_.sent[1].type, 4);
    EXPECT_EQ(ops_.sent[1].url, base + "/clientUpgradeServiceUrl");
    EXPECT_EQ(ops_.sent[2].task, kEndpointActionsTaskName);
    EXPECT_EQ(ops_.sent[2].type, 4);
    EXPECT_EQ(ops_.sent[2].url, base + "/certifiedRegistrationServiceUrl/api/endpoint-registration");
    ASSERT_TRUE(world_.service_urls().get());
    EXPECT_EQ(**world_.service_urls().get(), region(base).get<EppServiceUrls>());
    EXPECT_EQ(ctx.addresses.urls, region(base).get<EppServiceUrls>());
    EXPECT_TRUE(logs_.contains_substring("Got request to update service urls to {"));
}

TEST_F(RegionalUrlsTest, UnusableAddressesChangeNothing) {
    const std::string base = sim_->base_url();
    json missing = region(base);
    missing.erase("configServiceUrl");
    json plain_http = region(base);
    // The other addresses stay usable, so the update must be refused because of this one alone.
    plain_http["onlineServiceUrl"] = "http://events.example.invalid";
    struct Case {
        const char* name;
        json state;
        const char* error;
    };
    // The last row has usable addresses; it fails only through the refusal registered in the loop.
    const Case cases[] = {
        {"a member missing", {{"urls", missing}}, "Failed to update the regional URLs with error 'configServiceUrl'"},
        {"plain http", {{"urls", plain_http}}, "Failed to update the regional URLs with error 'onlineServiceUrl'"},
        {"refused", {{"urls", region(base)}}, "Failed to update the regional URLs"},
    };
    auto task = make();
    enrol(*task);
    auto& ctx = task->context();
    const auto before = ctx.addresses.urls;
    const auto online = ctx.clients.online->url();
    const auto stored = world_.service_urls().get();
    // Copies the stored value, so that a missing row and an unchanged row can both be compared
    // after each case.
    const auto stored_before = stored ? std::optional<EppServiceUrls>(**stored) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops canned replies before the case sets its own state.
        sim_->clear_replies();
        sim_->set_state(c.state);
        // Goes through string_view to compare the text, since comparing the pointers would prove
        // nothing.
        if (std::string_view(c.name) == "refused") {
            sim_->add_reply({{"path", "/api/endpoint-registration/region/refresh"},
                             {"json", {{"isSuccessful", false}, {"error", "unknown endpoint"}}}});
        }
        logs_.clear();
        ops_ = testing::RecordingTaskOperations{};
        update_regional_urls(ctx.addresses, *ctx.enrolment.registration, ctx.clients, ctx.shared, ops_);
        EXPECT_TRUE(logs_.contains_substring(c.error));
        EXPECT_EQ(ctx.addresses.urls, before);
        EXPECT_EQ(ctx.clients.online->url(), online);
        EXPECT_TRUE(ops_.sent.empty());
        const auto now = world_.service_urls().get();
        EXPECT_EQ(now ? std::optional<EppServiceUrls>(**now) : std::nullopt, stored_before);
    }
}

}  // namespace
}  // namespace zelk
