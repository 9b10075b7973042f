/*
 * Starting a period stores the current date and arms two timers: a one-shot one at the wall-clock
 * end and a repeating one that looks for a clock set back. Both hand their handlers to the serial
 * queue, and whichever ends the period goes through deactivateOnQueue(), which cancels both,
 * clears the end time and opens the client or calls the closure. Members ending in OnQueue expect
 * to run on the queue already; the operations that need it get there through onQueue().
 */
#include "clientshared/always_on_bypass_manager.h"

#include "clientshared/client_log.h"
#include "clientshared/user_defaults.h"
#include "os/app_launcher.h"
#include "os/serial_queue.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>

namespace zelk::cs {
namespace {

constexpr const char* kFile = "AlwaysOnBypassManager";

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// "2026-12-16 11:46:37 +0000"
std::string describe(TimePoint t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::chrono::nanoseconds seconds_to_duration(double s) {
    // NaN is caught first because clamp would pass it through, and converting it to an integer is
    // undefined. Infinities and huge values end at 1e9 s, which is 1e18 ns and fits the signed
    // 64-bit limit of about 9.2e18; 900 becomes 900e9 ns.
    if (std::isnan(s)) {
        return std::chrono::nanoseconds::zero();
    }
    // Clamped so that absurd lengths cannot overflow the clock.
    const double clamped = std::clamp(s, -1e9, 1e9);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9));
}

}  // namespace

// Runs f on the manager's queue and waits for it; inline when already there (a closure or handler
// that calls back into the manager).
template <class F>
auto AlwaysOnBypassManager::onQueue(F&& f) {
    using R = std::invoke_result_t<F&>;
    // Waiting on a serial queue from one of its own blocks would never return, because the waiting
    // block holds up the one waited for.
    if (queue_->is_current()) {
        return f();
    }
    if constexpr (std::is_void_v<R>) {
        queue_->sync([&] { f(); });
    } else {
        std::optional<R> out;
        queue_->sync([&] { out.emplace(f()); });
        return std::move(*out);
    }
}

AlwaysOnBypassManager::AlwaysOnBypassManager(Dependencies deps)
    : deps_(std::move(deps)), queue_(std::make_unique<os::SerialQueue>("com.zelknetworks.alwaysOnBypass")) {}

AlwaysOnBypassManager::~AlwaysOnBypassManager() {
    // The timer handlers hold a raw this and a raw queue pointer, so both timers are cancelled
    // before the queue is destroyed.
    onQueue([this] { cancelTimersOnQueue(); });
    queue_.reset();
}

AlwaysOnBypassManager& AlwaysOnBypassManager::shared() {
    static AlwaysOnBypassManager* const instance = new AlwaysOnBypassManager(Dependencies{
        std::make_shared<os::TimerService>(), std::make_shared<os::PosixAppLauncher>(), &UserDefaults::lastKnowTime()});
    return *instance;
}

std::unique_ptr<AlwaysOnBypassManager> AlwaysOnBypassManager::make(Dependencies deps) {
    return std::unique_ptr<AlwaysOnBypassManager>(new AlwaysOnBypassManager(std::move(deps)));
}

double AlwaysOnBypassManager::bypassModeTimeSec() { return onQueue([this] { return bypassModeTimeSec_; }); }
void AlwaysOnBypassManager::setBypassModeTimeSec(double seconds) {
    onQueue([&] { bypassModeTimeSec_ = seconds; });
}
std::optional<TimePoint> AlwaysOnBypassManager::bypassModeEndTime() {
    return onQueue([this] { return bypassModeEndTime_; });
}
void AlwaysOnBypassManager::setBypassModeEndTime(std::optional<TimePoint> end) {
    // Changes only the stored date; a running expiry timer keeps its deadline.
    onQueue([&] { bypassModeEndTime_ = end; });
}
AlwaysOnBypassManager::Closure AlwaysOnBypassManager::bypassModeDeactivateClosure() {
    return onQueue([this] { return bypassModeDeactivateClosure_; });
}
void AlwaysOnBypassManager::setBypassModeDeactivateClosure(Closure closure) {
    // An empty closure becomes a no-op, since deactivateOnQueue() calls it unchecked and an empty
    // std::function would throw.
    onQueue([&] { bypassModeDeactivateClosure_ = closure ? std::move(closure) : Closure([] {}); });
}
bool AlwaysOnBypassManager::newMacBypass() { return onQueue([this] { return newMacBypass_; }); }
void AlwaysOnBypassManager::setNewMacBypass(bool value) {
    onQueue([&] { newMacBypass_ = value; });
}
TimePoint AlwaysOnBypassManager::lastKnownTime() { return deps_.lastKnowTime->value(); }
void AlwaysOnBypassManager::setLastKnownTime(TimePoint t) { deps_.lastKnowTime->setValue(t); }

