// The daemon binary, enrolled against the simulated management service, fed what a hostile service or a tampered
// data directory could hand it: a configuration nested 42,000 levels deep, an action whose parameters nest 100,000
// levels, an action dated in words, and a stored configuration nested 35,000 levels deep. It stays up, enrolled and
// scanning, and the valid action beside the bad ones runs. Status replies that carry terminal escapes, control
// characters, a forged log line, direction overrides and bytes that are not UTF-8 reach the log escaped, each on
// the line of its record. A configuration, stored or fetched, with a number beyond its member's range protects.

#include "core/redaction.h"
#include "core/settings/cfg.h"
#include "core/testing/eventually.h"
#include "core/utils.h"
#include "runtime/rt_helpers.h"
#include "app/testing/daemon_process.h"
#include "app/testing/enrolled_root.h"
#include "app/testing/terminal_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStatusPath = "/api/epp-online/endpoint/sync/UpdateClientStatus";
constexpr const char* kGetCfgPath = "/api/epp-config/getCfg";
constexpr const char* kActionsPath = "/api/endpoint-registration/actions";
constexpr const char* kClampedFileSize =
    "Configuration member onAccessCfg.cst_cfg.max_file_size_bytes is out of its range; it takes 2147483647";

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

class HostileInputE2E : public ::testing::Test, protected testing::EnrolledRoot {
protected:
    void SetUp() override {
        // Status reports every second, so the service's notifications arrive quickly.
        ASSERT_NO_FATAL_FAILURE(provision("agent-hostile", "server_communication_status_update_timeout_sec=1\n"));
    }

    fs::path stored_cfg() const { return root.data_dir() / "prod" / "cfg.json"; }

    // Waits until `count` more status reports came than `since`.
    bool wait_for_status_reports(std::size_t since, std::size_t count) const {
        return testing::eventually([&] { return sim.requests_to(kStatusPath).size() >= since + count; }, kLimit);
    }

