#pragma once

// What every operation of the server communicator may use and none owns.

#include "core/clock.h"
#include "core/http/http_client.h"
#include "core/machine/machine_info.h"

#include <spdlog/logger.h>

#include <memory>

namespace zelk {

// Read by every operation; set once when the task is made.
struct CommunicatorShared {
    std::shared_ptr<spdlog::logger> logger;
    // The registration's clock: certificate dates, log bundle names; its steady time bounds an event upload pass.
    std::shared_ptr<IClock> clock;
    MachineInfo& machine_info;
};

// The clients that talk to the service. An operation sends through the ones it is handed; only a change of the
// service addresses or of the client certificate reconfigures them.
struct ServiceClients {
    std::unique_ptr<HttpClient> config;
    std::unique_ptr<HttpClient> online;
    std::unique_ptr<HttpClient> log_upload;

    // The next requests of the clients that present the client certificate take the one now on disk.
    void reload_certificate() {
        config->reload_certificate();
        online->reload_certificate();
    }
};

}  // namespace zelk
