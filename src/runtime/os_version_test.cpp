/*
 * Checks version parsing, kernel value lookup and os-release handling, mostly against prepared
 * folders. fixture builds a path below ZELK_RUNTIME_FIXTURES, and the functions under test take it
 * as their root, so the expected values do not depend on the machine. Only the last test reads the
 * real system, and it asserts just that the product is not macOS and that a build is present.
 */
#include "runtime/os_version.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

// Checked-in folders standing in for the file-system root.
fs::path fixture(const char* name) { return fs::path(ZELK_RUNTIME_FIXTURES) / "os" / name; }

TEST(OsVersion, MacosVersionTable) {
    struct Case {
        const char* product;
        std::optional<std::string> build;
        const char* name;
        OsVersionNumbers numbers;
        const char* description;
    };
    // The rows vary the number of parts from one to four and include a major number without a
    // marketing name, which must still keep its numbers.
    const std::vector<Case> cases{
        {"14.4.1", "23E224", "Sonoma", {14, 4, 1}, "macOS Sonoma, Version # 14.4.1, Build # 23E224"},
        {"15.0", "24A335", "Sequoia", {15, 0, 0}, "macOS Sequoia, Version # 15.0.0, Build # 24A335"},
        {"13", "22A380", "Ventura", {13, 0, 0}, "macOS Ventura, Version # 13.0.0, Build # 22A380"},
        {"16.1.2.9", "x", "Tahoe", {16, 1, 2}, "macOS Tahoe, Version # 16.1.2, Build # x"},
        {"26.0.1", "25A", "Tahoe", {26, 0, 1}, "macOS Tahoe, Version # 26.0.1, Build # 25A"},
        {"12.7.4", "21H1123", "Unknown", {12, 7, 4}, "macOS Unknown, Version # 12.7.4, Build # 21H1123"},
        {"14.4", std::nullopt, "Sonoma", {14, 4, 0}, "macOS Sonoma, Version # 14.4.0, Build # unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        const OsVersionInfo info = macos_version_from(c.product, c.build);
        EXPECT_EQ(info.name(), c.name);
        EXPECT_EQ(info.version(), c.numbers);
        // The optionals themselves are compared: without a build the accessor stays empty, and
        // only the description says "unknown".
        EXPECT_EQ(info.build(), c.build);
        EXPECT_EQ(info.kind(), 0);
        EXPECT_EQ(info.product_name(), std::string("macOS ") + c.name);
        EXPECT_EQ(info.description(), c.description);
    }
}

TEST(OsVersion, VersionPartsMustBeWholeNumbers) {
    // The texts cover an empty part in every position, signs, a blank and trailing letters.
    // "14.-1" matters because std::from_chars would accept the minus sign.
    for (const char* product : {"", "14.", ".4", "14..1", "4abc", "14.4abc", "14.-1", "+14", "14. 4", "x"}) {
        EXPECT_THROW(macos_version_from(product, "b"), std::invalid_argument) << '"' << product << '"';
    }
    // The part consists of digits only but exceeds the int range, so the exception type differs
    // from the one above.
    EXPECT_THROW(macos_version_from("99999999999.1", "b"), std::out_of_range);
}

TEST(OsVersion, SysctlStringReadsKernelValuesByDottedName) {
    const fs::path root = fixture("sysctl");
    EXPECT_EQ(sysctl_string("kernel.osrelease", root), "6.1.0-13-amd64");
    EXPECT_EQ(sysctl_string("kernel.fits", root), std::string(255, 'x'));  // 255 bytes and the line end
    EXPECT_EQ(sysctl_string("kernel.odd", root), "ab");                    // the text up to a zero byte
    // Each dot goes one folder deeper, so this reads proc/sys/kernel/dir/value.
    EXPECT_EQ(sysctl_string("kernel.dir.value", root), "x");

    struct Case {
        const char* name;
        const char* error;
    };
    // The numbers are Linux errno values: 2 no such file, 12 out of memory, 21 is a directory, 22
    // invalid argument. A directory can be opened for reading, so 21 comes from the read and not
    // from the open. The names giving 22 are refused before any file is touched.
    for (const Case& c : std::vector<Case>{
             {"kernel.missing", "sysctlbyname failed getting kernel.missing. error 2"},
             {"kernel.long", "sysctlbyname failed getting kernel.long. error 12"},  // 256 bytes leave no room
             {"kernel.dir", "sysctlbyname failed getting kernel.dir. error 21"},
             {"kernel..osrelease", "sysctlbyname failed getting kernel..osrelease. error 22"},
             {"kernel/osrelease", "sysctlbyname failed getting kernel/osrelease. error 22"},
             {".kernel", "sysctlbyname failed getting .kernel. error 22"},
             {"", "sysctlbyname failed getting . error 22"}}) {
        SCOPED_TRACE(c.name);
        try {
            sysctl_string(c.name, root);
            // Reached only when nothing was thrown; without it a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(OsVersion, LinuxVersionFromOsRelease) {
    // One call reads both the os-release file and the kernel release, so the fixture has to supply
    // both below the same root.
    const OsVersionInfo info = current_os_version(fixture("debian"));
    EXPECT_EQ(info.name(), "bookworm");
    EXPECT_EQ(info.version(), (OsVersionNumbers{12, 0, 0}));
    EXPECT_EQ(info.build(), "6.1.0-13-amd64");
    EXPECT_EQ(info.kind(), 0);
    EXPECT_EQ(info.product_name(), "Debian GNU/Linux bookworm");
    EXPECT_EQ(info.description(), "Debian GNU/Linux bookworm, Version # 12.0.0, Build # 6.1.0-13-amd64");

    // /usr/lib/os-release when /etc has none; no NAME or codename.
    const OsVersionInfo bare = current_os_version(fixture("usrlib"));
    EXPECT_EQ(bare.product_name(), "Linux Unknown");
    EXPECT_EQ(bare.version(), (OsVersionNumbers{22, 4, 0}));
    EXPECT_EQ(bare.build(), "6.8.0");
}

TEST(OsVersion, LinuxVersionFailures) {
    EXPECT_THROW(current_os_version(fixture("rolling")), std::runtime_error);  // no VERSION_ID
    // std::invalid_argument is not derived from std::runtime_error, so this tells a malformed
    // version from an absent one.
    EXPECT_THROW(current_os_version(fixture("badversion")), std::invalid_argument);
    EXPECT_THROW(current_os_version(fixture("nokernel")), std::runtime_error);
    // Neither os-release location exists here, so both attempts fail.
    EXPECT_THROW(current_os_version(fixture("no-such-root")), std::runtime_error);
}

TEST(OsVersion, ThisMachineDoesNotCallItselfMacos) {
    // The default root is "/", so the host needs a numeric VERSION_ID and a readable /proc/sys;
    // otherwise the call throws and the test fails.
    const OsVersionInfo info = current_os_version();
    EXPECT_EQ(info.product_name().find("macOS"), std::string::npos);
    EXPECT_TRUE(info.build().has_value());
}

}  // namespace
}  // namespace zelk::platform
