// Installs this build as a Debian package would (prefix /usr, stripped, into a scratch DESTDIR, under umask 000)
// and checks what lands where, with which modes, against the paths the daemon and epp_gui really use, and the
// systemd unit against those paths.

#include "core/crypto/code_signature.h"
#include "core/crypto/testing/test_pki.h"
#include "core/testing/eventually.h"
#include "core/paths.h"
#include "core/start_refusal.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "core/package/package_installable.h"
#include "engine/install/epsdk_wrapper_helper.h"
#include "gui/gui_peer_validator.h"
#include "gui/ipc_service.h"
#include "app/testing/daemon_process.h"
#include "app/testing/program_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The unit's settings: each key with every value it was given, in order.
using UnitSettings = std::map<std::string, std::vector<std::string>>;

UnitSettings read_unit(const std::string& text) {
    UnitSettings settings;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        settings[line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return settings;
}

std::vector<std::string> words(const std::vector<std::string>& values) {
    std::vector<std::string> all;
    for (const auto& value : values) {
        std::istringstream in(value);
        for (std::string word; in >> word;) all.push_back(word);
    }
    return all;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // As careless a packager as can be: every mode the install rules leave to the umask would be 0777/0666.
        const mode_t umask_before = ::umask(0);
        const auto run = testing::run_program(
            {ZELK_CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", "/usr", "--strip"}, scratch.path(),
            {"DESTDIR=" + dest.path().string()});
        ::umask(umask_before);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        unit_text = read_file(installed("/usr/lib/systemd/system/zelk-epp.service")).value_or("");
        ASSERT_FALSE(unit_text.empty());
        unit = read_unit(unit_text);
    }

    // Where an absolute path of the installed system lies in the scratch tree.
    fs::path installed(const fs::path& absolute) const { return dest.path() / absolute.relative_path(); }
    // A path the daemon uses, under the test's EPP_ROOT, as it is on a system (EPP_ROOT unset).
    fs::path on_system(const fs::path& path) const { return "/" / path.lexically_relative(root.path()); }
    std::string one(const std::string& key) const {
        const auto found = unit.find(key);
        return found == unit.end() || found->second.size() != 1 ? "(not set once)" : found->second.front();
    }

    testing::TempRoot root;  // the daemon's paths are taken under it
    testing::TempDir dest;
    testing::TempDir scratch;
    std::string unit_text;
    UnitSettings unit;
};

TEST_F(Install, ProgramsResourcesUnitAndReferenceLandWhereADebianSystemHasThem) {
    const struct {
        const char* path;
        bool executable;
    } files[] = {
        {"/usr/sbin/epp_daemon", true},
        {"/usr/bin/epp_gui", true},
        {"/usr/bin/epp_gui.p7s", false},
        {"/usr/libexec/zelk-epp/epp_pkg_installer", true},
        {"/usr/share/zelk-epp/gui_anchor.pem", false},
        {"/usr/share/zelk-epp/installer.xml", false},
        {"/usr/lib/systemd/system/zelk-epp.service", false},
        {"/usr/lib/tmpfiles.d/zelk-epp.conf", false},
        {"/usr/share/doc/zelk-epp/configuration.md", false},
        {"/usr/share/man/man8/epp_daemon.8", false},
        {"/usr/share/man/man1/epp_gui.1", false},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const auto status = fs::symlink_status(installed(file.path));
        ASSERT_TRUE(fs::is_regular_file(status));
        // The daemon refuses a GUI executable or package installer that group or others may change.
        EXPECT_EQ(status.permissions(), file.executable ? fs::perms(0755) : fs::perms(0644));
    }
    // Every folder the installation made, up to the staging folder itself.
    for (const auto& entry : fs::recursive_directory_iterator(dest.path())) {
        if (!entry.is_directory()) continue;
        EXPECT_EQ(entry.symlink_status().permissions(), fs::perms(0755)) << entry.path();
    }
    // Nothing else: no headers, libraries, test programs or engine.
    std::vector<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(dest.path())) {
        if (!entry.is_directory()) all.push_back(on_system(entry.path().lexically_relative(dest.path()).string()));
    }
    EXPECT_EQ(all.size(), std::size(files)) << ::testing::PrintToString(all);
}

