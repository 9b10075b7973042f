/*
 * Runs GuiSession against a real EppIpcService on a socket in a temporary directory. The service's
 * handler gives each request the same reply and counts the log archives offered to it, while the
 * printer of each session counts the pushes taken. Both counters rise on other threads, so the
 * tests mostly poll them with eventually. A session connects by its first call, and a push goes to
 * the newest connection, so the order in which sessions are made decides which one sees it first.
 */
#include "gui/gui_session.h"

#include "core/testing/eventually.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "gui/ipc_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ipc::ClientToService;
using proto::ipc::ServiceToClient;
using testing::eventually;

class GuiSessionTest : public ::testing::Test {
protected:
    GuiSessionTest() {
        IpcServiceOptions options;
        options.socket_path = root.path() / "s";
        options.validator = [](int, pid_t) { return true; };
        // The sessions connect from this same process, so its own uid is the one to name as the
        // console user's.
        options.console_user = [] { return std::optional<uid_t>(::getuid()); };
        service = std::make_unique<EppIpcService>(options);
        EXPECT_TRUE(service->start());
        service->set_message_handler([this](const std::optional<IpcBytes>& bytes, const IpcPeer&) {
            ClientToService request;
            // A request without a body, or one that does not parse, is not counted but still gets
            // the reply below.
            if (bytes && request.ParseFromString(*bytes) && request.cmd() == ClientToService::PlatformLogData) {
                ++archives_offered;
            }
            ServiceToClient reply;
            reply.set_cmd(ServiceToClient::VPNStateAndStats);
            return std::optional<IpcBytes>(reply.SerializeAsString());
        });
    }

    std::unique_ptr<GuiSession> make_session(bool watch) {
        GuiSession::Options options;
        options.socket = root.path() / "s";
        options.takes_every_push = watch;
        options.printer = [this](const ServiceToClient&) { ++printed; };
        auto session = std::make_unique<GuiSession>(std::move(options));
        // The client connects on its first send, so this call is what gives the service a
        // connection to push to. Waiting for the reply also fixes the order of connections when a
        // test makes two sessions.
        EXPECT_TRUE(session->call(make_gui_request(ClientToService::UiRegister)).has_value());
        return session;
    }

    // Pushes `count` messages with the command, each once the GUI has room for it.
    void push(ServiceToClient::Commands cmd, int count) {
        ServiceToClient message;
        message.set_cmd(cmd);
        if (cmd == ServiceToClient::UserNotification) message.mutable_usernotification()->set_message("Quarantined");
        const std::string bytes = message.SerializeAsString();
        for (int i = 0; i < count; ++i) {
            // An ASSERT here leaves just this helper, not the test, so callers wrap push in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_TRUE(eventually([&] { return service->push_to_client(bytes, nullptr) == IpcPushOutcome::Queued; }))
                << "push " << i;
        }
    }

    testing::LogCapture logs;
    testing::TempRoot root;
    std::unique_ptr<EppIpcService> service;
    // Shared by the sessions of a test: with two of them open it is the sum of what both printed.
    std::atomic<int> printed{0};
    std::atomic<int> archives_offered{0};
};

TEST_F(GuiSessionTest, PushesArePrintedAndHeldOnlyWithinABoundWhateverTheDaemonSends) {
    struct Case {
        const char* name;
        bool watch;
        std::optional<ServiceToClient::Commands> awaited;
        ServiceToClient::Commands pushed;
        int count;
        // What held() must give once the burst is over: 100 awaited pushes leave 8, 100 requests
        // for the archive leave 4.
        std::size_t held;
    };
    const Case cases[] = {
        // A watch that runs for months: what it printed is gone.
        {"notifications while watching", true, std::nullopt, ServiceToClient::UserNotification, 20000, 0},
        {"notifications while an upload's end is awaited", true, ServiceToClient::FinishedUploadLogs,
         ServiceToClient::UserNotification, 2000, 0},
        {"awaited pushes that nobody collects", false, ServiceToClient::FinishedUploadLogs,
         ServiceToClient::FinishedUploadLogs, 100, GuiSession::kMaxHeldPushes},
        {"requests for the log archive that nobody answers", true, std::nullopt,
         ServiceToClient::GetPlatformLogData, 100, GuiSession::kMaxHeldLogRequests},
    };
    for (const auto& c : cases) {
        // The previous case's session ended with its loop pass and its reader was joined, so no
        // late push can add to the new count.
        printed = 0;
        auto session = make_session(c.watch);
        if (c.awaited) session->expect_push(*c.awaited);
        ASSERT_NO_FATAL_FAILURE(push(c.pushed, c.count)) << c.name;
        // Pushes beyond the bound are printed too, so the count reaches the full burst even where
        // few are held.
        ASSERT_TRUE(eventually([&] { return printed.load() == c.count; })) << c.name << ": " << printed.load();
        EXPECT_EQ(session->held(), c.held) << c.name;
    }
}

TEST_F(GuiSessionTest, AWaitAnswersTheRequestsForTheArchiveAndReturnsTheAwaitedPush) {
    // Made first, so that the session below is the newest connection and is offered the pushes
    // before the watch.
    auto watch = make_session(true);
    auto session = make_session(false);
    session->expect_push(ServiceToClient::FinishedUploadLogs);
    ASSERT_NO_FATAL_FAILURE(push(ServiceToClient::UserNotification, 3));
    ASSERT_NO_FATAL_FAILURE(push(ServiceToClient::GetPlatformLogData, 2));
    ASSERT_NO_FATAL_FAILURE(push(ServiceToClient::FinishedUploadLogs, 1));
    // The two requests for the archive were pushed ahead of the awaited push, so the wait has them
    // to answer before it returns.
    const auto finished = session->wait_push(ServiceToClient::FinishedUploadLogs, testing::kWaitLimit);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->cmd(), ServiceToClient::FinishedUploadLogs);
    // Both requests were answered (with no archive: this session keeps no log), and nothing is left.
    EXPECT_TRUE(eventually([&] { return archives_offered.load() == 2; })) << archives_offered.load();
    EXPECT_EQ(session->held(), 0u);
    // The notifications are not this command's: it leaves them unanswered, and the watch shows them once the
    // command has ended.
    EXPECT_EQ(printed.load(), 3);
    // Closing the connection makes the service hand the three unanswered notifications to the
    // watch: 3 printed by the session (two requests, one awaited push) and 3 by the watch make 6.
    session.reset();
    EXPECT_TRUE(eventually([&] { return printed.load() == 6; })) << printed.load();
}

TEST_F(GuiSessionTest, AWaitEndsWhenTheConnectionIsLost) {
    auto session = make_session(false);
    session->expect_push(ServiceToClient::FinishedUploadLogs);
    service.reset();
    // Asked to wait longer than the test waits for it: only the lost connection can end it in time.
    auto waited = std::async(std::launch::async, [&] {
        // If the loss went unnoticed, the wait would run for three limits and the check below
        // would fail after one.
        return session->wait_push(ServiceToClient::FinishedUploadLogs, 3 * testing::kWaitLimit);
    });
    ASSERT_EQ(waited.wait_for(testing::kWaitLimit), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_FALSE(session->connection_is_valid());
}

}  // namespace
}  // namespace zelk
