/*
 * Pairs the build-time team identifier with the anchor file in the resources folder, whose path is
 * worked out afresh on each call.
 */
#include "engine/install/engine_trust.h"

#include "core/paths.h"

#ifndef ZELK_ENGINE_TEAM_ID
#error "ZELK_ENGINE_TEAM_ID must be defined by the build"
#endif

namespace zelk {

const char* engine_vendor_team_id() { return ZELK_ENGINE_TEAM_ID; }

std::filesystem::path engine_vendor_anchor_path() { return get_resources_dir() / "engine_vendor_anchor.pem"; }

CodeSigningTrust engine_vendor_trust() { return {engine_vendor_anchor_path(), engine_vendor_team_id()}; }

}  // namespace zelk
