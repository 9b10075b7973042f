/*
 * Exercises the notification helpers against an in-memory centre whose authorisation status, reply
 * and post errors are set by each test. The usual path is to prepare the centre, schedule, drain
 * it, and then inspect what it shows, its call counters and the captured log. A parameterised test
 * crosses the categories with the authorisation outcomes; the single tests cover duplicates,
 * removal, the limit on reruns and registration. Since the current centre is process-wide, the
 * fixture installs its own and resets it afterwards.
 */
#include "clientshared/notification_helpers.h"

#include "clientshared/testing/facade_log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace zelk::cs {
namespace {

using C = NotificationCategory;

class NotificationHelpersTest : public ::testing::Test {
protected:
    // Member initialisers run before the constructor body, so center_ already exists here although
    // it is declared further down.
    NotificationHelpersTest() { NotificationHelpers::setCurrentNotificationCenter(center_); }
    // Setting null drops this test's centre, and the next use creates a new one, so nothing
    // displayed leaks into another test.
    ~NotificationHelpersTest() override { NotificationHelpers::setCurrentNotificationCenter(nullptr); }

    // The centre answers through callbacks, so it is drained here before the test looks at the
    // outcome.
    void schedule(std::optional<C> c, const std::string& message = "body", const std::string& title = "title") {
        NotificationHelpers::scheduleNotification(c, message, title);
        center_->drain();
    }
    // Builds a notification as if already on display. Identifier and category are enough, since
    // the search and the removal read nothing else.
    static os::NotificationRequest shown(const std::string& id, std::optional<std::string> category) {
        os::NotificationRequest r;
        r.identifier = id;
        r.content.categoryIdentifier = std::move(category);
        return r;
    }

