// Who may use the GUI channel and what a connection may cost: users other than root and the console user are
// closed before a frame is read, connections are limited overall and per user, an unfinished frame is cut off,
// and refusals are logged at a bounded rate.

#include "gui/ipc_service.h"

#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "gui/testing/raw_ipc_client.h"
#include "core/utils.h"
#include "os/ipc_frame.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RawClient;

// Plays the user who is neither root nor, unless a case says so, at the console. The log texts
// expected below spell it out as 65534, so a change here has to be made there too.
constexpr uid_t kOtherUid = 65534;

// The header of a request frame that declares `length` body bytes.
std::string request_header(std::uint32_t length) {
    // Encodes a valid request with an empty body, then overwrites its first four bytes with the
    // wanted length, highest byte first. The length 1000 is 0x3E8 and gives 00 00 03 E8. Kind and
    // id stay valid, so the service takes the header as good and waits for a body the test may
    // never send.
    std::string header = os::encode_frame(os::Frame{os::FrameKind::Request, 1, std::string()});
    header[0] = static_cast<char>(length >> 24);
    header[1] = static_cast<char>(length >> 16);
    header[2] = static_cast<char>(length >> 8);
    header[3] = static_cast<char>(length);
    return header;
}

// Gives each test a socket of its own, captured logs, and a handler that counts the requests and
// remembers the peer. The counter is how a test proves that a refused connection got no frame as
// far as the handler.
class IpcAccessTest : public ::testing::Test {
protected:
    IpcAccessTest() {
        // A peer of another user must reach the socket.
        fs::permissions(root.path(), fs::perms(0755));
    }

    // The test process's own user counts as the console user unless the options say otherwise.
    std::unique_ptr<EppIpcService> make_service(IpcServiceOptions options = {}) {
        // Socket path and validator are overwritten whatever the caller passed. With every process
        // accepted by the validator, a refusal in these tests can come from the uid or from a
        // limit, not from a code signature.
        options.socket_path = socket();
        options.validator = [](int, pid_t) { return true; };
        if (!options.console_user) options.console_user = [] { return std::optional<uid_t>(::getuid()); };
        auto service = std::make_unique<EppIpcService>(std::move(options));
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns the
        // service; a failed start is recorded and the test goes on.
        EXPECT_TRUE(service->start());
        service->set_message_handler([this](const std::optional<IpcBytes>& request, const IpcPeer& peer) {
            ++requests;
            last_uid = peer.uid;
            last_pid = peer.pid;
            return std::optional<IpcBytes>("echo:" + request.value_or("nil"));
        });
        return service;
    }
    // The other user is at the console while `at_console` holds; read again once the clock has moved a second.
    std::unique_ptr<EppIpcService> make_service_for_console(std::shared_ptr<FakeClock> clock,
                                                            const std::atomic<bool>& at_console) {
        // The source holds a reference to the flag and runs for as long as the service does, so a
        // test has to declare the flag before the service, which is then destroyed first.
        IpcServiceOptions options;
        options.clock = std::move(clock);
        options.console_user = [&at_console] {
            return at_console ? std::optional<uid_t>(kOtherUid) : std::nullopt;
        };
        return make_service(std::move(options));
    }
    fs::path socket() const { return root.path() / "run" / "s"; }

    // True when a request on a new connection is answered; no test failure when not.
    bool answered_on_a_new_connection() {
        // A refused connection may be closed before the send or only before the reply is read;
        // both count as false. That lets a test repeat this call until a place is free. Each try
        // opens a new connection and gives it up on return.
        RawClient client(socket());
        if (!client.send(1, "probe")) return false;
        const auto reply = client.read();
        return reply.status == os::FrameReadStatus::Ok && reply.frame.body == "echo:probe";
    }

    static bool running_as_root() { return ::geteuid() == 0; }
    std::size_t count_containing(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& message : logs.messages()) n += message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    testing::LogCapture logs;
    testing::TempRoot root;
    testing::TempDir out_dir;
    // The handler writes these on the service's threads while the test reads them on its own,
    // hence the atomics.
    std::atomic<int> requests{0};
    std::atomic<uid_t> last_uid{0};
    std::atomic<pid_t> last_pid{0};
};

// Starts a fresh service per case and connects with a separate program, since another uid needs
// another process. A served peer prints the echo and ends with 0; a refused one prints "noreply"
// and ends with 3.
TEST_F(IpcAccessTest, OnlyRootAndTheConsoleUserAreServedOthersAreClosedBeforeAFrameIsRead) {
    if (!running_as_root()) GTEST_SKIP() << "connecting as another user needs root";
    struct Case {
        const char* name;
        std::optional<uid_t> peer_uid;  // none: as root
        std::optional<uid_t> console;
        bool served;
    };
    // Uid 1000 does not connect in any case; it is there to have somebody other than the peer at
    // the console.
    const Case cases[] = {
        {"root, nobody at the console", std::nullopt, std::nullopt, true},
        {"root, another user at the console", std::nullopt, 1000, true},
        {"the console user", kOtherUid, kOtherUid, true},
        {"another user than the console user", kOtherUid, 1000, false},
        {"any user while nobody is at the console", kOtherUid, std::nullopt, false},
    };
    for (const auto& c : cases) {
        logs.clear();
        // The counter belongs to the fixture and would otherwise carry the requests of the case
        // before into this one.
        requests = 0;
        IpcServiceOptions options;
        options.console_user = [console = c.console] { return console; };
        auto service = make_service(std::move(options));
        std::vector<std::string> actions;
        // The uid action comes before the send, so that the request travels as that user; the
        // check of last_uid below confirms what the service saw.
        if (c.peer_uid) actions.push_back("uid:" + std::to_string(*c.peer_uid));
        actions.push_back("send:hi");
        // Neither branch expects -1, so a status that was not filled in fails the test.
        int status = -1;
        const auto out = testing::run_test_peer(ZELK_IPC_TEST_PEER, socket(), actions, out_dir.path() / "out", &status);
        if (c.served) {
            EXPECT_EQ(out, "reply:echo:hi\n") << c.name;
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_EQ(last_uid.load(), c.peer_uid.value_or(0)) << c.name;
            EXPECT_FALSE(logs.contains_substring("Refused GUI connection")) << c.name;
        } else {
            EXPECT_EQ(out, "noreply\n") << c.name;
            EXPECT_EQ(status, 3) << c.name;
            EXPECT_EQ(requests.load(), 0) << c.name << ": no frame of it may reach the handler";
            // The expected text stops before the pid, which differs from run to run.
            EXPECT_TRUE(logs.contains_substring("Refused GUI connection from uid 65534 (pid ")) << c.name;
            EXPECT_TRUE(logs.contains_substring("only root and the user at the console may connect")) << c.name;
        }
    }
}

TEST_F(IpcAccessTest, PushesStopWhenTheTargetsUserLeavesTheConsoleAndItsConnectionCloses) {
    if (!running_as_root()) GTEST_SKIP() << "connecting as another user needs root";
    auto clock = std::make_shared<FakeClock>();
    std::atomic<bool> at_console{true};
    auto service = make_service_for_console(clock, at_console);
    int status = -1;
    // The peer blocks until its program ends, so it runs beside the test, which meanwhile changes
    // who is at the console. It also writes `status`, which may be read only after peer.get() has
    // returned.
    auto peer = std::async(std::launch::async, [&] {
        return testing::run_test_peer(ZELK_IPC_TEST_PEER, socket(),
                                      {"uid:" + std::to_string(kOtherUid), "send:hi", "pushes:1"},
                                      out_dir.path() / "out", &status);
    });
    // Waits for the request and for the open connection. Without this the push below could fail
    // simply because no client had arrived yet, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return requests.load() == 1 && service->connection_count() == 1; }));

    // Another user at the console now: the GUI left from the old session gets nothing, and is closed.
    at_console = false;
    // The console user is read again only after this interval. Without moving the clock the
    // service could go on using the earlier answer, and the changed flag would have no effect.
    clock->advance(GuiUserAuthoriser::kRefresh);
    // The push itself finds the lost authorisation and closes the connection; no other one is
    // open, so nothing is queued and the result is false.
    EXPECT_FALSE(service->send_message_to_client("while away", nullptr));
    EXPECT_EQ(peer.get(), "reply:echo:hi\n");
    EXPECT_EQ(status, 3);
    // The pid is known only from what the handler recorded. A count of one shows that the closing
    // was logged once.
    EXPECT_EQ(logs.count("Closing GUI connection of uid 65534 (pid " + std::to_string(last_pid.load()) +
                         "): the user is no longer at the console"),
              1u);
    // Back at the console: that connection is gone for good; a new one would be served.
    at_console = true;
    clock->advance(GuiUserAuthoriser::kRefresh);
    // If the old connection had merely been skipped and not closed, it would be a valid target
    // again now and this push would be queued.
    EXPECT_FALSE(service->send_message_to_client("back", nullptr));
    EXPECT_EQ(service->connection_count(), 0u);
}

