#pragma once

#include "core/error.h"
#include "storage/db_unit_storage.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"

#include <memory>

namespace zelk {

// The unit "server_communication_status" with the connection it reads through; the unit goes first.
struct OpenedServerCommunicationStatus {
    std::unique_ptr<SqliteDb> db;
    std::unique_ptr<DbAtomicUnitStorage<ServerCommunicatorStatus>> unit;

    OpenedServerCommunicationStatus() = default;
    OpenedServerCommunicationStatus(OpenedServerCommunicationStatus&&) noexcept = default;
    OpenedServerCommunicationStatus& operator=(OpenedServerCommunicationStatus&&) noexcept = default;
    ~OpenedServerCommunicationStatus() { unit.reset(); }
};

// Opens the status unit of the environment that "config.ini" names (default "prod"), on its own connection:
// creates the environment and support folders, the database file and the table `world_storage` when missing.
// Throws on settings, folder or database failures.
OpenedServerCommunicationStatus open_server_communication_status(bool run_as_service);

// Whether the device is enrolled (a stored status in onboarding state 4), or why that cannot be read (also logged
// on "main"). Never throws.
Result<bool> check_registration(bool run_as_service);

}  // namespace zelk
