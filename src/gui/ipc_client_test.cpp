/*
 * Checks EppIpcClient over real sockets, mostly against an EppIpcService and once against a small
 * server that keeps dropping connections. The service's handler echoes each request with "re:" in
 * front, so an answer shows which request it belongs to. Completions, observers and push handlers
 * run on the client's reader threads, so the tests hand results over through promises, atomics or
 * a mutex. A completion need not run at all, which is why several tests check that it did not, or
 * that it ran at most once.
 */
#include "gui/ipc_client.h"

#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "gui/ipc_service.h"
#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

class IpcClientTest : public ::testing::Test {
protected:
    // Can be called again within a test: the path stays the same, so a client meets the new
    // service where the old one was.
    std::unique_ptr<EppIpcService> start_service() {
        IpcServiceOptions options;
        options.socket_path = socket();
        options.validator = [](int, pid_t) { return true; };
        auto service = std::make_unique<EppIpcService>(options);
        EXPECT_TRUE(service->start());
        service->set_message_handler([this](const std::optional<IpcBytes>& request, const IpcPeer&) {
            ++requests;
            return std::optional<IpcBytes>("re:" + request.value_or("nil"));
        });
        return service;
    }
    fs::path socket() const { return root.path() / "s"; }

    std::optional<IpcBytes> call(EppIpcClient& client, std::string text) {
        std::promise<std::optional<IpcBytes>> reply;
        // The completion captures the promise by reference, so this frame has to stay until the
        // reply has come.
        client.send_message_to_agent(std::move(text), [&](std::optional<IpcBytes> bytes) { reply.set_value(bytes); });
        // The reply may already be there; the promise keeps it for the future.
        auto future = reply.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    testing::LogCapture logs;
    testing::TempRoot root;
    std::atomic<int> requests{0};
};

TEST_F(IpcClientTest, FirstSendConnectsLaterSendsReuseTheConnection) {
    auto service = start_service();
    // Before the client: its end publishes once more.
    std::vector<bool> published;
    std::mutex mu;
    EppIpcClient client(socket());
    client.observe_connection_validity([&](bool valid) {
        std::lock_guard lock(mu);
        published.push_back(valid);
    });
    EXPECT_FALSE(client.connection_is_valid());
    EXPECT_EQ(call(client, "a"), "re:a");
    EXPECT_TRUE(client.connection_is_valid());
    EXPECT_EQ(call(client, "b"), "re:b");
    // Still one connection after two calls: the second send reused the first one's.
    EXPECT_EQ(service->connection_count(), 1u);
    // Declared after the client and so released before the client ends. The client's end publishes
    // false through the observer, which takes this same mutex.
    std::lock_guard lock(mu);
    // Each reply publishes true, also when nothing changed, while the log has the change once.
    EXPECT_EQ(published, (std::vector<bool>{true, true}));
    EXPECT_EQ(logs.count("XPC connection to EPP agent became valid"), 1u);
}

TEST_F(IpcClientTest, NoDaemonTheCompletionNeverRunsAndTheChannelIsInvalid) {
    EppIpcClient client(socket());
    // A plain bool is enough: the connect fails inside the send, so no reader thread exists that
    // could touch it.
    bool called = false;
    client.send_message_to_agent("a", [&](std::optional<IpcBytes>) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(client.connection_is_valid());
    const auto connected = client.last_connect();
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message.find("connect failed"), std::string::npos) << connected.error().message;
    // Nothing ever listened here, so the socket file itself is missing (ENOENT).
    EXPECT_EQ(connected.error().code, std::errc::no_such_file_or_directory);
    // It was never valid: nothing to report.
    EXPECT_EQ(logs.count("XPC connection to EPP agent became invalid"), 0u);
}

TEST_F(IpcClientTest, ALostDaemonInvalidatesOnceAndTheNextSendStartsOver) {
    auto service = start_service();
    EppIpcClient client(socket());
    EXPECT_EQ(call(client, "a"), "re:a");
    service.reset();
    // The client's reader notices the closed socket on its own, without another send.
    ASSERT_TRUE(eventually([&] { return !client.connection_is_valid(); }));
    EXPECT_EQ(logs.count("XPC connection to EPP agent became invalid"), 1u);
    bool called = false;
    client.send_message_to_agent("lost", [&](std::optional<IpcBytes>) { called = true; });
    EXPECT_FALSE(called);
    // The failed connect publishes false a second time, but the value was false already, so no new
    // line is logged.
    EXPECT_EQ(logs.count("XPC connection to EPP agent became invalid"), 1u);
    EXPECT_FALSE(client.last_connect());

    service = start_service();
    EXPECT_EQ(call(client, "back"), "re:back");
    EXPECT_TRUE(client.connection_is_valid());
    // The successful connect has cleared the error of the attempt before it.
    EXPECT_TRUE(client.last_connect());
}

TEST_F(IpcClientTest, ARefusedPeerConnectedButIsClosedUnanswered) {
    IpcServiceOptions options;
    options.socket_path = socket();
    options.validator = [](int, pid_t) { return false; };
    EppIpcService service(options);
    ASSERT_TRUE(service.start());
    service.set_message_handler([](const std::optional<IpcBytes>&, const IpcPeer&) {
        return std::optional<IpcBytes>("never");
    });
    EppIpcClient client(socket());
    std::atomic<bool> invalid{false};
    // The channel was never valid, so this flag depends on the client publishing an unchanged
    // false as well.
    client.observe_connection_validity([&](bool valid) { invalid = !valid; });
    bool called = false;
    client.send_message_to_agent("a", [&](std::optional<IpcBytes>) { called = true; });
    ASSERT_TRUE(eventually([&] { return invalid.load(); }));
    EXPECT_FALSE(called);
    // The socket was there and answered the connect: not a missing daemon.
    EXPECT_TRUE(client.last_connect());
}

TEST_F(IpcClientTest, PushesTheHandlerTakesAreAnsweredTheOthersGoToTheNextGuiWhenItCloses) {
    auto service = start_service();
    std::mutex mu;
    std::vector<std::string> older_got;
    EppIpcClient older(socket());
    older.set_message_handler([&](const std::optional<IpcBytes>& message) {
        std::lock_guard lock(mu);
        older_got.push_back(message.value_or("nil"));
        return true;
    });
    // A client connects when it sends, not when it is made: these calls put the older client's
    // connection before the newer one's.
    EXPECT_EQ(call(older, "hello"), "re:hello");

    auto newer = std::make_unique<EppIpcClient>(socket());
    std::atomic<bool> takes{true};
    std::promise<std::string> taken;
    newer->set_message_handler([&](const std::optional<IpcBytes>& message) {
        // A promise can be set once, so takes must be false before another push arrives.
        if (takes) taken.set_value(message.value());
        return takes.load();
    });
    EXPECT_EQ(call(*newer, "hello"), "re:hello");

    // The newest connection takes the push and answers it with nil.
    std::promise<bool> answered;
    ASSERT_TRUE(service->send_message_to_client("taken", [&](std::optional<IpcBytes> r) {
        answered.set_value(r.has_value());
    }));
    EXPECT_EQ(taken.get_future().get(), "taken");
    // The push was answered, but with an empty frame, so the service's callback gets no value.
    EXPECT_FALSE(answered.get_future().get());

    // One it does not take stays unanswered, and reaches the older GUI once the newer one has gone.
    takes = false;
    std::promise<void> left_answered;
    ASSERT_TRUE(service->send_message_to_client("left", [&](std::optional<IpcBytes>) { left_answered.set_value(); }));
    // The newer client's end closes its connection, and that releases the push it left unanswered.
    newer.reset();
    auto done = left_answered.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mu);
    // The push called "taken" is missing here because an answered push is not handed on.
    EXPECT_EQ(older_got, std::vector<std::string>{"left"});
}

