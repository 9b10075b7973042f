/*
 * Tests the GUI communicator by handing messages straight to run_task and looking at what it sends
 * to other tasks, pushes to the GUI and logs. GuiTaskTest does this without a connected GUI, while
 * GuiTaskWithGuiTest runs a real EppIpcService and EppIpcClient over a socket in a temporary
 * directory. Messages for other tasks are collected by ops, whose take() hands over those since
 * the last call, and waits are tested by advancing the fixture's clock. The client connects only
 * with its first request, so tests that expect pushes make a call first.
 */
#include "gui/testing/gui_fixture.h"

#include "core/testing/eventually.h"
#include "gui/gui_communicator_impl.h"
#include "gui/ipc_client.h"
#include "storage/events/events.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using proto::ipc::ClientToService;
using proto::ipc::ServiceToClient;
using testing::payload;
namespace gc = messages::gui_communicator;
namespace sc = messages::server_communicator;

std::shared_ptr<EventInfo> text_event(const std::string& text) {
    return std::make_shared<StringEvent>(text.data(), text.size());
}

// Plays the scheduler on the test's own thread. The flush at the end of run_task is therefore over
// when run or tick returns, and logs and ops can be checked at once.
class GuiTaskTest : public testing::GuiFixture {
protected:
    void run(GuiCommunicatorTask& task, AnyMessage message) { task.run_task(std::move(message), ops); }
    void tick(GuiCommunicatorTask& task) { run(task, make_message<gc::Tick>()); }
};

// A started service with a GUI client that records its pushes.
class GuiTaskWithGuiTest : public GuiTaskTest {
protected:
    GuiTaskWithGuiTest() { start_gui(IpcServiceOptions{}); }
    // The client must go first: its handler uses mu, cv and pushes, which are declared after it
    // and would otherwise be destroyed before it.
    ~GuiTaskWithGuiTest() override { client.reset(); }

    // A new service (and GUI client) with these options.
    void start_gui(IpcServiceOptions options) {
        // The old client is dropped before its service is replaced, so it cannot add to pushes on
        // behalf of the earlier setup.
        client.reset();
        options.socket_path = root.path() / "s";
        // Accepts every peer, so the outcome does not depend on which user or program runs the
        // test.
        options.validator = [](int, pid_t) { return true; };
        service = std::make_unique<EppIpcService>(options);
        connect_gui();
    }
    // A new GUI client (it connects with its first request) that records its pushes.
    void connect_gui() {
        client = std::make_unique<EppIpcClient>(root.path() / "s");
        client->set_message_handler([this](const std::optional<IpcBytes>& bytes) {
            ServiceToClient message;
            // EXPECT and not ASSERT, since ASSERT returns without a value and this handler has to
            // return a bool.
            EXPECT_TRUE(bytes && message.ParseFromString(*bytes));
            std::lock_guard lock(mu);
            pushes.push_back(message);
            cv.notify_all();
            return true;
        });
    }

    // Gives nothing both when no answer comes within ten seconds and when the answer carries no
    // data, so an EXPECT_FALSE on it covers either case.
    std::optional<ServiceToClient> call(const std::string& request) {
        std::promise<std::optional<IpcBytes>> reply;
        client->send_message_to_agent(request, [&](std::optional<IpcBytes> bytes) { reply.set_value(bytes); });
        auto future = reply.get_future();
        if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
        auto bytes = future.get();
        if (!bytes) return std::nullopt;
        ServiceToClient message;
        EXPECT_TRUE(message.ParseFromString(*bytes));
        return message;
    }
    // Returns whatever has arrived once the time is up, so callers check the size before they
    // index. The count includes earlier pushes: wait_pushes(2) after wait_pushes(1) waits for one
    // more.
    std::vector<ServiceToClient> wait_pushes(std::size_t count) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return pushes.size() >= count; });
        return pushes;
    }

    testing::TempRoot root;
    std::unique_ptr<EppIpcService> service;
    std::unique_ptr<EppIpcClient> client;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ServiceToClient> pushes;
};

