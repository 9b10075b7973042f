#include "engine/install/engine_trust.h"

#include "core/paths.h"

#ifndef ZELK_ENGINE_TEAM_ID
#error "ZELK_ENGINE_TEAM_ID must be defined by the build"
#endif

namespace zelk {

const char* engine_vendor_team_id() { return ZELK_ENGINE_TEAM_ID; }

std::filesystem::path engine_vendor_anchor_path() { return get_resources_dir() / "engine_vendor_anchor.pem"; }

CodeSigningTrust engine_vendor_trust() { return {engine_vendor_anchor_path(), engine_vendor_team_id()}; }

std::filesystem::path package_installer_program() {
#ifdef ZELK_PKG_INSTALLER_PATH
    return ZELK_PKG_INSTALLER_PATH;
#else
    // Where the installation puts it (packaging/CMakeLists.txt); never a build tree, which others may write.
    return epp_root() / "usr/libexec/zelk-epp/epp_pkg_installer";
#endif
}

}  // namespace zelk
