/*
 * Drives a real service over a Unix socket in a temporary folder, mostly with a raw client in the
 * test process that writes and reads single frames. IpcServiceTest accepts every process and
 * covers starting, request handling, the choice of the push target, full queues, broken frames and
 * handler removal. PeerValidationTest builds on it with the real peer check and runs signed and
 * unsigned copies of a small peer program against the service. Since the service works on its own
 * threads, the tests wait for a reply, a future or a polled condition before they judge a result.
 */
#include "gui/ipc_service.h"

#include "core/crypto/testing/test_pki.h"
#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "gui/gui_peer_validator.h"
#include "gui/testing/raw_ipc_client.h"
#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempRoot;

// Takes the place of the code-signature check. The raw clients live in the test program, which is
// unsigned and which the real check refuses, as a test near the end shows.
IpcPeerValidator accept_all() {
    return [](int, pid_t) { return true; };
}

// A nil request gets a nil reply, so "echo:" in a reply means that a body arrived, even an empty
// one.
IpcMessageHandler echo_handler() {
    return [](const std::optional<IpcBytes>& request, const IpcPeer&) -> std::optional<IpcBytes> {
        if (!request) return std::nullopt;
        return "echo:" + *request;
    };
}

using testing::eventually;

using testing::RawClient;

// Leaves it to each test to start the service and install a handler, so that a failed start or a
// missing handler can itself be tested.
class IpcServiceTest : public ::testing::Test {
protected:
    // Fills in only what the caller left empty. The console user is not filled in, and with that
    // option empty only root may connect.
    std::unique_ptr<EppIpcService> make_service(IpcServiceOptions options = {}) {
        if (options.socket_path.empty()) options.socket_path = root.path() / "run" / "s";
        if (!options.validator) options.validator = accept_all();
        return std::make_unique<EppIpcService>(std::move(options));
    }
    fs::path socket() const { return root.path() / "run" / "s"; }

    LogCapture logs;
    TempRoot root;
};

TEST_F(IpcServiceTest, StartActsOnceAndListensOnOneSocket) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    struct stat first {};
    // Looks at the entry itself, without following a symbolic link, and keeps its inode number.
    // Had the second start removed the socket and bound a new one, the number would be expected to
    // differ.
    ASSERT_EQ(::lstat(socket().c_str(), &first), 0);
    EXPECT_TRUE(S_ISSOCK(first.st_mode));
    ASSERT_TRUE(service->start());
    struct stat second {};
    ASSERT_EQ(::lstat(socket().c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    service->set_message_handler(echo_handler());
    RawClient client(socket());
    EXPECT_EQ(client.call(1, "a"), "echo:a");
}

TEST_F(IpcServiceTest, DefaultSocketIsTheServiceNameInTheRunFolder) {
    EXPECT_EQ(ipc_service_socket_path(), root.path() / "run/zelknetworks/com.zelknetworks.mac.client.epp.daemon");
    IpcServiceOptions options;
    options.validator = accept_all();
    // Built directly, because make_service would fill in a socket path and the default would not
    // be tried.
    EppIpcService service(options);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.socket_path(), ipc_service_socket_path());
    EXPECT_TRUE(fs::is_socket(ipc_service_socket_path()));
}

TEST_F(IpcServiceTest, AFileInTheSocketsPlaceIsLeftAloneAndStartFails) {
    fs::create_directories(socket().parent_path());
    // A folder stands where the socket should be. Start must fail rather than clear it away, since
    // what is there is not the service's own.
    fs::create_directory(socket());
    auto service = make_service();
    EXPECT_FALSE(service->start());
    EXPECT_FALSE(service->is_listening());
    EXPECT_TRUE(fs::is_directory(socket()));
    EXPECT_TRUE(logs.contains_substring("Failed to listen on"));
    // Once the place is free, the next start listens.
    fs::remove(socket());
    // The failed start must not leave the service marked as listening, or this call on the same
    // object would do nothing.
    EXPECT_TRUE(service->start());
    EXPECT_TRUE(fs::is_socket(socket()));
}

TEST_F(IpcServiceTest, RequestBeforeAnyHandlerGetsANilReply) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    RawClient client(socket());
    // Without a handler a request is answered with nil at once, not held back until one is
    // installed. The second call on the same connection then shows that the handler is looked up
    // for each request.
    EXPECT_EQ(client.call(7, "x"), std::nullopt);
    service->set_message_handler(echo_handler());
    EXPECT_EQ(client.call(8, "x"), "echo:x");
}

