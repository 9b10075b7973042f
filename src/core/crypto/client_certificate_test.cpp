#include "core/crypto/client_certificate.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

constexpr const char* kPass = "abcdefghijklmnopqr";

class ClientCertificateTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path keys = dir.path() / "data";
    std::filesystem::path env = dir.path() / "data" / "prod";
    ClientCertificate cert{keys, env, kPass};

    void SetUp() override { std::filesystem::create_directories(env); }
};

TEST_F(ClientCertificateTest, PathsFollowTheTwoFolders) {
    EXPECT_EQ(cert.certificate_path, (env / "certificate.txt").string());
    EXPECT_EQ(cert.private_key_path, (keys / "privkey.pem").string());
    EXPECT_EQ(cert.public_key_path, (keys / "pubkey.pem").string());
    EXPECT_EQ(cert.key_passphrase, kPass);
}

TEST_F(ClientCertificateTest, StoredIdentityReadsBackWithThePassphraseOnly) {
    auto pair = generate_key_rsa_pair();
    ASSERT_TRUE(pair);
    testing::LogCapture capture;
    ASSERT_TRUE(cert.store_certificate(*pair, "CERT-A", false));
    EXPECT_TRUE(capture.contains("Saved certificate in " + cert.certificate_path));

    EXPECT_EQ(read_file(cert.certificate_path), "CERT-A");
    EXPECT_EQ(read_file(cert.public_key_path), pubkey_to_pem(pair->public_key.get()));
    auto private_pem = read_file(cert.private_key_path).value_or("");
    EXPECT_TRUE(private_pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_TRUE(pem_to_privkey(private_pem, kPass));
    EXPECT_FALSE(pem_to_privkey(private_pem, "another-passphrase"));
    EXPECT_EQ(private_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST_F(ClientCertificateTest, LegacyFlagOnlyWarns) {
    auto pair = generate_key_rsa_pair();
    ASSERT_TRUE(pair);
    testing::LogCapture capture;
    ASSERT_TRUE(cert.store_certificate(*pair, "CERT", true));
    EXPECT_TRUE(capture.contains_substring("use_legacy_triple_des is set but has no effect"));
    EXPECT_TRUE(pem_to_privkey(read_file(cert.private_key_path).value_or(""), kPass));
}

TEST_F(ClientCertificateTest, NullKeysWriteNothing) {
    auto pair = generate_key_rsa_pair();
    ASSERT_TRUE(pair);
    RsaKeyPair half{std::move(pair->public_key), nullptr};
    testing::LogCapture capture;
    EXPECT_FALSE(cert.store_certificate(half, "CERT", false));
    EXPECT_TRUE(capture.contains("Got null keys"));
    EXPECT_FALSE(std::filesystem::exists(cert.certificate_path));
    EXPECT_FALSE(std::filesystem::exists(cert.public_key_path));
    EXPECT_FALSE(std::filesystem::exists(cert.private_key_path));
}

// A store that cannot complete (certificate folder gone, a folder in a file's place) keeps the old
// key pair and certificate together, and leaves no temporary file behind.
TEST_F(ClientCertificateTest, InterruptedStoreKeepsThePreviousIdentity) {
    auto old_pair = generate_key_rsa_pair();
    ASSERT_TRUE(old_pair);
    ASSERT_TRUE(cert.store_certificate(*old_pair, "OLD", false));
    const auto old_private = read_file(cert.private_key_path);
    const auto old_public = read_file(cert.public_key_path);

    struct Case {
        const char* name;
        std::function<ClientCertificate()> setup;
    };
    const Case cases[] = {
        {"certificate folder missing", [&] { return ClientCertificate(keys, dir.path() / "gone", kPass); }},
        {"folder in the certificate's place",
         [&] {
             std::filesystem::create_directories(dir.path() / "blocked" / "certificate.txt");
             return ClientCertificate(keys, dir.path() / "blocked", kPass);
         }},
    };
    for (const auto& c : cases) {
        auto target = c.setup();
        auto new_pair = generate_key_rsa_pair();
        ASSERT_TRUE(new_pair);
        testing::LogCapture capture;
        EXPECT_FALSE(target.store_certificate(*new_pair, "NEW", false)) << c.name;
        EXPECT_TRUE(capture.contains("Can't save certificate in " + target.certificate_path)) << c.name;
        EXPECT_EQ(read_file(cert.private_key_path), old_private) << c.name;
        EXPECT_EQ(read_file(cert.public_key_path), old_public) << c.name;
        EXPECT_EQ(read_file(cert.certificate_path), "OLD") << c.name;
        for (const auto& entry : std::filesystem::directory_iterator(keys)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
    }
}

}  // namespace
}  // namespace zelk
