// A GUI stand-in for tests: ipc_test_peer SOCKET ACTION...
//   uid:N       becomes user N (group N, no supplementary groups) before it connects; needs root
//   send:TEXT   sends TEXT as a request and prints "reply:<text>" or "reply:nil" ("noreply" when the channel
//               failed or after 10 s)
//   pushes:N    waits for N pushes and prints each as "push:<text>"
//   await:PATH  waits until the file PATH exists (at most 30 s), for a test to change something in between
// It ends with status 0 once every action is done, 3 when the channel failed, 4 when it could not change user.

#include "gui/ipc_client.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ipc_test_peer SOCKET ACTION...\n");
        return 2;
    }
    std::mutex mu;
    std::condition_variable cv;
    int pushes = 0;
    // After what its threads call back into, so that it ends first.
    zelk::EppIpcClient client(argv[1]);
    client.set_message_handler([&](const std::optional<std::string>& message) {
        std::lock_guard lock(mu);
        std::printf("push:%s\n", message ? message->c_str() : "nil");
        std::fflush(stdout);
        ++pushes;
        cv.notify_all();
        return true;
    });
    // A refused or lost channel never answers: stop waiting at once.
    bool failed = false;
    client.observe_connection_validity([&](bool valid) {
        std::lock_guard lock(mu);
        failed = !valid;
        cv.notify_all();
    });
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        std::unique_lock lock(mu);
        if (action.starts_with("uid:")) {
            const auto id = static_cast<uid_t>(std::stoul(action.substr(4)));
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
                std::printf("cannot become uid %u\n", id);
                return 4;
            }
            // A change of user leaves the process undumpable; the leak checker of sanitized builds needs it dumpable.
            ::prctl(PR_SET_DUMPABLE, 1);
        } else if (action.starts_with("send:")) {
            bool answered = false;
            failed = false;
            lock.unlock();
            client.send_message_to_agent(action.substr(5), [&](std::optional<std::string> reply) {
                std::lock_guard inner(mu);
                std::printf("reply:%s\n", reply ? reply->c_str() : "nil");
                std::fflush(stdout);
                answered = true;
                cv.notify_all();
            });
            lock.lock();
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered || failed; }) || !answered) {
                std::printf("noreply\n");
                std::fflush(stdout);
                status = 3;
                break;
            }
        } else if (action.starts_with("await:")) {
            const std::filesystem::path path = action.substr(6);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
                cv.wait_for(lock, std::chrono::milliseconds(5));
            }
        } else if (action.starts_with("pushes:")) {
            const int wanted = std::stoi(action.substr(7));
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return pushes >= wanted || failed; }) ||
                pushes < wanted) {
                status = 3;
                break;
            }
        }
    }
    return status;
}