TEST_F(IpcServiceTest, ThrowingHandlerGivesANilReplyAndTheConnectionStays) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    service->set_message_handler([](const std::optional<IpcBytes>& request, const IpcPeer&) -> std::optional<IpcBytes> {
        // An exception ends this one request: the client gets nil, the log gets the exception's
        // text, and the serving thread goes on to the next frame. A nil request would simply
        // compare unequal to "boom".
        if (request == "boom") throw std::runtime_error("handler broke");
        return request;
    });
    RawClient client(socket());
    EXPECT_EQ(client.call(1, "boom"), std::nullopt);
    EXPECT_EQ(client.call(2, "fine"), "fine");
    EXPECT_TRUE(logs.contains("GUI request handler failed: handler broke"));
}

TEST_F(IpcServiceTest, NilAndEmptyRequestsReachTheHandlerAsSuch) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    std::vector<std::optional<IpcBytes>> seen;
    // `seen` needs no lock: the requests of one connection are handled one after another, and the
    // test looks at it only after the last reply has arrived.
    service->set_message_handler([&](const std::optional<IpcBytes>& request, const IpcPeer& peer) {
        seen.push_back(request);
        // The client is part of the test process, so the kernel reports the test's own pid for the
        // peer.
        EXPECT_EQ(peer.pid, ::getpid());
        return std::optional<IpcBytes>(std::string());
    });
    RawClient client(socket());
    ASSERT_TRUE(client.send(1, std::nullopt));
    // The handler returns an empty string even for the nil request, so an empty body is expected
    // here and not a missing one.
    ASSERT_EQ(client.read().frame.body, std::string());
    EXPECT_EQ(client.call(2, ""), std::string());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], std::string());
}

TEST_F(IpcServiceTest, RequestsOfOneConnectionAreAnsweredInOrder) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    // Request 0 sleeps 200 * 50 = 10,000 microseconds, request 49 only 200.
    service->set_message_handler([](const std::optional<IpcBytes>& request, const IpcPeer&) {
        // Earlier requests take longer: an unordered service would overtake them.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (50 - std::stoi(*request))));
        return request;
    });
    RawClient client(socket());
    // All fifty are sent before the first reply is read, so later requests are already waiting
    // while earlier ones are being handled.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send(100 + i, std::to_string(i)));
    for (int i = 0; i < 50; ++i) {
        auto reply = client.read();
        ASSERT_EQ(reply.status, os::FrameReadStatus::Ok);
        // Each reply carries the id of its request. The ids start at 100 and the bodies at 0, so
        // the two cannot be mistaken for each other.
        EXPECT_EQ(reply.frame.id, 100u + i);
        EXPECT_EQ(reply.frame.body, std::to_string(i));
    }
}

TEST_F(IpcServiceTest, PushesGoToTheNewerConnectionAndBothAreAnswered) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    auto older = std::make_unique<RawClient>(socket());
    // Waiting for the answer before the second client connects fixes the accept order, which
    // decides which connection is the newer.
    EXPECT_EQ(older->call(1, "old"), "echo:old");
    RawClient newer(socket());
    EXPECT_EQ(newer.call(1, "new"), "echo:new");

    std::promise<std::optional<IpcBytes>> answered;
    ASSERT_TRUE(service->send_message_to_client("hello", [&](std::optional<IpcBytes> reply) {
        answered.set_value(std::move(reply));
    }));
    auto push = newer.read();
    ASSERT_EQ(push.status, os::FrameReadStatus::Ok);
    EXPECT_EQ(push.frame.kind, os::FrameKind::Push);
    EXPECT_EQ(push.frame.body, "hello");
    // The reply has to repeat the id of the push, as the service finds the waiting completion by
    // it.
    ASSERT_TRUE(os::write_frame(newer.fd(), os::Frame{os::FrameKind::PushReply, push.frame.id, std::string("ok")}));
    EXPECT_EQ(answered.get_future().get(), "ok");
    EXPECT_EQ(older->call(2, "still"), "echo:still");

    // The older one going away leaves the newer one the target.
    older.reset();
    ASSERT_TRUE(eventually([&] { return service->connection_count() == 1; }));
    ASSERT_TRUE(service->send_message_to_client("again", nullptr));
    EXPECT_EQ(newer.read().frame.body, "again");
}

