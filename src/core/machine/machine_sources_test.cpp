/*
 * Checks the machine readers against small file trees instead of the running system. A case names
 * a setup that writes system files into a fixture and the value the reader must return for them.
 * run_cases gives the setup a new fixture, passes that fixture's root to the reader and compares
 * the results. Boot time and address normalization have loops of their own, since the first
 * returns a number and the second takes text and no root. Many trees also hold a tempting wrong
 * answer, so a reader that picks by the wrong rule returns a different value and not just nothing.
 */
#include "core/machine/machine_sources.h"

#include "core/machine/testing/machine_test_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelk {
namespace {

using testing::MachineFixture;
using Setup = std::function<void(const MachineFixture&)>;
using Opt = std::optional<std::string>;

// One row of a table: setup fills an empty root, and expected is what the reader must then return.
// std::nullopt means the reader must report that it found nothing, which differs from an empty
// string.
struct SourceCase {
    const char* name;
    Setup setup;
    Opt expected;
};

// Takes the reader as a std::function so that functions with different signatures fit:
// getSystemUUID and getMACAddress are wrapped in lambdas, the others are passed directly.
void run_cases(const std::vector<SourceCase>& cases,
               const std::function<Opt(const std::filesystem::path&)>& reader) {
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so several rows can fail in one run; the trace adds
        // the row's name to each failure.
        SCOPED_TRACE(c.name);
        // Created inside the loop so that files and route lines of one row cannot reach the next.
        // The "nothing to read" rows depend on this.
        MachineFixture f;
        c.setup(f);
        EXPECT_EQ(reader(f.root()), c.expected);
    }
}

TEST(MachineSources, DeviceName) {
    run_cases({
        {"pretty name used unchanged", [](auto& f) {
             // The value ends in ".local" on purpose: only the kernel host name loses that suffix.
             // The second file shows that it is not consulted when a pretty name is set.
             f.put("/etc/machine-info", "PRETTY_HOSTNAME=\"Office Mac.local\"\n");
             f.put("/proc/sys/kernel/hostname", "other\n");
         }, "Office Mac.local"},
        {"host name loses .local", [](auto& f) { f.put("/proc/sys/kernel/hostname", "office-mac.local\n"); },
         "office-mac"},
        {"empty pretty name falls back", [](auto& f) {
             // The key is present but has no value, which must count the same as a missing key, so
             // "box" is returned and not an empty name.
             f.put("/etc/machine-info", "PRETTY_HOSTNAME=\n");
             f.put("/proc/sys/kernel/hostname", "box\n");
         }, "box"},
        {"nothing to read", [](auto&) {}, std::nullopt},
        {"blank host name", [](auto& f) { f.put("/proc/sys/kernel/hostname", "\n"); }, std::nullopt},
    }, read_device_name);
}