TEST_F(IpcAccessTest, AConnectionWhoseUserLeftTheConsoleIsClosedWhileRootsStaysServed) {
    if (!running_as_root()) GTEST_SKIP() << "connecting as another user needs root";
    struct Case {
        const char* name;
        // What the test does once the user has left; the peer then sends "again" (or finds its connection gone).
        std::function<void(EppIpcService&)> after_leaving;
        // The "{}" is replaced with the peer's pid further down, once the handler has seen it.
        const char* logged;
    };
    // In the first case nothing happens until the peer sends "again", and that request brings
    // about the closing. In the other two the connection is already closed when the peer tries to
    // send.
    const Case cases[] = {
        {"its next request", [](EppIpcService&) {},
         "Refused a GUI request from uid 65534 (pid {}) and closed its connection: the user is no longer at the "
         "console"},
        {"the periodic sweep", [](EppIpcService& service) { EXPECT_EQ(service.close_unauthorised_connections(), 1u); },
         "Closing GUI connection of uid 65534 (pid {}): the user is no longer at the console"},
        // Root's older connection takes the push the newer one may no longer have.
        {"the next push", [](EppIpcService& service) { EXPECT_TRUE(service.send_message_to_client("p", nullptr)); },
         "Closing GUI connection of uid 65534 (pid {}): the user is no longer at the console"},
    };
    for (const auto& c : cases) {
        logs.clear();
        requests = 0;
        auto clock = std::make_shared<FakeClock>();
        std::atomic<bool> at_console{true};
        auto service = make_service_for_console(clock, at_console);
        // Connects before the other user does and is therefore the older connection. A push tries
        // the newest first, so it has to pass over the other user's connection to get here.
        RawClient as_root(socket());
        EXPECT_EQ(as_root.call(1, "root"), "echo:root") << c.name;
        const fs::path go = root.path() / "go";
        // A file left by the case before would let the peer go on at once instead of waiting for
        // this case's step.
        fs::remove(go);
        int status = -1;
        auto peer = std::async(std::launch::async, [&] {
            return testing::run_test_peer(
                ZELK_IPC_TEST_PEER, socket(),
                {"uid:" + std::to_string(kOtherUid), "send:hi", "await:" + go.string(), "send:again"},
                out_dir.path() / "out", &status);
        });
        // Two requests are root's "root" and the peer's "hi"; the peer now waits for the file.
        ASSERT_TRUE(eventually([&] { return requests.load() == 2 && service->connection_count() == 2; })) << c.name;

        at_console = false;
        clock->advance(GuiUserAuthoriser::kRefresh);
        c.after_leaving(*service);
        // Creating the file lets the peer send "again", strictly after the user has left and the
        // case's step has run.
        ASSERT_TRUE(write_file(go, ""));
        EXPECT_EQ(peer.get(), "reply:echo:hi\nnoreply\n") << c.name;
        EXPECT_EQ(status, 3) << c.name;
        EXPECT_EQ(requests.load(), 2) << c.name << ": nothing more of it may reach the handler";
        std::string logged = c.logged;
        logged.replace(logged.find("{}"), 2, std::to_string(last_pid.load()));
        EXPECT_EQ(logs.count(logged), 1u) << c.name;
        EXPECT_EQ(service->connection_count(), 1u) << c.name;
        // In this case a push is waiting on root's connection and must be read first, or the next
        // call would find it where it expects its reply. The string_view makes this a comparison
        // of text, not of pointers.
        if (std::string_view(c.name) == "the next push") {
            auto push = as_root.read();
            EXPECT_EQ(push.frame.kind, os::FrameKind::Push) << c.name;
            EXPECT_EQ(push.frame.body, "p") << c.name;
        }
        EXPECT_EQ(as_root.call(2, "still"), "echo:still") << c.name;
    }
}

TEST_F(IpcAccessTest, ConnectionLimitsOverallAndPerUser) {
    struct Case {
        const char* name;
        std::size_t overall;
        std::size_t per_user;
        const char* refusal;
    };
    // The limit not under test is 8, well above the three connections made, so each case can trip
    // only the limit it names.
    const Case cases[] = {
        {"per user", 8, 2, "2 connections of this user are open, the limit"},
        {"overall", 2, 8, "2 GUI connections are open, the limit"},
    };
    for (const auto& c : cases) {
        logs.clear();
        IpcServiceOptions options;
        options.max_connections = c.overall;
        options.max_connections_per_user = c.per_user;
        auto service = make_service(std::move(options));
        auto first = std::make_unique<RawClient>(socket());
        RawClient second(socket());
        // The answered calls prove that both connections have been admitted before the third
        // arrives; a successful connect alone does not show that the service has accepted it.
        EXPECT_EQ(first->call(1, "a"), "echo:a") << c.name;
        EXPECT_EQ(second.call(1, "b"), "echo:b") << c.name;

        RawClient third(socket());
        // The result is ignored, because the service may already have closed the connection when
        // the bytes are written.
        third.send(1, "c");
        EXPECT_TRUE(third.closed_by_service()) << c.name;
        EXPECT_TRUE(logs.contains_substring("Refused GUI connection from uid " + std::to_string(::getuid()) + ": " +
                                            c.refusal))
            << c.name;
        EXPECT_EQ(second.call(2, "still"), "echo:still") << c.name;

        // A connection that ends frees its place.
        first.reset();
        // The service notices the end of the first connection on its own thread, so the place
        // becomes free a little later and the attempt is repeated.
        EXPECT_TRUE(eventually([&] { return answered_on_a_new_connection(); })) << c.name;
    }
}