TEST_F(IpcServiceTest, WhenThePushTargetGoesTheNewestConnectionStillOpenTakesOver) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    // A long-lived GUI, then short calls that come and go beside it.
    std::array<std::unique_ptr<RawClient>, 3> clients;
    // Each client is answered before the next one connects, so index order is accept order and
    // client 2 is the newest.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i] = std::make_unique<RawClient>(socket());
        EXPECT_EQ(clients[i]->call(1, std::to_string(i)), "echo:" + std::to_string(i));
    }
    struct Step {
        const char* name;
        std::size_t closes;  // this client goes away first
        std::size_t target;  // then this one receives the push
    };
    // Open at first are 0, 1 and 2. After 2 goes, 1 is the newest; after 0 goes, it still is;
    // after 1 goes, nobody is left, which the index one past the end stands for.
    const Step steps[] = {
        {"the newest goes", 2, 1},
        {"the oldest goes", 0, 1},
        {"the last but one goes", 1, std::size(clients)},  // none left
    };
    for (const auto& step : steps) {
        clients[step.closes].reset();
        // The service learns of a closed client on its own thread. A push sent before that could
        // still be queued for the connection that has gone.
        ASSERT_TRUE(eventually([&] {
            return service->connection_count() ==
                   static_cast<std::size_t>(std::ranges::count_if(clients, [](const auto& c) { return c != nullptr; }));
        })) << step.name;
        if (step.target == std::size(clients)) {
            int completions = 0;
            // When nobody can take the push, the completion runs inside this call, so a plain int
            // can be checked right after it.
            EXPECT_FALSE(service->send_message_to_client(step.name, [&](std::optional<IpcBytes>) { ++completions; }))
                << step.name;
            EXPECT_EQ(completions, 1) << step.name;
            continue;
        }
        ASSERT_TRUE(service->send_message_to_client(step.name, nullptr)) << step.name;
        auto push = clients[step.target]->read();
        ASSERT_EQ(push.status, os::FrameReadStatus::Ok) << step.name;
        EXPECT_EQ(push.frame.kind, os::FrameKind::Push) << step.name;
        // The name of the step is also the message, so a push left over from an earlier step would
        // be noticed.
        EXPECT_EQ(push.frame.body, step.name);
    }

    // A new connection is the target at once.
    RawClient next(socket());
    EXPECT_EQ(next.call(1, "d"), "echo:d");
    EXPECT_TRUE(service->send_message_to_client("y", nullptr));
    EXPECT_EQ(next.read().frame.body, "y");
}

TEST_F(IpcServiceTest, NoConnectionPushIsRefusedAndItsCompletionGetsNothingOnce) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    int completions = 0;
    // Starts with a value, so that finding none afterwards proves the completion was called with
    // none.
    std::optional<IpcBytes> got = "unset";
    EXPECT_FALSE(service->send_message_to_client("x", [&](std::optional<IpcBytes> reply) {
        ++completions;
        got = std::move(reply);
    }));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(got, std::nullopt);
}

std::size_t threads_of_this_process() {
    // On Linux this folder holds one entry for each thread of the process.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(IpcServiceTest, APeerStillBeingCheckedHoldsUpNoOtherConnection) {
    // The first peer's check waits until the test lets it go; the ones after it are checked at once.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> checks{0};
    IpcServiceOptions options;
    options.validator = [&](int, pid_t) {
        // fetch_add returns the count before the addition, so exactly the first check sees 0 and
        // waits.
        if (checks.fetch_add(1) == 0) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        }
        return true;
    };
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    RawClient held(socket());
    // Makes sure the held client is the one in the waiting check; otherwise one of the later
    // clients could be the first and be held instead.
    ASSERT_TRUE(eventually([&] { return checks.load() == 1; }));
    // Runs beside the test, so that a service checking one peer at a time shows up as a time-out
    // here instead of a test that hangs.
    auto others = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            RawClient next(socket());
            EXPECT_EQ(next.call(1, "n" + std::to_string(i)), "echo:n" + std::to_string(i));
        }
    });
    // The result is kept and judged only after the held check has been released. Were it not
    // released, the remaining calls and the end of the service could wait for it for ever.
    const bool served_meanwhile = others.wait_for(10s) == std::future_status::ready;
    {
        // The flag is set under the mutex that the waiting check holds while it tests it, so the
        // wake-up cannot fall between that test and the wait.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(served_meanwhile) << "the other connections waited for the first one's check";
    others.get();
    EXPECT_EQ(held.call(7, "held"), "echo:held");
}

