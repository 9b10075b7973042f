#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace zelk {

// The clocks a component reads; tests hand in a fake one instead of sleeping.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
};

class SystemClock final : public IClock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

    // One shared instance; stateless, so sharing it is safe.
    static std::shared_ptr<IClock> instance();
};

// A clock that moves only when told; both readings advance together. Thread-safe.
class FakeClock final : public IClock {
public:
    FakeClock();
    std::chrono::steady_clock::time_point steady_now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    void advance(std::chrono::nanoseconds step);
    void set_system(std::chrono::system_clock::time_point t);

private:
    std::atomic<std::int64_t> steady_ns_;
    std::atomic<std::int64_t> system_ns_;
};

}  // namespace zelk
