/*
 * Builds the storage units over a fresh folder for each test, then hands them to the tasks that
 * `make_task` creates. Tasks and request stamps read the same fake clock, so a test decides how
 * old a request looks.
 */
#pragma once

// What the GUI communicator's tests share: real storage units in a temporary folder, a fake clock, and task
// operations that record what is sent.

#include "core/actions/action_handle.h"
#include "core/clock.h"
#include "messages/security_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/server_communicator_messages.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/scheduler/testing/recording_operations.h"
#include "gui/gui_communicator_task.h"
#include "storage/world_storage.h"

#include "ipc.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

class GuiFixture : public ::testing::Test {
protected:
    GuiFixture()
        : db(dir.path() / "db.dat"), world(dir.path(), db, std::string(32, 'K'), std::string(16, 'V')) {}

    // Without a `service` the task gets a pointer to the fixture's own, so the task should be
    // destroyed before the fixture's members are.
    std::unique_ptr<GuiCommunicatorTask> make_task(EppIpcService* service = nullptr) {
        GuiCommunicatorOptions options;
        options.clock = clock;
        options.service = service ? service : &unused_service;
        return std::make_unique<GuiCommunicatorTask>(world.security_status(), world.cfg(),
                                                     world.server_communication_status(), world.dus(), options);
    }

    // A request stamped `age_seconds` before the fake clock's now.
    std::string request(proto::ipc::ClientToService::Commands cmd, std::int64_t age_seconds = 0) {
        // With the clock at 10'000 ms and an age of 3, the stamp is 7'000. A negative age gives a
        // stamp in the future; an age beyond the clock's time wraps to a huge unsigned value.
        proto::ipc::ClientToService message;
        message.set_cmd(cmd);
        message.set_timestamp(static_cast<std::uint64_t>(now_ms() - age_seconds * 1000));
        return message.SerializeAsString();
    }
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    }
    // Whole seconds, rounded toward zero: 1'999 ms gives 1.
    std::int64_t steady_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now().time_since_epoch()).count();
    }

    static ActionHandlePtr upload_action(const std::string& id) {
        ActionInfo info;
        info.id = id;
        info.type = "UPLOAD_LOGS";
        info.params = nlohmann::json::object();
        return std::make_shared<ActionHandle>(ActionEntry(std::move(info)));
    }

    LogCapture logs;
    // Order matters from here to `world`: the database file lies in `dir` and `world` is built on
    // `db`, and members are destroyed in reverse.
    TempDir dir;
    SqliteDb db;
    WorldStorage world;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    RecordingOperations ops;
    // The test process itself, by its process id and real user id.
    IpcPeer peer{::getpid(), ::getuid()};
    // Never started: pushes find no GUI.
    EppIpcService unused_service{IpcServiceOptions{}};
};

}  // namespace zelk::testing