TEST_F(IpcServiceTest, ConnectionsOneAfterAnotherReuseTheSameThreads) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    const auto call_once = [&](int i) {
        RawClient client(socket());
        EXPECT_EQ(client.call(1, std::to_string(i)), "echo:" + std::to_string(i));
        ::shutdown(client.fd(), SHUT_RDWR);
        // Served to its end (the thread is free again) before the next one comes.
        ASSERT_TRUE(eventually([&] { return service->connection_count() == 0; }));
    };
    // Five calls first, so that the threads the service keeps for reuse already exist when the
    // count is taken.
    for (int i = 0; i < 5; ++i) call_once(i);
    const std::size_t threads = threads_of_this_process();
    // If each connection left a thread of its own behind, the count would grow by about a hundred
    // here, far beyond the allowance of two.
    for (int i = 0; i < 100; ++i) call_once(i);
    // A connection that comes while the last one's thread is still on its way back may start one more.
    EXPECT_LE(threads_of_this_process(), threads + 2);
}

TEST_F(IpcServiceTest, AGuiThatStopsReadingNeverBlocksTheDaemon) {
    IpcServiceOptions options;
    options.push_queue_capacity = 8;
    // A push that waited for the GUI to read would wait for the whole time-out of a write: an hour.
    options.frame_timeout = std::chrono::hours(1);
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    RawClient client(socket());
    EXPECT_EQ(client.call(1, "a"), "echo:a");

    // The client reads nothing: the socket buffers fill, then the queue; every push returns without waiting.
    std::atomic<int> completions{0};
    // 200 pushes of 64 KiB come to 12.5 MiB, while the queue holds eight of them and the rest has
    // to fit into the socket buffers.
    const std::string big(64 * 1024, 'p');
    // Pushing on another thread turns a blocked push into a time-out that the test can report.
    auto pushing = std::async(std::launch::async, [&] {
        int refused = 0;
        for (int i = 0; i < 200; ++i) {
            if (!service->send_message_to_client(big, [&](std::optional<IpcBytes>) { ++completions; })) ++refused;
        }
        return refused;
    });
    ASSERT_EQ(pushing.wait_for(2 * testing::kWaitLimit), std::future_status::ready) << "a push waits for the GUI";
    // At least one push must have been refused, or the queue was never full and the test has not
    // reached the state it is about.
    EXPECT_GT(pushing.get(), 0);

    // Closing completes every push still pending, each once.
    ::shutdown(client.fd(), SHUT_RDWR);
    // Refused pushes had their completions run inside the call, the queued ones get theirs when
    // the connection closes. Together these make 200, whatever the split.
    ASSERT_TRUE(eventually([&] { return completions.load() == 200; }));
    // Gives a second call of some completion time to show up before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(completions.load(), 200);
}

TEST_F(IpcServiceTest, PendingPushesCompleteWithNothingWhenTheConnectionCloses) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    auto client = std::make_unique<RawClient>(socket());
    EXPECT_EQ(client->call(1, "a"), "echo:a");
    // The completions run on the service's threads while the test reads the list, so both sides
    // take this lock.
    std::mutex mu;
    std::vector<std::optional<IpcBytes>> results;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(service->send_message_to_client("p", [&](std::optional<IpcBytes> reply) {
            std::lock_guard lock(mu);
            results.push_back(std::move(reply));
        }));
    }
    // The first push is answered, the others are not.
    auto push = client->read();
    ASSERT_TRUE(os::write_frame(client->fd(), os::Frame{os::FrameKind::PushReply, push.frame.id, std::string("r")}));
    // Waiting for the one answer before closing makes it certain that "r" is the first result and
    // that just two pushes are still open.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return results.size() == 1;
    }));
    // No other connection is left to take over the two unanswered pushes, so both complete with
    // none.
    client.reset();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return results.size() == 3;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(results[0], "r");
    EXPECT_EQ(results[1], std::nullopt);
    EXPECT_EQ(results[2], std::nullopt);
}

