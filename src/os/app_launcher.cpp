/*
 * Starts a program from its absolute path, then leaves the wait for its end to a thread of its
 * own.
 */
#include "os/app_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace zelk::os {

bool PosixAppLauncher::open(const std::filesystem::path& program) {
    if (!program.is_absolute()) {
        return false;
    }
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait; without the retry the child would stay a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace zelk::os
