#pragma once

// The private record of EppProgram, shared by its two source files.

#include "core/logging.h"
#include "core/machine/machine_info.h"
#include "core/data_paths.h"
#include "program/epp_program.h"
#include "core/scheduler/scheduler.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "storage/sqlite_db.h"
#include "storage/events/unjournaled_events.h"
#include "storage/world_storage.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelk {

// Members are destroyed in reverse order: the scheduler (and with it every task) first, the database last.
// Everything a task may keep a reference to is declared before the scheduler.
struct EppProgram::Impl {
    Impl(std::string dir, bool as_service, ProgramOptions opts)
        : machine_info(MachineInfoMocks{}, opts.machine_root),
          logger(get_logger("epp-prog")),
          data_dir(std::move(dir)),
          run_as_service(as_service),
          options(std::move(opts)),
          scheduler(std::make_unique<Scheduler>(options.clock)) {}

    std::optional<SqliteDb> database;
    std::optional<WorldStorage> world_storage;
    // Shared by the engine event intake and the server communicator; written to its reserve file as it ends.
    std::shared_ptr<UnjournaledEvents> unjournaled_events;
    MachineInfo machine_info;
    std::shared_ptr<spdlog::logger> logger;
    std::condition_variable stop_condition;
    std::mutex stop_lock;
    bool stop_flag = false;
    std::string data_dir;
    std::optional<EppConfiguration> settings;
    bool run_as_service;
    ProgramOptions options;
    std::optional<DataPaths> paths;
    std::optional<Secrets> secrets;
    std::unique_ptr<Scheduler> scheduler;
};

}  // namespace zelk