TEST_F(IpcServiceTest, OversizedOrMalformedFrameClosesThatConnectionOnly) {
    IpcServiceOptions options;
    options.max_frame_body = 1024;
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    RawClient bystander(socket());
    EXPECT_EQ(bystander.call(1, "a"), "echo:a");

    RawClient oversized(socket());
    // A body of exactly 1024 bytes is still served and one of 1025 closes the connection, so the
    // limit is inclusive and does not count the header.
    EXPECT_EQ(oversized.call(1, std::string(1024, 'x')), "echo:" + std::string(1024, 'x'));
    ASSERT_TRUE(oversized.send(2, std::string(1025, 'x')));
    EXPECT_TRUE(oversized.closed_by_service());
    EXPECT_TRUE(logs.contains("Closing GUI connection: frame over 1024 bytes"));

    RawClient pushing(socket());
    // Pushes travel from the service to the client. A client that sends one breaks the protocol
    // and loses its connection, although the frame itself is well formed.
    ASSERT_TRUE(os::write_frame(pushing.fd(), os::Frame{os::FrameKind::Push, 1, std::string("no")}));
    EXPECT_TRUE(pushing.closed_by_service());

    RawClient garbage(socket());
    // Read as a header, the first four bytes announce 0x7F7F7F7F, which is 2,139,062,143 body
    // bytes and far over the limit.
    const std::string junk(20, '\x7f');
    ASSERT_TRUE(os::write_all(garbage.fd(), junk.data(), junk.size()));
    EXPECT_TRUE(garbage.closed_by_service());

    // The connection opened before the three broken ones is still served, so an error on one does
    // not spread to the others.
    EXPECT_EQ(bystander.call(2, "b"), "echo:b");
}

TEST_F(IpcServiceTest, RemovingTheHandlerWaitsForItsRequestsInFlight) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    // The handler tells the test that it has begun and then waits to be released. It may run only
    // once, because a second set_value on the promise would throw.
    const auto token = service->set_message_handler([&](const std::optional<IpcBytes>&, const IpcPeer&) {
        entered.set_value();
        release_future.wait();
        return std::optional<IpcBytes>("late");
    });
    RawClient client(socket());
    ASSERT_TRUE(client.send(1, "x"));
    entered.get_future().wait();
    std::atomic<bool> removed{false};
    // Removal blocks until the running request has finished, so it needs a thread of its own;
    // called here, it would stop the test before the handler could be released.
    std::thread remover([&] {
        service->remove_message_handler(token);
        removed = true;
    });
    // Gives the removal time to begin. A removal that did not wait would have set the flag by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed.load());
    // The handler is taken out at once and only then waited for, so requests that arrive in the
    // meantime no longer reach it.
    EXPECT_FALSE(service->has_message_handler());
    release.set_value();
    remover.join();
    EXPECT_TRUE(removed.load());
    // The request that was already running still gets its own reply; the next one finds no handler
    // and gets nil.
    EXPECT_EQ(client.read().frame.body, "late");
    EXPECT_EQ(client.call(2, "y"), std::nullopt);
}

TEST_F(IpcServiceTest, RemovingAReplacedHandlerLeavesTheNewOne) {
    auto service = make_service();
    ASSERT_TRUE(service->start());
    const auto old_token = service->set_message_handler(echo_handler());
    service->set_message_handler([](const std::optional<IpcBytes>&, const IpcPeer&) {
        return std::optional<IpcBytes>("new");
    });
    // The token no longer belongs to the installed handler, so this changes nothing. An owner that
    // cleans up late cannot remove its successor's handler.
    service->remove_message_handler(old_token);
    RawClient client(socket());
    EXPECT_EQ(client.call(1, "x"), "new");
}

// The real peer check against a test PKI made here. The executable must belong to the owner the check asks for;
// the tests ask for their own uid (root in CI, where the daemon's check asks for root too).
class PeerValidationTest : public IpcServiceTest {
protected:
    // Used as the organisational unit of the "gui" certificate and as the team the check asks for,
    // so the two agree.
    static constexpr const char* kTeam = "TESTGUI001";

