#pragma once

#include "server/certificate_check.h"
#include "server/registration.h"
#include "server/server_communicator_shared.h"
#include "storage/status/server_communicator_status.h"

#include <cstdint>
#include <filesystem>

namespace zelk {

// The client certificate the task looks at, when and how early it is renewed.
struct CertificateCheckState {
    std::filesystem::path certificate_file;
    std::int64_t expire_threshold_sec;
    int initial_delay_min;
    int period_min;
};

// The periodic look at the client certificate of an enrolled device: renews it when its remaining life is within
// the threshold (and makes the clients that present it take the new one), and only logs a certificate that cannot
// be used or read. Answers what it found (Nothing when the device is not enrolled); on Expired the caller enters
// the certificate-expired state.
[[nodiscard]] CertificateCheckOutcome check_certificate(const CertificateCheckState& certificate,
                                                        const ServerCommunicatorStatus& status,
                                                        Registration& registration, ServiceClients& clients,
                                                        const CommunicatorShared& shared);

}  // namespace zelk
