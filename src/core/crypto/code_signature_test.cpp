#include "core/crypto/code_signature.h"

#include "core/crypto/testing/test_pki.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

constexpr const char* kTeam = "ZK7TEAM42";

class CodeSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        pki_ = new testing::TestPki(dir_->path());
        auto& pki = *pki_;
        using Opts = testing::TestPki::CertOptions;
        pki.issue("good", Opts("codesign").ou(kTeam).ou("Other"));
        pki.issue("wrong_ou", Opts("codesign").ou("ZK7TEAM43"));
        pki.issue("case_ou", Opts("codesign").ou("zk7team42"));
        pki.issue("second_ou", Opts("codesign").ou("Other").ou(kTeam));
        pki.issue("no_eku", Opts("plain").ou(kTeam));
        pki.issue("client_eku", Opts("client").ou(kTeam));
        pki.issue("expired", Opts("codesign").ou(kTeam).valid(-10 * 86400, -60));
        pki.make_ca("other_ca", "Unrelated CA");
        pki.issue("foreign", Opts("codesign").ou(kTeam).issuer("other_ca"));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }

    std::filesystem::path payload(const std::string& name, const std::string& content) {
        auto path = dir_->path() / name;
        write_file(path, content);
        return path;
    }
    CodeSigningTrust trust() const { return {pki_->ca_cert(), kTeam}; }

    static testing::TempDir* dir_;
    static testing::TestPki* pki_;
};
testing::TempDir* CodeSignatureTest::dir_ = nullptr;
testing::TestPki* CodeSignatureTest::pki_ = nullptr;

TEST_F(CodeSignatureTest, SignerTable) {
    struct Case {
        const char* signer;
        bool tamper;
        bool valid;
        const char* error_part;
    };
    const Case cases[] = {
        {"good", false, true, ""},
        {"wrong_ou", false, false, "signer team identifier ZK7TEAM43"},
        {"case_ou", false, false, "signer team identifier zk7team42"},
        {"second_ou", false, false, "signer team identifier Other"},
        {"no_eku", false, false, "codeSigning"},
        {"client_eku", false, false, "codeSigning"},
        {"foreign", false, false, "certificate verify error (Verify error: unable to get local issuer certificate)"},
        {"expired", false, false, "(Verify error: certificate has expired)"},
        {"good", true, false, "signature verification failed"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.signer) + (c.tamper ? "_tampered" : "");
        auto file = payload(name + ".bin", std::string("payload\0of ", 11) + name);
        auto sig = dir_->path() / (name + ".p7s");
        pki_->sign(c.signer, file, sig);
        if (c.tamper) {
            write_file(file, "payload of something else");
        }
        auto from_file = verify_file_signature(file, sig, trust());
        const std::string error = from_file ? "" : from_file.error().message;
        EXPECT_EQ(from_file.has_value(), c.valid) << name << ": " << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << name << ": " << error;

        auto from_bytes = verify_code_signature(read_file(file).value(), read_file(sig).value(), trust());
        EXPECT_EQ(from_bytes.has_value(), c.valid) << name;
    }
}

TEST_F(CodeSignatureTest, MissingPiecesFail) {
    auto file = payload("plain.bin", "data");
    auto sig = dir_->path() / "plain.p7s";
    pki_->sign("good", file, sig);
    EXPECT_TRUE(verify_file_signature(file, sig, trust()));

    EXPECT_FALSE(verify_file_signature(dir_->path() / "absent.bin", sig, trust()));
    EXPECT_FALSE(verify_file_signature(file, dir_->path() / "absent.p7s", trust()));
    EXPECT_FALSE(verify_file_signature(file, sig, {dir_->path() / "no-anchor.pem", kTeam}));
    EXPECT_FALSE(verify_file_signature(file, sig, {pki_->ca_cert(), ""}));
    EXPECT_FALSE(verify_code_signature("data", "not DER at all", trust()));
    EXPECT_FALSE(verify_code_signature("data", "", trust()));
}

TEST_F(CodeSignatureTest, InstallerPackage) {
    auto manifest = payload("manifest.json", R"({"files":[]})");
    auto extra = payload("tool.bin", "binary");
    auto good = dir_->path() / "good.zip";
    auto unsigned_pkg = dir_->path() / "unsigned.zip";
    auto foreign = dir_->path() / "foreign.zip";
    pki_->package("good", manifest, good, {{"payload/tool.bin", extra}});
    pki_->package("good", manifest, unsigned_pkg, {}, false);
    pki_->package("foreign", manifest, foreign);

    std::string verified;
    ASSERT_TRUE(verify_package_signature(good, trust(), &verified));
    EXPECT_EQ(verified, R"({"files":[]})");
    EXPECT_TRUE(verify_installer_signature(good, trust()));

    testing::LogCapture capture;
    EXPECT_FALSE(verify_installer_signature(unsigned_pkg, trust()));
    EXPECT_TRUE(capture.contains_substring("package has no manifest.json.p7s"));
    EXPECT_FALSE(verify_installer_signature(foreign, trust()));
    EXPECT_FALSE(verify_installer_signature(dir_->path() / "missing.zip", trust()));
    EXPECT_FALSE(verify_installer_signature(manifest, trust()));  // not a zip
}

}  // namespace
}  // namespace zelk
