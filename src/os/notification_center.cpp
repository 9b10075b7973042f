/*
 * Keeps notification state in memory under mu_ and answers through callbacks run by one worker
 * thread. A request method reads or changes the state first, then hands its callback to post(),
 * which queues it under the separate lock qmu_ for loop() to run. Since neither lock is held while
 * a callback runs, a callback may call the centre again. The counters queued_ and done_ let
 * drain() tell when the worker has caught up.
 */
#include "os/notification_center.h"

#include <pthread.h>

#include <algorithm>

namespace zelk::os {

// The worker uses the queue, its lock and its flags at once, so thread_ has to stay the last
// member declared: members are initialised in that order.
InMemoryNotificationCenter::InMemoryNotificationCenter() : thread_([this] { loop(); }) {}

InMemoryNotificationCenter::~InMemoryNotificationCenter() {
    {
        std::lock_guard lk(qmu_);
        stopping_ = true;
    }
    qcv_.notify_all();
    // Callbacks still queued run before the join returns, so whatever they refer to must outlive
    // this destructor.
    thread_.join();
}

void InMemoryNotificationCenter::post(std::function<void()> work) {
    {
        std::lock_guard lk(qmu_);
        queue_.push_back(std::move(work));
        ++queued_;
    }
    qcv_.notify_all();
}

void InMemoryNotificationCenter::loop() {
    pthread_setname_np(pthread_self(), "notify-center");
    std::unique_lock lk(qmu_);
    for (;;) {
        qcv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // Tests the queue and not stopping_, so that work left at shutdown is run before the
        // thread ends.
        if (queue_.empty()) {
            return;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        work();
        // Destroys the captures before the work counts as done, so they are gone by the time
        // drain() returns.
        work = nullptr;
        lk.lock();
        ++done_;
        qcv_.notify_all();
    }
}

void InMemoryNotificationCenter::drain() {
    std::unique_lock lk(qmu_);
    // Callbacks may queue more work; wait until nothing is left.
    qcv_.wait(lk, [&] { return done_ >= queued_; });
}

void InMemoryNotificationCenter::setNotificationCategories(std::vector<NotificationCategoryDefinition> categories) {
    std::lock_guard lk(mu_);
    categories_ = std::move(categories);
}

void InMemoryNotificationCenter::getDeliveredNotifications(std::function<void(std::vector<NotificationRequest>)> done) {
    // The list is read when the callback's turn comes, so it includes deliveries and removals made
    // after this call.
    post([this, done = std::move(done)] { done(delivered()); });
}

void InMemoryNotificationCenter::removeDeliveredNotifications(std::vector<std::string> identifiers) {
    std::lock_guard lk(mu_);
    ++removal_calls_;
    std::erase_if(delivered_, [&](const NotificationRequest& r) {
        return std::find(identifiers.begin(), identifiers.end(), r.identifier) != identifiers.end();
    });
}

void InMemoryNotificationCenter::getNotificationSettings(std::function<void(int)> done) {
    int status;
    {
        std::lock_guard lk(mu_);
        ++settings_queries_;
        // Taken at the time of the call, so a later status change does not alter this answer.
        status = status_;
    }
    post([status, done = std::move(done)] { done(status); });
}

void InMemoryNotificationCenter::requestAuthorization(int options,
                                                      std::function<void(bool, std::optional<std::string>)> done) {
    AuthorizationReply reply;
    {
        std::lock_guard lk(mu_);
        auth_options_.push_back(options);
        reply = reply_;
        // A reply with an error leaves the status as it was, whatever its granted flag says.
        if (!keep_undetermined_ && !reply.error) {
            status_ = reply.granted ? authorized : denied;
        }
    }
    post([reply, done = std::move(done)] { done(reply.granted, reply.error); });
}

void InMemoryNotificationCenter::addNotificationRequest(NotificationRequest request,
                                                        std::function<void(Result<void>)> done) {
    Result<void> posted;
    {
        std::lock_guard lk(mu_);
        posted = post_result_;
        // A failed post leaves no trace in delivered_; the callback still gets the reason.
        if (posted) {
            delivered_.push_back(std::move(request));
        }
    }
    post([posted, done = std::move(done)] {
        if (done) {
            done(posted);
        }
    });
}

void InMemoryNotificationCenter::set_authorization_status(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
}

void InMemoryNotificationCenter::set_authorization_reply(AuthorizationReply reply, bool keep_status_undetermined) {
    std::lock_guard lk(mu_);
    reply_ = std::move(reply);
    keep_undetermined_ = keep_status_undetermined;
}

void InMemoryNotificationCenter::set_post_error(std::string reason) {
    std::lock_guard lk(mu_);
    post_result_ = fail(std::move(reason));
}

void InMemoryNotificationCenter::deliver(NotificationRequest request) {
    std::lock_guard lk(mu_);
    delivered_.push_back(std::move(request));
}

std::vector<NotificationCategoryDefinition> InMemoryNotificationCenter::categories() const {
    std::lock_guard lk(mu_);
    return categories_;
}

std::vector<NotificationRequest> InMemoryNotificationCenter::delivered() const {
    std::lock_guard lk(mu_);
    return delivered_;
}

int InMemoryNotificationCenter::settings_queries() const {
    std::lock_guard lk(mu_);
    return settings_queries_;
}

int InMemoryNotificationCenter::authorization_requests() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(auth_options_.size());
}

std::vector<int> InMemoryNotificationCenter::authorization_options() const {
    std::lock_guard lk(mu_);
    return auth_options_;
}

int InMemoryNotificationCenter::removal_calls() const {
    std::lock_guard lk(mu_);
    return removal_calls_;
}

}  // namespace zelk::os
