#pragma once

#include "clientshared/published_user_default.h"
#include "os/timer_service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace zelk::os {
class IAppLauncher;
class SerialQueue;
}  // namespace zelk::os

namespace zelk::cs {

// Times a bypass period of the client's always-on mode and ends it by opening the client application
// or by calling the embedding program's closure. While a period runs, the wall clock is checked once a
// minute (elapsed time) against the date stored at the previous check; a clock set back by more than
// that minute plus 10 seconds ends the period. Every operation and both timers' handlers run on the
// manager's own serial queue, so callers and handlers never race on its members.
class AlwaysOnBypassManager {
public:
    using Closure = std::function<void()>;

    // The client application that an ended period opens (an absolute path; a setting with this default).
    static constexpr const char* kClientApplication = "/opt/ZelkNetworks/ZelkClient/zelk-client";

    struct Dependencies {
        std::shared_ptr<os::ITimerService> timers;
        std::shared_ptr<os::IAppLauncher> launcher;
        // The setting `lastKnowTime`.
        PublishedUserDefault<TimePoint>* lastKnowTime = nullptr;
        std::filesystem::path clientApplication = kClientApplication;
        std::chrono::nanoseconds checkInterval = std::chrono::seconds(60);
    };

    // The single instance of the process, made on first use with the system's timers and launcher.
    static AlwaysOnBypassManager& shared();
    // A manager of its own on the given parts (tests and embedding programs that need their own).
    static std::unique_ptr<AlwaysOnBypassManager> make(Dependencies deps);

    virtual ~AlwaysOnBypassManager();
    AlwaysOnBypassManager(const AlwaysOnBypassManager&) = delete;
    AlwaysOnBypassManager& operator=(const AlwaysOnBypassManager&) = delete;

    virtual double bypassModeTimeSec();
    virtual void setBypassModeTimeSec(double seconds);
    virtual std::optional<TimePoint> bypassModeEndTime();
    virtual void setBypassModeEndTime(std::optional<TimePoint> end);
    virtual Closure bypassModeDeactivateClosure();
    virtual void setBypassModeDeactivateClosure(Closure closure);
    virtual bool newMacBypass();
    virtual void setNewMacBypass(bool value);
    virtual TimePoint lastKnownTime();
    virtual void setLastKnownTime(TimePoint t);

    virtual void bypassModeDeactivate();
    virtual void bypassModeActivate(double bypassModeDurationTimeSec);
    virtual void startBypassModeExpiryTimer(double expiry);
    virtual void checkTimeValidForBypass();

protected:
    explicit AlwaysOnBypassManager(Dependencies deps);

private:
    template <class F>
    auto onQueue(F&& f);
    void deactivateOnQueue();
    void startTimersOnQueue(double expiry);
    void checkOnQueue();
    void cancelTimersOnQueue();

    Dependencies deps_;
    std::unique_ptr<os::SerialQueue> queue_;
    // Touched only on queue_.
    std::optional<os::TimerId> bypassModeTimer_;
    double bypassModeTimeSec_ = 900.0;
    std::optional<TimePoint> bypassModeEndTime_;
    Closure bypassModeDeactivateClosure_ = [] {};
    bool newMacBypass_ = true;
    std::optional<os::TimerId> timeMonitoringTimer_;
};

}  // namespace zelk::cs
