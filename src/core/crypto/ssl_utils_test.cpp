#include "core/crypto/ssl_utils.h"

#include "core/crypto/testing/test_pki.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace zelk {
namespace {

std::string modulus_hex(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    char* hex = BN_bn2hex(n);
    std::string text(hex);
    OPENSSL_free(hex);
    BN_free(n);
    return text;
}

TEST(SslUtilsTest, GeneratedKeysAreDistinctRsa2048WithExponent65537) {
    auto first = generate_key_rsa_pair();
    auto second = generate_key_rsa_pair();
    ASSERT_TRUE(first && second);
    EXPECT_NE(modulus_hex(first->public_key.get()), modulus_hex(second->public_key.get()));
    // Both halves are separate objects of the same key.
    EXPECT_EQ(modulus_hex(first->public_key.get()), modulus_hex(first->private_key.get()));

    auto pem = pubkey_to_pem(first->public_key.get());
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PUBLIC KEY-----"));
    EXPECT_EQ(EVP_PKEY_get_bits(first->public_key.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(first->public_key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST(SslUtilsTest, EncryptedPrivateKeyOpensOnlyWithItsPassphrase) {
    auto keys = generate_key_rsa_pair();
    ASSERT_TRUE(keys);
    auto pem = privkey_to_encrypted_pem(keys->private_key.get(), "pass-phrase-18-chr");
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));

    auto back = pem_to_privkey(*pem, "pass-phrase-18-chr");
    ASSERT_TRUE(back);
    EXPECT_EQ(modulus_hex(back->get()), modulus_hex(keys->private_key.get()));

    testing::LogCapture capture;
    EXPECT_FALSE(pem_to_privkey(*pem, "pass-phrase-18-chX"));
    EXPECT_FALSE(pem_to_privkey(*pem, ""));
    EXPECT_TRUE(capture.contains_substring("Got null private key - "));
}

// Each helper says which step failed.
TEST(SslUtilsTest, AFailureNamesItsStep) {
    auto keys = generate_key_rsa_pair();
    ASSERT_TRUE(keys);
    const auto pem = privkey_to_encrypted_pem(keys->private_key.get(), "pass-phrase-18-chr");
    ASSERT_TRUE(pem);
    testing::TempDir dir;
    const auto folder = dir.path() / "folder";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* name;
        Result<void> result;
        std::string reason;
    };
    const auto only = [](const auto& result) -> Result<void> {
        if (result) {
            return {};
        }
        return fail(result.error().message);
    };
    const Case cases[] = {
        {"wrong pass phrase", only(pem_to_privkey(*pem, "pass-phrase-18-chX")), "Got null private key"},
        {"no public key", only(pubkey_to_pem(nullptr)), "Failed writing public key"},
        {"a folder in the key file's place",
         write_rsa_keys_to_file(keys->public_key.get(), keys->private_key.get(), dir.path() / "pubkey.pem", folder,
                                "pass-phrase-18-chr"),
         "Failed opening " + folder.string() + " for write: " + std::make_error_code(std::errc::is_a_directory).message()},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().message, c.reason) << c.name;
    }
}

using TestOpts = testing::TestPki::CertOptions;

std::int64_t not_after_unix(const std::filesystem::path& crt) {
    auto text = read_file(crt).value_or("");
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
    X509_free(cert);
    BIO_free(bio);
    return static_cast<std::int64_t>(timegm(&tm));
}

class ValidityTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::TestPki pki{dir.path()};
};