TEST_F(Install, TheDaemonFindsWhatWasInstalledAndTheInstalledGuiPassesItsCheck) {
    // The resources and the package installer, at the paths the daemon computes.
    EXPECT_TRUE(fs::is_regular_file(installed(on_system(gui_anchor_path()))));
    EXPECT_TRUE(fs::is_regular_file(
        installed(on_system(get_resources_dir() / EPSDKWrapperHelper::kInstallerResource))));
    const fs::path installer = installed(on_system(package_installer_program()));
    EXPECT_TRUE(fs::is_regular_file(installer)) << installer;
    EXPECT_EQ(::access(installer.c_str(), X_OK), 0);

    // The installed epp_gui with its signature, under the installed anchor, for the team the daemon expects.
    const fs::path gui = installed("/usr/bin/epp_gui");
    const CodeSigningTrust trust{installed(on_system(gui_anchor_path())), gui_team_id()};
    const auto check = verify_file_signature(gui, code_signature_path_for(gui), trust);
    EXPECT_TRUE(check) << (check ? "" : check.error().message);
    // It was stripped on the way, which the build's own signature does not survive: the one installed was made
    // for the bytes installed.
    EXPECT_NE(read_file(gui), read_file(ZELK_EPP_GUI_PATH));
    EXPECT_LT(fs::file_size(gui), fs::file_size(ZELK_EPP_GUI_PATH));
    EXPECT_FALSE(verify_file_signature(gui, code_signature_path_for(ZELK_EPP_GUI_PATH), trust));
}

TEST_F(Install, TheUnitRunsTheInstalledDaemonWithTheFoldersItUses) {
    EXPECT_EQ(one("ExecStart"), "/usr/sbin/epp_daemon");
    EXPECT_TRUE(fs::is_regular_file(installed(one("ExecStart"))));
    EXPECT_EQ(one("Type"), "notify");

    EXPECT_TRUE(contains(words(unit["After"]), "network-online.target"));
    EXPECT_TRUE(contains(words(unit["Wants"]), "network-online.target"));
    const std::string documentation = one("Documentation");
    ASSERT_TRUE(documentation.starts_with("file:")) << documentation;
    EXPECT_TRUE(fs::is_regular_file(installed(documentation.substr(5))));

    // Every folder the daemon writes is declared, so that systemd makes it (root's, private) and the read-only
    // system leaves it writable.
    const auto state = words(unit["StateDirectory"]);
    for (const fs::path& folder : {fs::path(get_platform_data_dir()), fs::path(get_platform_data_dir()).parent_path(),
                                   get_engine_root()}) {
        EXPECT_TRUE(contains(state, on_system(folder).lexically_relative("/var/lib").string())) << folder;
    }
    // The log bundles go beside the data directory, inside a declared folder.
    EXPECT_TRUE(contains(state, on_system(get_logs_export_dir().parent_path()).lexically_relative("/var/lib")));
    EXPECT_EQ(one("StateDirectoryMode"), "0700");
    EXPECT_EQ(words(unit["RuntimeDirectory"]),
              std::vector<std::string>{on_system(get_run_dir()).lexically_relative("/run").string()});
    EXPECT_EQ(one("RuntimeDirectoryMode"), "0755");
    EXPECT_EQ(on_system(ipc_service_socket_path()).parent_path(), on_system(get_run_dir()));

    // The engine's installation log: made by tmpfiles, root's and private.
    const fs::path install_log = on_system(EPSDKWrapperHelper().log_file_path());
    const auto tmpfiles = read_file(installed("/usr/lib/tmpfiles.d/zelk-epp.conf")).value_or("");
    EXPECT_NE(tmpfiles.find("\nf " + install_log.string() + " 0600 root root -\n"), std::string::npos) << tmpfiles;

    const struct {
        const char* key;
        const char* value;
    } hardening[] = {
        {"NoNewPrivileges", "yes"},       {"ProtectKernelTunables", "yes"}, {"ProtectKernelLogs", "yes"},
        {"ProtectControlGroups", "yes"},  {"DevicePolicy", "closed"},       {"UMask", "0077"},
        {"NotifyAccess", "main"},
    };
    for (const auto& h : hardening) EXPECT_EQ(one(h.key), h.value) << h.key;
    // What would hide files from the engine or make them read-only to it (a detection in /usr/local, /etc/cron.d,
    // /var/www, /lib/modules or /dev is quarantined and restored like one in a home), keep a restored set-uid
    // program from getting its mode back, or hide other users' processes from the GUI peer check stays off.
    for (const char* key : {"PrivateTmp", "ProtectHome", "ProtectProc", "ProcSubset", "ProtectSystem",
                            "ProtectKernelModules", "PrivateDevices", "RestrictSUIDSGID", "ReadOnlyPaths",
                            "InaccessiblePaths", "TemporaryFileSystem", "ReadWritePaths", "PrivateMounts"}) {
        EXPECT_EQ(unit.count(key), 0u) << key;
    }
    // Module loading stays denied without hiding the modules' folder.
    EXPECT_TRUE(contains(words(unit["CapabilityBoundingSet"]), "CAP_SYS_MODULE"));
    EXPECT_TRUE(contains(words(unit["SystemCallFilter"]), "@module"));
}

