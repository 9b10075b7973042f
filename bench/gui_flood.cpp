// Floods the daemon's GUI socket: opens many connections, on each writes the header of a request that declares a
// full body (the frame cap) and then sends nothing, holds them, and meanwhile samples the daemon's resident memory
// and thread count from /proc. Built signed like epp_gui, so that root's connections pass the peer check and reach
// the frame reader.
//
//   zelk_bench_gui_flood SOCKET DAEMON_PID [--connections N] [--hold-ms MS] [--uid UID]
//
// Prints one line of figures: connections opened, closed by the daemon by the end, peak RSS and threads seen.

#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Sample {
    long rss_kb = 0;
    long threads = 0;
};

Sample sample(const std::string& status_path) {
    Sample s;
    std::ifstream in(status_path);
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") in >> s.rss_kb;
        else if (key == "Threads:") in >> s.threads;
        else in.ignore(1 << 20, '\n');
    }
    return s;
}

std::string full_body_header() {
    std::string header = zelk::os::encode_frame({zelk::os::FrameKind::Request, 1, std::string()});
    const auto length = static_cast<std::uint32_t>(zelk::os::kDefaultMaxFrameBody);
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(length >> (24 - 8 * i));
    return header;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zelk_bench_gui_flood SOCKET DAEMON_PID [--connections N] [--hold-ms MS] [--uid UID]\n");
        return 2;
    }
    const std::string socket = argv[1];
    const std::string status_path = std::string("/proc/") + argv[2] + "/status";
    int connections = 1000;
    int hold_ms = 3000;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--connections") connections = std::atoi(argv[i + 1]);
        else if (flag == "--hold-ms") hold_ms = std::atoi(argv[i + 1]);
        else if (flag == "--uid") {
            const auto uid = static_cast<uid_t>(std::atoi(argv[i + 1]));
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                std::perror("cannot change user");
                return 1;
            }
        }
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const Sample before = sample(status_path);
    std::atomic<bool> stop{false};
    Sample peak = before;
    std::thread sampler([&] {
        while (!stop) {
            const Sample now = sample(status_path);
            peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
            peak.threads = std::max(peak.threads, now.threads);
            std::this_thread::sleep_for(10ms);
        }
    });

    const std::string header = full_body_header();
    std::vector<zelk::os::UniqueFd> fds;
    int failed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        std::string error;
        auto fd = zelk::os::connect_unix(socket, &error);
        if (!fd) {
            ++failed;
            continue;
        }
        zelk::os::write_all(fd.get(), header.data(), header.size());
        fds.push_back(std::move(fd));
    }
    const auto opened_in = std::chrono::steady_clock::now() - started;
    // Closed by the daemon: an end of stream, or a reset when it closed with our header unread.
    const auto closed = [&] {
        int count = 0;
        for (const auto& fd : fds) {
            char byte = 0;
            const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            count += n == 0 || (n < 0 && errno == ECONNRESET) ? 1 : 0;
        }
        return count;
    };
    const int first_wait_ms = std::min(hold_ms, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(first_wait_ms));
    const int closed_soon = closed();
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms - first_wait_ms));
    const int closed_at_end = closed();
    stop = true;
    sampler.join();
    std::printf("connections %zu (failed to connect %d, opened in %lld ms); closed by the daemon within %d ms: %d, "
                "within %d ms: %d; daemon before: RSS %.1f MB, %ld threads; peak during the flood: RSS %.1f MB, "
                "%ld threads\n",
                fds.size(), failed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(opened_in).count()),
                first_wait_ms, closed_soon, hold_ms, closed_at_end, before.rss_kb / 1024.0, before.threads,
                peak.rss_kb / 1024.0, peak.threads);
    return 0;
}
