/*
 * Runs the certificate check over a table of certificates, keys and times, and compares the reason
 * for each refusal. A test PKI issues one certificate in force, one past its dates and one ahead
 * of them, and an unrelated key pair stands for the wrong key.
 */
#include "server/issued_certificate.h"

#include "core/crypto/ssl_utils.h"
#include "core/crypto/testing/test_pki.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(IssuedCertificate, Table) {
    testing::TempDir dir;
    testing::TestPki pki(dir.path());
    pki.issue("good", testing::TestPki::CertOptions("client").common_name("ep"));
    pki.issue("expired", testing::TestPki::CertOptions("client").valid(-7200, -60));
    pki.issue("early", testing::TestPki::CertOptions("client").valid(3600, 7200));
    auto key_of = [&](const std::string& name) {
        auto key = pem_to_privkey(read_file(pki.key(name)).value(), "");
        EXPECT_TRUE(key);
        return std::move(*key);
    };
    // The table rows hold raw key pointers, so these owners must live until the loop is done.
    const auto good_key = key_of("good");
    const auto expired_key = key_of("expired");
    const auto early_key = key_of("early");
    const auto other = generate_key_rsa_pair();
    ASSERT_TRUE(other);
    // Taken once, so all rows are judged against the same moment.
    const auto now = std::chrono::system_clock::now();
    const std::string good = read_file(pki.crt("good")).value();

    struct Case {
        const char* name;
        std::string pem;
        EVP_PKEY* key;
        std::chrono::system_clock::time_point at;
        // Empty when the certificate must be accepted, otherwise the exact error text.
        std::optional<std::string> why;
    };
    // The expired and early rows pass their own keys, because the key is compared before the
    // dates: with good_key both would end in "issued for another key". The row 400 days ahead
    // reuses the good certificate, which shows that the time passed in decides, not the system
    // clock.
    const Case cases[] = {
        {"matching and in force", good, good_key.get(), now, std::nullopt},
        {"another key", good, other->public_key.get(), now, "issued for another key"},
        {"expired", read_file(pki.crt("expired")).value(), expired_key.get(), now, "expired"},
        {"not valid yet", read_file(pki.crt("early")).value(), early_key.get(), now, "not valid yet"},
        {"checked at a later time", good, good_key.get(), now + 400 * 24h, "expired"},
        {"garbage", "hello", good_key.get(), now, "not a PEM X.509 certificate"},
        {"empty", "", good_key.get(), now, "not a PEM X.509 certificate"},
        {"a key instead", read_file(pki.key("good")).value(), good_key.get(), now, "not a PEM X.509 certificate"},
        {"no key to compare", good, nullptr, now, "issued for another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_issued_certificate(c.pem, c.key, c.at);
        // Success maps to an empty optional, so one comparison covers both acceptance and the
        // refusal text.
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().message), c.why);
    }
}

}  // namespace
}  // namespace zelk
