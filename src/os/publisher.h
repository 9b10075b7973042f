#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::os {

// Ends its subscription when destroyed or cancelled.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            cancel();
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr)) {
            c();
        }
    }

private:
    std::function<void()> cancel_;
};

// Hands every value sent to it to the subscribers present at that moment; keeps no current value,
// so a subscriber sees only later values. Thread-safe; subscribers run on the sending thread.
template <class T>
class PassthroughSubject {
    struct State {
        std::mutex mu;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::shared_ptr<std::function<void(const T&)>>> subscribers;
    };

public:
    PassthroughSubject() : s_(std::make_shared<State>()) {}

    Subscription subscribe(std::function<void(const T&)> receiver) const {
        std::uint64_t id;
        {
            std::lock_guard lk(s_->mu);
            id = s_->next++;
            s_->subscribers.emplace(id, std::make_shared<std::function<void(const T&)>>(std::move(receiver)));
        }
        return Subscription([weak = std::weak_ptr<State>(s_), id] {
            if (auto s = weak.lock()) {
                std::lock_guard lk(s->mu);
                s->subscribers.erase(id);
            }
        });
    }

    void send(const T& value) const {
        std::vector<std::shared_ptr<std::function<void(const T&)>>> targets;
        {
            std::lock_guard lk(s_->mu);
            for (const auto& [id, fn] : s_->subscribers) {
                targets.push_back(fn);
            }
        }
        for (const auto& fn : targets) {
            (*fn)(value);
        }
    }

private:
    std::shared_ptr<State> s_;
};

// A subject seen only as something to subscribe to.
template <class T>
class AnyPublisher {
public:
    explicit AnyPublisher(PassthroughSubject<T> subject) : subject_(std::move(subject)) {}
    Subscription subscribe(std::function<void(const T&)> receiver) const { return subject_.subscribe(std::move(receiver)); }

private:
    PassthroughSubject<T> subject_;
};

}  // namespace zelk::os