    testing::FacadeLogCapture log_;
    std::shared_ptr<os::InMemoryNotificationCenter> center_ = std::make_shared<os::InMemoryNotificationCenter>();
};

// One authorisation outcome. reply stays empty where the status settles the matter and no
// authorisation is requested.
struct AuthCase {
    const char* name;
    int status;  // reported before any request
    std::optional<os::InMemoryNotificationCenter::AuthorizationReply> reply;
    bool posted;
    const char* line;  // a line the run must log
};

class CategoriesTimesAuthorization
    : public NotificationHelpersTest,
      public ::testing::WithParamInterface<std::tuple<std::optional<C>, AuthCase>> {};

TEST_P(CategoriesTimesAuthorization, PostsPerStatus) {
    const auto& [category, auth] = GetParam();
    center_->set_authorization_status(auth.status);
    if (auth.reply) {
        center_->set_authorization_reply(*auth.reply);
    }
    schedule(category, "the message", "the title");
    const auto delivered = center_->delivered();
    // At most one notification may appear, also in the granted case, where the scheduling steps
    // run twice.
    ASSERT_EQ(delivered.size(), auth.posted ? 1u : 0u);
    EXPECT_TRUE(log_.contains(auth.line)) << auth.line;
    if (!auth.posted) {
        return;
    }
    const auto& n = delivered.front();
    // The fixed 4 and the [89AB] check the version and variant bits that make_uuid_string()
    // forces; lower-case digits would fail.
    EXPECT_TRUE(std::regex_match(n.identifier, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << n.identifier;
    EXPECT_EQ(n.content.title, "the title");
    EXPECT_EQ(n.content.body, "the message");
    EXPECT_EQ(n.content.categoryIdentifier,
              category ? std::optional<std::string>(std::string(text_of(*category))) : std::nullopt);
    // The sound rule is written out again here instead of being taken from the code under test, so
    // a change there shows up as a failure.
    const bool loud = category == C::serviceNotification || category == C::feedbackReminder;
    EXPECT_EQ(n.content.defaultSound, loud);
    EXPECT_EQ(n.content.interruptionLevel, loud ? std::optional<int>(1) : std::nullopt);
}

// The last row uses 7, a status outside the handled ones, and still expects a post along with the
// warning. The error row has granted set to false too, but expects the error line, which fixes the
// order of the two checks.
const AuthCase kAuthCases[] = {
    {"NotDeterminedGranted", os::notDetermined, os::InMemoryNotificationCenter::AuthorizationReply{true, {}}, true,
     "scheduleNotification: requestAuthorization granted, try again to send notification"},
    {"NotDeterminedRefused", os::notDetermined, os::InMemoryNotificationCenter::AuthorizationReply{false, {}}, false,
     "scheduleNotification: cannot alert user since permission not granted"},
    {"NotDeterminedError", os::notDetermined,
     os::InMemoryNotificationCenter::AuthorizationReply{false, std::string("no session")}, false,
     "scheduleNotification: requestAuthorization. error:no session"},
    {"Denied", os::denied, std::nullopt, false,
     "scheduleNotification: authorizationStatus: denied, authorizationStatus: denied, cannot alert user"},
    {"Authorized", os::authorized, std::nullopt, true, "scheduleNotification: show user alert about: the message"},
    {"Provisional", os::provisional, std::nullopt, true,
     "scheduleNotification: authorizationStatus: provisional, try to alert user anyway"},
    {"Ephemeral", os::ephemeral, std::nullopt, true, "scheduleNotification: show user alert about: the message"},
    {"Unrecognised", 7, std::nullopt, true, "scheduleNotification: unrecognized notification authorization status: 7"},
};

// Seven category choices, counting "none", times eight outcomes give 56 tests, with names such as
// NoCategory_Denied.
INSTANTIATE_TEST_SUITE_P(
    All, CategoriesTimesAuthorization,
    ::testing::Combine(::testing::Values(std::optional<C>{}, C::sessionExpirationWarning, C::sessionExpired,
                                         C::connectionEnded, C::serviceNotification, C::feedbackReminder,
                                         C::endpointProtectionMessage),
                       ::testing::ValuesIn(kAuthCases)),
    [](const auto& p) {
        const auto& c = std::get<0>(p.param);
        return (c ? std::string(text_of(*c)) : std::string("NoCategory")) + "_" + std::get<1>(p.param).name;
    });

TEST_F(NotificationHelpersTest, GrantedAuthorizationPostsAfterASecondSettingsQuery) {
    center_->set_authorization_reply({true, {}});
    schedule(C::serviceNotification);
    // 6 is the alert and sound options combined, and the single entry shows that authorisation was
    // requested once.
    EXPECT_EQ(center_->authorization_options(), std::vector<int>{6});
    // The first query finds the status undetermined and the second belongs to the rerun after the
    // grant.
    EXPECT_EQ(center_->settings_queries(), 2);
    EXPECT_EQ(center_->delivered().size(), 1u);
}

// The second settings query is that of the rerun, which must stop there without a post or a
// further request.
TEST_F(NotificationHelpersTest, AuthorizationRerunsAtMostOnce) {
    // A centre that grants but keeps reporting "not determined" must not make the request loop.
    center_->set_authorization_reply({true, {}}, /*keep_status_undetermined=*/true);
    schedule(C::serviceNotification);
    EXPECT_EQ(center_->authorization_requests(), 1);
    EXPECT_EQ(center_->settings_queries(), 2);
    EXPECT_TRUE(center_->delivered().empty());
    EXPECT_TRUE(log_.contains(
        "scheduleNotification: authorization still not determined after it was granted, cannot alert user"));
}

// The second warning is held back because the first is still on display. The two service
// notifications are both posted, which brings the total from 1 to 3.
TEST_F(NotificationHelpersTest, DisplayedWarningIsNotShownTwice) {
    center_->set_authorization_status(os::authorized);
    schedule(C::sessionExpirationWarning);
    schedule(C::sessionExpirationWarning);
    EXPECT_EQ(center_->delivered().size(), 1u);
    EXPECT_TRUE(log_.contains(
        "scheduleNotification: notification from category sessionExpirationWarning already exists, do not notify again"));
    // Categories without a duplicate check are shown every time.
    schedule(C::serviceNotification);
    schedule(C::serviceNotification);
    EXPECT_EQ(center_->delivered().size(), 3u);
}

// Neither the foreign category text nor the missing one may count as connectionEnded or stop the
// search, so the new notification joins the two already there.
TEST_F(NotificationHelpersTest, UnknownDisplayedCategoryIsPassedOver) {
    center_->set_authorization_status(os::authorized);
    center_->deliver(shown("A", "someOtherApp.category"));
    center_->deliver(shown("B", std::nullopt));
    schedule(C::connectionEnded);
    EXPECT_EQ(center_->delivered().size(), 3u);
}

// The removal comes before the status query, so both warnings disappear although the denial keeps
// the new notification from being posted. Only the unrelated E1 is left.
TEST_F(NotificationHelpersTest, SessionExpiredRemovesWarningsEvenWhenDenied) {
    center_->set_authorization_status(os::denied);
    center_->deliver(shown("W1", "sessionExpirationWarning"));
    center_->deliver(shown("E1", "connectionEnded"));
    center_->deliver(shown("W2", "sessionExpirationWarning"));
    schedule(C::sessionExpired);
    const auto left = center_->delivered();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().identifier, "E1");
}

// Even a removal that names every category must leave a notification without one in place, as it
// has no text to match.
TEST_F(NotificationHelpersTest, NotificationWithoutCategoryIsNeverRemovedByCategory) {
    center_->set_authorization_status(os::authorized);
    schedule(std::nullopt);
    bool done = false;
    const auto every = all_values<C>();
    NotificationHelpers::removeDeliveredNotifications(std::vector<C>(every.begin(), every.end()), [&] { done = true; });
    center_->drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(center_->delivered().size(), 1u);
}

// The service notification is on display, yet the answer is false, because that category is not
// searched for. The answer must also come on the calling thread before the call returns, so there
// is no drain here.
TEST_F(NotificationHelpersTest, IsDeliveredLooksUpOnlyTwoCategories) {
    center_->deliver(shown("S", "serviceNotification"));
    center_->deliver(shown("C", "connectionEnded"));
    std::optional<bool> service;
    std::thread::id where;
    NotificationHelpers::isNotificationDelivered(C::serviceNotification, [&](bool b) {
        service = b;
        where = std::this_thread::get_id();
    });
    ASSERT_TRUE(service.has_value()) << "answered before the call returned";
    EXPECT_FALSE(*service);
    EXPECT_EQ(where, std::this_thread::get_id());
    // A connectionEnded lookup goes through the centre's callback, so the test blocks on the
    // future. This also keeps the captured promise alive until the callback has set it.
    std::promise<bool> ended;
    NotificationHelpers::isNotificationDelivered(C::connectionEnded, [&](bool b) { ended.set_value(b); });
    EXPECT_TRUE(ended.get_future().get());
    std::promise<bool> warning;
    NotificationHelpers::isNotificationDelivered(C::sessionExpirationWarning, [&](bool b) { warning.set_value(b); });
    EXPECT_FALSE(warning.get_future().get());
}

// An empty list must still reach the completion, but without a removal call. Naming one category
// twice afterwards leads to a single removal call, and omitting the completion covers the null
// default.
TEST_F(NotificationHelpersTest, RemoveWithEmptyListStillAsksAndCompletes) {
    center_->deliver(shown("S", "serviceNotification"));
    bool done = false;
    NotificationHelpers::removeDeliveredNotifications({}, [&] { done = true; });
    center_->drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(center_->removal_calls(), 0) << "nothing matched, so nothing is removed";
    NotificationHelpers::removeDeliveredNotifications({C::serviceNotification, C::serviceNotification});
    center_->drain();
    EXPECT_EQ(center_->removal_calls(), 1);
    EXPECT_TRUE(center_->delivered().empty());
}

// Posting is permitted here, so the failure comes from the centre itself, and the log line is the
// only trace of it.
TEST_F(NotificationHelpersTest, FailedPostIsLogged) {
    center_->set_authorization_status(os::authorized);
    center_->set_post_error("centre unavailable");
    schedule(C::endpointProtectionMessage);
    EXPECT_TRUE(log_.contains("scheduleNotification: failed to show alert with error centre unavailable"));
}

// Registering again must not add duplicates. The identifiers are compared in order, so reordering
// the enum's text table breaks this test.
TEST_F(NotificationHelpersTest, RegisteringTwiceLeavesTheSixCategories) {
    NotificationHelpers::registerNotificationCategories();
    NotificationHelpers::registerNotificationCategories();
    const auto cats = center_->categories();
    ASSERT_EQ(cats.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& c : cats) {
        ids.push_back(c.identifier);
        if (c.identifier == "feedbackReminder") {
            EXPECT_EQ(c.actions, (std::vector<os::NotificationAction>{{"feedbackReminder.skip", "Skip"}}));
        } else {
            EXPECT_TRUE(c.actions.empty()) << c.identifier;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"sessionExpirationWarning", "sessionExpired", "connectionEnded",
                                             "serviceNotification", "feedbackReminder", "endpointProtectionMessage"}));
}

// Parsing is case-sensitive, and an action's text carries the "feedbackReminder." prefix that its
// enumerator name lacks. The session list is compared with its order.
TEST(NotificationEnums, TextsAndSessionCategories) {
    EXPECT_EQ(parse_enum<C>("feedbackReminder"), C::feedbackReminder);
    EXPECT_EQ(parse_enum<C>("FeedbackReminder"), std::nullopt);
    EXPECT_EQ(text_of(NotificationActionIdentifier::snooze), "feedbackReminder.snooze");
    EXPECT_EQ(parse_enum<NotificationActionIdentifier>("feedbackReminder.skip"), NotificationActionIdentifier::skip);
    EXPECT_EQ(sessionCategories(), (std::vector<C>{C::sessionExpirationWarning, C::sessionExpired, C::connectionEnded}));
}

}  // namespace
}  // namespace zelk::cs
