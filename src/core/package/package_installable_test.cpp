/*
 * Installs packages built for the purpose by running the real installer program as a child
 * process, then judges each run by the completion's value, the files in the target and the text of
 * the log. One set of certificates and one package builder serve the whole suite, while each test
 * gets its own work folder, target and log path. Refusals come in two kinds: one made before the
 * installer starts leaves no log file, one made by the installer leaves its reason in it. The last
 * test needs no package and calls the manifest parser and its path rule directly.
 */
#include "core/package/package_installable.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/package/package_manifest.h"
#include "core/package/testing/package_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

namespace zelk {
namespace {

using testing::PayloadFile;
using testing::TempDir;
using testing::TestPki;
using testing::VendorPackages;

// Hands back three fixed paths, so that a test decides which program is started, where it installs
// and where its output goes.
class TestInstallable final : public PackageInstallable {
public:
    // The default is the installer of the build tree. It can pass the ownership check because
    // install_package gives check_root_owned_file the effective user, so a program owned by
    // whoever runs the tests is accepted as root's would be.
    TestInstallable(std::filesystem::path target, std::filesystem::path log,
                    std::filesystem::path program = ZELK_PKG_INSTALLER_BUILD_PATH)
        : target_(std::move(target)), log_(std::move(log)), program_(std::move(program)) {}
    std::filesystem::path log_file_path() override { return log_; }
    std::filesystem::path installer_program() const override { return program_; }
    std::filesystem::path install_target() const override { return target_; }

private:
    std::filesystem::path target_;
    std::filesystem::path log_;
    std::filesystem::path program_;
};

// Regular files (and links) below a folder; folders made on the way do not count.
int files_below(const std::filesystem::path& dir) {
    int n = 0;
    // A temporary file left by the installer counts as well, so a result of 0 means that neither
    // finished nor half-done files were written.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_directory() ? 0 : 1;
    return n;
}

// A file that cannot be opened reads as empty text. A search for text that must be absent would
// pass on a missing log, so such a check needs another beside it for text that must be there.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PackageInstallTest : public ::testing::Test {
protected:
    // Each certificate issued here breaks one rule and keeps the others, so that a refusal can be
    // put down to that rule: the team in the OU, its letter case, the validity period, the key
    // usage or the issuer.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        vendor_ = new VendorPackages(dir_->path());
        auto& pki = vendor_->pki();
        pki.issue("other-team", TestPki::CertOptions("codesign").ou("OTHERTEAM1"));
        pki.issue("case-team", TestPki::CertOptions("codesign").ou("testteam01"));
        // The period runs from 172800 to 3600 seconds before now: the leaf was valid once and ran
        // out an hour ago.
        pki.issue("expired", TestPki::CertOptions("codesign").ou(VendorPackages::kTeam).valid(-2 * 86400, -3600));
        pki.issue("no-usage", TestPki::CertOptions("plain").ou(VendorPackages::kTeam));
        // The CA has to exist before a certificate can name it as issuer. The leaf below carries
        // the right team, so only its chain can give it away.
        pki.make_ca("foreign", "Foreign CA");
        pki.issue("foreign-signer", TestPki::CertOptions("codesign").ou(VendorPackages::kTeam).issuer("foreign"));
    }
    // The package builder was made on the folder's path, so it goes before the folder does.
    static void TearDownTestSuite() {
        delete vendor_;
        delete dir_;
    }

    void SetUp() override {
        target_ = work_.path() / "target";
        std::filesystem::create_directories(target_);
        // Only the path is set; the file is not created. Its existence after a run therefore shows
        // that install_package got as far as opening the log.
        log_ = work_.path() / "install.log";
    }

