#pragma once

// The server communicator on a real scheduler, with its storage in a scratch folder, a fake clock, the
// simulated service for every address, and recording tasks in place of the tasks it sends to.

#include "core/clock.h"
#include "core/http/testing/mgmt_sim.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/task.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_root.h"
#include "messages/endpoint_actions_messages.h"
#include "messages/gui_communicator_messages.h"
#include "messages/security_messages.h"
#include "messages/server_communicator_messages.h"
#include "messages/telemetry_messages.h"
#include "server/server_communicator_task.h"
#include "server/testing/server_task_storage.h"
#include "storage/world_storage.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::testing {

// Keeps every message it receives.
class RecordingTask final : public Task {
public:
    RecordingTask() : Task(std::chrono::seconds(5)) {}
    void run_task(AnyMessage message, ITaskOperations&) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(message));
    }
    void start_timers(ITaskOperations&) override {}

    // The payloads of the received messages of type M (a TaskMessage with a payload of interface I).
    template <typename M, typename I>
    std::vector<typename M::data_type> payloads() const {
        std::lock_guard lock(mutex_);
        std::vector<typename M::data_type> found;
        for (const auto& message : received_) {
            if (message.type() == static_cast<int>(M::kValue)) {
                found.push_back(static_cast<M*>(message.template cast<I>())->data());
            }
        }
        return found;
    }
    std::vector<int> types() const {
        std::lock_guard lock(mutex_);
        std::vector<int> found;
        for (const auto& message : received_) found.push_back(message.type());
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AnyMessage> received_;
};

class ServerTaskHarness {
public:
    static constexpr const char* kPassphrase = "pass-phrase-harness";

    explicit ServerTaskHarness(MgmtSim& sim) : sim_(sim) {
        // Certificates are issued for the real time; the task sees the fake one from there on.
        clock_->set_system(std::chrono::system_clock::now());
    }

    ~ServerTaskHarness() { stop(); }

    ServerCommunicatorTaskParams params() {
        auto p = storage_.params(sim_, kPassphrase, clock_, "ZelkEndpointProtectionLogs");
        p.database_file = storage_.env / "db.dat";
        p.log_bundle_excluded_files = {storage_.data / "secrets.ini", storage_.env / "core_cfg",
                                       storage_.data / "privkey.pem"};
        p.stop_timeout = std::chrono::seconds(10);
        return p;
    }

    // Adds the task built from `p` and the recording tasks, starts them and runs the first timers.
    void start(const ServerCommunicatorTaskParams& p) {
        scheduler_.emplace(clock_);
        scheduler_->add_task(std::string(kServerCommunicatorTaskName), std::make_shared<ServerCommunicatorTask>(p));
        for (auto name : {kGuiCommunicatorTaskName, kSecurityTaskName, kEndpointActionsTaskName, kTelemetryTaskName}) {
            recorders_.emplace_back(std::string(name), std::make_shared<RecordingTask>());
            scheduler_->add_task(std::string(name), recorders_.back().second);
        }
        scheduler_->signal_all_started();
        scheduler_->tick();
    }

    // Enrols with a token as the GUI would; whether the task got certified.
    bool enrol(const std::string& token = "harness-token") {
        send(make_message<messages::server_communicator::Register>(token));
        return eventually([&] {
            auto s = status();
            return s && s->onboarding_state.status == OnboardingStatus::Certified;
        });
    }

    void send(AnyMessage message) {
        scheduler_->task_operations().send_message_to_task(kServerCommunicatorTaskName, std::move(message));
    }

    // Moves the fake clock and lets the due timers fire.
    void advance(std::chrono::seconds step) {
        clock_->advance(step);
        scheduler_->tick();
    }

    // What the task last wrote to its status unit.
    std::optional<ServerCommunicatorStatus> status() {
        auto s = storage_.world.server_communication_status().get();
        if (!s) return std::nullopt;
        return **s;
    }

    RecordingTask& recorder(std::string_view name) {
        for (auto& [n, task] : recorders_) {
            if (n == name) return *task;
        }
        throw std::runtime_error("no recording task " + std::string(name));
    }

    bool stop() {
        if (!scheduler_) return true;
        const bool stopped = scheduler_->remove_all_tasks() == TeardownResult::AllStopped;
        scheduler_.reset();
        recorders_.clear();
        return stopped;
    }

    FakeClock& clock() { return *clock_; }
    const std::filesystem::path& data_folder() const { return storage_.data; }
    const std::filesystem::path& env_folder() const { return storage_.env; }
    std::filesystem::path certificate_file() const { return storage_.env / "certificate.txt"; }
    WorldStorage& world() { return storage_.world; }

private:
    MgmtSim& sim_;
    ServerTaskStorage storage_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::vector<std::pair<std::string, std::shared_ptr<RecordingTask>>> recorders_;
    std::optional<Scheduler> scheduler_;
};

}  // namespace zelk::testing
