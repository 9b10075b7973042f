/*
 * Gathers the facts about the computer when a MachineInfo is built and answers later requests from
 * memory. The constructor reads the sources under a root folder, lets mock values take the place
 * of what was read, and stores the result in Impl. The console user and the MAC address sit in
 * CachedValue objects, which read their source again when a request finds the interval over.
 * Copying a MachineInfo copies those caches with their values and deadlines, so each copy then
 * refreshes by itself.
 */
#include "core/machine/machine_info.h"

#include "core/logging.h"
#include "core/machine/machine_sources.h"
#include "core/settings/epp_configuration.h"

#include <functional>
#include <mutex>
#include <stdexcept>

namespace zelk {
namespace {

// A text fact that is read again on the first request after its interval has passed, never by a timer.
class CachedValue {
public:
    using Provider = std::function<std::optional<std::string>()>;

    // Reads at once, so get() has an answer from the start, and counts the interval from after
    // that read. An interval of 20 minutes becomes 1200 seconds.
    CachedValue(Provider provider, std::int64_t interval_minutes, std::shared_ptr<IClock> clock)
        : provider_(std::move(provider)),
          interval_(std::chrono::seconds(interval_minutes * 60)),
          clock_(std::move(clock)) {
        value_ = provider_();
        next_read_ = clock_->steady_now() + interval_;
    }

    // Copies share nothing; each has its own lock.
    CachedValue(const CachedValue& other) {
        // Held so that a get() on the source cannot change value and deadline halfway through the
        // copy. The deadline is copied too: a copy made 15 minutes into a 20-minute interval is
        // due in 5 minutes, not 20.
        std::lock_guard lock(other.mutex_);
        provider_ = other.provider_;
        value_ = other.value_;
        interval_ = other.interval_;
        next_read_ = other.next_read_;
        clock_ = other.clock_;
    }
    CachedValue& operator=(const CachedValue& other) {
        if (this != &other) {
            // The source is copied under its own lock, which is released before this object's lock
            // is taken. Two threads assigning a to b and b to a therefore cannot block each other.
            CachedValue copy(other);
            std::lock_guard lock(mutex_);
            provider_ = std::move(copy.provider_);
            value_ = std::move(copy.value_);
            interval_ = copy.interval_;
            next_read_ = copy.next_read_;
            clock_ = std::move(copy.clock_);
        }
        return *this;
    }