    // The first report of the action whose stage is not `other_than`.
    std::optional<json> wait_for_report(const std::string& id, const std::string& other_than = "") {
        std::optional<json> found;
        testing::eventually(
            [&] {
                for (const auto& report : sim.action_reports(id)) {
                    if (report.value("stage", "") != other_than) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            kLimit);
        return found;
    }

    // A quarantined test file shows that on-access scanning is on.
    bool scanning() {
        const fs::path eicar = watch / ("eicar-" + std::to_string(++files_) + ".com");
        return write_file(eicar, eicar_content()) && testing::eventually([&] { return !fs::exists(eicar); }, kLimit);
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    int files_ = 0;
};

TEST_F(HostileInputE2E, DeepRepliesLeaveTheDaemonEnrolledAndProtected) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until_protecting()) << log();
    const auto cfg_before = read_file(stored_cfg());
    ASSERT_TRUE(cfg_before);

    // A configuration whose global configuration nests 42,000 arrays (84 KB).
    const std::string deep_cfg =
        R"({"isSuccessful":true,"error":"","cfg":{"profileId":77,"profileName":"Deep","cfgVersion":77,)"
        R"("onAccessCfg":null,"atcCfg":null,"antiTamperCfg":{"enabled":false},"updateDbCfg":{"enabled":false},)"
        R"("globalConfiguration":)" +
        nested_arrays(42000) + "}}";
    sim.add_reply({{"method", "POST"}, {"path", kGetCfgPath}, {"body", deep_cfg}, {"times", 1}});
    sim.queue_notifications("*", {"update_configuration"});
    ASSERT_TRUE(wait_for_log("JSON nested deeper than 64 levels")) << log();
    EXPECT_TRUE(daemon.alive());
    EXPECT_EQ(read_file(stored_cfg()), cfg_before);
    EXPECT_EQ(count_in_log("Received new cfg!"), 0u);

    // In one reply: an action whose parameters nest 100,000 arrays, one created "yesterday", and a valid one.
    const auto now = now_ms();
    const json valid = {{"id", "valid-1"},   {"createdAt", now - 1000}, {"createdBy", 1},
                        {"application", "console"}, {"type", "RESTORE_QUARANTINE"},
                        {"params", {{"quarantineId", "no-such-item"}}}};
    json yesterday = valid;
    yesterday["id"] = "yesterday-1";
    yesterday["createdAt"] = "yesterday";
    const std::string actions = R"({"newActions":[{"id":"deep-1","createdAt":)" + std::to_string(now - 1000) +
                                R"(,"createdBy":1,"application":"console","type":"FULL_SCAN","params":)" +
                                nested_arrays(100000) + "}," + yesterday.dump() + "," + valid.dump() +
                                R"(],"terminateActions":[]})";
    sim.add_reply({{"method", "GET"}, {"path", kActionsPath}, {"body", actions}, {"times", 1}});
    sim.queue_notifications("*", {"get_actions_v2"});

    for (const char* id : {"deep-1", "yesterday-1"}) {
        SCOPED_TRACE(id);
        const auto report = wait_for_report(id);
        ASSERT_TRUE(report) << sim.actions().dump() << log();
        EXPECT_EQ((*report)["stage"], "ERROR");
        EXPECT_EQ((*report)["message"]["data"]["msg"], "Action could not be read");
    }
    EXPECT_NE(sim.action_reports("deep-1").at(0)["message"]["data"]["internal_msg"].get<std::string>().find(
                  "nested deeper than 64 levels"),
              std::string::npos);
    // The valid action beside them was delivered and carried out.
    ASSERT_TRUE(wait_for_report("valid-1")) << sim.actions().dump() << log();
    EXPECT_EQ(sim.action_reports("valid-1").at(0)["stage"], "DELIVERED");
    ASSERT_TRUE(wait_for_report("valid-1", "DELIVERED")) << sim.actions().dump() << log();

    // Still up, enrolled (its status reports go on with its certificate) and scanning.
    EXPECT_TRUE(daemon.alive());
    const std::size_t reports = sim.requests_to(kStatusPath).size();
    ASSERT_TRUE(wait_for_status_reports(reports, 2)) << log();
    EXPECT_FALSE(sim.requests_to(kStatusPath).back()["client_cert"].is_null());
    EXPECT_TRUE(scanning()) << log();
    EXPECT_TRUE(daemon.alive());
}

TEST_F(HostileInputE2E, AStoredConfigurationNestedTooDeepIsRefusedAtStartAndReplaced) {
    // What an older daemon could have stored from a hostile service: 35,000 levels in the global configuration.
    Cfg cfg;
    cfg.profileId = 5;
    cfg.profileName = "Stored";
    cfg.cfgVersion = 5;
    cfg.globalConfiguration = json::object();
    std::string text = serialize_cfg(cfg);
    const std::string member = R"("globalConfiguration":{})";
    const auto at = text.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, member.size(), R"("globalConfiguration":)" + nested_arrays(35000));
    ASSERT_TRUE(write_file(stored_cfg(), text));

    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_status_reports(0, 1)) << log();
    EXPECT_TRUE(wait_for_log("JSON nested deeper than 64 levels")) << log();
    EXPECT_TRUE(daemon.alive());

    // The service's configuration takes its place.
    sim.queue_notifications("*", {"update_configuration"});
    ASSERT_TRUE(wait_for_log("Received new cfg! Profile: Minimal")) << log();
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto stored = read_file(stored_cfg());
            return stored && stored->find("Minimal") != std::string::npos;
        },
        kLimit));
    EXPECT_EQ(deserialize_cfg(*read_file(stored_cfg())).profileName, "Minimal");
    EXPECT_TRUE(daemon.alive());
}

// A scan configuration whose file size limit is beyond what its member holds costs that member only: it takes
// the largest value, a warning names it, and the rest of the configuration applies. Stored or fetched alike.
TEST_F(HostileInputE2E, AStoredConfigurationWithANumberOutOfRangeStillProtects) {
    json stored = json::parse(read_file(stored_cfg()).value_or("null"));
    ASSERT_TRUE(stored.is_object());
    stored["onAccessCfg"]["cst_cfg"]["max_file_size_bytes"] = 3000000000LL;
    ASSERT_TRUE(write_file(stored_cfg(), stored.dump()));

    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until_protecting()) << log();
    EXPECT_EQ(count_in_log(kClampedFileSize), 1u) << log();
    EXPECT_EQ(count_in_log("Failed to deserialize"), 0u) << log();
    EXPECT_TRUE(scanning()) << log();
    EXPECT_TRUE(daemon.alive());
}