    // Returns what the completion was given, or an empty optional when it was not called, which
    // equals neither true nor false in the tests' comparisons. The lambda may refer to locals
    // because install_package completes before it returns.
    std::optional<bool> install(const std::filesystem::path& package,
                                std::filesystem::path program = ZELK_PKG_INSTALLER_BUILD_PATH) {
        TestInstallable installable(target_, log_, std::move(program));
        std::optional<bool> result;
        int calls = 0;
        installable.install_package(package, vendor_->trust(), [&](bool ok) {
            result = ok;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result;
    }

    static inline TempDir* dir_ = nullptr;
    static inline VendorPackages* vendor_ = nullptr;
    TempDir work_;
    std::filesystem::path target_;
    std::filesystem::path log_;
};

// Two files with different modes, neither writable by group or others, so both modes are installed
// as asked. The library's 5000 bytes are the base for the altered copies of the refusal cases.
const std::vector<PayloadFile> kEngine = {
    {"AVP/product/lib/epsdk.so", std::string(5000, 'E'), 0755},
    {"AVP/product/data/readme.txt", "engine data\n", 0644},
};

TEST_F(PackageInstallTest, RefusedPackagesNeverReachTheTarget) {
    auto& v = *vendor_;
    const std::string manifest = VendorPackages::manifest_for(kEngine);
    std::vector<std::pair<std::string, std::string>> entries;
    // The zip keeps its files below "payload/", while the manifest lists the same paths without
    // that prefix.
    for (const auto& f : kEngine) entries.emplace_back("payload/" + f.path, f.content);

    const auto not_a_zip = dir_->path() / "not-a-zip.pkg";
    write_file(not_a_zip.string(), "<html>404 Not Found</html>");

    struct Case {
        const char* name;
        std::filesystem::path package;
        bool installer_runs;  // the signature passes; the installer program refuses
        // Searched for only when installer_runs is true; null in the other cases.
        const char* log_text;
    };
    // The last three packages carry a valid signature over the unchanged manifest, so the
    // installer itself has to refuse them. The tampered library is 4999 'E' and one 'X', again
    // 5000 bytes, so its size is right and only the digest differs. The longer one has 5001 bytes
    // and fails on size. The package with a missing file holds entries[0], the library, but not
    // the readme.
    const Case cases[] = {
        {"not a zip", not_a_zip, false, nullptr},
        {"no signature", v.build_raw("unsigned", manifest, entries, "vendor", false), false, nullptr},
        {"wrong OU", v.build("other-team", kEngine, "other-team"), false, nullptr},
        {"OU differing only in case", v.build("case-team", kEngine, "case-team"), false, nullptr},
        {"right OU from a foreign CA", v.build("foreign", kEngine, "foreign-signer"), false, nullptr},
        {"expired leaf", v.build("expired", kEngine, "expired"), false, nullptr},
        {"no codeSigning usage", v.build("no-usage", kEngine, "no-usage"), false, nullptr},
        {"tampered payload",
         v.build_raw("tampered", manifest,
                     {{"payload/AVP/product/lib/epsdk.so", std::string(4999, 'E') + "X"},
                      {"payload/AVP/product/data/readme.txt", "engine data\n"}}),
         true, "does not match its SHA-256"},
        {"payload longer than listed",
         v.build_raw("longer", manifest,
                     {{"payload/AVP/product/lib/epsdk.so", std::string(5001, 'E')},
                      {"payload/AVP/product/data/readme.txt", "engine data\n"}}),
         true, "larger than the manifest says"},
        {"listed file missing", v.build_raw("missing", manifest, {entries[0]}), true, "missing from the package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a log left by an earlier case would be taken for this one's, and the check
        // for its absence would depend on the order of the table.
        std::filesystem::remove(log_);
        EXPECT_EQ(install(c.package), std::optional<bool>(false));
        // The target is not emptied between cases, so the count has to stay 0 through the whole
        // table.
        EXPECT_EQ(files_below(target_), 0) << "something was written into the target";
        if (c.installer_runs) {
            EXPECT_NE(slurp(log_).find(c.log_text), std::string::npos) << slurp(log_);
        } else {
            // install_package opens the log only after the signature and the installer program
            // have passed their checks, so no file means that no installer was started.
            EXPECT_FALSE(std::filesystem::exists(log_)) << "the installer ran: " << slurp(log_);
        }
    }
}

TEST_F(PackageInstallTest, ValidPackageIsInstalledWithItsModesAndAFreshLog) {
    // Gives the log some content to lose: the search for "stale line" below fails if the file is
    // appended to instead of truncated.
    write_file(log_.string(), "stale line of an earlier installation\n");
    // An earlier version of the library is replaced.
    std::filesystem::create_directories(target_ / "AVP/product/lib");
    write_file((target_ / "AVP/product/lib/epsdk.so").string(), "old engine");

    const auto package = vendor_->build("engine", kEngine);
    EXPECT_EQ(install(package), std::optional<bool>(true)) << slurp(log_);

    EXPECT_EQ(slurp(target_ / "AVP/product/lib/epsdk.so"), kEngine[0].content);
    EXPECT_EQ(slurp(target_ / "AVP/product/data/readme.txt"), kEngine[1].content);
    struct stat st {};
    ASSERT_EQ(::stat((target_ / "AVP/product/lib/epsdk.so").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // the comparison also shows that none of the special bits was set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((target_ / "AVP/product/data/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((target_ / "AVP/product").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(target_)) {
        EXPECT_EQ(e.path().filename().string().find(".pkgtmp"), std::string::npos) << e.path();
    }
    const auto log = slurp(log_);
    EXPECT_EQ(log.find("stale line"), std::string::npos) << log;
    EXPECT_NE(log.find("Installed 2 file(s)"), std::string::npos) << log;
}

// A signed package may ask for any mode; what it installs is never writable by group or others, since the engine's
// files (its library, the folders it watches and quarantines into) steer a root daemon.
TEST_F(PackageInstallTest, GroupAndOtherWriteAccessIsNeverInstalled) {
    struct Case {
        const char* path;
        std::uint32_t asked;
        std::uint32_t installed;
    };
    // The installed mode is the asked one without the write bits of group and others, 0022: 0666
    // becomes 0644, 0777 becomes 0755, and 0620 and 0602 both become 0600. 0755 and 0400 have
    // neither bit and stay as they are.
    const Case cases[] = {
        {"AVP/product/lib/standin.json", 0666, 0644}, {"AVP/product/lib/epsdk.so", 0777, 0755},
        {"AVP/product/data/a", 0620, 0600},           {"AVP/product/data/b", 0602, 0600},
        {"AVP/product/data/c", 0755, 0755},           {"AVP/product/data/d", 0400, 0400},
    };
    std::vector<PayloadFile> files;
    for (const auto& c : cases) files.push_back({c.path, std::string("content of ") + c.path, c.asked});
    // The manifest as signed lists the modes asked for.
    const auto manifest = parse_package_manifest(VendorPackages::manifest_for(files));
    ASSERT_EQ(manifest.files.size(), std::size(cases));
    // The parser keeps 0666 as asked, so the narrowing seen below is the installer's work and not
    // the parser's.
    EXPECT_EQ(manifest.files[0].mode, 0666u);

    EXPECT_EQ(install(vendor_->build("loose-modes", files)), std::optional<bool>(true)) << slurp(log_);
    const auto log = slurp(log_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st {};
        ASSERT_EQ(::stat((target_ / c.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.installed);
        const auto note = fmt::format("{} asks for mode {:04o}; installed with {:04o}", c.path, c.asked, c.installed);
        // Compares two truth values: the note has to be in the log when the mode was narrowed and
        // has to be missing when it was not, as for 0755 and 0400.
        EXPECT_EQ(log.find(note) != std::string::npos, c.asked != c.installed) << log;
    }
}

TEST_F(PackageInstallTest, ValidPackageWhoseInstallerFailsLeavesItsReasonInTheLog) {
    // A folder holds the place of the library: the installer exits with status 1 before renaming anything.
    std::filesystem::create_directories(target_ / "AVP/product/lib/epsdk.so/inner");
    const auto package = vendor_->build("engine-blocked", kEngine);
    EXPECT_EQ(install(package), std::optional<bool>(false));
    const auto log = slurp(log_);
    EXPECT_NE(log.find("a folder is in its place"), std::string::npos) << log;
    // Nothing stood in the way of the readme. Its absence shows that one blocked file keeps the
    // rest of the package out too.
    EXPECT_FALSE(std::filesystem::exists(target_ / "AVP/product/data/readme.txt"));
}

// The installer runs as root: a copy that someone else could change, or that lies in a folder someone else could
// change, is never started, however good the package.
TEST_F(PackageInstallTest, AnInstallerProgramOthersCouldChangeIsNeverStarted) {
    const auto package = vendor_->build("engine", kEngine);
    // Each refused case loosens either the folder or the program and leaves the other at 0755, so
    // the refusal has to name the loosened one. Against 0755, 0775 adds write access for the
    // group, 0757 for others and 0777 for both.
    const struct {
        const char* name;
        std::filesystem::perms folder;
        std::filesystem::perms program;
        const char* refusal;  // null: it runs
    } cases[] = {
        {"private", std::filesystem::perms(0755), std::filesystem::perms(0755), nullptr},
        {"group-writable program", std::filesystem::perms(0755), std::filesystem::perms(0775),
         "epp_pkg_installer: writable by group or others"},
        {"others-writable program", std::filesystem::perms(0755), std::filesystem::perms(0757),
         "epp_pkg_installer: writable by group or others"},
        {"group-writable folder", std::filesystem::perms(0775), std::filesystem::perms(0755),
         "libexec: writable by group or others"},
        {"world-writable folder", std::filesystem::perms(0777), std::filesystem::perms(0755),
         "libexec: writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since copy_file fails when the destination exists.
        TempDir dir;
        const auto folder = dir.path() / "libexec";
        const auto program = folder / "epp_pkg_installer";
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(ZELK_PKG_INSTALLER_BUILD_PATH, program);
        // Set after the copy and not at creation, where the umask could take away the very write
        // bits that the case is about.
        std::filesystem::permissions(program, c.program);
        std::filesystem::permissions(folder, c.folder);
        // The first case installs the library. Left in place, it would make the refused cases look
        // as if they had installed it.
        std::filesystem::remove_all(target_);
        std::filesystem::create_directories(target_);
        std::filesystem::remove(log_);

        // A refusal of the program is reported through this process's own logger, not in the
        // installation log, so it has to be captured here.
        testing::LogCapture capture;
        EXPECT_EQ(install(package, program), std::optional<bool>(c.refusal == nullptr));
        EXPECT_EQ(std::filesystem::exists(target_ / "AVP/product/lib/epsdk.so"), c.refusal == nullptr);
        if (c.refusal != nullptr) {
            // The refusal names the resolved path, which differs from dir.path() when the
            // temporary folder is reached through a link.
            EXPECT_TRUE(capture.contains_substring(std::string("The package installer is not trusted: ") +
                                                   std::filesystem::canonical(folder).string()))
                << ::testing::PrintToString(capture.messages());
            EXPECT_TRUE(capture.contains_substring(c.refusal)) << ::testing::PrintToString(capture.messages());
            EXPECT_FALSE(std::filesystem::exists(log_));  // not started: no installation log either
        }
    }
}

TEST_F(PackageInstallTest, PathsLeavingTheTargetAreRefused) {
    const auto outside = work_.path() / "outside";
    // The folder has to exist: otherwise a write that escapes the target could fail for want of a
    // folder and the test would pass for the wrong reason.
    std::filesystem::create_directories(outside);
    const std::vector<PayloadFile> good = {{"lib/ok.so", "ok", 0644}};
    const std::vector<PayloadFile> dotdot = {{"../outside/evil", "evil", 0644}};
    const std::vector<PayloadFile> absolute = {{(outside / "evil").string(), "evil", 0644}};
    const std::vector<PayloadFile> via_link = {{"linked/evil", "evil", 0644}};

    struct Case {
        const char* name;
        std::filesystem::path package;
        bool make_link;
    };
    // Each path would end in `outside` if it were simply joined to the target:
    // target/../outside/evil, and for the unlisted entry target/payload/../../outside/evil, both
    // lead to work/outside/evil. All four packages are signed by the accepted signer, so it is the
    // installer that has to refuse them.
    const Case cases[] = {
        {"dot-dot in the manifest",
         vendor_->build_raw("slip-dotdot", VendorPackages::manifest_for(dotdot), {{"payload/../outside/evil", "evil"}}),
         false},
        {"absolute path in the manifest",
         vendor_->build_raw("slip-abs", VendorPackages::manifest_for(absolute),
                            {{"payload/" + absolute[0].path, "evil"}}),
         false},
        {"unlisted zip entry with dot-dot",
         vendor_->build_raw("slip-extra", VendorPackages::manifest_for(good),
                            {{"payload/lib/ok.so", "ok"}, {"payload/../../outside/evil", "evil"}}),
         false},
        {"link in the target leading outside",
         vendor_->build_raw("slip-link", VendorPackages::manifest_for(via_link), {{"payload/linked/evil", "evil"}}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself and not what it leads to, so `outside` outlives the reset.
        std::filesystem::remove_all(target_);
        std::filesystem::create_directories(target_);
        if (c.make_link) std::filesystem::create_directory_symlink(outside, target_ / "linked");
        EXPECT_EQ(install(c.package), std::optional<bool>(false)) << slurp(log_);
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        // Matters for the unlisted entry: lib/ok.so is listed and correct, yet one bad entry has
        // to keep it out.
        EXPECT_FALSE(std::filesystem::exists(target_ / "lib/ok.so"));
        EXPECT_NE(slurp(log_).find("Installation failed"), std::string::npos) << slurp(log_);
    }
}

// The names of a package's entries are not covered by its signature: whoever serves the download can add an entry
// named with a terminal's escapes and line breaks. The installation log shows them escaped, on the line that names
// them.
TEST_F(PackageInstallTest, AnEntryNamedWithControlsReachesTheLogEscapedWithNoForgedLine) {
    // Shaped like a line of a log. Placed after the \r\n in the name below, it would stand on a
    // line of its own if the name were written raw.
    const std::string forged = "FORGEDPKG [2026-12-17 00:00:00.000 UTC] [main   ] [E] forged";
    // Terminal sequences that set the title, clear the screen and turn the text red, then a line
    // break before the forged text, and at the end a carriage return, DEL and U+009B, a control
    // that UTF-8 encodes as the two bytes c2 9b.
    const std::string name = "payload/\x1b]0;owned\a\x1b[2J\x1b[31m\r\n" + forged + "\r\x7f\xc2\x9b.txt";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& f : kEngine) entries.emplace_back("payload/" + f.path, f.content);
    entries.emplace_back(name, "added");
    const auto package = vendor_->build_raw("added-entry", VendorPackages::manifest_for(kEngine), entries);

    EXPECT_EQ(install(package), std::optional<bool>(false));
    EXPECT_EQ(files_below(target_), 0);
    const auto log = slurp(log_);
    EXPECT_NE(log.find("the package entry \"payload/\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m\\r\\n" + forged +
                       "\\r\\x7f\\u009b.txt\" is not in the manifest"),
              std::string::npos)
        << log;
    // Escaped once: the escapes of the name are not escaped again on their way to the log.
    EXPECT_EQ(log.find("\\\\x1b"), std::string::npos) << log;
    EXPECT_EQ(log.find("\\\\u009b"), std::string::npos) << log;
    // Read as unsigned char: where char is signed, the bytes of a UTF-8 character would be
    // negative and fail the test against 0x20.
    for (const unsigned char c : log) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "control byte " << int(c) << " in " << log;
    }
    // Each line is one of the installer's own.
    for (std::size_t start = 0, end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
        // Had the name broken its line, the remainder would begin with "FORGEDPKG" and match none
        // of the three openings.
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("epp_pkg_installer: installing ") || line == "Package signature accepted" ||
                    line.starts_with("Installation failed: "))
            << line;
    }

    // Names beyond ASCII are read as UTF-8: a character is shown as itself or, when it reorders the text or shows as
    // nothing, by its code point; a byte that is not UTF-8 by its value. Two names that differ never show the same.
    struct NameCase {
        const char* kind;
        std::string name;
        std::string shown;
    };
    // U+202E is e2 80 ae in UTF-8. Encoded twice, those bytes become U+00E2, U+0080 and U+00AE, of
    // which only the middle one is a control and is escaped. A backslash is doubled, so a name
    // holding the four characters \xff shows as \\xff and cannot be mistaken for the byte ff. Some
    // literals are split before "fdp" because a \x escape takes in every hex digit that follows
    // it, and f and d are such digits.
    const NameCase names[] = {
        {"right-to-left override", "payload/rlo-\xe2\x80\xae" "fdp.exe", "payload/rlo-\\u202efdp.exe"},
        // The override's UTF-8 taken for Latin-1 and encoded again: other characters, shown as such.
        {"an override encoded twice", "payload/rlo-\xc3\xa2\xc2\x80\xc2\xae" "fdp.exe",
         "payload/rlo-\xc3\xa2\\u0080\xc2\xae" "fdp.exe"},
        {"readable letters", "payload/\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1.txt", "payload/\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1.txt"},
        {"zero width space", "payload/z\xe2\x80\x8b.txt", "payload/z\\u200b.txt"},
        {"Hangul filler", "payload/\xe3\x85\xa4.txt", "payload/\\u3164.txt"},
        {"C1 control", "payload/c1-\xc2\x9b.txt", "payload/c1-\\u009b.txt"},
        {"bytes that are not UTF-8", "payload/bad-\xff\xc3.txt", "payload/bad-\\xff\\xc3.txt"},
        {"a replacement character", "payload/bad-\xef\xbf\xbd.txt", "payload/bad-\xef\xbf\xbd.txt"},
        {"a backslash", "payload/bad-\\xff.txt", "payload/bad-\\\\xff.txt"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.kind);
        std::vector<std::pair<std::string, std::string>> with_name;
        for (const auto& f : kEngine) with_name.emplace_back("payload/" + f.path, f.content);
        with_name.emplace_back(c.name, "added");
        EXPECT_EQ(install(vendor_->build_raw("named-entry", VendorPackages::manifest_for(kEngine), with_name)),
                  std::optional<bool>(false));
        EXPECT_EQ(files_below(target_), 0);
        const auto named = slurp(log_);
        // The line break belongs to the search: the message has to end its line right after the
        // name.
        EXPECT_NE(named.find("Installation failed: the package entry \"" + c.shown + "\" is not in the manifest\n"),
                  std::string::npos)
            << named;
    }
}

TEST(PackageManifestTest, PathRules) {
    // Only a component that is exactly "." or ".." is refused; dots within a longer name, as in
    // "..a" or ".hidden", are allowed.
    for (const char* ok : {"a", "a/b.so", "AVP/product/lib/epsdk.so", "..a/b..", ".hidden"}) {
        EXPECT_TRUE(is_safe_package_path(ok)) << ok;
    }
    for (const char* bad : {"", "/a", "a/../b", "..", ".", "a//b", "a/", "./a", "a\\b", "a\nb", "a/\x1b[2J",
                            "a\rb", "rev\xe2\x80\xae", "bad\xff"}) {
        EXPECT_FALSE(is_safe_package_path(bad)) << bad;
    }
    EXPECT_TRUE(is_safe_package_path("caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt"));
    const std::string digest(64, 'a');
    // Builds an entry that is valid by default, so that each bad manifest below differs from a
    // good one in a single point.
    auto entry = [&](const std::string& path, int mode = 0644) {
        return nlohmann::json{{"path", path}, {"mode", mode}, {"size", 1}, {"sha256", digest}};
    };
    EXPECT_EQ(parse_package_manifest(nlohmann::json{{"files", {entry("a/b")}}}.dump()).files.size(), 1u);
    // "a-b" sorts between "a" and "a/b" because '-' comes before '/', so a check that compares
    // only sorted neighbours would miss that "a" is both file and folder. 04755 asks for setuid,
    // which lies above the permitted 0777. The 420 is 0644 in decimal, leaving the digest as the
    // only fault of that entry.
    const std::string bad[] = {
        "not json",
        nlohmann::json{{"files", {entry("a"), entry("a")}}}.dump(),
        nlohmann::json{{"files", {entry("a"), entry("a-b"), entry("a/b")}}}.dump(),
        nlohmann::json{{"files", {entry("a", 04755)}}}.dump(),
        nlohmann::json{{"files", {{{"path", "a"}, {"mode", 420}, {"size", 1}, {"sha256", "xyz"}}}}}.dump(),
    };
    // Text that does not parse has to end in the same exception type as a broken rule, not in the
    // JSON library's own.
    for (const auto& text : bad) EXPECT_THROW(parse_package_manifest(text), std::runtime_error) << text;
}

}  // namespace
}  // namespace zelk
