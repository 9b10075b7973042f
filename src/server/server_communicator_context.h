#pragma once

// The server communicator's own state: held by the task, each operation handed only its own part and what it reads
// of the others; never published.

#include "server/certificate_check_step.h"
#include "server/cfg_update.h"
#include "server/event_upload.h"
#include "server/log_upload_step.h"
#include "server/registration.h"
#include "server/server_communicator_shared.h"
#include "server/server_communicator_task_params.h"
#include "server/service_addresses.h"
#include "server/status_update.h"
#include "storage/core_cfg.h"
#include "storage/unit_storage.h"

#include <memory>

namespace zelk {

// The enrolment: the client that enrols, renews the certificate and looks up the region, and the anti-tamper core
// configuration fetched with it.
struct Enrolment {
    std::unique_ptr<Registration> registration;
    AtomicUnitStorage<platform::at::CfgObject>& core_cfg;
};

// The periods of the task's own timers; the others live with their operation.
struct TaskPeriods {
    int tick_sec;
    int cfg_update_sec;
    int regional_urls_sec;
};

// Everything the server communicator works on, by operation; only the task's thread touches it.
struct ServerCommunicatorContext {
    ServerCommunicatorContext(const ServerCommunicatorTaskParams& params, const ClientCertificate& certificate);

    CommunicatorShared shared;
    Enrolment enrolment;
    ServiceClients clients;
    ServiceAddresses addresses;
    StatusReporting report;
    CfgState cfg;
    EventUploadState events;
    LogUploadState logs;
    CertificateCheckState certificate;
    TaskPeriods periods;
    bool first_tick = true;

    // What an event upload sends to and tells of the endpoint.
    EventUploadTarget event_target() {
        return EventUploadTarget{*clients.online, report.status, report.client_status.endpointInfo, cfg.current};
    }
};

}  // namespace zelk
