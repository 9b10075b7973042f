// The daemon's CPU time per `epp_gui state`, read from the daemon's process CPU clock (every thread, also those
// that ended), beside references measured in the same run:
//   repeated   epp_gui run RUNS times: the peer check's verdict is kept, so no signature verification
//   first run  each of COPIES copies of epp_gui (another inode each) run once: the signature is verified
//   connection RUNS state queries, each on a new connection of this program (no process start)
//   the query  RUNS state queries on one open connection (no connection, no peer check)
//   echo       the same request and reply bytes through a raw Unix-socket echo, CPU of the echoing side
// The daemon's idle CPU over the same time is taken off each figure. Built signed like epp_gui, so that its own
// connection passes the peer check.
//
//   zelk_bench_gui_state_cpu SOCKET DAEMON_PID EPP_GUI COPIES_DIR [--runs N] [--copies K]

#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include "ipc.pb.h"
#include "bench/state_request.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::bench::state_request;

double cpu_ms(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool run_gui(const fs::path& exe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = exe.string();
    std::string command = "state";
    char* argv[] = {path.data(), command.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon's CPU per run of `work` over `runs`, its idle rate (ms of CPU per ms) taken off.
struct Measure {
    clockid_t daemon;
    double idle_rate;
    template <typename Work>
    double per_run(int runs, Work&& work) const {
        const double cpu0 = cpu_ms(daemon);
        const double wall0 = wall_ms();
        for (int i = 0; i < runs; ++i) work(i);
        const double cpu = cpu_ms(daemon) - cpu0;
        const double wall = wall_ms() - wall0;
        return (cpu - idle_rate * wall) / runs;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: zelk_bench_gui_state_cpu SOCKET DAEMON_PID EPP_GUI COPIES_DIR [--runs N] [--copies K]\n");
        return 2;
    }
    const fs::path socket = argv[1];
    const pid_t daemon_pid = static_cast<pid_t>(std::atoi(argv[2]));
    const fs::path epp_gui = argv[3];
    const fs::path copies_dir = argv[4];
    int runs = 500;
    int copies = 20;
    for (int i = 5; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") runs = std::atoi(argv[i + 1]);
        if (flag == "--copies") copies = std::atoi(argv[i + 1]);
    }
    clockid_t daemon_clock{};
    if (::clock_getcpuclockid(daemon_pid, &daemon_clock) != 0) {
        std::fprintf(stderr, "no CPU clock for pid %d\n", daemon_pid);
        return 1;
    }

    // The daemon's idle rate, and a first run that verifies the signature and keeps the verdict.
    const double idle_cpu0 = cpu_ms(daemon_clock);
    const double idle_wall0 = wall_ms();
    std::this_thread::sleep_for(3s);
    Measure measure{daemon_clock, (cpu_ms(daemon_clock) - idle_cpu0) / (wall_ms() - idle_wall0)};
    if (!run_gui(epp_gui)) {
        std::fprintf(stderr, "epp_gui state failed\n");
        return 1;
    }

    int failures = 0;
    const double repeated = measure.per_run(runs, [&](int) { failures += run_gui(epp_gui) ? 0 : 1; });

    // Copies: each a new executable identity, so each first run verifies.
    std::vector<fs::path> copy_paths;
    for (int i = 0; i < copies; ++i) {
        const fs::path copy = copies_dir / ("epp_gui_" + std::to_string(i));
        fs::copy_file(epp_gui, copy, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(epp_gui.string() + ".p7s"), fs::path(copy.string() + ".p7s"),
                      fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));
        copy_paths.push_back(copy);
    }
    const double first = measure.per_run(copies, [&](int i) { failures += run_gui(copy_paths[i]) ? 0 : 1; });

    // A connection per query from this program (no process start in between).
    const double per_connection = measure.per_run(runs, [&](int) {
        std::string failure;
        zelk::os::UniqueFd fd = zelk::os::connect_unix(socket, &failure);
        zelk::os::write_frame(fd.get(), {zelk::os::FrameKind::Request, 1, state_request()});
        const auto reply = zelk::os::read_frame(fd.get());
        failures += reply.status == zelk::os::FrameReadStatus::Ok && reply.frame.body ? 0 : 1;
    });

    // The query alone, on one connection that passed the peer check once.
    std::string error;
    zelk::os::UniqueFd connection = zelk::os::connect_unix(socket, &error);
    if (!connection) {
        std::fprintf(stderr, "cannot connect: %s\n", error.c_str());
        return 1;
    }
    std::string reply_bytes;
    const auto query = [&](int i) {
        zelk::os::write_frame(connection.get(), {zelk::os::FrameKind::Request, static_cast<std::uint64_t>(i + 1),
                                                 state_request()});
        const auto reply = zelk::os::read_frame(connection.get());
        if (reply.status != zelk::os::FrameReadStatus::Ok || !reply.frame.body) {
            ++failures;
        } else {
            reply_bytes = *reply.frame.body;
        }
    };
    query(-1);
    const double alone = measure.per_run(runs, query);

    // The same bytes through a raw echo: the echoing side's CPU.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    double echo_cpu = 0;
    std::thread echo([&] {
        clockid_t self{};
        pthread_getcpuclockid(pthread_self(), &self);
        const double start = cpu_ms(self);
        for (int i = 0; i < runs; ++i) {
            const auto request = zelk::os::read_frame(pair[1]);
            if (request.status != zelk::os::FrameReadStatus::Ok) break;
            zelk::os::write_frame(pair[1], {zelk::os::FrameKind::Reply, request.frame.id, reply_bytes});
        }
        echo_cpu = cpu_ms(self) - start;
    });
    const std::string request = state_request();
    for (int i = 0; i < runs; ++i) {
        zelk::os::write_frame(pair[0], {zelk::os::FrameKind::Request, static_cast<std::uint64_t>(i), request});
        if (zelk::os::read_frame(pair[0]).status != zelk::os::FrameReadStatus::Ok) ++failures;
    }
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);

    std::printf("daemon CPU per epp_gui state, repeated (verdict kept, %d runs):     %.3f ms (goal under 0.5 ms)\n",
                runs, repeated);
    std::printf("daemon CPU per epp_gui state, first run of an executable (%d copies): %.3f ms\n", copies, first);
    std::printf("daemon CPU per state query on a new connection of its own (%d):    %.3f ms\n", runs,
                per_connection);
    std::printf("daemon CPU per state query on one open connection (%d queries):    %.3f ms\n", runs, alone);
    std::printf("raw socket echo of the same bytes, CPU of the echoing side:          %.3f ms\n", echo_cpu / runs);
    std::printf("daemon idle CPU taken off: %.4f ms per ms; request %zu bytes, reply %zu bytes; failures: %d\n",
                measure.idle_rate, request.size(), reply_bytes.size(), failures);
    return failures == 0 ? 0 : 1;
}
