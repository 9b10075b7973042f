// The installer program: installs a signed package's payload into a target folder.
//
//   epp_pkg_installer -pkg PACKAGE -target FOLDER [-anchor PEM] [-team ID]
//
// The anchor and team default to the engine vendor's (resources folder, build constant). Checks the
// signature again (it is started by the daemon, but trusts no earlier check), then every payload digest.
// Runs nothing from the package. Exit status 0 on success, 1 when the package is refused or cannot be
// installed, 2 on a usage error.

#include "engine/install/engine_trust.h"
#include "core/package/package_extract.h"

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    ::umask(022);
    std::string package;
    std::string target;
    zelk::CodeSigningTrust trust;
    bool anchor_given = false;
    bool team_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "epp_pkg_installer: " << arg << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "-pkg") {
            package = value;
        } else if (arg == "-target") {
            target = value;
        } else if (arg == "-anchor") {
            trust.anchor_pem = value;
            anchor_given = true;
        } else if (arg == "-team") {
            trust.team_id = value;
            team_given = true;
        } else {
            std::cerr << "epp_pkg_installer: unknown option " << arg << "\n";
            return 2;
        }
    }
    if (package.empty() || target.empty()) {
        std::cerr << "usage: epp_pkg_installer -pkg PACKAGE -target FOLDER [-anchor PEM] [-team ID]\n";
        return 2;
    }
    if (!anchor_given) trust.anchor_pem = zelk::engine_vendor_anchor_path();
    if (!team_given) trust.team_id = zelk::engine_vendor_team_id();

    std::cout << "epp_pkg_installer: installing " << package << " into " << target << std::endl;
    const bool ok = zelk::install_package_payload(package, target, trust, std::cout);
    std::cout.flush();
    return ok ? 0 : 1;
}