TEST_F(Install, TheUnitBringsTheDaemonBackAfterAnyEndButARefusedStart) {
    // "always": also after a death by SIGHUP or SIGTERM, which systemd counts as a clean exit, and after exit 0;
    // `systemctl stop` never restarts.
    EXPECT_EQ(one("Restart"), "always");
    EXPECT_EQ(one("RestartSec"), "5s");
    for (const char* key : {"SuccessExitStatus", "RestartForceExitStatus"}) EXPECT_EQ(unit.count(key), 0u) << key;
    // The refusals that no restart mends, each with its own code, and nothing else: no signal is listed.
    const auto prevent = words(unit["RestartPreventExitStatus"]);
    EXPECT_EQ(prevent, (std::vector<std::string>{std::to_string(EX_USAGE), std::to_string(kExitUntrustedFile),
                                                   std::to_string(kExitBadConfiguration)}));
    EXPECT_EQ(prevent, (std::vector<std::string>{"64", "77", "78"}));
}

// The manual pages as installed, formatted with every warning on: none.
TEST_F(Install, TheManualPagesFormatWithoutWarnings) {
    const fs::path groff = "/usr/bin/groff";
    if (::access(groff.c_str(), X_OK) != 0) GTEST_SKIP() << "no groff on this machine (package groff-base)";
    for (const std::string page : {"/usr/share/man/man8/epp_daemon.8", "/usr/share/man/man1/epp_gui.1"}) {
        SCOPED_TRACE(page);
        const auto run = testing::run_program({groff.string(), "-man", "-ww", "-z", "-Tutf8", installed(page).string()},
                                              scratch.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out + run.err, "");
    }
}

