#pragma once

// Who may sign engine packages. Build constants (or local-only values handed in by the daemon), never
// values the management service can set.

#include "core/crypto/code_signature.h"

#include <filesystem>

namespace zelk {

// The engine vendor's code-signing team identifier (CMake: ZELK_ENGINE_TEAM_ID).
const char* engine_vendor_team_id();
// The pinned trust anchor of the engine vendor: "engine_vendor_anchor.pem" in the resources folder.
std::filesystem::path engine_vendor_anchor_path();
CodeSigningTrust engine_vendor_trust();

}  // namespace zelk
