#pragma once

#include "clientshared/published_user_default.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The settings scope of the client programs: the stores, the key constants and one setting object per
// shared setting (settings_catalogue.inc). A setting object is created on first use, exactly once,
// and lives until the process ends: UserDefaults::serverAddress().value(), .setValue(v),
// .modifyValue(f), .valuePublisher().
//
// The stores are per-user files. A privileged process (effective uid 0) takes its folder from the
// password database, never from environment variables, so it never reads a store that an ordinary user
// can write; the daemon reads nothing from these stores, and never the enrolment-token key.
namespace zelk::cs::UserDefaults {

using StringMap = std::map<std::string, std::string>;

enum class SupportType : std::int64_t { disabled = 0, zelkSupportForm = 1, customMessage = 2 };
// Nothing outside 0 to 2.
std::optional<SupportType> makeSupportType(std::int64_t raw);

// The app-group suite: the client code-signing team identifier followed by ".group".
std::string suiteName();
// The folder of this user's stores.
std::filesystem::path storesFolder();

// The suite's store, opened on first use; empty when it cannot be opened. A replacement affects only
// setting objects created afterwards.
std::shared_ptr<os::DefaultsStore> shared();
void setShared(std::shared_ptr<os::DefaultsStore> store);
// The standard store (in memory when its file cannot be opened). Replacing it is for tests and must
// happen before any setting object is created.
std::shared_ptr<os::DefaultsStore> standard();
void setStandard(std::shared_ptr<os::DefaultsStore> store);

namespace key {
#define ZK_SETTING(name, type, def, store) inline const Keys name{#name};
#define ZK_KEY_ONLY(name) inline const Keys name{#name};
#include "clientshared/settings_catalogue.inc"
#undef ZK_SETTING
#undef ZK_KEY_ONLY
}  // namespace key

#define ZK_SETTING(name, type, def, store) PublishedUserDefault<type>& name();
#define ZK_KEY_ONLY(name)
#include "clientshared/settings_catalogue.inc"
#undef ZK_SETTING
#undef ZK_KEY_ONLY

}  // namespace zelk::cs::UserDefaults
