#pragma once

#include "os/error.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::os {

struct NotificationAction {
    std::string identifier;
    std::string title;
    bool operator==(const NotificationAction&) const = default;
};

struct NotificationCategoryDefinition {
    std::string identifier;
    std::vector<NotificationAction> actions;
    bool operator==(const NotificationCategoryDefinition&) const = default;
};

// Authorisation states as the centre reports them; other numbers may come too.
enum AuthorizationStatus : int { notDetermined = 0, denied = 1, authorized = 2, provisional = 3, ephemeral = 4 };

constexpr int kAuthorizationOptionSound = 2;
constexpr int kAuthorizationOptionAlert = 4;
constexpr int kInterruptionLevelActive = 1;

struct NotificationContent {
    std::optional<std::string> categoryIdentifier;
    std::string title;
    std::string body;
    bool defaultSound = false;
    std::optional<int> interruptionLevel;
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
};

// The user-notification centre. Every answer arrives through a callback on a thread of the centre's
// choosing.
class INotificationCenter {
public:
    virtual ~INotificationCenter() = default;
    // Replaces every earlier registration.
    virtual void setNotificationCategories(std::vector<NotificationCategoryDefinition> categories) = 0;
    virtual void getDeliveredNotifications(std::function<void(std::vector<NotificationRequest>)> done) = 0;
    virtual void removeDeliveredNotifications(std::vector<std::string> identifiers) = 0;
    virtual void getNotificationSettings(std::function<void(int authorizationStatus)> done) = 0;
    virtual void requestAuthorization(int options,
                                      std::function<void(bool granted, std::optional<std::string> error)> done) = 0;
    // `done` learns whether the notification was posted, or why not.
    virtual void addNotificationRequest(NotificationRequest request, std::function<void(Result<void> posted)> done) = 0;
};

// A centre that keeps everything in memory and answers on a thread of its own, in call order. The
// authorisation answer and a failure of posting are set by its user (tests, or a program without a
// desktop session).
class InMemoryNotificationCenter final : public INotificationCenter {
public:
    struct AuthorizationReply {
        bool granted = true;
        std::optional<std::string> error;
    };

    InMemoryNotificationCenter();
    ~InMemoryNotificationCenter() override;

    void setNotificationCategories(std::vector<NotificationCategoryDefinition> categories) override;
    void getDeliveredNotifications(std::function<void(std::vector<NotificationRequest>)> done) override;
    void removeDeliveredNotifications(std::vector<std::string> identifiers) override;
    void getNotificationSettings(std::function<void(int)> done) override;
    void requestAuthorization(int options, std::function<void(bool, std::optional<std::string>)> done) override;
    void addNotificationRequest(NotificationRequest request, std::function<void(Result<void>)> done) override;

    // Configuration and inspection.
    void set_authorization_status(int status);
    // What an authorisation request answers; a granted one makes the status authorized, a refused one denied.
    void set_authorization_reply(AuthorizationReply reply, bool keep_status_undetermined = false);
    // Every later post fails for this reason.
    void set_post_error(std::string reason);
    void deliver(NotificationRequest request);  // as if shown earlier
    std::vector<NotificationCategoryDefinition> categories() const;
    std::vector<NotificationRequest> delivered() const;
    int settings_queries() const;
    int authorization_requests() const;
    std::vector<int> authorization_options() const;
    int removal_calls() const;
    // Waits until every callback queued so far has run.
    void drain();

private:
    void post(std::function<void()> work);
    void loop();

    mutable std::mutex mu_;
    std::vector<NotificationCategoryDefinition> categories_;
    std::vector<NotificationRequest> delivered_;
    int status_ = notDetermined;
    AuthorizationReply reply_;
    bool keep_undetermined_ = false;
    Result<void> post_result_;
    int settings_queries_ = 0;
    std::vector<int> auth_options_;
    int removal_calls_ = 0;

    std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelk::os