    PeerValidationTest() : pki(pki_dir.path()) {
        // Both certificates come from the same test authority and are meant for code signing. They
        // differ in the organisational unit, so a refusal of "other" is due to its team and not to
        // its chain.
        pki.issue("gui", testing::TestPki::CertOptions("codesign").ou(kTeam));
        pki.issue("other", testing::TestPki::CertOptions("codesign").ou("OTHERTEAM1"));
    }

    GuiPeerCheckOptions check_options() const {
        GuiPeerCheckOptions options;
        options.trust = CodeSigningTrust{pki.ca_cert(), kTeam};
        options.owner_uid = ::geteuid();
        return options;
    }

    // A copy of the test peer, signed by `signer` (none: unsigned), with the given mode.
    fs::path make_peer(const std::string& name, const std::string& signer, fs::perms mode = fs::perms(0755)) {
        const fs::path exe = bin_dir.path() / name;
        fs::copy_file(ZELK_IPC_TEST_PEER, exe);
        // The signature goes into a file of its own beside the program and leaves the program's
        // bytes as they are. Without a signer there is no such file.
        if (!signer.empty()) pki.sign(signer, exe, code_signature_path_for(exe));
        fs::permissions(exe, mode);
        return exe;
    }

    // Runs the peer against the service; its standard output.
    std::string run_peer(const fs::path& exe, const std::vector<std::string>& actions, int* status = nullptr) {
        return testing::run_test_peer(exe, socket(), actions, bin_dir.path() / "out.txt", status);
    }

    // pki is built from the path of pki_dir, and members are initialised in the order of
    // declaration, so pki_dir has to stay ahead of it.
    testing::TempDir pki_dir;
    testing::TempDir bin_dir;
    testing::TestPki pki;
};

TEST_F(PeerValidationTest, ASignedPeerIsAcceptedAndAnswered) {
    IpcServiceOptions options;
    options.validator = make_gui_peer_validator(check_options());
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    const auto exe = make_peer("gui", "gui");
    int status = -1;
    EXPECT_EQ(run_peer(exe, {"send:hi", "send:there"}, &status), "reply:echo:hi\nreply:echo:there\n");
    EXPECT_EQ(status, 0);
}

TEST_F(PeerValidationTest, PeersFailingAnyCheckAreRefusedLoggedAndClosed) {
    IpcServiceOptions options;
    options.validator = make_gui_peer_validator(check_options());
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    struct Case {
        const char* name;
        std::string signer;
        fs::perms mode;
        const char* reason;
    };
    // The two writable programs carry a good signature, so they are refused for their mode alone:
    // 0775 lets the group write and 0757 everybody else.
    const Case cases[] = {
        {"unsigned", "", fs::perms(0755), "signature"},
        {"other-team", "other", fs::perms(0755), "code signature of"},
        {"group-writable", "gui", fs::perms(0775), "writable by group or others"},
        {"world-writable", "gui", fs::perms(0757), "writable by group or others"},
    };
    for (const auto& c : cases) {
        logs.clear();
        // The name of the case is also the file name, so no case runs a program or finds a
        // signature left by another.
        const auto exe = make_peer(c.name, c.signer, c.mode);
        int status = -1;
        EXPECT_EQ(run_peer(exe, {"send:hi"}, &status), "noreply\n") << c.name;
        EXPECT_EQ(status, 3) << c.name;
        EXPECT_TRUE(logs.contains_substring("Failed validation: ")) << c.name;
        EXPECT_TRUE(logs.contains_substring(c.reason)) << c.name;
    }
    EXPECT_EQ(service->connection_count(), 0u);
}

