#pragma once

// Who may talk to the daemon over the GUI channel: a process whose executable is a root-owned regular file that
// neither group nor others may write, carrying a valid detached code signature "<executable>.p7s" beside it,
// made by the GUI's code-signing team under the pinned anchor.

#include "core/crypto/code_signature.h"
#include "gui/ipc_service.h"
#include "gui/peer_verdict_cache.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelk {

// The GUI's code-signing team identifier (CMake: ZELK_GUI_TEAM_ID).
const char* gui_team_id();
// Its pinned trust anchor: "gui_anchor.pem" in the resources folder.
std::filesystem::path gui_anchor_path();
CodeSigningTrust gui_client_trust();

// Where the detached signature of an executable lies: the executable's path with ".p7s" appended.
std::filesystem::path code_signature_path_for(const std::filesystem::path& executable);

struct GuiPeerCheckOptions {
    // Empty anchor or team: gui_client_trust().
    CodeSigningTrust trust;
    // The required owner of the executable; root, except in tests that run their own signed helper.
    uid_t owner_uid = 0;
    // Verdicts by identity of the executable, its signature and the anchor. Empty: validate_gui_peer verifies
    // every time, make_gui_peer_validator keeps a cache of its own.
    std::shared_ptr<PeerVerdictCache> cache;
};

// Checks the process; on refusal answers false with the reason.
bool validate_gui_peer(pid_t pid, const GuiPeerCheckOptions& options, std::string* reason);

// The service's validator: refusals are logged to "gui-comm" as "Failed validation: <reason>", at most 10 a
// minute (the lines held back are counted in the next one).
IpcPeerValidator make_gui_peer_validator(GuiPeerCheckOptions options);

}  // namespace zelk
