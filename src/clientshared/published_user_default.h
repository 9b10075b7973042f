#pragma once

#include "clientshared/defaults_codec.h"
#include "os/defaults_store.h"
#include "os/publisher.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace zelk::cs {

// A key of the defaults store; compared case-sensitively through its raw value.
struct Keys {
    std::string rawValue;
    Keys(std::string raw) : rawValue(std::move(raw)) {}  // NOLINT: made from any string
    Keys(const char* raw) : rawValue(raw) {}              // NOLINT: and from a literal
};

// The store setting objects take when they are given none: the shared suite when one is set, else the
// standard store. Defined with the settings scope.
std::shared_ptr<os::DefaultsStore> default_container();

// One value of type T bound to one key of a store: reads fall back to the default, writing an empty
// optional removes the key, and every value the store reports for the key is published.
template <class T>
class PublishedUserDefault {
    using Stored = typename OptionalInner<T>::type;

public:
    // Runs after every write (also a read-modify-write) with the object that was written.
    using DidSet = std::function<void(const PublishedUserDefault&)>;

    PublishedUserDefault(Keys key, T defaultValue, std::shared_ptr<os::DefaultsStore> container = nullptr,
                         DidSet didSet = nullptr)
        : key_(std::move(key)),
          defaultValue_(std::move(defaultValue)),
          container_(container ? std::move(container) : default_container()),
          didSet_(std::move(didSet)) {
        observer_ = container_->add_observer(key_.rawValue, [subject = publisher_](const std::optional<nlohmann::json>& v) {
            // A removal publishes an empty value to optional settings and nothing to the others.
            if (!v) {
                if constexpr (IsOptional<T>::value) {
                    subject.send(T{});
                }
                return;
            }
            if (auto decoded = DefaultsCodec<Stored>::decode(*v)) {
                subject.send(T(std::move(*decoded)));
            }
        });
    }
    ~PublishedUserDefault() { container_->remove_observer(observer_); }
    PublishedUserDefault(const PublishedUserDefault&) = delete;
    PublishedUserDefault& operator=(const PublishedUserDefault&) = delete;

    T value() const { return decode(container_->object(key_.rawValue)); }

    void setValue(const T& v) {
        if (auto j = encode(v)) {
            container_->set_object(key_.rawValue, std::move(*j));
        } else {
            container_->remove_object(key_.rawValue);
        }
        if (didSet_) {
            didSet_(*this);
        }
    }

    // Lets `change` edit the current value and stores it, all under the store's lock. The value is written back
    // also when `change` leaves early by an exception (with what it changed so far), which then reaches the caller.
    void modifyValue(const std::function<void(T&)>& change) {
        std::exception_ptr failure;
        container_->modify(key_.rawValue, [&](std::optional<nlohmann::json>& stored) {
            T current = decode(stored);
            try {
                change(current);
            } catch (...) {
                failure = std::current_exception();
            }
            stored = encode(current);
        });
        if (didSet_) {
            didSet_(*this);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    os::AnyPublisher<T> valuePublisher() const { return os::AnyPublisher<T>(publisher_); }

    const Keys& key() const { return key_; }
    const T& defaultValue() const { return defaultValue_; }
    const std::shared_ptr<os::DefaultsStore>& container() const { return container_; }

private:
    T decode(const std::optional<nlohmann::json>& stored) const {
        if (stored) {
            if (auto d = DefaultsCodec<Stored>::decode(*stored)) {
                return T(std::move(*d));
            }
        }
        return defaultValue_;
    }

    static std::optional<nlohmann::json> encode(const T& v) {
        if constexpr (IsOptional<T>::value) {
            if (!v) {
                return std::nullopt;
            }
            return DefaultsCodec<Stored>::encode(*v);
        } else {
            return DefaultsCodec<Stored>::encode(v);
        }
    }

    Keys key_;
    T defaultValue_;
    std::shared_ptr<os::DefaultsStore> container_;
    DidSet didSet_;
    os::PassthroughSubject<T> publisher_;
    os::DefaultsStore::ObserverId observer_ = 0;
};

}  // namespace zelk::cs
