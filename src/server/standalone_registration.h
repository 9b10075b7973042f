#pragma once

#include "server/registration_result.h"

#include <string>

namespace zelk {

// Enrols the device with a token outside the task runtime, on a database connection of its own, from the local
// settings file alone ("general.env", "general.local_env_ip", "general.use_legacy_triple_des" and, for "local",
// "general.local_region_lookup_url"), the environment's built-in addresses and the shipped CA bundle. On success
// the status and the region's addresses are stored as the server communicator stores them.
// Answers 0 enrolled, 1 failed, 2 connection error, 3 token invalid; never throws; logs on "main".
int register_agent(const std::string& token, bool run_as_service);

// Stores a completed enrolment: the status "server_communication_status" (kept connection flag and last
// communication time of a stored one; onboarding, reason, identity, agent identifier and both flags replaced),
// then the result's `urls` as "service_urls". Throws when either cannot be stored; a failure with the addresses
// leaves the status stored.
void store_registration_result(const RegistrationResult& result, const std::string& agent_id, bool run_as_service);

}  // namespace zelk