TEST_F(PeerValidationTest, AnUnchangedProgramIsVerifiedOnceAndAnyChangeVerifiesAgain) {
    auto options = check_options();
    // The test makes the cache itself so that it can read from it how many verifications were
    // really carried out.
    options.cache = std::make_shared<PeerVerdictCache>();
    IpcServiceOptions service_options;
    service_options.validator = make_gui_peer_validator(options);
    auto service = make_service(service_options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    const auto exe = make_peer("gui", "gui");
    // Access time comes first and modification time second, the order in which utimensat expects
    // them below.
    const auto timestamps = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(exe.c_str(), &st), 0);
        return std::array<timespec, 2>{st.st_atim, st.st_mtim};
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool served;
        std::uint64_t verifications;  // in all, after the step
    };
    // The counts add up from step to step. Touching, changing the mode and replacing the file each
    // cost one verification, 2 to 4, though the signature stays good. A refusal is remembered as
    // well: the changed program costs the fifth, and trying it again leaves the count at 5.
    const Step steps[] = {
        {"first connection", [] {}, true, 1},
        {"the same program again", [] {}, true, 1},
        {"touched", [&] { fs::last_write_time(exe, fs::last_write_time(exe) + 1s); }, true, 2},
        {"chmod", [&] { fs::permissions(exe, fs::perms(0750)); }, true, 3},
        {"replaced by a signed copy",
         [&] {
             const auto copy = make_peer("gui-copy", "gui");
             // The rename puts a different file under the old path, and the matching signature
             // follows it, so the program is still served but has to be verified anew.
             fs::rename(copy, exe);
             fs::rename(code_signature_path_for(copy), code_signature_path_for(exe));
         },
         true, 4},
        {"one byte changed, size and modification time put back",
         [&] {
             const auto times = timestamps();
             std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(-1, std::ios::end);
             const char last = static_cast<char>(file.get());
             file.seekp(-1, std::ios::end);
             // Inverting the bits makes sure that the byte really differs, whatever it was. The
             // file keeps its length.
             file.put(static_cast<char>(~last));
             file.close();
             // Puts back the access and modification times. The kernel still records the moment of
             // this change as the status-change time, which this call cannot set back, so size and
             // modification time alone would not give the change away.
             ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times.data(), 0), 0);
         },
         false, 5},
        {"still changed", [] {}, false, 5},
        {"the signature replaced by another team's",
         [&] {
             // Brings an unchanged program back first, so that the team of the new signature is
             // the one thing wrong in this step.
             const auto good = make_peer("gui-good", "gui");
             fs::rename(good, exe);
             pki.sign("other", exe, code_signature_path_for(exe));
         },
         false, 6},
    };
    for (const auto& step : steps) {
        step.change();
        int status = -1;
        const auto out = run_peer(exe, {"send:hi"}, &status);
        EXPECT_EQ(out, step.served ? "reply:echo:hi\n" : "noreply\n") << step.name;
        EXPECT_EQ(options.cache->verifications(), step.verifications) << step.name;
    }
}

TEST_F(PeerValidationTest, TheTestProcessItselfIsUnsignedAndItsSocketIsClosed) {
    IpcServiceOptions options;
    options.validator = make_gui_peer_validator(check_options());
    auto service = make_service(options);
    ASSERT_TRUE(service->start());
    service->set_message_handler(echo_handler());
    // The peer here is the test process, so the program that gets checked is the test's own
    // executable, which has no signature beside it.
    RawClient client(socket());
    client.send(1, "x");
    EXPECT_TRUE(client.closed_by_service());
    EXPECT_TRUE(logs.contains_substring("Failed validation: code signature of"));
}

TEST_F(PeerValidationTest, AnExecutableOfAnotherOwnerIsRefused) {
    auto options = check_options();
    // Asks for an owner one above the test's own uid, which the test program does not have. It is
    // unsigned too, yet the reason has to name the owner.
    options.owner_uid = ::geteuid() + 1;
    std::string reason;
    EXPECT_FALSE(validate_gui_peer(::getpid(), options, &reason));
    EXPECT_NE(reason.find("owned by uid"), std::string::npos) << reason;
    // Linux does not hand out pids this high, so this stands for a peer that ended before it could
    // be checked.
    EXPECT_FALSE(validate_gui_peer(999999999, check_options(), &reason));
    EXPECT_NE(reason.find("is gone"), std::string::npos) << reason;
}

TEST(GuiTrust, SignatureBesideTheExecutableAndAnchorInResources) {
    TempRoot root;
    // The signature path is the program's path with ".p7s" added and ignores the temporary root,
    // while the path of the anchor on the next line lies below it.
    EXPECT_EQ(code_signature_path_for("/opt/x/epp_gui"), fs::path("/opt/x/epp_gui.p7s"));
    EXPECT_EQ(gui_anchor_path(), root.path() / "usr/share/zelk-epp/gui_anchor.pem");
    EXPECT_EQ(gui_client_trust().team_id, gui_team_id());
    EXPECT_FALSE(std::string(gui_team_id()).empty());
}

}  // namespace
}  // namespace zelk
