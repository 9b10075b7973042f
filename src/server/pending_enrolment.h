#pragma once

#include "core/error.h"
#include "storage/status/server_communicator_status.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// What the certificate request handed out, kept from the moment it was checked until the enrolment is confirmed and
// its outcome stored. The service spends the token when it answers; with this record a restart at any later point
// finishes the enrolment instead of needing a new token.
struct PendingEnrolment {
    std::string agent_id;
    AgentIdentity identity;
    std::string certificate;
    std::string private_key_pem;  // encrypted under the key pass phrase, as the key file holds it
    nlohmann::json urls;          // the region's addresses, or null when the request went to the addresses in force
};

// The record's file in the environment folder. It holds the private key as the key file does: no log bundle takes it.
std::filesystem::path pending_enrolment_path(const std::filesystem::path& env_folder);

// Replaces the record through the durable writer.
Result<void> save_pending_enrolment(const std::filesystem::path& file, const PendingEnrolment& record);

// The stored record; nothing when there is none, the reason when the file cannot be used (never followed through a
// link, size and nesting bounded).
std::optional<Result<PendingEnrolment>> load_pending_enrolment(const std::filesystem::path& file);

}  // namespace zelk