void AlwaysOnBypassManager::bypassModeActivate(double d) {
    onQueue([&] {
        ZK_CS_LOG(LogLevel::info, kFile, "bypassModeActivate(bypassModeDurationTimeSec:)", "bypassModeActivate");
        ZK_CS_LOG(LogLevel::debug, kFile, "bypassModeActivate(bypassModeDurationTimeSec:)",
                  "bypassModeActivate: bypass mode duration time: " + fixed6(d));
        const TimePoint now = deps_.timers->system_now();
        bypassModeEndTime_ = now + std::chrono::duration_cast<TimePoint::duration>(seconds_to_duration(d));
        deps_.lastKnowTime->setValue(now);
        startTimersOnQueue(d);
    });
}

void AlwaysOnBypassManager::startBypassModeExpiryTimer(double expiry) {
    onQueue([&] { startTimersOnQueue(expiry); });
}

void AlwaysOnBypassManager::startTimersOnQueue(double e) {
    constexpr const char* kFn = "startBypassModeExpiryTimer(expiry:)";
    ZK_CS_LOG(LogLevel::info, kFile, kFn, "Activating bypass expiry timer with duration " + fixed6(e) + " seconds");
    auto executor = [q = queue_.get()](os::TimerBlock b) { q->async(std::move(b)); };
    // Without this, the earlier deadline would still end the new period: 100 s started at 0 and
    // again at 50 would end at 100, not 150.
    if (bypassModeTimer_) {
        deps_.timers->cancel(*bypassModeTimer_);
    }
    // The deadline is a wall-clock date, so setting the clock back would put it off by as much;
    // the periodic timer below is there to notice that.
    const auto deadline = deps_.timers->system_now() +
                          std::chrono::duration_cast<TimePoint::duration>(seconds_to_duration(e));
    bypassModeTimer_ = deps_.timers->schedule_wall_once(deadline, executor, [this] {
        ZK_CS_LOG(LogLevel::info, kFile, "startBypassModeExpiryTimer(expiry:)", "Bypass time ended, deactivate");
        bypassModeDeactivate();
    });
    if (timeMonitoringTimer_) {
        deps_.timers->cancel(*timeMonitoringTimer_);
    }
    // A date left from an earlier period could lie ahead of the clock. If it were 3600 s ahead,
    // the first check 60 s later would get -3540 and end the new period.
    deps_.lastKnowTime->setValue(deps_.timers->system_now());
    timeMonitoringTimer_ = deps_.timers->schedule_periodic(deps_.checkInterval, deps_.checkInterval, executor,
                                                           [this] { checkTimeValidForBypass(); });
}

void AlwaysOnBypassManager::checkTimeValidForBypass() {
    onQueue([this] { checkOnQueue(); });
}

void AlwaysOnBypassManager::checkOnQueue() {
    const TimePoint now = deps_.timers->system_now();
    const TimePoint last = deps_.lastKnowTime->value();
    const double diff = std::chrono::duration<double>(now - last).count();
    // With checks 60 s apart, a setback of 71 s gives 60 - 71 = -11 and ends the period, while 70
    // s gives exactly -10 and does not.
    if (diff < -10.0) {
        ZK_CS_LOG(LogLevel::warning, kFile, "checkTimeValidForBypass()",
                  "Detected that clock has jumped back last known time " + describe(last) + ", current time " +
                      describe(now));
        deactivateOnQueue();
        return;
    }
    deps_.lastKnowTime->setValue(now);
}

void AlwaysOnBypassManager::bypassModeDeactivate() {
    onQueue([this] { deactivateOnQueue(); });
}

void AlwaysOnBypassManager::cancelTimersOnQueue() {
    if (timeMonitoringTimer_) {
        deps_.timers->cancel(*timeMonitoringTimer_);
        timeMonitoringTimer_.reset();
    }
    if (bypassModeTimer_) {
        deps_.timers->cancel(*bypassModeTimer_);
        bypassModeTimer_.reset();
    }
}

void AlwaysOnBypassManager::deactivateOnQueue() {
    ZK_CS_LOG(LogLevel::info, kFile, "bypassModeDeactivate()", "bypassModeDeactivate");
    // Timers and end time go before the launch or closure, so a closure that calls back finds the
    // period over and can start a new one that is not cancelled afterwards.
    cancelTimersOnQueue();
    bypassModeEndTime_.reset();
    if (newMacBypass_) {
        deps_.launcher->open(deps_.clientApplication);  // the outcome is not checked
    } else {
        // Called through a copy because the closure may set a new one, which runs inline here and
        // would destroy the function while it executes.
        auto closure = bypassModeDeactivateClosure_;
        closure();
    }
}

}  // namespace zelk::cs