TEST_F(Install, SystemdAcceptsTheUnit) {
    const fs::path tool = "/usr/bin/systemd-analyze";
    if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "no systemd-analyze on this machine (package systemd)";
    // systemd checks that the programs it names exist: a copy of the unit names them in the scratch tree.
    std::string text = unit_text;
    for (const std::string from : {"/usr/sbin/epp_daemon", "file:/usr/share/doc"}) {
        const std::string to = from.starts_with("file:") ? "file:" + installed(from.substr(5)).string()
                                                         : installed(from).string();
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    const fs::path copy = scratch.path() / "zelk-epp.service";
    ASSERT_TRUE(write_file(copy, text));
    const auto run = testing::run_program({tool.string(), "verify", copy.string()}, scratch.path(),
                                          {"SYSTEMD_LOG_LEVEL=notice"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Warnings are printed but do not fail the tool; a clean unit has none.
    EXPECT_EQ(run.out + run.err, "") << text;
}

// A production build signs epp_gui with the maker's certificate and ships the maker's CA as the anchor: the two
// settings, ZELK_GUI_SIGNER and ZELK_GUI_ANCHOR, given to the installation here as a packager's build gives them
// to the configuration.
TEST(InstallWithTheMakersSigner, TheAnchorInstalledIsTheSignersCaAndTheDaemonAcceptsTheStrippedGui) {
    testing::TempRoot root;
    testing::TempDir dest;
    testing::TempDir scratch;
    testing::TempDir maker;
    testing::TestPki pki(maker.path());  // a CA other than the build's own
    pki.issue("gui", testing::TestPki::CertOptions("codesign").common_name("epp_gui").ou(gui_team_id()));
    ASSERT_NE(read_file(pki.ca_cert()), read_file(ZELK_GUI_ANCHOR));

    const mode_t umask_before = ::umask(0);
    const auto run = testing::run_program(
        {ZELK_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_DO_STRIP=1",
         "-DZELK_GUI_SIGNER=" + (maker.path() / "gui").string(), "-DZELK_GUI_ANCHOR=" + pki.ca_cert().string(), "-P",
         std::string(ZELK_BUILD_DIR) + "/cmake_install.cmake"},
        scratch.path(), {"DESTDIR=" + dest.path().string()});
    ::umask(umask_before);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const fs::path anchor = dest.path() / "usr/share/zelk-epp/gui_anchor.pem";
    EXPECT_EQ(read_file(anchor), read_file(pki.ca_cert()));
    EXPECT_EQ(fs::symlink_status(anchor).permissions(), fs::perms(0644));
    const fs::path gui = dest.path() / "usr/bin/epp_gui";
    EXPECT_LT(fs::file_size(gui), fs::file_size(ZELK_EPP_GUI_PATH));  // stripped
    const auto check = verify_file_signature(gui, code_signature_path_for(gui), {anchor, gui_team_id()});
    EXPECT_TRUE(check) << (check ? "" : check.error().message);
    EXPECT_FALSE(verify_file_signature(gui, code_signature_path_for(gui), {ZELK_GUI_ANCHOR, gui_team_id()}));

    // The daemon, with that anchor among its resources, serves the installed epp_gui and no other.
    fs::create_directories(root.path() / "usr/share/zelk-epp");
    fs::copy_file(anchor, root.path() / "usr/share/zelk-epp/gui_anchor.pem");
    testing::DaemonProcess daemon;
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(testing::eventually(
        [&] {
            return read_file(root.data_dir() / "logs/epp.log").value_or("").find("IPC service listening on") !=
                   std::string::npos;
        },
        testing::kDaemonWaitLimit));
    const std::vector<std::string> gui_state = {"XDG_STATE_HOME=" + (root.path() / "gui_state").string()};
    const auto state = testing::run_program({gui.string(), "state"}, scratch.path(), gui_state);
    EXPECT_EQ(state.status, 0) << state.out << state.err;
    const auto build_gui = testing::run_program({ZELK_EPP_GUI_PATH, "state"}, scratch.path(), gui_state);
    EXPECT_EQ(build_gui.status, 4) << build_gui.out << build_gui.err;  // refused: signed under the build's CA
    const int status = daemon.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The installation script run with a signer and an anchor, as a packager's build gives them, into `dest`; it
// must fail.
testing::ProgramRun install_refused(const std::string& signer, const std::string& anchor, const fs::path& dest,
                                    const fs::path& scratch, std::vector<std::string> env = {}) {
    env.push_back("DESTDIR=" + dest.string());
    auto run = testing::run_program({ZELK_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=/usr", "-DZELK_GUI_SIGNER=" + signer,
                                     "-DZELK_GUI_ANCHOR=" + anchor, "-P",
                                     std::string(ZELK_BUILD_DIR) + "/cmake_install.cmake"},
                                    scratch, env);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    return run;
}

// Every signer the daemon would refuse (another CA, another team, no codeSigning usage, server authentication
// instead, out of its validity): the installed epp_gui would fail its check everywhere, so the installation refuses
// before it installs anything, with one line naming the signer, the anchor and the daemon's own reason.
TEST(InstallWithTheMakersSigner, ASignerTheDaemonWouldRefuseIsRefusedBeforeAnythingIsInstalled) {
    testing::TempDir maker;
    testing::TestPki pki(maker.path());
    using Options = testing::TestPki::CertOptions;
    const auto codesign = [] { return Options("codesign").common_name("epp_gui"); };
    struct Case {
        const char* name;
        Options signer;
        std::string anchor;  // empty: the maker's CA
        std::string reason;  // a part of the daemon's reason
    };
    const std::vector<Case> cases = {
        {"another CA's anchor", codesign().ou(gui_team_id()), ZELK_GUI_ANCHOR,
         "(Verify error: unable to get local issuer certificate)"},
        {"no anchor file", codesign().ou(gui_team_id()), (maker.path() / "missing.pem").string(),
         "cannot load trust anchor"},
        {"another team", codesign().ou("OTHERTEAM"), "",
         std::string("signer team identifier OTHERTEAM is not the expected ") + gui_team_id()},
        {"the team only as a second OU", codesign().ou("OTHERTEAM").ou(gui_team_id()), "",
         "signer team identifier OTHERTEAM"},
        {"no OU", codesign(), "", "signer certificate has no organisational unit"},
        {"no extended key usage", Options("plain").common_name("epp_gui").ou(gui_team_id()), "",
         "lacks the codeSigning extended key usage"},
        {"server authentication only", Options("server").common_name("epp_gui").ou(gui_team_id()), "",
         "lacks the codeSigning extended key usage"},
        {"expired", codesign().ou(gui_team_id()).valid(-2 * 86400, -86400), "",
         "(Verify error: certificate has expired)"},
        {"not yet valid", codesign().ou(gui_team_id()).valid(86400, 2 * 86400), "",
         "(Verify error: certificate is not yet valid)"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dest;
        testing::TempDir scratch;
        const std::string name = "signer" + std::to_string(index++);
        pki.issue(name, c.signer);
        const std::string signer = (maker.path() / name).string();
        const std::string anchor = c.anchor.empty() ? pki.ca_cert().string() : c.anchor;
        const fs::path tmp = scratch.path() / "tmp";  // where the installation makes its scratch signature
        fs::create_directory(tmp);

        // The daemon's check refuses that signer's signature, for that reason.
        const fs::path file = scratch.path() / "signed";
        ASSERT_TRUE(write_file(file, "bytes"));
        pki.sign(name, file, code_signature_path_for(file));
        const auto daemon_check = verify_file_signature(file, code_signature_path_for(file), {anchor, gui_team_id()});
        ASSERT_FALSE(daemon_check);
        EXPECT_NE(daemon_check.error().message.find(c.reason), std::string::npos) << daemon_check.error().message;

        const auto run = install_refused(signer, anchor, dest.path(), scratch.path(), {"TMPDIR=" + tmp.string()});
        // The line carries the daemon's reason as it stands.
        const std::string line = "refusing to install: the daemon would refuse epp_gui signed by " + signer +
                                 ".crt under the anchor " + anchor + " (" + daemon_check.error().message + "): ";
        const auto at = run.err.find(line);
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::string end = std::string("give ZELK_GUI_SIGNER and ZELK_GUI_ANCHOR that belong together, a "
                                            "code-signing certificate of the team ") + gui_team_id() + "\n";
        const auto end_at = run.err.find(end, at);
        ASSERT_NE(end_at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n', at), end_at + end.size() - 1) << "one line: " << run.err;
        // Nothing installed, and the scratch signature gone.
        EXPECT_TRUE(fs::is_empty(dest.path())) << fs::directory_iterator(dest.path())->path();
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    }
}

// A signer that cannot sign at all is refused before anything is installed, with one line naming the signer and
// the real reason: its key missing, not a key, or another certificate's.
TEST(InstallWithTheMakersSigner, ASignerThatCannotSignIsRefusedForItsOwnReason) {
    testing::TempDir maker;
    testing::TestPki pki(maker.path());
    const auto codesign = testing::TestPki::CertOptions("codesign").common_name("epp_gui").ou(gui_team_id());
    pki.issue("other", codesign);
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& key, const fs::path& other_key);
        std::string reason;  // after the signer's path
    };
    const std::vector<Case> cases = {
        {"its key missing", [](const fs::path& key, const fs::path&) { fs::remove(key); },
         ".key: No such file or directory"},
        {"not a key", [](const fs::path& key, const fs::path&) { ASSERT_TRUE(write_file(key, "not a key\n")); },
         ".key is not an unencrypted PEM private key"},
        {"another certificate's key",
         [](const fs::path& key, const fs::path& other_key) {
             fs::copy_file(other_key, key, fs::copy_options::overwrite_existing);
         },
         ".key does not belong to the certificate "},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dest;
        testing::TempDir scratch;
        const std::string name = "signer" + std::to_string(index++);
        pki.issue(name, codesign);
        ASSERT_NO_FATAL_FAILURE(c.spoil(pki.key(name), pki.key("other")));
        const std::string signer = (maker.path() / name).string();
        const auto run = install_refused(signer, pki.ca_cert().string(), dest.path(), scratch.path());
        const std::string line = "refusing to install: cannot sign epp_gui with " + signer + " (";
        const auto at = run.err.find(line);
        ASSERT_NE(at, std::string::npos) << run.err;
        const auto reason_at = run.err.find(signer + c.reason, at + line.size());
        EXPECT_NE(reason_at, std::string::npos) << run.err;
        const std::string end = "): give ZELK_GUI_SIGNER the prefix of a code-signing certificate (PREFIX.crt) and "
                                "its unencrypted key (PREFIX.key)\n";
        const auto end_at = run.err.find(end, at);
        ASSERT_NE(end_at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n', at), end_at + end.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(run.err.find("would refuse"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(dest.path()));
    }
}

// The installation's manifest lists every installed file once, as the installed system names it (without
// DESTDIR), the signature made at install time too: what a packager's tools read to know the package's files.
TEST(InstallManifest, ListsEveryInstalledFileWithoutTheStagingFolder) {
    testing::TempDir dest;
    testing::TempDir scratch;
    // A component of its own keeps this manifest apart from those of the other installations the tests make.
    const auto run = testing::run_program({ZELK_CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", "/usr",
                                           "--component", "Unspecified"},
                                          scratch.path(), {"DESTDIR=" + dest.path().string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto manifest = read_file(fs::path(ZELK_BUILD_DIR) / "install_manifest_Unspecified.txt");
    ASSERT_TRUE(manifest);
    std::vector<std::string> listed;
    std::istringstream in(*manifest);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) listed.push_back(line);
    }
    std::vector<std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(dest.path())) {
        if (!entry.is_directory()) installed.push_back("/" + entry.path().lexically_relative(dest.path()).string());
    }
    std::sort(listed.begin(), listed.end());
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(listed, installed);
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), "/usr/bin/epp_gui.p7s"));
}

}  // namespace
}  // namespace zelk
