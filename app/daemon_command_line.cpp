/*
 * Decides, from the arguments alone, whether the process goes on as the daemon or prints something
 * and ends. The handler answers no value for a bare start and an exit code otherwise, so its
 * caller can tell "run" from "stop with this code". The usage text is put together at the moment
 * it is printed: small helpers turn the data-file table, the secret holders and the enrolment
 * leftovers into words, and the exit codes and paths come from the same constants and functions as
 * elsewhere. A change to those tables therefore shows up in the help without an edit here. No
 * state is kept between calls.
 */
#include "app/daemon_command_line.h"

#include "core/console_output.h"
#include "core/data_files.h"
#include "core/paths.h"
#include "core/settings/environment_settings.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "core/version.h"
#include "program/enrolment_guard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sysexits.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {
namespace {

// The data directory's files and folders as the data-file table names them, folded to the usage's width: the
// refusals with 77 reach each of them.
std::string data_file_names() {
    std::vector<std::string> names;
    for (const auto& entry : kDataFiles) {
        switch (entry.place) {
            case DataFileEntry::Place::data_dir:
                names.emplace_back(entry.name);
                break;
            case DataFileEntry::Place::environment:
                // An entry without a name stands for the environment's folder itself, so it gets
                // no slash; one named "a" becomes "<env>/a".
                names.push_back(entry.name.empty() ? std::string("<env>") : "<env>/" + std::string(entry.name));
                break;
            case DataFileEntry::Place::database:
                // The name is joined without a slash because it is a suffix of the database's own
                // file name. An empty suffix would print the bare placeholder, so it is left out.
                if (!entry.name.empty()) names.push_back("<env>/<database>" + std::string(entry.name));
                break;
        }
    }
    // The width counts the indent as well, which leaves 104 characters for names on a line.
    constexpr std::size_t kWidth = 110;
    const std::string indent(6, ' ');
    std::string text = indent;
    std::size_t line = indent.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The comma belongs to the word before the width is checked, so it can never be pushed
        // alone onto the next line.
        const std::string word = names[i] + (i + 1 < names.size() ? "," : "");
        // The 1 is the space before the word: at column 100 a word of 9 ends at 110 and stays, one
        // of 10 would reach 111 and wraps. The second condition keeps a word that is too long for
        // any line from leaving an empty line before it; it simply overruns.
        if (line + 1 + word.size() > kWidth && line > indent.size()) {
            text += "\n" + indent;
            line = indent.size();
        } else if (line > indent.size()) {
            text += ' ';
            ++line;
        }
        text += word;
        line += word.size();
    }
    // The closing newline is part of the result, since the usage puts this block in without one of
    // its own.
    return text + "\n";
}

// "a, b or c".
template <typename Files>
std::string alternatives(const Files& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The first position is tested before the last, so a single name gets no separator. Three
        // names give "", ", " and " or " in turn; an empty list gives an empty text.
        text += (i == 0 ? "" : i + 1 == files.size() ? " or " : ", ") + std::string(data_file_name(files[i]));
    }
    return text;
}

// What an enrolment leaves in its environment's folder, as the enrolment guard looks for it, on two lines.
std::string enrolment_leftover_names() {
    std::vector<std::string_view> names;
    for (const DataFile file : kEnrolmentLeftovers) {
        names.push_back(data_file_name(file));
    }
    // The second line carries the " or ", so both lines read as one list. Its six spaces match the
    // indent the usage gives the first.
    return fmt::format("{},\n      {}", fmt::join(names, ", "), alternatives(kSecretHoldersInFolders));
}

// The arguments fill the placeholders by position, so a placeholder added or moved in the text
// needs the same change in the argument list.
void print_usage(std::FILE* to) {
    // The paths only read EPP_ROOT: nothing is created.
    const std::string text = fmt::format(
        "usage: epp_daemon\n"
        "       epp_daemon --help | --version\n"
        "\n"
        "The endpoint-protection daemon. It takes no arguments: started as root (by its systemd unit), it\n"
        "runs until it is stopped. Every path hangs off EPP_ROOT (unset: /):\n"
        "  data, settings (config.ini) and log   {}\n"
        "  GUI socket folder                     {}\n"
        "  resources (CA bundle, trust anchors)  {}\n"
        "The settings are described in the operator's reference, configuration.md.\n"
        "\n"
        "Exit codes of a start that no restart can mend (the unit does not restart on them):\n"
        "  {}  a command line the daemon does not take\n"
        "  {}  another user's data directory, a file in its place, or a symbolic link at or above it that leads\n"
        "      nowhere (a link that leads to a folder is followed); or, inside it, a symbolic link, another\n"
        "      user's file, a file where a folder belongs or, for all but config.ini, a second hard link, in\n"
        "      place of one of the daemon's (<env> is the environment's folder, <database> its database):\n"
        "{}"
        "  {}  secrets.ini lost, or without one of the daemon's own keys (key_passphrase, core_cfg_key,\n"
        "      core_cfg_iv), while what they protect exists or cannot be checked ({};\n"
        "      in any folder of the data directory {});\n"
        "      secrets.ini unreadable, not INI, or with a key of the wrong length; an environment name that\n"
        "      cannot be a folder (empty, ., .., with a /, over 255 bytes, or a name the data directory's own\n"
        "      files and folders above take); or the environment config.ini leads to (general.env, else prod)\n"
        "      was never enrolled while another environment's folder ({}) holds an endpoint enrolled\n"
        "      now or once (deleted, expired, wiped), whatever made it so: config.ini missing, empty, unreadable or\n"
        "      misspelt. The line names every enrolled environment: mend config.ini, or remove or rename their\n"
        "      folders (to any other name) to leave those enrolments on purpose\n"
        "A start that waits ends with {}: the same, but where whether another environment is enrolled cannot be\n"
        "told now: its database cannot be read (another program holds it, it is busy or damaged), or says\n"
        "nothing of an enrolment (missing, empty, without its table or record) beside what one leaves in the\n"
        "folder:\n"
        "      {};\n"
        "the unit starts it again.\n"
        "Other failures end with 1; SIGTERM and SIGINT stop it in order with 0. SIGHUP, SIGUSR1, SIGUSR2 and\n"
        "SIGPIPE are logged and ignored: there is no reload, restart the service to read config.ini again.\n",
        get_platform_data_dir(), get_run_dir().string(), get_resources_dir().string(), EX_USAGE, kExitUntrustedFile,
        data_file_names(), kExitBadConfiguration, alternatives(kSecretHoldersAtTop),
        alternatives(kSecretHoldersInFolders), fmt::join(kEnvironments, ", "), kExitTemporaryFailure,
        enrolment_leftover_names());
    // Written as plain data, not as a format: a percent sign in a path under EPP_ROOT prints as it
    // is.
    std::fputs(text.c_str(), to);
}

}  // namespace

std::optional<int> handle_daemon_command_line(int argc, char** argv) {
    // Also covers an empty argument vector, so the read of argv[1] below is within bounds.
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
    // A known option gets here only with something after it, because alone it has returned above;
    // argv[2] therefore exists. "--help --bogus" names "--bogus", while "--bogus now" names
    // "--bogus" too, as the first argument is already wrong.
    print_stderr_line(spdlog::level::err, std::string("unexpected argument '") + (known ? argv[2] : argv[1]) + "'");
    print_usage(stderr);
    return EX_USAGE;
}

}  // namespace zelk