TEST_F(IpcClientTest, AHandlerMaySendFromThePushThread) {
    auto service = start_service();
    EppIpcClient client(socket());
    std::promise<std::optional<IpcBytes>> reply;
    client.set_message_handler([&](const std::optional<IpcBytes>&) {
        // This runs on the reader thread, which is also the one to read the reply. The handler
        // must therefore return without waiting for it; the test's thread waits instead.
        client.send_message_to_agent("from-push", [&](std::optional<IpcBytes> r) { reply.set_value(r); });
        return true;
    });
    EXPECT_EQ(call(client, "a"), "re:a");
    ASSERT_TRUE(service->send_message_to_client("go", nullptr));
    auto future = reply.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "re:from-push");
}

// A daemon stand-in that drops every connection after zero to three answers; once told to stop dropping, it
// answers every later connection for as long as it stays open.
class DroppingServer {
public:
    explicit DroppingServer(const fs::path& path) {
        std::string error;
        listener_ = os::listen_unix(path, 0600, &error);
        EXPECT_TRUE(listener_) << error;
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: once the accept thread has been joined, no connection can be added, so
    // the lists below are complete. Shutting the open sockets down then ends the serving threads
    // that are blocked in a read.
    ~DroppingServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        accept_thread_.join();
        std::vector<std::thread> serving;
        {
            std::lock_guard lock(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            serving.swap(serving_);
        }
        // Joined without the lock: a serving thread takes it on its way out.
        for (auto& thread : serving) thread.join();
    }

    void stop_dropping() { dropping_ = false; }

private:
    void accept_loop() {
        for (int n = 0;; ++n) {
            os::UniqueFd fd = os::accept_unix(listener_.get());
            if (!fd) return;
            // While dropping, connections 0, 1, 2, 3 and 4 get 0, 1, 2, 3 and 0 answers. The
            // choice is made on accepting, so a connection taken before stop_dropping still ends
            // after its few.
            const int answers = dropping_ ? n % 4 : std::numeric_limits<int>::max();
            std::lock_guard lock(mu_);
            // Noted before the descriptor moves into the thread, which owns and closes it; the
            // list holds the bare number for the destructor's shutdown.
            open_.push_back(fd.get());
            serving_.emplace_back([this, fd = std::move(fd), answers]() mutable { serve(std::move(fd), answers); });
        }
    }
    void serve(os::UniqueFd fd, int answers) {
        for (int i = 0; i < answers; ++i) {
            auto request = os::read_frame(fd.get());
            if (request.status != os::FrameReadStatus::Ok) break;
            const std::string reply = "re:" + request.frame.body.value_or("nil");
            // The reply carries the request's id, by which the client finds the completion to run.
            if (!os::write_frame(fd.get(), os::Frame{os::FrameKind::Reply, request.frame.id, reply})) break;
        }
        // Out of the list before the descriptor closes, so the destructor never shuts a reused number.
        std::lock_guard lock(mu_);
        std::erase(open_, fd.get());
        ::shutdown(fd.get(), SHUT_RDWR);
    }

    os::UniqueFd listener_;
    std::thread accept_thread_;
    std::atomic<bool> dropping_{true};
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> serving_;
};

// Four threads send 400 requests each while the server keeps closing connections, so sends,
// reconnects and the joining of old readers overlap. A request may be lost, but none may be
// answered twice or with another's reply, and no send may block for good.
TEST_F(IpcClientTest, SendsRacingADaemonThatDropsConnectionsNeverHang) {
    constexpr int kThreads = 4;
    constexpr int kSends = 400;
    // How often each request's completion ran, and how many ran with another request's answer.
    std::vector<std::atomic<int>> calls(kThreads * kSends);
    std::atomic<int> wrong{0};
    std::atomic<bool> recovered{false};
    DroppingServer server(socket());
    // Optional so that the test can end the client, and with it the readers, before it reads the
    // counts.
    std::optional<EppIpcClient> client(std::in_place, socket());

    auto senders = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kSends; ++i) {
                    // Unique over the threads: thread 2's send 5 is request 2 * 400 + 5 = 805, and
                    // its text "805" must come back as "re:805".
                    const int index = t * kSends + i;
                    const std::string text = std::to_string(index);
                    client->send_message_to_agent(text, [&, index, text](std::optional<IpcBytes> reply) {
                        // Atomic because a retired connection's reader may still be running
                        // completions while a new one's has begun.
                        ++calls[index];
                        if (reply != "re:" + text) ++wrong;
                    });
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    if (senders.wait_for(2 * testing::kWaitLimit) != std::future_status::ready) {
        // The threads are stuck for good: end here rather than hang in the future's destructor.
        std::fprintf(stderr, "sends to a dropping daemon hung\n");
        std::abort();
    }

    // The client is not left broken by the drops: once the daemon answers again, so does a send.
    server.stop_dropping();
    EXPECT_TRUE(eventually([&] {
        if (recovered) return true;
        // Each poll sends another probe, because one may be lost on a connection that was accepted
        // while the server was still dropping. A later poll sees the flag that the reply has set.
        client->send_message_to_agent("probe", [&](std::optional<IpcBytes> reply) {
            if (reply == "re:probe") recovered = true; else ++wrong;
        });
        return false;
    }));
    EXPECT_GE(logs.count("XPC connection to EPP agent became valid"), 1u);

    // Its readers are joined: no completion can run after this.
    client.reset();
    for (int index = 0; index < kThreads * kSends; ++index) {
        // Zero is allowed: a request whose connection was dropped before its answer never has its
        // completion run.
        EXPECT_LE(calls[index].load(), 1) << "request " << index;
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk
