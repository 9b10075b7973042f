// The GUI's state query over the local socket (request frame, the GUI communicator's handler reading the storage
// snapshots, reply frame) beside a raw Unix-socket echo that moves the same bytes both ways with no work.
// Reports requests per second and the 99th percentile of the round trip for both.
#include <benchmark/benchmark.h>

#include "core/testing/temp_root.h"
#include "gui/gui_communicator_task.h"
#include "os/ipc_frame.h"
#include "os/unix_socket.h"
#include "storage/world_storage.h"

#include "ipc.pb.h"
#include "bench/state_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelk;
using zelk::bench::state_request;

// Stands in for the operations object that the task's init takes. Each override discards its
// arguments, so a message, reset or timer the task asks for through it has no effect on the
// measurement.
class NoOperations final : public ITaskOperations {
public:
    void send_message_to_task(std::string_view, AnyMessage) override {}
    void request_reset() override {}
    void change_timer_period(std::string_view, std::optional<std::int64_t>, int) override {}
    void add_task_timer(std::string_view, std::int64_t, std::optional<std::int64_t>, MessageFactory, int) override {}
};

// Units filled as on an enrolled, protected device.
void fill(WorldStorage& world) {
    Cfg cfg;
    cfg.profileId = 1;
    cfg.cfgVersion = 1;
    cfg.profileName = "Default profile";
    world.cfg().store(cfg);
    ServerCommunicatorStatus server;
    server.onboarding_state.status = OnboardingStatus::Certified;
    server.connected = true;
    server.identity = AgentIdentity{123456, "endpoint-0123456789"};
    world.server_communication_status().store(server);
    DbUpdaterStatus dus;
    // The same value goes into each slot, however many dbs holds.
    for (auto& slot : dus.dbs) slot = MalwareDbStatus{MalwareDbStatus::State::UpToDate, std::nullopt, "", 1700000000, 7};
    world.dus().store(dus);
    SecurityTaskStatus security;
    security.protection_state = 1;
    security.onaccess.status = ModuleStatus::Running;
    world.security_status().store(security);
}

// Sorts the caller's samples in place, then picks percentiles by index. With 1000 samples p99 is
// element 990 and p50 element 500; with one sample both are element 0. The index stays below the
// size for a non-empty vector, and with no samples the two counters are left out.
void record(benchmark::State& state, std::vector<double>& latencies_us) {
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
        state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    }
    // One item per iteration makes the reported items per second the number of requests per
    // second.
    state.SetItemsProcessed(state.iterations());
}

// Shared by both benchmarks so that their figures are comparable. One request is in flight at a
// time: the next is written only after the previous reply was read in full. Ids start at 1.
void round_trip(benchmark::State& state, int fd, const std::string& request, std::size_t expected_reply) {
    std::vector<double> latencies;
    // Room for 1,048,576 samples up front, so that push_back inside the measured loop does not
    // reallocate until that many round trips are done.
    latencies.reserve(1 << 20);
    std::uint64_t id = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // SkipWithError only marks the run as failed; the loop has to be left with an explicit
        // break.
        if (!os::write_frame(fd, os::Frame{os::FrameKind::Request, ++id, request})) {
            state.SkipWithError("write failed");
            break;
        }
        auto reply = os::read_frame(fd);
        // Only the size of the body is compared, not its content. A reply of another size would
        // mean the two benchmarks no longer move the same number of bytes.
        if (reply.status != os::FrameReadStatus::Ok || !reply.frame.body || reply.frame.body->size() != expected_reply) {
            state.SkipWithError("bad reply");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    record(state, latencies);
}

// Declaration order matters: the task holds a pointer to the service and is built from the world's
// units, so it sits in an inner scope and is destroyed before them. The client descriptor,
// declared after the task, closes first.
void BM_StateQueryOverSocket(benchmark::State& state) {
    testing::TempRoot root;
    SqliteDb db(root.path() / "db.dat");
    WorldStorage world(root.path(), db, std::string(32, 'K'), std::string(16, 'V'));
    fill(world);
    IpcServiceOptions options;
    options.socket_path = root.path() / "s";
    // One check per connection; the round trips are what is measured.
    options.validator = [](int, pid_t) { return true; };
    EppIpcService service(options);
    GuiCommunicatorOptions task_options;
    task_options.service = &service;
    {
        GuiCommunicatorTask task(world.security_status(), world.cfg(), world.server_communication_status(),
                                 world.dus(), task_options);
        NoOperations ops;
        task.init(ops);
        std::string error;
        os::UniqueFd fd = os::connect_unix(options.socket_path, &error);
        const std::string request = state_request();
        // Calling the handler directly, before timing starts, gives the reply size that each round
        // trip is checked against; no reply counts as 0.
        const auto reply = task.handle_message_from_client(request, IpcPeer{});
        state.counters["reply_bytes"] = static_cast<double>(reply ? reply->size() : 0);
        round_trip(state, fd.get(), request, reply ? reply->size() : 0);
    }
}
// Wall-clock time is used because this thread blocks in read_frame while the reply is produced
// elsewhere, which its own CPU time would not show.
BENCHMARK(BM_StateQueryOverSocket)->UseRealTime()->MinTime(2.0);

void BM_RawSocketEcho(benchmark::State& state) {
    testing::TempRoot root;
    const auto path = root.path() / "e";
    std::string error;
    // Listening starts before the client connects, so the connection can wait in the backlog until
    // the server thread accepts it.
    os::UniqueFd listener = os::listen_unix(path, 0600, &error);
    // The same sizes as the state query: its request in, its reply out.
    const std::string request = state_request();
    SqliteDb db(root.path() / "db.dat");
    WorldStorage world(root.path(), db, std::string(32, 'K'), std::string(16, 'V'));
    fill(world);
    GuiCommunicatorOptions task_options;
    EppIpcService unused(IpcServiceOptions{});
    task_options.service = &unused;
    GuiCommunicatorTask task(world.security_status(), world.cfg(), world.server_communication_status(), world.dus(),
                             task_options);
    // Built once by the real handler over the same filled units; the server thread then resends
    // these bytes without any work per request.
    const std::string reply = task.handle_message_from_client(request, IpcPeer{}).value_or("");
    // Borrows listener and reply by reference, so both must outlive the thread. It serves one
    // connection and returns at the first read that is not Ok or the first failed write.
    std::thread server([&] {
        os::UniqueFd fd = os::accept_unix(listener.get());
        for (;;) {
            auto in = os::read_frame(fd.get());
            if (in.status != os::FrameReadStatus::Ok) return;
            if (!os::write_frame(fd.get(), os::Frame{os::FrameKind::Reply, in.frame.id, reply})) return;
        }
    });
    {
        os::UniqueFd fd = os::connect_unix(path, &error);
        round_trip(state, fd.get(), request, reply.size());
        ::shutdown(fd.get(), SHUT_RDWR);
    }
    // Comes after the client's shutdown, which ends the server's blocking read; joining earlier
    // would wait forever on a server still expecting requests.
    server.join();
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