TEST_F(ValidityTest, StatusTable) {
    write_file(dir.path() / "garbage.pem", "not a certificate");
    pki.issue("expired", TestOpts().valid(-10 * 86400, -86400));
    pki.issue("future", TestOpts().valid(86400, 10 * 86400));

    struct Case {
        std::filesystem::path path;
        CertificateStatus status;
        const char* message;
    };
    const Case cases[] = {
        {dir.path() / "missing.pem", CertificateStatus::Invalid, "Certificate file doesn't exist"},
        {dir.path() / "garbage.pem", CertificateStatus::Invalid, "Failed constructing an X509 object - "},
        {pki.crt("expired"), CertificateStatus::Expired, "Certificate has expired"},
        {pki.crt("future"), CertificateStatus::Invalid, "Certificate not valid yet"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        auto v = validate_certificate_from_file(c.path);
        EXPECT_EQ(v.status, c.status) << c.path;
        EXPECT_EQ(v.seconds_left, 0) << c.path;
        EXPECT_TRUE(v.completed) << c.path;
        EXPECT_TRUE(capture.contains_substring(c.message)) << c.path;
    }
}

TEST_F(ValidityTest, NinetyDaysLeftAndTheLastSecond) {
    pki.issue("ninety", TestOpts().valid(-3600, 90 * 86400));
    auto v = validate_certificate_file(pki.crt("ninety"));
    ASSERT_EQ(v.status, CertificateStatus::Valid);
    EXPECT_TRUE(v.completed);
    EXPECT_LE(v.seconds_left, 7776000);
    EXPECT_GE(v.seconds_left, 7776000 - 30);

    // The end itself is still valid with nothing left; one second later it has expired.
    const auto end_time = not_after_unix(pki.crt("ninety"));
    auto at_end = validate_certificate_from_file(pki.crt("ninety"), end_time);
    EXPECT_EQ(at_end.status, CertificateStatus::Valid);
    EXPECT_EQ(at_end.seconds_left, 0);
    EXPECT_EQ(validate_certificate_from_file(pki.crt("ninety"), end_time + 1).status, CertificateStatus::Expired);
    EXPECT_EQ(validate_certificate_from_file(pki.crt("ninety"), end_time - 61).seconds_left, 61);
}

TEST_F(ValidityTest, FolderInPlaceOfTheFileIsInvalid) {
    // A folder exists but cannot be read as a file.
    std::filesystem::create_directory(dir.path() / "folder.pem");
    auto v = validate_certificate_from_file(dir.path() / "folder.pem");
    EXPECT_EQ(v.status, CertificateStatus::Invalid);
    EXPECT_EQ(v.seconds_left, 0);
}

TEST(SslUtilsTest, Sha256HexForms) {
    const auto empty = sha256("");
    EXPECT_EQ(sha256_to_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_to_sha256(sha256_to_hex(empty)), empty);
    EXPECT_EQ(hex_to_sha256(std::string(64, 'F')), Sha256Digest{[] {
                  Sha256Digest d{};
                  d.fill(0xFF);
                  return d;
              }()});
    const std::string short_text(63, 'a');
    try {
        hex_to_sha256(short_text);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Hash string has an invalid length 63, hash value: " + short_text);
    }
}

TEST(SslUtilsTest, Base64) {
    const auto digest = sha256("abc");
    const std::string digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    const auto text = base64_encode(digest_bytes);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
    EXPECT_EQ(base64_decode(text), digest_bytes);

    // Zero bytes inside data survive; padding does not add any.
    const std::string binary("a\0b\0", 4);
    EXPECT_EQ(base64_decode(base64_encode(binary)), binary);
    EXPECT_EQ(base64_decode(base64_encode("ab")), "ab");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_decode("not base64!"), "");

    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
                          {std::string("\0\xff\x10", 3), "AP8Q"}, {std::string(3, '\0'), "AAAA"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }

    EXPECT_TRUE(is_base64(""));
    EXPECT_TRUE(is_base64(base64_encode("abc")));
    EXPECT_FALSE(is_base64("YWJ"));
    EXPECT_FALSE(is_base64("YWJj\n"));
    EXPECT_FALSE(is_base64("YW\nJj"));
    for (const char* shape : {"YQ==", "YWI=", "+/+/"}) EXPECT_TRUE(is_base64(shape)) << shape;
    for (const char* shape : {"====", "A===", "YQ=A", "YW=j", "YWJj=", "YW*j"}) EXPECT_FALSE(is_base64(shape)) << shape;
    // A large archive, as a log bundle is sent, is checked and read back whole.
    const std::string large(3 * 1024 * 1024, 'z');
    EXPECT_EQ(base64_decode(base64_encode(large)), large);
}

TEST(SslUtilsTest, CertificateThumbprintIsItsFixedPlaceholder) {
    const CertificateThumbprint result = certificate_thumbprint();
    EXPECT_EQ(result.thumbprint, "temp_thumb_print");
    EXPECT_EQ(result.code, 0);
}

}  // namespace
}  // namespace zelk