TEST_F(GuiTaskTest, TickTimerAtOnceThenEverySecond) {
    auto task = make_task();
    task->start_timers(ops);
    ASSERT_EQ(ops.timers().size(), 1u);
    EXPECT_EQ(ops.timers()[0], std::make_tuple(std::string(kGuiCommunicatorTaskName), std::int64_t{0},
                                             std::optional<std::int64_t>(1), 0));
}

TEST_F(GuiTaskWithGuiTest, InitStartsTheServiceAndInstallsTheHandlerUntilTheTaskGoes) {
    auto task = make_task(service.get());
    task->init(ops);
    EXPECT_TRUE(service->is_listening());
    auto reply = call(request(ClientToService::QueryEppState));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd(), ServiceToClient::VPNStateAndStats);
    // A stale request gets no reply data, which the client sees as nil.
    EXPECT_FALSE(call(request(ClientToService::QueryEppState, 200)));

    // A warm reset: the next task installs its own handler; the old one's removal leaves it in place.
    auto next = make_task(service.get());
    next->init(ops);
    // The old task is destroyed after the new one has installed its handler, the order in which a
    // removal not tied to its own token would leave the service with none.
    task.reset();
    EXPECT_TRUE(service->has_message_handler());
    EXPECT_TRUE(call(request(ClientToService::GetQuarantineFiles)));
    next.reset();
    EXPECT_FALSE(service->has_message_handler());
    // The service itself is still there, as the fixture owns it; only the handler has gone, so the
    // request yields no data.
    EXPECT_FALSE(call(request(ClientToService::QueryEppState)));
}

TEST_F(GuiTaskWithGuiTest, EventsBecomeUserNotificationsPushedAfterTheMessage) {
    auto task = make_task(service.get());
    task->init(ops);
    // Makes the client connect. Without it the pushes below would find no GUI and be dropped.
    ASSERT_TRUE(call(request(ClientToService::QueryEppState)));
    // The byte 0xff never occurs in UTF-8. It is replaced by U+FFFD, whose encoding is the three
    // bytes ef bf bd expected below. The empty text shows that such an event is still pushed.
    EventList events = {text_event("Threat removed"), text_event(""), text_event("bad \xff text")};
    run(*task, make_message<gc::Events>(events));
    const auto got = wait_pushes(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& push : got) EXPECT_EQ(push.cmd(), ServiceToClient::UserNotification);
    EXPECT_EQ(got[0].usernotification().message(), "Threat removed");
    EXPECT_EQ(got[1].usernotification().message(), "");
    EXPECT_EQ(got[2].usernotification().message(), "bad \xef\xbf\xbd text");
    char name[16] = {};
    // The pushes ran on this thread, which the flush named.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    // Linux keeps 15 characters of a thread name plus the terminator, so the 19 of
    // "GuiCommunicatorTask" lose their last four.
    EXPECT_STREQ(name, "GuiCommunicator");
}

TEST_F(GuiTaskTest, WithoutAGuiEveryQueuedMessageIsTriedOnceAndDroppedWithOneLine) {
    auto task = make_task();
    EventList events;
    for (int i = 0; i < 25; ++i) events.push_back(text_event("e" + std::to_string(i)));
    // All 25 are queued before the one flush at the end of this message: the first drop logs the
    // warning and the other 24 only raise the counter.
    run(*task, make_message<gc::Events>(events));
    EXPECT_EQ(logs.count("Failed to send message to GUI client"), 1u);
    // Nothing waits for a later flush, and the same episode logs nothing more.
    for (int i = 0; i < 5; ++i) {
        run(*task, make_message<gc::Events>(EventList{text_event("later")}));
        tick(*task);
    }
    EXPECT_EQ(logs.count("Failed to send message to GUI client"), 1u);
    // The summary of drops is written only when a GUI is there again, which never happens in this
    // test.
    EXPECT_FALSE(logs.contains_substring("dropped meanwhile"));
}

