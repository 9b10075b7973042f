#include "core/crypto/testing/test_pki.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestPki;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The umask a build or a shell usually runs with, for the life of a test.
class OpenUmask {
public:
    OpenUmask() : saved_(::umask(022)) {}
    ~OpenUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// The test PKIs (the build's GUI signing PKI among them) hold private keys: readable by their owner only.
TEST(TestPkiTest, PrivateKeysAreWrittenForTheirOwnerOnly) {
    OpenUmask umask;
    TempDir dir;
    TestPki pki(dir.path());
    pki.make_ca("gui-ca", "GUI CA");
    pki.issue("gui", TestPki::CertOptions("codesign").ou("TEAM").issuer("gui-ca"));
    pki.issue("client", TestPki::CertOptions("client").encrypted("pass phrase"));
    for (const char* name : {"ca", "gui-ca", "gui", "client"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(pki.key(name)), 0600u);
        EXPECT_EQ(mode_of(pki.crt(name)) & 0600, 0600u);
    }

    // A key written again over a looser file tightens it.
    ASSERT_EQ(::chmod(pki.key("gui").c_str(), 0644), 0);
    pki.issue("gui", TestPki::CertOptions("codesign").ou("TEAM").issuer("gui-ca"));
    EXPECT_EQ(mode_of(pki.key("gui")), 0600u);

    // Never through a link.
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    ASSERT_TRUE(write_file(elsewhere, "untouched"));
    fs::create_symlink(elsewhere, pki.key("linked"));
    EXPECT_THROW(pki.issue("linked", TestPki::CertOptions("client")), std::runtime_error);
    EXPECT_EQ(read_file(elsewhere), "untouched");
}

}  // namespace
}  // namespace zelk
