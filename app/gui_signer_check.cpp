// gui_signer_check ANCHOR FILE SIGNATURE: the daemon's own check of epp_gui's code signature (chain to the pinned
// anchor, validity, the codeSigning extended key usage, the GUI team identifier), run over a file and its detached
// signature. The installation runs it before it installs anything, so it refuses exactly the signers the daemon
// would refuse: the rule has one definition, verify_file_signature with gui_team_id().
// Exit 0: accepted. 1: refused, the reason on one line on stderr. 64: wrong usage.

#include "core/crypto/code_signature.h"
#include "gui/gui_peer_validator.h"
#include "runtime/escaped_text.h"

#include <sysexits.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: gui_signer_check ANCHOR FILE SIGNATURE\n", stderr);
        return EX_USAGE;
    }
    const zelk::CodeSigningTrust trust{argv[1], zelk::gui_team_id()};
    const auto check = zelk::verify_file_signature(argv[2], argv[3], trust);
    if (!check) {
        // The reason may quote the signer's own names: kept on its line.
        std::fprintf(stderr, "%s\n", zelk::rt::escaped_text(check.error().message).c_str());
        return 1;
    }
    return 0;
}