TEST_F(GuiTaskWithGuiTest, EachEpisodeWithoutAGuiIsLoggedOnceAndItsDropsCountedWhenOneIsBack) {
    auto task = make_task(service.get());
    task->init(ops);
    struct Episode {
        const char* name;
        int dropped;  // messages pushed while no GUI is connected
    };
    const Episode episodes[] = {{"one message", 1}, {"a burst", 30}, {"another burst", 12}};
    // Runs across the episodes, since pushes is not cleared between them; messages lost without a
    // GUI never add to it.
    std::size_t received = 0;
    for (const auto& e : episodes) {
        // Starts the log afresh, so that the counts below are those of this episode alone.
        logs.clear();
        // The GUI goes away (the first time it has not come yet).
        client.reset();
        // The service notices a closed connection a little later. A message pushed before that
        // could be queued on the dying connection instead of counting as dropped.
        ASSERT_TRUE(testing::eventually([&] { return service->connection_count() == 0; })) << e.name;
        for (int i = 0; i < e.dropped; ++i) {
            run(*task, make_message<gc::Events>(EventList{text_event("lost " + std::to_string(i))}));
            // A tick queues nothing for the GUI, so it must not add to the number of drops.
            tick(*task);
        }
        EXPECT_EQ(logs.count("Failed to send message to GUI client"), 1u) << e.name;

        // A GUI connects and takes the next message; the episode's drops are told once.
        connect_gui();
        ASSERT_TRUE(call(request(ClientToService::QueryEppState))) << e.name;
        run(*task, make_message<gc::Events>(EventList{text_event(std::string("back after ") + e.name)}));
        const auto got = wait_pushes(++received);
        ASSERT_EQ(got.size(), received) << e.name;
        EXPECT_EQ(got.back().usernotification().message(), std::string("back after ") + e.name);
        // The first drop has its own warning and is left out: 30 lost messages are told as 29 and
        // 12 as 11, while a single one gives no such line.
        const std::string told =
            "A GUI is connected again; " + std::to_string(e.dropped - 1) + " more messages for it were dropped meanwhile";
        EXPECT_EQ(logs.count(told), e.dropped > 1 ? 1u : 0u) << e.name;
        EXPECT_EQ(logs.count("Failed to send message to GUI client"), 1u) << e.name;
    }
}

// The texts of the notifications the GUI received, in order.
std::vector<std::string> notification_texts(const std::vector<ServiceToClient>& pushes) {
    std::vector<std::string> texts;
    for (const auto& push : pushes) {
        EXPECT_EQ(push.cmd(), ServiceToClient::UserNotification);
        texts.push_back(push.usernotification().message());
    }
    return texts;
}

