#pragma once

// What a server communicator under test stands on, in a scratch folder: the program's database and the world
// storage in <data>/local, the settings, and the facts of a fake machine ("lab-mac", booted at 1700000000).

#include "core/clock.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/machine/machine_info.h"
#include "core/machine/testing/machine_test_fixture.h"
#include "core/settings/epp_configuration.h"
#include "core/testing/temp_root.h"
#include "server/server_communicator_task_params.h"
#include "server/testing/sim_task_params.h"
#include "storage/sqlite_db.h"
#include "storage/status/security_task_status.h"
#include "storage/world_storage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelk::testing {

struct ServerTaskStorage {
    ServerTaskStorage()
        : data(dir.path() / "data"),
          env((std::filesystem::create_directories(data / "local"), data / "local")),
          db(env / "db.dat"),
          world(env, db, std::string(32, 'K'), std::string(16, 'V')) {
        machine.put("/proc/sys/kernel/hostname", "lab-mac\n");
        machine.put("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\n");
        machine.put("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
        machine_info.emplace(MachineInfoMocks{}, machine.root());
        world.security_status().store(SecurityTaskStatus{});
    }

    // A task on this storage against the simulated service (see sim_task_params); its log folder is
    // <scratch>/<log_folder>.
    ServerCommunicatorTaskParams params(const MgmtSim& sim, std::string key_passphrase, std::shared_ptr<IClock> clock,
                                        const std::string& log_folder = "logs") {
        return sim_task_params(sim, {settings, *machine_info, world, db, dir.path() / log_folder, env, data},
                               std::move(key_passphrase), std::move(clock));
    }

    TempDir dir;
    std::filesystem::path data;
    std::filesystem::path env;
    SqliteDb db;
    WorldStorage world;
    MachineFixture machine;
    std::optional<MachineInfo> machine_info;  // made once the machine's files are in place
    EppConfiguration settings{LocalSettings{}, std::nullopt};
};

}  // namespace zelk::testing
