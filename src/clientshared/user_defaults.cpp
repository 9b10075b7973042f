/*
 * Locates the per-user settings folder, opens the two stores on demand and defines one accessor
 * function for each setting in the catalogue. The first call of an accessor builds its setting
 * object from the key constant, the default, a store choice and an optional hook that logs writes.
 * The stores live in one mutex-guarded struct, and a setting stays with the store it was created
 * on. Replacement stores therefore have to be installed before the settings that should use them
 * are first touched.
 */
#include "clientshared/user_defaults.h"

#include "clientshared/client_log.h"
#include "os/files/durable_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#ifndef ZELK_MAKER_TEAM_ID
#error "ZELK_MAKER_TEAM_ID must be set by the build"
#endif

namespace zelk::cs {

namespace UserDefaults {
namespace {

// mu guards the other members. shared_opened tells "not tried yet" from "tried and failed", since
// shared may rightly stay null. standard needs no such flag, because it falls back to memory and
// null just means it is not open yet.
struct Stores {
    std::mutex mu;
    bool shared_opened = false;
    std::shared_ptr<os::DefaultsStore> shared;
    std::shared_ptr<os::DefaultsStore> standard;
};

Stores& stores() {
    static Stores s;
    return s;
}

Result<void> durable_writer(const std::filesystem::path& path, std::string_view content) {
    // Mode 0600 lets only the owner read and write the file.
    return write_file_durable(path, content, 0600);
}

std::optional<std::filesystem::path> home_from_passwd(uid_t uid) {
    // The returned record is storage that a later lookup may overwrite, so the directory is copied
    // into a path at once. A relative directory is refused.
    if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::shared_ptr<os::DefaultsStore> open_store(const std::string& name) {
    const auto folder = storesFolder();
    if (folder.empty()) {
        return nullptr;
    }
    return os::DefaultsStore::open(folder / (name + ".json"), durable_writer);
}

}  // namespace

std::optional<SupportType> makeSupportType(std::int64_t raw) {
    // Checked before the cast, which would otherwise turn a raw 3 into a value that matches no
    // enumerator.
    if (raw < 0 || raw > 2) {
        return std::nullopt;
    }
    return static_cast<SupportType>(raw);
}

std::string suiteName() { return std::string(ZELK_MAKER_TEAM_ID) + ".group"; }

std::filesystem::path storesFolder() {
    std::optional<std::filesystem::path> config;
    // If the lookup for root fails, the result is an empty path; it does not fall through to the
    // environment. For other users the order is XDG_CONFIG_HOME, HOME, password database, and a
    // value that is not absolute is passed over. With XDG_CONFIG_HOME "cfg" and HOME "/home/u" the
    // folder is "/home/u/.config/ZelkNetworks/defaults".
    if (::geteuid() == 0) {
        if (auto home = home_from_passwd(0)) {
            config = *home / ".config";
        }
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = std::filesystem::path(xdg);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        config = std::filesystem::path(home) / ".config";
    } else if (auto pw_home = home_from_passwd(::getuid())) {
        config = *pw_home / ".config";
    }
    if (!config) {
        return {};
    }
    return *config / "ZelkNetworks" / "defaults";
}

std::shared_ptr<os::DefaultsStore> shared() {
    Stores& s = stores();
    std::lock_guard lk(s.mu);
    if (!s.shared_opened) {
        // Set before the attempt, so a failed open is remembered and not repeated on each call.
        s.shared_opened = true;
        s.shared = open_store(suiteName());
    }
    return s.shared;
}

void setShared(std::shared_ptr<os::DefaultsStore> store) {
    Stores& s = stores();
    std::lock_guard lk(s.mu);
    // Also marks a null store as final: after setShared(nullptr), shared() returns null instead of
    // opening the file.
    s.shared_opened = true;
    s.shared = std::move(store);
}

std::shared_ptr<os::DefaultsStore> standard() {
    Stores& s = stores();
    std::lock_guard lk(s.mu);
    if (!s.standard) {
        // Opened under the lock, so two threads arriving first cannot open the same file twice.
        s.standard = open_store("standard");
        if (!s.standard) {
            s.standard = os::DefaultsStore::in_memory();
        }
    }
    return s.standard;
}

void setStandard(std::shared_ptr<os::DefaultsStore> store) {
    Stores& s = stores();
    std::lock_guard lk(s.mu);
    s.standard = std::move(store);
}

namespace {

std::shared_ptr<os::DefaultsStore> store_for_Shared() { return nullptr; }  // the constructor's choice
std::shared_ptr<os::DefaultsStore> store_for_Standard() { return standard(); }

// Reads the value back from the setting, so the line shows what is now in effect; an absent
// address is logged as "default".
void log_server_address(const PublishedUserDefault<std::optional<std::string>>& s) {
    ZK_CS_LOG(LogLevel::debug, "UserDefaults", "serverAddress", [&] {
        const auto v = s.value();
        return "didSet serverAddress (static ip):" + (v ? *v : std::string("default"));
    }());
}

void log_sss_reference_id(const PublishedUserDefault<std::uint32_t>& s) {
    ZK_CS_LOG(LogLevel::debug, "UserDefaults", "sssReferenceId", "didSet sssReferenceId:" + std::to_string(s.value()));
}

// Chooses the hook by type first and by name second. The type test must be if constexpr, because
// each hook takes a setting of one type and would not compile as the return value for another.
// Settings without a hook get null.
template <class T>
typename PublishedUserDefault<T>::DidSet did_set(const char* name) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (std::string_view(name) == "serverAddress") {
            return log_server_address;
        }
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        if (std::string_view(name) == "sssReferenceId") {
            return log_sss_reference_id;
        }
    }
    return nullptr;
}

}  // namespace

// The catalogue's store column is pasted onto store_for_, which selects one of the two functions
// above. The local static makes concurrent first calls agree on one object, and that object is
// deliberately never deleted, so a reference to it stays usable even while the process shuts down.
#define ZK_SETTING(name, type, def, store)                                                               \
    PublishedUserDefault<type>& name() {                                                                 \
        static PublishedUserDefault<type>* const setting =                                               \
            new PublishedUserDefault<type>(key::name, type(def), store_for_##store(), did_set<type>(#name)); \
        return *setting;                                                                                 \
    }
#define ZK_KEY_ONLY(name)
#include "clientshared/settings_catalogue.inc"
#undef ZK_SETTING
#undef ZK_KEY_ONLY

}  // namespace UserDefaults

// The suite's store comes first, and the standard store stands in when the suite is unavailable.
std::shared_ptr<os::DefaultsStore> default_container() {
    if (auto s = UserDefaults::shared()) {
        return s;
    }
    return UserDefaults::standard();
}

}  // namespace zelk::cs