// The whole burst is queued within one run_task, before any flush, so the numbers are exact: with
// a limit of 50, the first 50 wait and 950 are counted. The flush then makes room, and "one more"
// is queued behind the summary of those 950.
TEST_F(GuiTaskWithGuiTest, ABurstReachesABusyGuiWholeOrWithTheRestCounted) {
    struct Case {
        const char* name;
        std::size_t max_waiting;
        std::size_t shown;  // the first ones, in order
        const char* summary;
        const char* logged;
    };
    const Case cases[] = {
        {"all may wait", 1000, 1000, nullptr, nullptr},
        {"fifty may wait", 50, 50, "950 more notifications could not be shown",
         "950 notifications were not kept for the GUI, which did not take them in time"},
    };
    for (const auto& c : cases) {
        logs.clear();
        // Room for four pushes at a time: the burst must wait for the GUI rather than be dropped.
        IpcServiceOptions options;
        options.push_queue_capacity = 4;
        start_gui(options);
        {
            // The previous case's client is already gone, so nothing from it can arrive after the
            // clearing.
            std::lock_guard lock(mu);
            pushes.clear();
        }
        GuiCommunicatorOptions task_options;
        task_options.clock = clock;
        task_options.service = service.get();
        task_options.max_waiting_notifications = c.max_waiting;
        // Lives for one round of the loop, so its handler is removed before the next round
        // replaces the service.
        GuiCommunicatorTask task(world.security_status(), world.cfg(), world.server_communication_status(),
                                 world.dus(), task_options);
        task.init(ops);
        ASSERT_TRUE(call(request(ClientToService::QueryEppState))) << c.name;
        EventList burst;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < 1000; ++i) {
            burst.push_back(text_event("Quarantined file: `/home/u/f" + std::to_string(i) + "`"));
            if (i < c.shown) expected.push_back(burst.back()->notification_text());
        }
        if (c.summary) expected.push_back(c.summary);
        // A later single event is shown as it is, after the count of those before it.
        run(task, make_message<gc::Events>(burst));
        run(task, make_message<gc::Events>(EventList{text_event("one more")}));
        expected.push_back("one more");
        // Each tick flushes as much as the connection has room for. The lock is taken only after
        // the tick and released between tries, which lets the client's handler record what came.
        ASSERT_TRUE(testing::eventually([&] {
            tick(task);
            std::lock_guard lock(mu);
            return pushes.size() >= expected.size();
        })) << c.name;
        // Comparing the whole list shows at once that nothing is missing, doubled or out of order.
        EXPECT_EQ(notification_texts(wait_pushes(expected.size())), expected) << c.name;
        // A full push queue means that a GUI is there but busy, and must not be taken for a
        // missing one.
        EXPECT_EQ(logs.count("Failed to send message to GUI client"), 0u) << c.name;
        if (c.logged) {
            EXPECT_TRUE(logs.contains(c.logged)) << c.name;
        }
    }
    EXPECT_EQ(untold_notifications_text(1), "1 more notification could not be shown");
}

// Calls process_client_command directly, as a connection's thread would, so the outbox fills
// without any client.
TEST_F(GuiTaskTest, OutboxGoesOutInArrivalOrderOnTheNextTickOnly) {
    auto task = make_task();
    task->process_client_command(request(ClientToService::StartOnDemandScan), peer);
    ClientToService token;
    token.ParseFromString(request(ClientToService::RegisterAgent));
    token.mutable_registrationtoken()->set_token("t");
    task->process_client_command(token.SerializeAsString(), peer);
    task->process_client_command(request(ClientToService::StopOnDemandScan), peer);
    // Any message flushes the queue for the GUI, but only a tick empties the outbox; this one
    // shows the difference.
    run(*task, make_message<gc::Events>(EventList{}));
    EXPECT_TRUE(ops.take().empty());
    tick(*task);
    const auto sent = ops.take();
    ASSERT_EQ(sent.size(), 3u);
    // One queue serves all targets, so the order holds across tasks too: the registration stays
    // between the start and the stop of the scan.
    EXPECT_EQ(std::make_pair(sent[0].task, sent[0].type), std::make_pair(std::string(kSecurityTaskName), 5));
    EXPECT_EQ(std::make_pair(sent[1].task, sent[1].type),
              std::make_pair(std::string(kServerCommunicatorTaskName), 5));
    EXPECT_EQ(std::make_pair(sent[2].task, sent[2].type), std::make_pair(std::string(kSecurityTaskName), 6));
}

