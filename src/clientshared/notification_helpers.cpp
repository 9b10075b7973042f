/*
 * Posts, finds and removes user notifications through a shared, replaceable notification centre.
 * Scheduling runs as a chain of callbacks: an optional search for a notification already on
 * display, then a query of the authorisation status, then the post, with a request for
 * authorisation and one rerun in between if the status is undetermined. Each operation fetches the
 * centre once and passes it down the chain, so replacing the centre midway does not split an
 * operation between two centres. Failures to post are logged and do not reach the caller.
 */
#include "clientshared/notification_helpers.h"

#include "clientshared/client_log.h"

#include <cstdio>
#include <mutex>
#include <random>

namespace zelk::cs {
namespace {

constexpr const char* kFile = "NotificationHelpers";
constexpr const char* kFn = "scheduleNotification(withCategory:message:title:)";

// The process-wide centre. The mutex guards the pointer only; calls on the centre itself are made
// after the lock is released.
struct Current {
    std::mutex mu;
    std::shared_ptr<os::INotificationCenter> center;
};

Current& current() {
    static Current c;
    return c;
}

// The categories that are searched for on display. For the others the answer is a fixed false, so
// their notifications may pile up.
bool looked_up(NotificationCategory c) {
    return c == NotificationCategory::sessionExpirationWarning || c == NotificationCategory::connectionEnded;
}

// An empty optional equals neither category, so a notification without a category stays silent.
bool with_sound(std::optional<NotificationCategory> c) {
    return c == NotificationCategory::serviceNotification || c == NotificationCategory::feedbackReminder;
}

// Calls done once, with true if a notification of the category is on display. For a category that
// is not looked up, done runs before this function returns; otherwise it runs in the centre's
// callback, so callers must cope with both.
void find_delivered(const std::shared_ptr<os::INotificationCenter>& center, NotificationCategory category,
                    std::function<void(bool)> done) {
    if (!looked_up(category)) {
        done(false);
        return;
    }
    center->getDeliveredNotifications([category, done = std::move(done)](std::vector<os::NotificationRequest> shown) {
        for (const auto& n : shown) {
            // A category text that is absent or unknown to the enum, such as one set by another
            // program, gives no value here and is passed over.
            const auto parsed = parse_optional_enum<NotificationCategory>(n.content.categoryIdentifier);
            if (parsed && *parsed == category) {
                done(true);
                // Leaving at the first match keeps done from being called a second time with
                // false.
                return;
            }
        }
        done(false);
    });
}

// Matches by category text and collects the identifiers to remove. A category listed twice does no
// harm, because each displayed notification is visited once and adds its identifier at most once.
// An empty list still queries the centre, matches nothing and completes.
void remove_delivered(const std::shared_ptr<os::INotificationCenter>& center,
                      const std::vector<NotificationCategory>& categories, std::function<void()> completion) {
    std::vector<std::string> texts;
    for (auto c : categories) {
        texts.emplace_back(text_of(c));
    }
    center->getDeliveredNotifications(
        [center, texts = std::move(texts), completion = std::move(completion)](std::vector<os::NotificationRequest> shown) {
            std::vector<std::string> ids;
            for (const auto& n : shown) {
                if (n.content.categoryIdentifier &&
                    std::find(texts.begin(), texts.end(), *n.content.categoryIdentifier) != texts.end()) {
                    ids.push_back(n.identifier);
                }
            }
            if (!ids.empty()) {
                center->removeDeliveredNotifications(std::move(ids));
            }
            // Runs whether or not anything matched, and after the removal call has returned. It
            // may be null, as when schedule() clears old warnings.
            if (completion) {
                completion();
            }
        });
}

}  // namespace

std::vector<NotificationCategory>& sessionCategories() {
    static std::vector<NotificationCategory> list{NotificationCategory::sessionExpirationWarning,
                                                  NotificationCategory::sessionExpired,
                                                  NotificationCategory::connectionEnded};
    return list;
}

std::string make_uuid_string() {
    // A generator per thread needs no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uint64_t hi = gen();
    std::uint64_t lo = gen();
    // Overwrites the top four bits of the third group with 4, so ABCD becomes 4BCD.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    // Forces the top two bits of the fourth group to 10, so it starts with 8, 9, A or B: F123
    // becomes B123.
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    // 32 hex digits, four hyphens and the terminating zero make 37.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

std::shared_ptr<os::INotificationCenter> NotificationHelpers::currentNotificationCenter() {
    Current& c = current();
    std::lock_guard lk(c.mu);
    // Created on first use, and again after the centre has been set to null, so callers do not get
    // a null pointer.
    if (!c.center) {
        c.center = std::make_shared<os::InMemoryNotificationCenter>();
    }
    return c.center;
}

void NotificationHelpers::setCurrentNotificationCenter(std::shared_ptr<os::INotificationCenter> center) {
    Current& c = current();
    std::lock_guard lk(c.mu);
    c.center = std::move(center);
}

void NotificationHelpers::registerNotificationCategories() {
    std::vector<os::NotificationCategoryDefinition> defs;
    for (auto c : all_values<NotificationCategory>()) {
        os::NotificationCategoryDefinition d{std::string(text_of(c)), {}};
        // Only this category carries a button. Its identifier is the enum text
        // "feedbackReminder.skip", while "Skip" is the label.
        if (c == NotificationCategory::feedbackReminder) {
            d.actions.push_back({std::string(text_of(NotificationActionIdentifier::skip)), "Skip"});
        }
        defs.push_back(std::move(d));
    }
    currentNotificationCenter()->setNotificationCategories(std::move(defs));
}

void NotificationHelpers::isNotificationDelivered(NotificationCategory category, std::function<void(bool)> completion) {
    find_delivered(currentNotificationCenter(), category, std::move(completion));
}

void NotificationHelpers::removeDeliveredNotifications(const std::vector<NotificationCategory>& categories,
                                                       std::function<void()> completion) {
    remove_delivered(currentNotificationCenter(), categories, std::move(completion));
}

void NotificationHelpers::scheduleNotification(std::optional<NotificationCategory> category, const std::string& message,
                                               const std::string& title) {
    schedule(currentNotificationCenter(), category, message, title, false);
}

// `afterAuthorization`: this run follows a granted authorisation; it asks for authorisation no more, so
// a centre that keeps answering "not determined" cannot make it loop.
void NotificationHelpers::schedule(const std::shared_ptr<os::INotificationCenter>& center,
                                   std::optional<NotificationCategory> category, std::string message, std::string title,
                                   bool afterAuthorization) {
    // Everything is captured by value because the callbacks may run after schedule() has returned.
    // The shared pointer keeps the centre alive until then.
    auto go_on = [center, category, message, title, afterAuthorization](bool exists) {
        if (exists) {
            // exists can be true only after a search, which is made only for a set category, so
            // the optional holds a value here.
            ZK_CS_LOG(LogLevel::debug, kFile, kFn,
                      "scheduleNotification: notification from category " + std::string(text_of(*category)) +
                          " already exists, do not notify again");
            return;
        }
        ZK_CS_LOG(LogLevel::debug, kFile, kFn, "scheduleNotification: show user alert about: " + message);
        // An expired session makes the warning about its coming expiry pointless. This comes
        // before the status query, so old warnings go even if the new notification is then denied.
        if (category == NotificationCategory::sessionExpired) {
            remove_delivered(center, {NotificationCategory::sessionExpirationWarning}, nullptr);
        }
        os::NotificationRequest request;
        request.identifier = make_uuid_string();
        if (category) {
            request.content.categoryIdentifier = std::string(text_of(*category));
        }
        request.content.title = title;
        request.content.body = message;
        if (with_sound(category)) {
            request.content.defaultSound = true;
            request.content.interruptionLevel = os::kInterruptionLevelActive;
        }
        // The lambda is mutable so that the prepared request can be moved out of it when it is
        // posted.
        center->getNotificationSettings([center, category, message, title, afterAuthorization,
                                         request = std::move(request)](int status) mutable {
            // Capturing by reference is enough, since add is called only within this callback and
            // does not outlive it.
            auto add = [&] {
                center->addNotificationRequest(std::move(request), [](const Result<void>& posted) {
                    if (!posted) {
                        ZK_CS_LOG(LogLevel::warning, kFile, kFn,
                                  "scheduleNotification: failed to show alert with error " + posted.error().message);
                    }
                });
            };
            switch (status) {
                case os::notDetermined:
                    if (afterAuthorization) {
                        ZK_CS_LOG(LogLevel::warning, kFile, kFn,
                                  "scheduleNotification: authorization still not determined after it was granted, "
                                  "cannot alert user");
                        return;
                    }
                    ZK_CS_LOG(LogLevel::debug, kFile, kFn,
                              "scheduleNotification: authorizationStatus:notDetermined, try asking authorization for "
                              "notifications (at the Extension)");
                    center->requestAuthorization(
                        os::kAuthorizationOptionAlert | os::kAuthorizationOptionSound,
                        [center, category, message, title](bool granted, std::optional<std::string> error) {
                            ZK_CS_LOG(LogLevel::debug, kFile, kFn,
                                      std::string("scheduleNotification: back from requestAuthorization. granted:") +
                                          (granted ? "1" : "0"));
                            // Tested before granted, so an error ends the attempt even if the
                            // centre also reports a grant.
                            if (error) {
                                ZK_CS_LOG(LogLevel::debug, kFile, kFn,
                                          "scheduleNotification: requestAuthorization. error:" + *error);
                                return;
                            }
                            if (!granted) {
                                ZK_CS_LOG(LogLevel::info, kFile, kFn,
                                          "scheduleNotification: cannot alert user since permission not granted");
                                return;
                            }
                            ZK_CS_LOG(LogLevel::debug, kFile, kFn,
                                      "scheduleNotification: requestAuthorization granted, try again to send "
                                      "notification");
                            // Starts again from the top, so the search for a displayed
                            // notification is repeated and a fresh request with a new identifier
                            // is built. Passing true is what limits this to one rerun.
                            schedule(center, category, message, title, true);
                        });
                    return;
                case os::denied:
                    ZK_CS_LOG(LogLevel::info, kFile, kFn,
                              "scheduleNotification: authorizationStatus: denied, authorizationStatus: denied, cannot "
                              "alert user");
                    return;
                case os::authorized:
                case os::ephemeral:
                    add();
                    return;
                case os::provisional:
                    ZK_CS_LOG(LogLevel::info, kFile, kFn,
                              "scheduleNotification: authorizationStatus: provisional, try to alert user anyway");
                    add();
                    return;
                // A status unknown to this code is logged and the post is still tried, leaving the
                // decision to the centre.
                default:
                    ZK_CS_LOG(LogLevel::warning, kFile, kFn,
                              "scheduleNotification: unrecognized notification authorization status: " +
                                  std::to_string(status));
                    add();
                    return;
            }
        });
    };
    // Without a search, go_on runs at once on the caller's thread.
    if (category && looked_up(*category)) {
        find_delivered(center, *category, std::move(go_on));
    } else {
        go_on(false);
    }
}

}  // namespace zelk::cs
