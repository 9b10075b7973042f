#pragma once

// A temporary root in which the daemon binary starts enrolled against the simulated management service, with the
// stand-in engine installed, and its log read back. The including test target defines ZELK_EPSDK_STANDIN_PATH,
// the stand-in engine's path in the build tree.

#include "core/crypto/testing/test_pki.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "app/testing/daemon_log.h"
#include "server/registration_check.h"
#include "storage/service_urls.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace zelk::testing {

class EnrolledRoot {
public:
    // A whole daemon under the sanitizers, with an engine, is slow to reach a state.
    static constexpr std::chrono::milliseconds kLimit{120000};

    // Settings, secrets, resources, the client identity issued by the service's CA, the scan configuration and the
    // stand-in engine with its watched folder, as enrolment and installation leave them; a certified status for
    // `agent_id` and every service address at the simulated service. `extra_config` is added to "config.ini".
    // Reports failures as fatal test failures: call it under ASSERT_NO_FATAL_FAILURE.
    void provision(const std::string& agent_id, const std::string& extra_config) {
        namespace fs = std::filesystem;
        const std::string ca = (sim.pki().dir() / "ca").string();
        const std::string helper = (source_dir() / "tools/demo/demo_helper.py").string();
        fs::create_directories(watch);
        ASSERT_EQ(run_process({python3_path(), helper, "provision", "--root", root.path().string(), "--sim-ca", ca,
                               "--vendor-ca", ca, "--sim-url", sim.base_url(), "--watch", watch.string()}),
                  0);
        ASSERT_EQ(run_process({python3_path(), helper, "stage-engine", "--standin", ZELK_EPSDK_STANDIN_PATH,
                               "--watch", watch.string(), "--quarantine", (root.path() / "quarantine").string(),
                               "--out", (root.path() / "var/lib/ZelkEndpointProtection").string()}),
                  0);
        const fs::path config = root.data_dir() / "config.ini";
        ASSERT_TRUE(write_file(config, read_file(config).value_or("") + extra_config));

        ServerCommunicatorStatus enrolled;
        enrolled.onboarding_state.status = OnboardingStatus::Certified;
        enrolled.agentId = agent_id;
        auto opened = open_server_communication_status(false);
        opened.unit->store(enrolled);
        const std::string base = sim.base_url();
        DbAtomicUnitStorage<EppServiceUrls>(kWorldStorageTable, "service_urls", *opened.db)
            .store(EppServiceUrls{base, base, base, base, base, base, ""});
    }

    std::string log() const { return daemon_log(root.data_dir()); }
    std::size_t count_in_log(const std::string& text) const { return count_in_daemon_log(root.data_dir(), text); }
    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return wait_for_daemon_log(root.data_dir(), text, times, kLimit);
    }

    // On-access is on and the scan profile applied, `starts` times: from then on a detected file is quarantined;
    // before the profile, the engine only reports it.
    bool wait_until_protecting(std::size_t starts = 1) const {
        return wait_for_log("Successfully enabled OnAccess", starts) &&
               wait_for_log("Successfully set configuration profile", starts);
    }

    // The standard anti-malware test file's content, which the stand-in engine detects.
    static std::string eicar_content() {
        // Appended in place: g++ 12's -O2 takes the sum of two temporaries for an overflow (array-bounds).
        std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
        text.append("-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
        return text;
    }

    TempRoot root;
    MgmtSim sim;
    std::filesystem::path watch = root.path() / "home/user/Downloads";
    std::filesystem::path daemon_out = root.path() / "daemon.out";
};

}  // namespace zelk::testing
