#include "core/package/package_installable.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/trusted_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace zelk {
namespace {

// Exit status of the program, or -1 when it could not be started.
int run_installer(const std::vector<std::string>& args, int log_fd, const std::shared_ptr<spdlog::logger>& logger) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A fixed environment: the installer needs no more than the root folder.
    std::vector<std::string> env_text{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* root = std::getenv("EPP_ROOT"); root != nullptr) env_text.push_back(std::string("EPP_ROOT=") + root);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with no signal blocked, whatever the calling thread blocks (the daemon takes its signals
    // on a thread of its own), and with the default action for SIGPIPE, which the daemon ignores and an exec
    // would otherwise pass on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        SPDLOG_LOGGER_ERROR(logger, "Cannot start the package installer {}: {}", args[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    SPDLOG_LOGGER_ERROR(logger, "The package installer ended abnormally (status {})", status);
    return -1;
}

}  // namespace

std::filesystem::path package_installer_program() {
#ifdef ZELK_PKG_INSTALLER_PATH
    return ZELK_PKG_INSTALLER_PATH;
#else
    // Where the installation puts it (packaging/CMakeLists.txt); never a build tree, which others may write.
    return epp_root() / "usr/libexec/zelk-epp/epp_pkg_installer";
#endif
}

void PackageInstallable::install_package(const std::filesystem::path& package, const CodeSigningTrust& signer,
                                         const std::function<void(bool)>& completion) {
    const auto logger = get_logger("sec-tsk");
    SPDLOG_LOGGER_DEBUG(logger, "at installPackage");
    if (const auto check = verify_package_signature(package, signer); !check) {
        SPDLOG_LOGGER_WARN(logger, "Package {} refused: {}", package.string(), check.error().message);
        completion(false);
        return;
    }
    // Run as root: only a program that root alone can change, reached through folders that root alone can change.
    const auto program = check_root_owned_file(installer_program(), ::geteuid());
    if (const auto* refused = std::get_if<UntrustedFile>(&program)) {
        SPDLOG_LOGGER_ERROR(logger, "The package installer is not trusted: {}", refused->reason);
        completion(false);
        return;
    }
    const std::vector<std::string> args{std::get<std::filesystem::path>(program).string(),
                                        "-pkg",
                                        package.string(),
                                        "-target",
                                        install_target().string(),
                                        "-anchor",
                                        signer.anchor_pem.string(),
                                        "-team",
                                        signer.team_id};
    // Truncated, so that the log never keeps lines of an earlier installation.
    const auto log_path = log_file_path();
    const auto log = open_nofollow(log_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!log) {
        SPDLOG_LOGGER_WARN(logger, "Cannot open the installation log: {}", log.error().message);
    }
    const int status = run_installer(args, log ? log->get() : -1, logger);
    if (status > 0) SPDLOG_LOGGER_WARN(logger, "The package installer exited with status {}", status);
    completion(status == 0);
}

}  // namespace zelk