TEST_F(HostileInputE2E, AFetchedConfigurationWithANumberOutOfRangeStartsProtection) {
    // A device without a configuration yet: protection waits for the service's first one.
    json cfg = json::parse(read_file(stored_cfg()).value_or("null"));
    ASSERT_TRUE(cfg.is_object());
    fs::remove(stored_cfg());
    cfg["profileId"] = 9;
    cfg["cfgVersion"] = 9;
    cfg["profileName"] = "Large files";
    cfg["onAccessCfg"]["cst_cfg"]["max_file_size_bytes"] = 1099511627776LL;  // 2^40
    sim.set_state({{"cfg", cfg}});

    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    sim.queue_notifications("*", {"update_configuration"});
    ASSERT_TRUE(wait_for_log("Received new cfg! Profile: Large files")) << log();
    ASSERT_TRUE(wait_until_protecting()) << log();
    EXPECT_EQ(count_in_log(kClampedFileSize), 1u) << log();
    EXPECT_TRUE(scanning()) << log();
    // What is stored holds the value taken.
    const auto kept = read_file(stored_cfg());
    ASSERT_TRUE(kept);
    EXPECT_EQ(deserialize_cfg(*kept).onAccessCfg->cst_cfg.max_file_size_bytes, 2147483647);
    EXPECT_TRUE(daemon.alive());
}

TEST_F(HostileInputE2E, StatusRepliesWithControlsReachTheLogEscapedOneLinePerRecord) {
    testing::DaemonProcess daemon(daemon_out);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_status_reports(0, 1)) << log();

    const std::string forged = "FAKE [2026-12-17 00:00:00.000 UTC] [gui-com] [E] forged line";
    std::string long_page = "<html>";
    while (long_page.size() < 12 * 1024) long_page += "\x1b[31m\r\n" + forged + "\a\r\n";
    std::string huge = "{\"pad\":\"";
    while (huge.size() < 64 * 1024) huge += "\x1b[2J\r\n" + forged;
    huge += "\"}";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string logged;  // what the log shows of it
    };
    // A reply that is not JSON is described by its size; the service's error text is shown, escaped.
    const auto described = [](const std::string& body) {
        return "response of sync/UpdateClientStatus: <text, " + std::to_string(body.size()) + " bytes>\n";
    };
    const std::string terminal = "\x1b[2J\x1b]0;owned\a\x1b[31m{\"isSuccessful\":true}";
    const std::string nul = std::string("{}\0\b\x7f\v", 6);
    const std::string crlf = "{}\r\n" + forged + "\r\n";
    const std::string c1 = "{}\xc2\x9b" "2J\xc2\x85 invoice_\xe2\x80\xae" "fdp.exe\xe2\x81\xa6";
    const std::string not_utf8 = "{\xff\xfe\xc0\xaf\xed\xa0\x80}";
    const std::string page = "<html>\x1b[2J\r\n" + forged + "\xc2\x9b</html>";
    const Case cases[] = {
        {"terminal escapes", 200, terminal, described(terminal)},
        {"NUL, backspace, DEL, vertical tab", 200, nul, described(nul)},
        {"CR LF and a forged line", 200, crlf, described(crlf)},
        {"C1 controls and direction overrides", 200, c1, described(c1)},
        {"C1 controls and direction overrides in the error", 200,
         "{\"isSuccessful\":false,\"error\":\"x\xe2\x80\xae" "fdp.exe\xc2\x85\"}",
         "response of sync/UpdateClientStatus: {\"isSuccessful\":false,\"error\":\"x\\u202efdp.exe\\u0085\"}\n"},
        {"bytes that are not UTF-8", 200, not_utf8, described(not_utf8)},
        {"an error page with controls", 502, page, described(page)},
        {"a long error page", 503, long_page, described(long_page)},
        {"a body too long to log", 200, huge,
         "response of sync/UpdateClientStatus: " + std::to_string(huge.size()) + " bytes, not logged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sim.requests_to(kStatusPath).size();
        sim.add_reply({{"method", "POST"}, {"path", kStatusPath}, {"status", c.status},
                       {"body_b64", rt::encode_base64(c.body)}, {"times", 1}});
        // The report after the next one was certainly answered with the scripted reply.
        ASSERT_TRUE(wait_for_status_reports(before, 2)) << log();
        EXPECT_TRUE(wait_for_log(c.logged)) << log();
    }
    // The error statuses were warned of by their number alone.
    EXPECT_GE(count_in_log("] Got response of status 502\n"), 1u);
    EXPECT_GE(count_in_log("] Got response of status 503\n"), 1u);
    // The long page is at debug, described by its size alone.
    EXPECT_EQ(count_in_log(described(long_page)), 1u);

    const std::string text = log();
    const auto control = testing::terminal_control_in(text);
    EXPECT_FALSE(control) << "at " << control.value_or(0) << ": " << text.substr(control.value_or(0), 80);
    // Every line is a record of the daemon's own; none is one that a reply began. (A last line that the daemon is
    // still writing is left out.)
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("[20")) << line;
        EXPECT_FALSE(line.starts_with("FAKE")) << line;
    }
    EXPECT_TRUE(daemon.alive());
}

}  // namespace
}  // namespace zelk
