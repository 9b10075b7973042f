/*
 * Tests the machine facts against a made-up system tree from MachineFixture, so no result depends
 * on the computer running the tests. Each test fills the tree, builds a MachineInfo on its root,
 * then changes or removes sources and checks what the object still answers. A FakeClock moved by
 * hand shows when cached values are read again.
 */
#include "core/machine/machine_info.h"

#include "core/machine/testing/machine_test_fixture.h"
#include "core/settings/epp_configuration.h"
#include "core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MachineFixture;

TEST(MachineInfo, ReadsFactsFromTheSystemFiles) {
    MachineFixture f;
    f.full();
    const MachineInfo info({}, f.root());
    EXPECT_EQ(info.machine_name(), "lab-host");
    EXPECT_EQ(info.machine_os_name(), "Linux");
    EXPECT_EQ(info.machine_os_version(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info.boot_time(), 1700000000);
    EXPECT_EQ(info.logged_in_user(), "alice");
    EXPECT_EQ(info.mac_address(), "52:54:00:ab:cd:ef");
}

TEST(MachineInfo, MocksWin) {
    MachineFixture f;
    f.full();
    // The mock values are given in member order: name, system name, system version, user, MAC
    // address. There is none for the boot time, so that fact still comes from the tree.
    const MachineInfo info({"mock-host", "MockOS", "9.9", "mallory", "02:00:00:00:00:01"}, f.root());
    EXPECT_EQ(info.machine_name(), "mock-host");
    EXPECT_EQ(info.machine_os_name(), "MockOS");
    EXPECT_EQ(info.machine_os_version(), "9.9");
    EXPECT_EQ(info.logged_in_user(), "mallory");
    EXPECT_EQ(info.mac_address(), "02:00:00:00:00:01");
    EXPECT_EQ(info.boot_time(), 1700000000);
}

TEST(MachineInfo, MocksComeFromLocalSettingsOnly) {
    // This value stands in the global settings and must not become a mock, while the local machine
    // name does.
    nlohmann::json global = {{"mockers.machine_os_name", "FromServer"}};
    boost::property_tree::ptree local;
    local.put("mockers.machine_name", "ini-host");
    // An empty setting counts as unset, so the mock stays disengaged instead of holding an empty
    // name.
    local.put("mockers.logged_in_user", "");
    const EppConfiguration config(local, global);
    const MachineInfoMocks mocks = machine_info_mocks_from(config);
    EXPECT_EQ(mocks.machine_name, "ini-host");
    EXPECT_FALSE(mocks.machine_os_name);
    EXPECT_FALSE(mocks.machine_os_version);
    EXPECT_FALSE(mocks.logged_in_user);
    EXPECT_FALSE(mocks.mac_address);
}

TEST(MachineInfo, UserAndMacRefreshAfterTwentyMinutes) {
    MachineFixture f;
    f.full();
    auto clock = std::make_shared<FakeClock>();
    const MachineInfo info({}, f.root(), clock);

    // The sources change right after construction, so an old answer below can only come from the
    // cache.
    f.active_session("4", "bob", "user");
    f.interface("eth0", "1", "52:54:00:00:00:02");
    clock->advance(19min);
    EXPECT_EQ(info.logged_in_user(), "alice");
    EXPECT_EQ(info.mac_address(), "52:54:00:ab:cd:ef");

    // Exactly 20 minutes after construction: the deadline itself already counts as passed.
    clock->advance(1min);
    EXPECT_EQ(info.logged_in_user(), "bob");
    EXPECT_EQ(info.mac_address(), "52:54:00:00:00:02");

    // The login screen now shows; the next read is 20 minutes after the last one.
    f.active_session("5", "Debian-gdm", "greeter");
    clock->advance(19min);
    EXPECT_EQ(info.logged_in_user(), "bob");
    clock->advance(1min);
    // A read that finds nobody replaces the cached name; the last known user is not kept.
    EXPECT_EQ(info.logged_in_user(), std::nullopt);
}

TEST(MachineInfo, TheConsoleUserReaderReadsAfreshAndOutlivesTheFacts) {
    MachineFixture f;
    f.full();
    auto clock = std::make_shared<FakeClock>();
    auto info = std::make_unique<MachineInfo>(MachineInfoMocks{}, f.root(), clock);
    const auto reader = info->console_user_reader();
    EXPECT_EQ(reader(), "alice");
    // Destroys the facts while the reader lives on, which works because the reader carries its own
    // copy of the root.
    info.reset();
    // No cache: a new session shows at once, the login screen as nobody.
    f.active_session("4", "bob", "user");
    EXPECT_EQ(reader(), "bob");
    f.active_session("5", "Debian-gdm", "greeter");
    EXPECT_EQ(reader(), std::nullopt);

    const MachineInfo mocked({{}, {}, {}, "mallory", {}}, f.root(), clock);
    EXPECT_EQ(mocked.console_user_reader()(), "mallory");
}

// The original is destroyed before the copy is asked, so a shared cache or pointer would fail
// here. At 20 minutes the copy refreshes through its own provider.
TEST(MachineInfo, CopiesAreDeep) {
    MachineFixture f;
    f.full();
    auto clock = std::make_shared<FakeClock>();
    auto original = std::make_unique<MachineInfo>(MachineInfoMocks{}, f.root(), clock);
    const MachineInfo copy = *original;
    original.reset();
    // Changed after the copy was made: the copy still gives the old address until its inherited
    // deadline.
    f.interface("eth0", "1", "52:54:00:00:00:02");
    EXPECT_EQ(copy.mac_address(), "52:54:00:ab:cd:ef");
    clock->advance(20min);
    EXPECT_EQ(copy.mac_address(), "52:54:00:00:00:02");
    EXPECT_EQ(copy.machine_name(), "lab-host");
}

// Removes one required source at a time from an otherwise full tree and expects both the logged
// warning and the exception text that belong to it.
TEST(MachineInfo, MissingSourcesFailConstruction) {
    struct Case {
        const char* remove;
        const char* warning;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"/proc/sys/kernel/hostname", "Failed to fetch current host localizedName",
         "Fetch current host localizedName failed"},
        {"/etc/os-release", "Failed to fetch operatingSystemVersionString", "operatingSystemVersionString failed"},
        {"/proc/stat", "Failed to fetch the boot time", "Fetch boot time failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        // Begun before the construction so that it catches the warning, and made anew in each
        // round so that an earlier warning cannot satisfy a later case.
        testing::LogCapture capture;
        MachineFixture f;
        f.full();
        f.remove(c.remove);
        try {
            MachineInfo info({}, f.root());
            // Reached when nothing was thrown; it records the failure and lets the other cases
            // run.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_TRUE(capture.contains(c.warning));
    }
    // A missing user or MAC address is not a failure.
    MachineFixture f;
    f.full();
    // Without this folder the user lookup falls back to the login records, which name nobody here
    // either.
    f.remove("/run/systemd");
    f.remove("/sys/class/net");
    const MachineInfo info({}, f.root());
    EXPECT_EQ(info.logged_in_user(), std::nullopt);
    EXPECT_EQ(info.mac_address(), std::nullopt);
}

}  // namespace
}  // namespace zelk