TEST_F(GuiTaskTest, TheWaitForTheGuisArchiveEndsAfterMoreThanSixtySeconds) {
    auto task = make_task();
    auto action = upload_action("a-1");
    run(*task, make_message<gc::UploadLogsAction>(action));
    EXPECT_EQ(action->get_stage(), EndpointActionStatus::RUNNING);
    // The comparison is strict: 60 s is not more than 60 and keeps waiting, while one second more
    // ends the wait.
    clock->advance(60s);
    tick(*task);
    EXPECT_TRUE(ops.take().empty()) << "exactly 60 s is still waiting";
    clock->advance(1s);
    tick(*task);
    auto sent = ops.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].task, kServerCommunicatorTaskName);
    const auto& data = payload<sc::BeginLogUpload>(sent[0]);
    EXPECT_EQ(data.zip_path, std::nullopt);
    EXPECT_FALSE(data.from_gui);
    EXPECT_TRUE(logs.contains("No logs from GUI, continuing without it"));
    // The wait was cleared when it ran out, so a much later tick does not start a second upload.
    clock->advance(100s);
    tick(*task);
    EXPECT_TRUE(ops.take().empty());

    // The archive arriving late is forwarded as a further upload.
    ClientToService late;
    // 161 s after the request, which is past the wait of 60 s but within the 600 s a request stays
    // open by default.
    late.ParseFromString(request(ClientToService::PlatformLogData));
    late.mutable_platformlogdata()->set_zipfilepath("/tmp/late.zip");
    task->process_client_command(late.SerializeAsString(), peer);
    tick(*task);
    sent = ops.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(payload<sc::BeginLogUpload>(sent[0]).zip_path, std::optional<std::string>("/tmp/late.zip"));
}

TEST_F(GuiTaskWithGuiTest, UploadLogsLifeOfAnAction) {
    auto task = make_task(service.get());
    task->init(ops);
    ASSERT_TRUE(call(request(ClientToService::QueryEppState)));

    // UploadLogs with A: served, RUNNING, the GUI is asked for its archive.
    auto a = upload_action("A");
    run(*task, make_message<gc::UploadLogsAction>(a));
    EXPECT_EQ(a->get_stage(), EndpointActionStatus::RUNNING);
    auto got = wait_pushes(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd(), ServiceToClient::GetPlatformLogData);
    EXPECT_FALSE(got[0].begin_upload_logs().from_gui());

    // B while A is served: delayed by 120 s, stage unchanged, no push; the wait restarts at B's arrival.
    clock->advance(50s);
    // The first action has not finished, so this one is sent back with a delay. Its arrival still
    // restarts the wait for the archive.
    auto b = upload_action("B");
    run(*task, make_message<gc::UploadLogsAction>(b));
    auto sent = ops.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].task, kEndpointActionsTaskName);
    EXPECT_EQ(sent[0].type, 2);
    const auto& delay = payload<messages::endpoint_actions::DelayAction>(sent[0]);
    EXPECT_EQ(delay.action_id, "B");
    EXPECT_EQ(delay.seconds, 120);
    EXPECT_EQ(b->get_stage(), EndpointActionStatus::PENDING);
    EXPECT_TRUE(logs.contains("Another upload logs request is in progress. Delaying upload action by 120 seconds"));
    clock->advance(30s);
    tick(*task);
    EXPECT_TRUE(ops.take().empty()) << "80 s after A but 30 s after B";

    // The GUI answers: parked, forwarded on the tick, and the wait ends.
    ClientToService answer;
    answer.ParseFromString(request(ClientToService::PlatformLogData));
    answer.mutable_platformlogdata()->set_zipfilepath("/tmp/gui.zip");
    // An archive gets no reply data; its effect shows in the outbox on the next tick.
    EXPECT_FALSE(call(answer.SerializeAsString()));
    tick(*task);
    sent = ops.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(payload<sc::BeginLogUpload>(sent[0]).zip_path, std::optional<std::string>("/tmp/gui.zip"));
    // 130 s after B's arrival, long past the limit, so a wait still running would have sent an
    // upload without an archive here.
    clock->advance(100s);
    tick(*task);
    EXPECT_TRUE(ops.take().empty());

    // The upload finished: A is DONE with the reference, the GUI is told.
    run(*task, make_message<gc::LogUploadFinished>(FinishedLogUpload{std::string("ref-9"), false}));
    EXPECT_EQ(a->get_stage(), EndpointActionStatus::DONE);
    EXPECT_EQ(a->get_entry().status.message, make_upload_result_message("ref-9"));
    // Two pushes in all: the request for the archive made for A and this report. B's delay caused
    // none.
    got = wait_pushes(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].cmd(), ServiceToClient::FinishedUploadLogs);
    EXPECT_EQ(got[1].finished_upload_logs().reference_id(), "ref-9");
    EXPECT_FALSE(got[1].finished_upload_logs().from_gui());

    // Nothing is served any more: B, back after its delay, is served.
    run(*task, make_message<gc::UploadLogsAction>(b));
    EXPECT_EQ(b->get_stage(), EndpointActionStatus::RUNNING);
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(GuiTaskTest, AFailedUploadEndsTheActionInErrorAndReportsFailed) {
    auto task = make_task();
    auto a = upload_action("A");
    run(*task, make_message<gc::UploadLogsAction>(a));
    // The failure is marked as the GUI's, yet it ends the action being served; the flag shows up
    // only in the log line checked below.
    run(*task, make_message<gc::LogUploadFinished>(
                   FinishedLogUpload{std::unexpected(std::string("server said no")), true}));
    EXPECT_EQ(a->get_stage(), EndpointActionStatus::ERROR);
    const auto message = a->get_entry().status.message;
    EXPECT_EQ(message.type, "error");
    // The message has two levels: msg stays general, while internal_msg carries the reason the
    // upload gave.
    EXPECT_EQ(message.data["msg"], "Internal error during log gathering");
    EXPECT_EQ(message.data["internal_msg"], "The upload log operation has failed due to - server said no");
    EXPECT_TRUE(logs.contains("Sending upload logs failed, from gui: true"));
}

