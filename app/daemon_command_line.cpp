#include "app/daemon_command_line.h"

#include "core/console_output.h"
#include "core/paths.h"
#include "core/start_refusal.h"
#include "core/version.h"

#include <sysexits.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace zelk {
namespace {

void print_usage(std::FILE* to) {
    // The paths only read EPP_ROOT: nothing is created.
    std::fprintf(to,
                 "usage: epp_daemon\n"
                 "       epp_daemon --help | --version\n"
                 "\n"
                 "The endpoint-protection daemon. It takes no arguments: started as root (by its systemd unit), it\n"
                 "runs until it is stopped. Every path hangs off EPP_ROOT (unset: /):\n"
                 "  data, settings (config.ini) and log   %s\n"
                 "  GUI socket folder                     %s\n"
                 "  resources (CA bundle, trust anchors)  %s\n"
                 "The settings are described in the operator's reference, configuration.md.\n"
                 "\n"
                 "Exit codes of a start that no restart can mend (the unit does not restart on them):\n"
                 "  %d  a command line the daemon does not take\n"
                 "  %d  another user's data directory, or, inside it, a symbolic link or another user's file in\n"
                 "      place of one of the daemon's (config.ini, secrets.ini, the key pair and certificate, the\n"
                 "      environment, support and log folders, the stored units, the database, daemon.lock); a\n"
                 "      link at or above the data directory is followed\n"
                 "  %d  secrets.ini lost or unreadable beside stored keys; an environment name that cannot be a\n"
                 "      folder; or the environment config.ini leads to (general.env, else prod) holds no\n"
                 "      enrolment while exactly one other environment folder does, whatever made it so: config.ini\n"
                 "      missing, empty, unreadable or misspelt (remove or rename the enrolled folder to leave it)\n"
                 "Other failures end with 1; SIGTERM and SIGINT stop it in order with 0. SIGHUP, SIGUSR1 and\n"
                 "SIGUSR2 are logged and ignored: there is no reload, restart the service to read config.ini again.\n",
                 get_platform_data_dir().c_str(), get_run_dir().c_str(), get_resources_dir().c_str(), EX_USAGE,
                 kExitUntrustedFile, kExitBadConfiguration);
}

}  // namespace

std::optional<int> handle_daemon_command_line(int argc, char** argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const std::string_view first = argv[1];
    const bool help = first == "--help" || first == "-h";
    if (argc == 2 && help) {
        print_usage(stdout);
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::printf("epp_daemon %s (built %s %s, revision %s)\n", get_agent_version().c_str(),
                    get_compilation_date().c_str(), get_compilation_time().c_str(), get_git_revision().c_str());
        return 0;
    }
    // "--help" and "--version" stand alone: after one of them, the next argument is the unexpected one.
    const bool known = help || first == "--version";
    print_stderr_line(spdlog::level::err, std::string("unexpected argument '") + (known ? argv[2] : argv[1]) + "'");
    print_usage(stderr);
    return EX_USAGE;
}

}  // namespace zelk