    // Every task holding the machine facts may ask at once.
    std::optional<std::string> get() {
        // Held during the read as well, so callers that arrive together wait for one read and
        // share its result.
        std::lock_guard lock(mutex_);
        const auto now = clock_->steady_now();
        if (now >= next_read_) {
            // Counted from this request, not from the old deadline: if a value due at minute 20 is
            // first asked for at minute 50, the next read is due at minute 70. It is set before
            // the read, so a provider that throws leaves the old value in place until the next
            // interval ends.
            next_read_ = now + interval_;
            value_ = provider_();
        }
        return value_;
    }

private:
    // Mutable because the copy constructor must lock a const source.
    mutable std::mutex mutex_;
    Provider provider_;
    std::optional<std::string> value_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_read_;
    std::shared_ptr<IClock> clock_;
};

// Turns an empty setting into "no mock", since an engaged empty string would replace the real fact
// with nothing.
std::optional<std::string> engaged_if_set(const IConfiguration& config, StringSetting key) {
    std::string value = config.get_string(key);
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Filled by position in the constructor, so the order of the members there and here must match;
// swapping two strings would still compile. Mocks stand beside their caches because they are
// answered without touching them.
struct MachineInfo::Impl {
    std::string machine_name;
    std::string machine_os_name;
    std::string machine_os_version;
    std::int64_t boot_time = 0;
    std::optional<std::string> logged_in_user_mock;
    CachedValue logged_in_user;
    std::optional<std::string> mac_address_mock;
    CachedValue mac_address;
    std::filesystem::path root;
};

MachineInfoMocks machine_info_mocks_from(const IConfiguration& config) {
    MachineInfoMocks mocks;
    mocks.machine_name = engaged_if_set(config, "mockers.machine_name");
    mocks.machine_os_name = engaged_if_set(config, "mockers.machine_os_name");
    mocks.machine_os_version = engaged_if_set(config, "mockers.machine_os_version");
    mocks.logged_in_user = engaged_if_set(config, "mockers.logged_in_user");
    return mocks;
}

MachineInfo::MachineInfo(const MachineInfoMocks& mocks, std::filesystem::path root, std::shared_ptr<IClock> clock) {
    const auto logger = get_logger("mchn-info");
    // Both caches read once at construction, even when a mock will answer.
    CachedValue user([root] { return read_console_user(root); }, kRefreshMinutes, clock);
    // The root is captured by value: the provider outlives this constructor and is copied along
    // with the cache.
    CachedValue mac([root] { return read_primary_mac_address(root); }, kRefreshMinutes, clock);

    // The reads below must succeed even when a mock replaces their result, because the mocks are
    // applied only after all the checks.
    const auto device_name = read_device_name(root);
    if (!device_name) {
        SPDLOG_LOGGER_WARN(logger, "Failed to fetch current host localizedName");
        throw std::runtime_error("Fetch current host localizedName failed");
    }
    const auto os_version = read_os_version(root);
    if (!os_version) {
        SPDLOG_LOGGER_WARN(logger, "Failed to fetch operatingSystemVersionString");
        throw std::runtime_error("operatingSystemVersionString failed");
    }
    const auto boot = read_boot_time(root);
    if (!boot) {
        SPDLOG_LOGGER_WARN(logger, "Failed to fetch the boot time");
        throw std::runtime_error("Fetch boot time failed");
    }

    // Built last, so the values are complete when Impl comes into being and a failed read above
    // leaves none behind.
    impl_ = std::make_unique<Impl>(Impl{
        mocks.machine_name.value_or(*device_name),
        mocks.machine_os_name.value_or("Linux"),
        mocks.machine_os_version.value_or(*os_version),
        *boot,
        mocks.logged_in_user,
        std::move(user),
        mocks.mac_address,
        std::move(mac),
        root,
    });
}

// Copies the Impl member by member, with CachedValue's own copy constructor doing the locking. The
// source must not be a moved-from object, whose impl_ is null.
MachineInfo::MachineInfo(const MachineInfo& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

MachineInfo& MachineInfo::operator=(const MachineInfo& other) {
    if (this != &other) {
        // The new Impl is complete before the old one is released, so an exception while copying
        // leaves this object as it was.
        impl_ = std::make_unique<Impl>(*other.impl_);
    }
    return *this;
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it. A
// moved-from object may be destroyed or assigned to, but the getters would dereference null.
MachineInfo::MachineInfo(MachineInfo&&) noexcept = default;
MachineInfo& MachineInfo::operator=(MachineInfo&&) noexcept = default;
MachineInfo::~MachineInfo() = default;

std::string MachineInfo::machine_name() const { return impl_->machine_name; }
std::string MachineInfo::machine_os_name() const { return impl_->machine_os_name; }
std::string MachineInfo::machine_os_version() const { return impl_->machine_os_version; }
std::int64_t MachineInfo::boot_time() const { return impl_->boot_time; }

std::optional<std::string> MachineInfo::logged_in_user() const {
    if (impl_->logged_in_user_mock) {
        return impl_->logged_in_user_mock;
    }
    // May read the system again: the method is const, but constness does not pass through the
    // pointer to the cache.
    return impl_->logged_in_user.get();
}

std::function<std::optional<std::string>()> MachineInfo::console_user_reader() const {
    if (impl_->logged_in_user_mock) {
        // The lambda owns a copy of the mock, or of the root below, and not this, so it stays
        // valid after the object is gone.
        return [mock = impl_->logged_in_user_mock] { return mock; };
    }
    return [root = impl_->root] { return read_console_user(root); };
}

std::optional<std::string> MachineInfo::mac_address() const {
    if (impl_->mac_address_mock) {
        return impl_->mac_address_mock;
    }
    return impl_->mac_address.get();
}

}  // namespace zelk
