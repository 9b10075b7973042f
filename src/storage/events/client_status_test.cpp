#include "storage/events/client_status.h"

#include <gtest/gtest.h>

#include "core/utils.h"

namespace zelk {
namespace {

// A report as the server communicator builds it when neither a configuration nor a self-update status is stored.
ClientStatus default_report() {
    ClientStatus status;
    status.lastUpdateTime = -1;
    status.currentLocalTime = "2025-09-30T19:57:10+0200";
    return status;
}

TEST(ClientStatus, DefaultReportGolden) {
    const std::string expected =
        R"({"antiExploitStatus":{"error":null,"status":0},)"
        R"("antiTamperStatus":{"cst_selfprotect":false,"error":null,"errors":[],"service_protection":false,"status":0},)"
        R"("atcStatus":{"error":null,"status":0,"unmatched_atc_detection_events":0},)"
        R"("currentCfgVersion":0,"currentLocalTime":"2025-09-30T19:57:10+0200","currentProfileId":0,)"
        R"("edrStatus":{"error":null,"status":0},)"
        R"("endpointInfo":{"auth_token":null,"compilationDatetime":"","compilationGitCommit":"","ip":null,)"
        R"("ip_string":null,"loggedInUser":null,"macAddress":null,"machineName":"","osName":"","osVersion":"",)"
        R"("systemBootTimeEpoch":0,"userEmail":null,"userId":null,"version":""},)"
        R"("engineInitErrorMsg":null,"errorState":null,"generalSecurityStatus":0,)"
        R"("installedAntiVirusProducts":null,"lastUpdateTime":-1,)"
        R"("malwareDbStatus":{"dbs":[null,null,null,null,null]},)"
        R"("onAccessStatus":{"bw_files_scanned":0,"bw_malwares_found":0,"bw_onaccess_scan_wall_time_ns":0,)"
        R"("error":null,"status":0,"times_malware_was_allowlisted_by_zelk":0,)"
        R"("times_malware_was_blocklisted_by_zelk":0,"zelk_onaccess_post_scan_general_error":0,)"
        R"("zelk_onaccess_post_scan_wall_time_ns":0,"zelk_sha256_calculations":0,)"
        R"("zelk_sha256_create_section_failures":0,"zelk_sha256_file_read_failures":0},)"
        R"("onDemandScanStatus":{"current_scan_id":"","is_in_progress":false,"last_scanned_file":"","progress":0.0},)"
        R"("profileName":"","quarantinedFiles":null})";
    const nlohmann::json j = default_report();
    EXPECT_EQ(j.dump(), expected);
    EXPECT_EQ(status_to_loggable_string(default_report()), expected);
}

TEST(ClientStatus, QuarantinedFilesNullVersusEmptyVersusListed) {
    auto status = default_report();
    EXPECT_TRUE(nlohmann::json(status)["quarantinedFiles"].is_null());
    status.quarantinedFiles.emplace();
    EXPECT_EQ(nlohmann::json(status)["quarantinedFiles"], nlohmann::json::array());
    status.quarantinedFiles->push_back(QuarantinedFile{"q1", "/a", 5, "T", std::nullopt});
    status.quarantinedFiles->push_back(QuarantinedFile{"q2", "/b", 6, std::nullopt, "ab"});
    const auto list = nlohmann::json(status)["quarantinedFiles"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "q1");
    EXPECT_EQ(list[1]["sha256"], "ab");
}

TEST(ClientStatus, FilledMembersAreWritten) {
    auto status = default_report();
    status.currentProfileId = 12;
    status.currentCfgVersion = 3;
    status.profileName = "Default";
    status.endpointInfo.loggedInUser = "alice";
    status.endpointInfo.macAddress = "aa:bb:cc:dd:ee:ff";
    status.endpointInfo.systemBootTimeEpoch = 1700000000;
    status.endpointInfo.ip = 0xC0A80001u;
    status.installedAntiVirusProducts = std::unordered_set<std::string>{"X"};
    status.engineInitErrorMsg = "Internal error 3";
    status.generalSecurityStatus = 4;
    status.errorState = "broken";
    status.edrStatus.status = ModuleStatus::Disabled;
    status.antiExploitStatus.error = "n/a";
    status.malwareDbStatus.dbs[1] = MalwareDbStatus{};
    const nlohmann::json j = status;
    EXPECT_EQ(j["currentProfileId"], 12);
    EXPECT_EQ(j["currentCfgVersion"], 3);
    EXPECT_EQ(j["profileName"], "Default");
    EXPECT_EQ(j["endpointInfo"]["loggedInUser"], "alice");
    EXPECT_EQ(j["endpointInfo"]["macAddress"], "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(j["endpointInfo"]["systemBootTimeEpoch"], 1700000000);
    EXPECT_EQ(j["endpointInfo"]["ip"], 3232235521u);
    EXPECT_EQ(j["installedAntiVirusProducts"], nlohmann::json::array({"X"}));
    EXPECT_EQ(j["engineInitErrorMsg"], "Internal error 3");
    EXPECT_EQ(j["generalSecurityStatus"], 4);
    EXPECT_EQ(j["errorState"], "broken");
    EXPECT_EQ(j["edrStatus"]["status"], 2);
    EXPECT_EQ(j["antiExploitStatus"]["error"], "n/a");
    EXPECT_TRUE(j["malwareDbStatus"]["dbs"][0].is_null());
    EXPECT_TRUE(j["malwareDbStatus"]["dbs"][1].is_object());
}

TEST(ClientStatus, LoggableFormHidesTheTokenWhileTheBodyKeepsIt) {
    auto status = default_report();
    status.endpointInfo.auth_token = "abc";
    const std::string body = nlohmann::json(status).dump();
    EXPECT_NE(body.find(R"("auth_token":"abc")"), std::string::npos);

    const std::string logged = status_to_loggable_string(status);
    EXPECT_EQ(logged.find("abc\""), std::string::npos);
    // SHA-256 of "abc".
    EXPECT_NE(logged.find(R"("auth_token":"SHA256_HIDDEN<)"
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                          R"(>")"),
              std::string::npos);
    EXPECT_EQ(status.endpointInfo.auth_token, "abc") << "the report itself is left alone";

    auto hidden = nlohmann::json::parse(logged);
    auto plain = nlohmann::json::parse(body);
    hidden["endpointInfo"].erase("auth_token");
    plain["endpointInfo"].erase("auth_token");
    EXPECT_EQ(hidden, plain) << "only the token differs";
}

}  // namespace
}  // namespace zelk
