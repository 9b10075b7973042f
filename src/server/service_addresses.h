#pragma once

#include "core/scheduler/task_operations.h"
#include "server/registration.h"
#include "server/server_communicator_shared.h"
#include "storage/service_urls.h"
#include "storage/unit_storage.h"

namespace zelk {

// The service addresses in force and the unit that keeps them.
struct ServiceAddresses {
    AtomicUnitStorage<EppServiceUrls>& unit;
    EppServiceUrls urls;
};

// Takes `urls` as the addresses in force: points the clients at them, tells the tasks that follow them, stores them.
void update_service_urls(ServiceAddresses& addresses, EppServiceUrls urls, ServiceClients& clients,
                         const CommunicatorShared& shared, ITaskOperations& ops);
// Fetches the region's addresses with the client certificate and spreads them; addresses that are incomplete or
// not https (http only to a loopback host) change nothing.
void update_regional_urls(ServiceAddresses& addresses, Registration& registration, ServiceClients& clients,
                          const CommunicatorShared& shared, ITaskOperations& ops);

}  // namespace zelk
