/*
 * Gives registration tests a simulated service and one device's files to work with. The free
 * functions build replies as JSON and read facts back out of a certificate file. For each test
 * SetUp() gives the service its state and starts the fake clock at real time; make() then builds a
 * client from params_on(), whose folders and machine facts lie in scratch folders. Clients made in
 * one test share those folders and the clock; identity_files() shows what they left on disk and
 * count() what reached the service.
 */
#pragma once

// The enrolment client against the simulated service, with the folders of one device in a scratch folder.

#include "core/http/testing/mgmt_sim_suite.h"
#include "core/machine/machine_info.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "server/registration.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelk::testing::registration {

inline constexpr const char* kPassphrase = "pass-phrase-of-18c";
inline constexpr const char* kRegion = "/api/endpoint-registration/region";
inline constexpr const char* kStart = "/api/endpoint-registration/registration/start";
inline constexpr const char* kDone = "/api/endpoint-registration/registration/done";
inline constexpr const char* kCheck = "/api/endpoint-registration/check-connection";
inline constexpr const char* kRenew = "/api/endpoint-registration/certificate/renew/start";
inline constexpr const char* kRefresh = "/api/endpoint-registration/region/refresh";
inline constexpr const char* kCoreCfg = "/api/endpoint-registration/get-core-config";
inline constexpr const char* kConnectionError = "Connection error. Check your Internet connection and try again";

inline nlohmann::json reply(const std::string& path, nlohmann::json body, const std::string& method = "POST") {
    return {{"method", method}, {"path", path}, {"json", std::move(body)}};
}

// Takes the status and the body as plain text, so a test can describe an error status or a body
// that is not JSON, which reply() has no way to express.
inline nlohmann::json raw_reply(const std::string& path, int status, const std::string& body,
                                const std::string& method = "POST") {
    return {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
}

inline nlohmann::json refusal(const std::string& error) {
    return {{"isSuccessful", false}, {"error", error}};
}

// A region's seven addresses, every one `value`.
inline nlohmann::json every_service_url(const nlohmann::json& value) {
    // Starts as JSON null and turns into an object at the first keyed assignment. As `value` is
    // JSON itself, a test can also give every address null or a wrong type.
    nlohmann::json urls;
    for (const char* name : {"registrationServiceUrl", "certifiedRegistrationServiceUrl", "configServiceUrl",
                             "onlineServiceUrl", "clientUpgradeServiceUrl", "logUploadServiceUrl",
                             "telemetryServiceUrl"}) {
        urls[name] = value;
    }
    return urls;
}

// The subject and public key (PEM) of a PEM certificate file.
inline std::pair<std::string, std::string> certificate_facts(const std::filesystem::path& file) {
    // A missing file becomes empty text, which holds no certificate, so the caller gets two empty
    // strings just as for a file that does not parse.
    const auto text = read_file(file).value_or("");
    // The BIO reads the bytes of `text` in place, so `text` has to outlive it.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        return {};
    }
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    // The key pointer is borrowed from the certificate, so its PEM text must be made before
    // X509_free().
    auto pem = pubkey_to_pem(X509_get0_pubkey(cert)).value_or("");
    X509_free(cert);
    return {subject, pem};
}

// The folders of one device: keys in the data folder, certificate and identifiers in the environment folder.
class DeviceFolders {
protected:
    DeviceFolders() : data_(dir_.path() / "data"), env_(data_ / "local") {
        // Creates the data folder as well, since it is the parent of the environment folder.
        std::filesystem::create_directories(env_);
        // The system files the machine facts are read from; nobody is logged in.
        put_machine_file("proc/sys/kernel/hostname", "lab-mac\n");
        put_machine_file("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\n");
        put_machine_file("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    }

    // `relative` must not begin with a slash: joining an absolute path would drop the scratch root
    // and aim at the real system file.
    void put_machine_file(const std::string& relative, const std::string& content) const {
        const auto path = machine_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        EXPECT_TRUE(write_file(path, content));
    }

    ClientCertificate certificate() const { return ClientCertificate(data_, env_, kPassphrase); }

    RegistrationParams params_on(const std::string& base, const std::string& lookup,
                                 std::optional<std::filesystem::path> ca) const {
        // Both registration addresses get `base`, while `lookup` goes only to the socket
        // registration, so a test can send the two to different places.
        return RegistrationParams{
            .env_folder = env_,
            .registration_url = base,
            .certified_registration_url = base,
            .ca_bundle = std::move(ca),
            .verify_peer = true,
            .client_certificate = certificate(),
            .use_legacy_triple_des = false,
            .machine_info = MachineInfo(MachineInfoMocks{}, machine_.path()),
            .socket_registration_url = lookup,
        };
    }

    // Every file of an identity, by name; absent files are missing from the map.
    std::map<std::string, std::string> identity_files() const {
        // File names differ across the two folders, so the bare name is enough as a key. Comparing
        // two of these maps shows files that were added, changed or removed between them.
        std::map<std::string, std::string> files;
        for (const auto& path : {env_ / "agent_id.txt", env_ / "endpoint_id.txt", env_ / "account_id.dat",
                                 env_ / "certificate.txt", data_ / "privkey.pem", data_ / "pubkey.pem"}) {
            if (auto text = read_file(path)) {
                files[path.filename().string()] = *text;
            }
        }
        return files;
    }

    // Members are built in this order: data_ is derived from dir_, and env_ from data_, so moving
    // them would use a path before it exists.
    TempDir dir_;
    TempDir machine_;
    std::filesystem::path data_;
    std::filesystem::path env_;
    // Shared with the clients from make(), so moving it in a test moves time for them too.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

class RegistrationTest : public MgmtSimSuite, protected DeviceFolders {
protected:
    void SetUp() override {
        MgmtSimSuite::SetUp();
        sim_->set_state({{"tokens", nullptr},
                         {"account_id", 4242},
                         {"endpoint_id", "ep-1001"},
                         {"certificate_lifetime_seconds", 365 * 86400},
                         {"certificate_not_before_seconds", -3600},
                         {"urls", region_urls()}});
        // Certificates are issued for the real time, so a fake clock starting elsewhere could put
        // the client outside their validity.
        clock_->set_system(std::chrono::system_clock::now());
    }

    // The region's addresses: the service again, under the name "localhost" so that a switch is visible.
    static nlohmann::json region_urls() {
        return every_service_url("https://localhost:" + std::to_string(sim_->port()));
    }

    // An empty `lookup` means the service's own address. A second call gives a new client on the
    // same folders, which finds the files the first one left, much as after a restart.
    std::unique_ptr<Registration> make(std::string lookup = {}) {
        RegistrationOptions options;
        options.clock = clock_;
        options.request_timeout = kSimRequestTimeout;
        return Registration::create(
            params_on(sim_->base_url(), lookup.empty() ? sim_->base_url() : lookup, sim_->ca_path()), options);
    }

    std::size_t count(const char* path) const { return sim_->requests_to(path).size(); }
};

}  // namespace zelk::testing::registration
