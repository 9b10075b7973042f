#pragma once

#include "core/error.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelk {

// Read side of a storage unit: the latest stored value as an immutable snapshot shared between threads.
// Reading never touches the disk and waits for no input or output.
template <class T>
class AtomicReadOnlyStorage {
public:
    AtomicReadOnlyStorage(const AtomicReadOnlyStorage&) = delete;
    AtomicReadOnlyStorage& operator=(const AtomicReadOnlyStorage&) = delete;

    // Whether the stored copy could be read when the unit was loaded, and why not, until a store or clear replaces
    // it; nothing stored is no failure. An empty unit alone does not tell a damaged copy from none.
    virtual Result<void> load_result() const { return {}; }

    // std::nullopt when nothing is stored.
    virtual std::optional<std::shared_ptr<const T>> get() const {
        auto snapshot = std::atomic_load(&snapshot_);
        if (!snapshot) {
            return std::nullopt;
        }
        return snapshot;
    }

protected:
    AtomicReadOnlyStorage() = default;
    // Units are members of their owner and never deleted through a base reference.
    ~AtomicReadOnlyStorage() = default;

    // Callers write the durable copy first, so a reader never sees a value that is not on disk.
    void replace_snapshot(std::shared_ptr<const T> snapshot) {
        // The old snapshot is released here, after the exchange, when its last reader lets go.
        auto old = std::atomic_exchange(&snapshot_, std::move(snapshot));
    }

private:
    // Touched only through the atomic shared-pointer functions. Not std::atomic<std::shared_ptr>: the
    // toolchain's version releases its internal lock in load() with relaxed order, a race with the next exchange
    // (reported by ThreadSanitizer); the functions guard the pointer copy with a short lock and are sound.
    std::shared_ptr<const T> snapshot_;
};

// Write side. One writer at a time per unit; different units may be written concurrently.
template <class T>
class AtomicUnitStorage : public AtomicReadOnlyStorage<T> {
public:
    // Writes durably, then publishes a snapshot built by moving from the argument.
    virtual void store(T&& value) = 0;
    virtual void store(const T& value) {
        T copy(value);
        store(std::move(copy));
    }
    // Removes the durable copy, then publishes an empty snapshot.
    virtual void clear() = 0;
    // Publishes a value whose durable write failed. Only for a unit rebuilt at every refresh: its readers are
    // better served by the newest value than by the last one on disk.
    void publish_unstored(T&& value) { this->replace_snapshot(std::make_shared<const T>(std::move(value))); }

protected:
    AtomicUnitStorage() = default;
    ~AtomicUnitStorage() = default;
};

}  // namespace zelk
