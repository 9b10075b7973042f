#pragma once

#include "clientshared/string_enum.h"
#include "os/notification_center.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::cs {

enum class NotificationCategory {
    sessionExpirationWarning,
    sessionExpired,
    connectionEnded,
    serviceNotification,
    feedbackReminder,
    endpointProtectionMessage,
};

template <>
struct StringEnumTraits<NotificationCategory> {
    static constexpr std::array<std::pair<NotificationCategory, std::string_view>, 6> values{{
        {NotificationCategory::sessionExpirationWarning, "sessionExpirationWarning"},
        {NotificationCategory::sessionExpired, "sessionExpired"},
        {NotificationCategory::connectionEnded, "connectionEnded"},
        {NotificationCategory::serviceNotification, "serviceNotification"},
        {NotificationCategory::feedbackReminder, "feedbackReminder"},
        {NotificationCategory::endpointProtectionMessage, "endpointProtectionMessage"},
    }};
};

enum class NotificationActionIdentifier { snooze, skip };

template <>
struct StringEnumTraits<NotificationActionIdentifier> {
    static constexpr std::array<std::pair<NotificationActionIdentifier, std::string_view>, 2> values{{
        {NotificationActionIdentifier::snooze, "feedbackReminder.snooze"},
        {NotificationActionIdentifier::skip, "feedbackReminder.skip"},
    }};
};

// The module-wide list of session categories; read by no operation here. Callers must not read and
// replace it at the same time.
std::vector<NotificationCategory>& sessionCategories();

// User notifications through the current notification centre. No state of its own; every answer of the
// centre arrives asynchronously, so results reach callers only through completions.
class NotificationHelpers {
public:
    // The centre the operations use (an in-memory one until a program sets another).
    static std::shared_ptr<os::INotificationCenter> currentNotificationCenter();
    static void setCurrentNotificationCenter(std::shared_ptr<os::INotificationCenter> center);

    static void registerNotificationCategories();
    static void scheduleNotification(std::optional<NotificationCategory> category, const std::string& message,
                                     const std::string& title);
    static void isNotificationDelivered(NotificationCategory category, std::function<void(bool)> completion);
    static void removeDeliveredNotifications(const std::vector<NotificationCategory>& categories,
                                             std::function<void()> completion = nullptr);

private:
    static void schedule(const std::shared_ptr<os::INotificationCenter>& center,
                         std::optional<NotificationCategory> category, std::string message, std::string title,
                         bool afterAuthorization);
};

// A new UUID in canonical upper-case form (36 characters).
std::string make_uuid_string();

}  // namespace zelk::cs
