/*
 * Lets tests observe launches without starting a program: open only appends the path and returns a
 * preset result, true until changed. One mutex guards both, so calls may come from several
 * threads.
 */
#pragma once

#include "os/app_launcher.h"

#include <mutex>
#include <vector>

namespace zelk::os::testing {

// Records what it was asked to open.
class FakeAppLauncher final : public IAppLauncher {
public:
    bool open(const std::filesystem::path& program) override {
        std::lock_guard lk(mu_);
        opened_.push_back(program);
        return result_;
    }
    std::vector<std::filesystem::path> opened() const {
        std::lock_guard lk(mu_);
        return opened_;
    }
    void set_result(bool r) {
        std::lock_guard lk(mu_);
        result_ = r;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> opened_;
    bool result_ = true;
};

}  // namespace zelk::os::testing