TEST_F(GuiTaskWithGuiTest, GuiStartedUploadAndAFinishWithNothingServed) {
    auto task = make_task(service.get());
    task->init(ops);
    // The GUI's own UploadLogs: no reply, a GetPlatformLogData push with from_gui true at the next message.
    EXPECT_FALSE(call(request(ClientToService::UploadLogs)));
    // The request handler only queues its push on the connection's thread. It takes a message run
    // by the task to send it.
    tick(*task);
    auto got = wait_pushes(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd(), ServiceToClient::GetPlatformLogData);
    EXPECT_TRUE(got[0].begin_upload_logs().from_gui());
    // Nothing goes to the server communicator yet: the upload begins once the GUI has delivered
    // its archive.
    EXPECT_TRUE(ops.take().empty());

    // No action is being served, so there is no stage to change, but the GUI still hears of the
    // result, with "FAILED" in place of a reference.
    run(*task, make_message<gc::LogUploadFinished>(FinishedLogUpload{
                   std::unexpected(std::string("Uploading logs failed: request_status=413, reponse=Too large")), true}));
    got = wait_pushes(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].finished_upload_logs().reference_id(), "FAILED");
    // The GUI can say why.
    EXPECT_EQ(got[1].finished_upload_logs().error(), "Uploading logs failed: request_status=413, reponse=Too large");
    EXPECT_TRUE(got[1].finished_upload_logs().from_gui());
}

TEST_F(GuiTaskTest, AGuiUploadFinishingWhileAnActionIsServedEndsThatAction) {
    auto task = make_task();
    auto a = upload_action("A");
    run(*task, make_message<gc::UploadLogsAction>(a));
    task->process_client_command(request(ClientToService::UploadLogs), peer);
    // The finish is not matched to the upload that caused it: whichever action is served ends with
    // this reference, even though the flag says the GUI started it.
    run(*task, make_message<gc::LogUploadFinished>(FinishedLogUpload{std::string("gui-ref"), true}));
    EXPECT_EQ(a->get_stage(), EndpointActionStatus::DONE);
    EXPECT_EQ(a->get_entry().status.message, make_upload_result_message("gui-ref"));
}

TEST_F(GuiTaskTest, AnotherInterfaceIsABadCast) {
    auto task = make_task();
    // The cast to the communicator's own interface fails, and the error reaches the caller rather
    // than the message being ignored like an unknown type.
    EXPECT_THROW(run(*task, make_message<messages::security::SendStatus>()), std::runtime_error);
}

}  // namespace
}  // namespace zelk