TEST(MachineSources, OsVersion) {
    run_cases({
        {"pretty name", [](auto& f) {
             // PRETTY_NAME comes after a comment line and after NAME, so the reader must go
             // through the lines and prefer the key, not the first name it meets.
             f.put("/etc/os-release", "# comment\nNAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
         }, "Debian GNU/Linux 12 (bookworm)"},
        {"usr/lib fallback with name and version", [](auto& f) {
             // Covers both quoting styles. On disk the version is "3.19 \"x\"" with backslashes;
             // the outer quotes go, each \" becomes a plain quote, and name and version are joined
             // by one space.
             f.put("/usr/lib/os-release", "NAME='Alpine Linux'\nVERSION=\"3.19 \\\"x\\\"\"\n");
         }, "Alpine Linux 3.19 \"x\""},
        {"version id only", [](auto& f) { f.put("/etc/os-release", "VERSION_ID=12\n"); }, "12"},
        {"missing", [](auto&) {}, std::nullopt},
    }, read_os_version);
}

TEST(MachineSources, BootTime) {
    struct Case {
        const char* stat;
        std::optional<std::int64_t> expected;
    };
    // The number must be the whole rest of the line and not negative: "17x" must not be read as
    // 17, and "-5" is refused although it parses as an integer. The last row has no btime line at
    // all.
    for (const Case& c : std::vector<Case>{{"cpu 1\nbtime 1700000000\n", 1700000000},
                                           {"cpu 1\nbtime 17x\n", std::nullopt},
                                           {"cpu 1\nbtime -5\n", std::nullopt},
                                           {"cpu 1\n", std::nullopt}}) {
        MachineFixture f;
        f.put("/proc/stat", c.stat);
        EXPECT_EQ(read_boot_time(f.root()), c.expected) << c.stat;
    }
    // Here /proc/stat itself is missing, unlike the row above that has the file without the line.
    MachineFixture empty;
    EXPECT_FALSE(read_boot_time(empty.root()));
}

TEST(MachineSources, ConsoleUser) {
    using testing::MachineFixture;
    run_cases({
        {"logind active user", [](auto& f) { f.active_session("c2", "alice", "user"); }, "alice"},
        {"logind greeter is nobody", [](auto& f) { f.active_session("c1", "Debian-gdm", "greeter"); },
         std::nullopt},
        {"logind greeter account without class is nobody",
         [](auto& f) { f.active_session("c1", "lightdm", "user"); }, std::nullopt},
        {"logind seat without active session", [](auto& f) {
             // Seat0 has no ACTIVE line. A session file for alice exists, but a reader must not
             // choose a session that the seat does not name.
             f.put("/run/systemd/seats/seat0", "IS_SEAT0=1\n");
             f.put("/run/systemd/sessions/3", "USER=alice\n");
         }, std::nullopt},
        {"logind session id leaving the folder", [](auto& f) {
             f.put("/run/systemd/seats/seat0", "ACTIVE=../../etc/x\n");
             f.put("/etc/x", "USER=root\n");
         }, std::nullopt},
        {"logind wins over utmp", [](auto& f) {
             // The empty file is there only to create the seats folder. That folder alone selects
             // logind, so dave's utmp record must not be used even though seat0 has no file.
             f.put("/run/systemd/seats/.keep", "");
             f.utmp({MachineFixture::utmp_record(USER_PROCESS, ":0", "dave", 10)});
         }, std::nullopt},
        {"utmp newest local login, remote and greeter skipped", [](auto& f) {
             // The filters must come before the comparison of times. Bob (400) is on a pts line
             // and lightdm (300) is a greeter, so both drop out despite being newest; LOGIN is not
             // a user process. Of carol (100) and dave (200), dave is newer.
             f.utmp({MachineFixture::utmp_record(LOGIN_PROCESS, "tty1", "LOGIN", 50),
                     MachineFixture::utmp_record(USER_PROCESS, "tty2", "carol", 100),
                     MachineFixture::utmp_record(USER_PROCESS, ":0", "dave", 200),
                     MachineFixture::utmp_record(USER_PROCESS, "pts/0", "bob", 400),
                     MachineFixture::utmp_record(USER_PROCESS, ":1", "lightdm", 300)});
         }, "dave"},
        {"nothing", [](auto&) {}, std::nullopt},
    }, read_console_user);
}

TEST(MachineSources, MacAddress) {
    run_cases({
        {"default-route interface", [](auto& f) {
             // Three rules compete here: eth0 is first by name, wlan0 is first in the route table,
             // and eth1 has the lowest metric (100 against 600). Eth1 must win, with its address
             // turned to lower case.
             f.interface("eth0", "1", "52:54:00:00:00:01");
             f.interface("eth1", "1", "AA:BB:CC:DD:EE:0F");
             f.interface("wlan0", "1", "52:54:00:00:00:03");
             f.default_route("wlan0", 600);
             f.default_route("eth1", 100);
         }, "aa:bb:cc:dd:ee:0f"},
        {"equal metrics: first listed", [](auto& f) {
             f.interface("eth0", "1", "52:54:00:00:00:01");
             f.interface("eth1", "1", "52:54:00:00:00:02");
             // Eth1 is listed first and eth0 sorts first by name. With both metrics 0 the order in
             // the table decides, so the calls must stay in this order.
             f.default_route("eth1", 0);
             f.default_route("eth0", 0);
         }, "52:54:00:00:00:02"},
        {"default route over a tunnel: first Ethernet by name", [](auto& f) {
             // The tunnel has a blank address, so the search falls back to interfaces of type 1,
             // Ethernet. By name docker0 comes first but its address is all zero; enp2s0 is next,
             // before eth0, and gives the address ending in 08.
             f.interface("tun0", "65534", "");
             f.interface("lo", "772", "00:00:00:00:00:00");
             f.interface("eth0", "1", "52:54:00:00:00:09");
             f.interface("enp2s0", "1", "52:54:00:00:00:08");
             f.interface("docker0", "1", "00:00:00:00:00:00");
             f.default_route("tun0");
         }, "52:54:00:00:00:08"},
        {"route down or not default ignored", [](auto& f) {
             f.interface("eth1", "1", "52:54:00:00:00:02");
             f.interface("eth0", "1", "52:54:00:00:00:01");
             // Each line fails one condition: flags 0002 lack the "up" bit 0001, and the second
             // line is up but has a destination other than zero. Both name eth1, so accepting
             // either would give the address ending in 02 instead of eth0's.
             f.route_line("eth1\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0");
             f.route_line("eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0");
         }, "52:54:00:00:00:01"},
        {"interface name leaving the folder", [](auto& f) {
             // "../x" joined to /sys/class/net leads to this file, which holds a well-formed
             // address. The expected nothing shows that a name from the route table must not lead
             // out of the folder.
             f.put("/sys/class/x/address", "52:54:00:00:00:07\n");
             f.default_route("../x");
         }, std::nullopt},
        {"no interfaces", [](auto&) {}, std::nullopt},
    }, read_primary_mac_address);
}

TEST(MachineSources, SystemUuid) {
    run_cases({
        {"firmware identifier first", [](auto& f) {
             // Both identifiers exist, so the order of preference decides. The line break at the
             // end of the file is not part of the result.
             f.put("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4e32\n");
             f.put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
         }, "4c4c4544-0042-3510-8052-b4c04f4e4e32"},
        {"machine-id when the firmware one is absent", [](auto& f) {
             f.put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
         }, "0123456789abcdef0123456789abcdef"},
        {"blank firmware identifier falls back", [](auto& f) {
             // A file that can be read but holds only a line break must not end the search with an
             // empty identifier.
             f.put("/sys/class/dmi/id/product_uuid", "\n");
             f.put("/etc/machine-id", "fedcba98765432100123456789abcdef\n");
         }, "fedcba98765432100123456789abcdef"},
        // A folder in the file's place reads like a file that is root's alone.
        {"unreadable firmware identifier falls back", [](auto& f) {
             f.put("/sys/class/dmi/id/product_uuid/x", "");
             f.put("/etc/machine-id", "00112233445566778899aabbccddeeff\n");
         }, "00112233445566778899aabbccddeeff"},
        {"empty machine-id", [](auto& f) { f.put("/etc/machine-id", ""); }, std::nullopt},
        {"nothing", [](auto&) {}, std::nullopt},
    }, [](const std::filesystem::path& root) { return getSystemUUID(root); });
}

// getMACAddress returns a plain string, which the lambda turns into an optional. Finding nothing
// is therefore expected as the six zero bytes and never as std::nullopt.
TEST(MachineSources, FirstEthernetMacAddress) {
    run_cases({
        {"first Ethernet interface by name, not the default route", [](auto& f) {
             f.interface("lo", "772", "00:00:00:00:00:00");
             f.interface("wlp3s0", "1", "52:54:00:00:00:03");
             f.interface("eth0", "1", "52:54:00:00:00:09");
             f.interface("enp2s0", "1", "52:54:00:AB:00:08");
             // This route would make read_primary_mac_address choose wlp3s0. getMACAddress must
             // ignore it and take enp2s0, the first Ethernet name in sorted order.
             f.default_route("wlp3s0");
         }, "52:54:00:ab:00:08"},
        {"non-Ethernet and zero addresses skipped", [](auto& f) {
             // The prefixes a, b and c fix the sorted order, so both unusable interfaces are met
             // before the good one: the first is not type 1, the second has a zero address.
             f.interface("a-tun", "65534", "");
             f.interface("b-bridge", "1", "00:00:00:00:00:00");
             f.interface("c-eth", "1", "02:00:00:00:00:01");
         }, "02:00:00:00:00:01"},
        {"no Ethernet interface: six zero bytes", [](auto& f) { f.interface("lo", "772", "00:00:00:00:00:00"); },
         "00:00:00:00:00:00"},
        {"no interfaces at all", [](auto&) {}, "00:00:00:00:00:00"},
    }, [](const std::filesystem::path& root) -> Opt { return getMACAddress(root); });
}

TEST(MachineSources, NormalizeMacAddress) {
    // Refused are the zero address, five and seven bytes, dashes in place of colons, the non-hex
    // digit g and empty text. Only letter case is changed in an accepted address.
    const std::vector<std::pair<const char*, Opt>> cases = {
        {"AA:bb:0c:DD:ee:FF", "aa:bb:0c:dd:ee:ff"}, {"00:00:00:00:00:00", std::nullopt},
        {"aa:bb:cc:dd:ee", std::nullopt},           {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
        {"aa-bb-cc-dd-ee-ff", std::nullopt},        {"ag:bb:cc:dd:ee:ff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(normalize_mac_address(text), expected) << text;
    }
}

}  // namespace
}  // namespace zelk
