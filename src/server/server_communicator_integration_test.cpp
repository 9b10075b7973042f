// The task on a real scheduler, with its storage in a scratch root and the "local" environment whose region
// lookup is the simulated service.
#include "server/server_communicator_task.h"

#include "core/clock.h"
#include "core/data_paths.h"
#include "core/http/testing/mgmt_sim_suite.h"
#include "core/machine/testing/machine_test_fixture.h"
#include "core/scheduler/scheduler.h"
#include "core/settings/epp_configuration.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "messages/server_communicator_messages.h"
#include "server/service_urls_table.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;
// The path at which the simulator counts status reports; the assertions below tell a sent report
// from a skipped one by this count.
constexpr const char* kStatus = "/api/epp-online/endpoint/sync/UpdateClientStatus";

// The task runs on its own thread.
using testing::eventually;

class ServerCommunicatorIntegrationTest : public testing::MgmtSimSuite {};

// The scheduler's clock is fake but the task works on its own thread, so each step advances the
// clock, ticks, and then polls for the effect instead of reading it straight away.
TEST_F(ServerCommunicatorIntegrationTest, EnrolsReportsAndEntersTheDeletedState) {
    // The token has to match the one sent in Register below, and account 77 with endpoint "ep-int"
    // is the identity the stored status is compared with after enrolment.
    sim_->set_state({{"tokens", {"token-int"}}, {"used_tokens", nlohmann::json::array()}, {"account_id", 77},
                     {"endpoint_id", "ep-int"}, {"urls", nullptr}});
    testing::TempRoot root;
    const DataPaths paths = make_data_paths(root.data_dir(), "local", false);
    LocalSettings local;
    local.put("general.env", "local");
    local.put("general.local_region_lookup_url", sim_->base_url());
    EppConfiguration settings(local, std::nullopt);
    testing::MachineFixture machine;
    machine.put("/proc/sys/kernel/hostname", "int-mac\n");
    machine.put("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\n");
    machine.put("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    MachineInfo machine_info(MachineInfoMocks{}, machine.root());
    SqliteDb db(paths.environment_dir / "db.dat");
    WorldStorage world(paths.environment_dir, db, std::string(32, 'K'), std::string(16, 'V'));
    world.security_status().store(SecurityTaskStatus{});

    RegistrationOptions registration_options;
    // This limit reaches further than enrolment: the task's context also gives it to the
    // configuration, online and log upload clients as their default timeout.
    registration_options.request_timeout = testing::kSimRequestTimeout;
    ServerCommunicatorTaskParams params{
        .configuration = settings,
        .service_urls = get_default_service_urls("local", "127.0.0.1"),
        .log_folder = root.path() / "logs",
        .env_folder = paths.environment_dir,
        .data_folder = paths.data_dir,
        .support_folder = paths.support_dir,
        .machine_info = machine_info,
        .verify_peer = true,
        .units = {world.cfg(), world.core_cfg(), world.server_communication_status(), world.security_status(),
                  world.dus(), world.self_update_status(), world.service_urls()},
        .ca_bundle = sim_->ca_path(),
        .database = db,
        .cert_expire_threshold_sec = 7776000,
        .socket_registration_url = get_region_lookup_url("local", local),
        .key_passphrase = "pass-phrase-of-int",
        .registration_options = registration_options,
        .stop_timeout = 10s,
    };
    ASSERT_EQ(params.socket_registration_url, sim_->base_url());

    // This clock goes to the scheduler alone and is not put into the registration options, so
    // advancing it makes timers due without moving the clock the task's operations read.
    auto clock = std::make_shared<FakeClock>();
    Scheduler scheduler(clock);
    scheduler.add_task(std::string(kServerCommunicatorTaskName), std::make_shared<ServerCommunicatorTask>(params));
    scheduler.signal_all_started();
    scheduler.tick();  // first Tick and first report (not enrolled: nothing is sent)

    scheduler.task_operations().send_message_to_task(
        kServerCommunicatorTaskName, make_message<messages::server_communicator::Register>(std::string("token-int")));
    // Reads the unit anew at each call and returns a copy, empty while nothing is stored. The
    // first poll proves a value exists, which is why later calls dereference the result directly.
    auto status = [&] {
        auto s = world.server_communication_status().get();
        return s ? std::optional<ServerCommunicatorStatus>(**s) : std::nullopt;
    };
    ASSERT_TRUE(eventually([&] {
        auto s = status();
        return s && s->onboarding_state.status == OnboardingStatus::Certified;
    }));
    // Read without polling: the task sets the identity and switches the addresses before it stores
    // the Certified status, so both are in place once that status is seen.
    EXPECT_EQ(status()->identity, (AgentIdentity{.accountId = 77, .endpointId = "ep-int"}));
    // The region's addresses were stored for the next start.
    ASSERT_TRUE(world.service_urls().get());
    EXPECT_EQ((*world.service_urls().get())->onlineServiceUrl, sim_->base_url());

    // Exactly one report is expected, because the one due at the first tick came before enrolment
    // and was skipped.
    clock->advance(30s);
    scheduler.tick();
    ASSERT_TRUE(eventually([&] { return sim_->requests_to(kStatus).size() == 1; }));
    clock->advance(10s);
    scheduler.tick();  // the Tick writes the connected flag
    ASSERT_TRUE(eventually([&] { return status()->connected; }));

    sim_->queue_notifications("ep-int", {"deleted"});
    clock->advance(30s);
    scheduler.tick();
    // The flag is optional, and comparing it with true also gives false while it is unset, so the
    // poll simply goes on.
    ASSERT_TRUE(eventually([&] { return status()->deleted == true; }));
    EXPECT_FALSE(status()->connected);
    EXPECT_EQ(status()->onboarding_state.reason, "Endpoint was deleted from previous account");

    // Deleted: the next report comes a day later, not after 30 seconds.
    const auto reports = sim_->requests_to(kStatus).size();
    clock->advance(60s);
    scheduler.tick();
    // Sixty seconds would hold two of the 30-second periods. The real pause gives the task's
    // thread time to send a report that must not come.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim_->requests_to(kStatus).size(), reports);
    clock->advance(86400s);
    scheduler.tick();
    EXPECT_TRUE(eventually([&] { return sim_->requests_to(kStatus).size() == reports + 1; }));

    // The task refers to storage units and machine information declared above, so it has to be
    // stopped before they are destroyed.
    EXPECT_EQ(scheduler.remove_all_tasks(), TeardownResult::AllStopped);
}

}  // namespace
}  // namespace zelk
