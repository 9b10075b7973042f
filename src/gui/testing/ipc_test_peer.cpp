// A GUI stand-in for tests: ipc_test_peer SOCKET ACTION...
//   send:TEXT   sends TEXT as a request and prints "reply:<text>" or "reply:nil" ("noreply" after 10 s)
//   pushes:N    waits for N pushes and prints each as "push:<text>"
// It ends with status 0 once every action is done, 3 when the channel failed.

#include "gui/ipc_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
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
    });
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        std::unique_lock lock(mu);
        if (action.starts_with("send:")) {
            bool answered = false;
            lock.unlock();
            client.send_message_to_agent(action.substr(5), [&](std::optional<std::string> reply) {
                std::lock_guard inner(mu);
                std::printf("reply:%s\n", reply ? reply->c_str() : "nil");
                std::fflush(stdout);
                answered = true;
                cv.notify_all();
            });
            lock.lock();
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; })) {
                std::printf("noreply\n");
                std::fflush(stdout);
                status = 3;
                break;
            }
        } else if (action.starts_with("pushes:")) {
            const int wanted = std::stoi(action.substr(7));
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return pushes >= wanted; })) {
                status = 3;
                break;
            }
        }
    }
    return status;
}