TEST_F(IpcAccessTest, AFrameThatDoesNotCompleteInTimeClosesItsConnection) {
    IpcServiceOptions options;
    options.frame_timeout = 100ms;
    auto service = make_service(std::move(options));
    RawClient bystander(socket());
    EXPECT_EQ(bystander.call(1, "a"), "echo:a");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The frames stop at different points: after 7 bytes of the header, after a header that
    // announces 1 MiB, and after 10 of 1000 body bytes. The time-out has to cover the frame from
    // its first byte, not just the body.
    const Case cases[] = {
        {"part of a header", request_header(5).substr(0, 7)},
        {"a header and no body", request_header(1024 * 1024)},
        {"a header and part of its body", request_header(1000) + std::string(10, 'x')},
    };
    for (const auto& c : cases) {
        logs.clear();
        RawClient stalled(socket());
        ASSERT_TRUE(stalled.send_bytes(c.bytes)) << c.name;
        EXPECT_TRUE(stalled.closed_by_service()) << c.name;
        EXPECT_TRUE(logs.contains("Closing GUI connection: a frame did not complete within 100 ms")) << c.name;
    }
    // The one request is the bystander's; no unfinished frame was handed to the handler.
    EXPECT_EQ(requests.load(), 1);

    // Waiting between frames has no limit: an idle GUI keeps its connection.
    std::this_thread::sleep_for(3 * 100ms);
    EXPECT_EQ(bystander.call(2, "after a pause"), "echo:after a pause");
}

TEST_F(IpcAccessTest, AFloodOfUnfinishedFramesHoldsOnlyTheAllowedConnectionsAndEnds) {
    IpcServiceOptions options;
    options.frame_timeout = 200ms;
    options.max_connections = 8;
    options.max_connections_per_user = 4;
    // Up to 46 refusals have to appear in the log for the sum below to come out. The default of 10
    // a minute would hide most of them.
    options.refusals_logged_per_minute = 1000;
    auto service = make_service(std::move(options));
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 50; ++i) {
        flood.push_back(std::make_unique<RawClient>(socket()));
        // Not checked: a connection over the limit may be closed before its header is written.
        flood.back()->send_bytes(request_header(1024 * 1024));
    }
    int closed = 0;
    for (auto& client : flood) closed += client->closed_by_service() ? 1 : 0;
    EXPECT_EQ(closed, 50);
    // The user's four places were held until their frames timed out, the others refused at once. On a slow
    // machine a place may free up before the flood has all arrived, and a later connection takes it.
    const auto timed_out = logs.count("Closing GUI connection: a frame did not complete within 200 ms");
    EXPECT_GE(timed_out, 4u);
    // Each connection either timed out or was refused for the user's limit: normally 4 + 46 = 50,
    // or 5 + 45 if one place became free early. The overall limit of 8 is not reached, as all
    // clients share one uid.
    EXPECT_EQ(timed_out + count_containing("connections of this user are open, the limit"), 50u);
    EXPECT_TRUE(eventually([&] { return answered_on_a_new_connection(); }));
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(IpcAccessTest, RefusalsAreLoggedAtABoundedRate) {
    auto clock = std::make_shared<FakeClock>();
    IpcServiceOptions options;
    options.clock = clock;
    // With no place at all even an authorised user is refused, so every connection yields one
    // refusal.
    options.max_connections = 0;
    options.refusals_logged_per_minute = 3;
    auto service = make_service(std::move(options));
    const auto refuse = [&](int count) {
        for (int i = 0; i < count; ++i) {
            RawClient client(socket());
            EXPECT_TRUE(client.closed_by_service());
        }
    };
    // Of these ten, three are logged and seven are only counted. The summary of the seven waits
    // for the next minute.
    refuse(10);
    EXPECT_EQ(count_containing("Refused GUI connection from uid"), 3u);
    EXPECT_FALSE(logs.contains_substring("were not logged"));
    // 59 seconds later the same minute still runs, so the next refusal is not logged either and
    // raises the count to eight.
    clock->advance(59s);
    refuse(1);
    EXPECT_EQ(count_containing("Refused GUI connection from uid"), 3u);
    // This second completes the minute. The next refusals bring the summary of 7 + 1 = 8 and are
    // logged themselves, which makes 3 + 2 = 5 lines in all.
    clock->advance(1s);
    refuse(2);
    EXPECT_TRUE(logs.contains("8 more refused GUI connections were not logged"));
    EXPECT_EQ(count_containing("Refused GUI connection from uid"), 5u);
}

}  // namespace
}  // namespace zelk
