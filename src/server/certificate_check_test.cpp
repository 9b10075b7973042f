/*
 * Tests the certificate decision on its own, with freshly issued certificates and times passed in
 * as arguments. The certificate's end is read through OpenSSL directly, so the expected remainders
 * do not depend on the validation being tested. Boundary rows move the given time around that end,
 * and the remaining rows vary the file.
 */
#include "server/certificate_check.h"

#include "core/crypto/testing/test_pki.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Outcome = CertificateCheckOutcome;

constexpr std::int64_t kThreshold = 7776000;  // 90 days

// Expects a readable PEM certificate. The broken-down time is in UTC, so timegm is needed; mktime
// would shift the result by the local time zone.
std::int64_t not_after_of(const fs::path& pem) {
    std::FILE* f = std::fopen(pem.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
    X509_free(cert);
    return static_cast<std::int64_t>(timegm(&tm));
}

// The certificates are issued once for the whole suite and shared, which works because the tests
// just read them.
class CertificateCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testing::TempDir>();
        pki_ = std::make_unique<testing::TestPki>(dir_->path());
        // Validity is given as two offsets in seconds from now: this one began an hour ago and
        // lasts two years, while "expired" ended a day ago and "future" starts tomorrow.
        pki_->issue("far", testing::TestPki::CertOptions().valid(-3600, 2 * 365 * 86400));
        pki_->issue("expired", testing::TestPki::CertOptions().valid(-2 * 86400, -86400));
        pki_->issue("future", testing::TestPki::CertOptions().valid(86400, 365 * 86400));
        write_file(dir_->path() / "garbage.crt", "not a certificate at all\n");
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of creation, because the issuer was set up inside the
        // folder.
        pki_.reset();
        dir_.reset();
    }
    static fs::path crt(const std::string& name) { return pki_->crt(name); }

    inline static std::unique_ptr<testing::TempDir> dir_;
    inline static std::unique_ptr<testing::TestPki> pki_;
};

TEST_F(CertificateCheckTest, DecisionTable) {
    const std::int64_t now = unix_time_seconds();
    const std::int64_t end = not_after_of(crt("far"));
    struct Row {
        const char* what;
        fs::path file;
        std::int64_t now;
        Outcome outcome;
        std::int64_t seconds_left;
    };
    // At the very end the certificate still counts as valid with 0 seconds left and asks for
    // renewal; one second later it is expired.
    const Row rows[] = {
        {"far from the end", crt("far"), now, Outcome::Nothing, end - now},
        {"exactly at the threshold", crt("far"), end - kThreshold, Outcome::Renew, kThreshold},
        {"one second within", crt("far"), end - kThreshold + 1, Outcome::Renew, kThreshold - 1},
        {"one second more than the threshold", crt("far"), end - kThreshold - 1, Outcome::Nothing, kThreshold + 1},
        {"last second of validity", crt("far"), end, Outcome::Renew, 0},
        {"one second after the end", crt("far"), end + 1, Outcome::Expired, 0},
        {"expired", crt("expired"), now, Outcome::Expired, 0},
        {"not yet valid", crt("future"), now, Outcome::Unusable, 0},
        {"not PEM", dir_->path() / "garbage.crt", now, Outcome::Unusable, 0},
        {"missing", dir_->path() / "missing.crt", now, Outcome::Unusable, 0},
    };
    for (const auto& row : rows) {
        const auto decision = decide_certificate_check(row.file, row.now, kThreshold);
        EXPECT_EQ(decision.outcome, row.outcome) << row.what;
        // The remainder carries meaning for these two outcomes alone, so the zeros in the other
        // rows are not compared.
        if (row.outcome == Outcome::Nothing || row.outcome == Outcome::Renew) {
            EXPECT_EQ(decision.seconds_left, row.seconds_left) << row.what;
        }
    }
}

TEST_F(CertificateCheckTest, FileThatCannotBeOpenedIsUnreadable) {
    // A socket in the certificate's place exists but cannot be opened for reading, also by root.
    const auto path = dir_->path() / "sock.crt";
    // Binding creates the file. The descriptor stays open during the check, though the refusal to
    // open comes from the file's type.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(decide_certificate_check(path, unix_time_seconds(), kThreshold).outcome, Outcome::Unreadable);
    ::close(fd);
}

}  // namespace
}  // namespace zelk
