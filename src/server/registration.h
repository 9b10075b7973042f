#pragma once

#include "core/clock.h"
#include "core/crypto/client_certificate.h"
#include "core/crypto/ssl_utils.h"
#include "core/error.h"
#include "core/http/http_client.h"
#include "core/machine/machine_info.h"
#include "server/registration_result.h"
#include "storage/core_cfg.h"
#include "storage/status/server_communicator_status.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelk {

// What an enrolment client is built from.
struct RegistrationParams {
    std::filesystem::path env_folder;                   // data folder / environment name
    std::string registration_url;                       // registrationServiceUrl of the addresses in force
    std::string certified_registration_url;             // certifiedRegistrationServiceUrl
    std::optional<std::filesystem::path> ca_bundle;     // CA bundle for peer verification
    bool verify_peer = true;                            // peer and host checks of every client built here
    ClientCertificate client_certificate;               // the device's certificate and key files, pass phrase
    bool use_legacy_triple_des = false;                 // handed to the certificate store (keys stay AES-256)
    MachineInfo machine_info;                           // facts sent with the certificate request
    std::string socket_registration_url;                // the environment's region-lookup address
};

// Seams of the enrolment client; the defaults are the production values.
struct RegistrationOptions {
    std::shared_ptr<IClock> clock = SystemClock::instance();  // renewal time stamps, certificate dates
    std::chrono::milliseconds request_timeout{5000};            // limit of every request
    std::filesystem::path random_device = "/dev/urandom";      // source of new device identifiers
};

// The region lookup's answer: the region's addresses when `ok`; `state` is Completed, Failed or TokenInvalid.
struct RegionLookupResult {
    nlohmann::json urls;
    bool ok = false;
    RegistrationState state = RegistrationState::Failed;
};

// Client of the management service's enrolment API (all lines on the logger "http").
//
// It turns an enrolment token into an enrolled device (region lookup, key pair, device identifier, client
// certificate, confirmation) and then serves the enrolled device: core configuration, certificate renewal,
// region refresh, connectivity checks, and the enrolment read back from its files at start-up. Everything durable
// lives in files of the environment folder ("agent_id.txt", "endpoint_id.txt", "account_id.dat",
// "old_certificates", and "pending_enrolment.json" from the certificate request's answer until the outcome is
// stored) and in the client certificate's files; the object itself caches only the device identifier and the base
// addresses of its two clients (plain, and certified with the client certificate).
//
// One thread at a time; every operation blocks for its requests. Nothing throws except where said; a refused
// client certificate (CurlClientCertException) never leaves an operation. The enrolment token is never logged.
class Registration {
public:
    static std::unique_ptr<Registration> create(const RegistrationParams& params, RegistrationOptions options = {});
    explicit Registration(const RegistrationParams& params, RegistrationOptions options = {});
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // The whole enrolment: region lookup, certificate request, confirmation ("registration/done"). On success
    // both clients stay on the region's addresses. A region reply whose addresses are unusable fails the
    // enrolment before anything is requested from the region.
    RegistrationResult register_agent(const std::string& token);
    // A step of register_agent: new key pair, new device identifier, "registration/start"; after checking the
    // certificate against the new key and its dates, keeps what the service handed out as the pending enrolment
    // before anything else, then writes the identifier files and the key pair and the certificate together.
    RegistrationResult get_certificate_from_server(const std::string& token);
    // Finishes an enrolment whose certificate request was answered but whose outcome was never stored (the daemon
    // stopped in between): checks the kept certificate against the kept key again, writes the identity files,
    // takes the region's addresses and confirms with "registration/done". Nothing when no enrolment is pending.
    // A refusal or a record that cannot be used drops the record and answers Failed; while the confirmation cannot
    // be had (or a file cannot be written) the record stays for another try. Completed: the caller stores the
    // outcome, then calls clear_pending_enrolment.
    std::optional<RegistrationResult> finish_pending_enrolment();
    bool has_pending_enrolment() const;
    // Drops the pending enrolment once its outcome is stored.
    void clear_pending_enrolment();
    // "api/endpoint-registration/region" on the region-lookup address.
    RegionLookupResult get_regional_urls_using_token(const std::string& token);
    // "region/refresh": the reply's "urls" (null when absent), nothing on any failure.
    std::optional<nlohmann::json> get_regional_urls_using_cert();
    // "get-core-config": the anti-tamper bypass seeds, nothing on any failure.
    std::optional<platform::at::AntiTamperBypassSeeds> get_core_cfg();
    // "certificate/renew/start" with a new key pair; the previous files are first copied to "old_certificates"
    // as "cert_renewed_at_{t}", "pubkey_renewed_at_{t}", "privkey_renewed_at_{t}" (t = Unix seconds; a
    // second renewal in the same second fails). On success the certified client uses the new certificate.
    Result<void> renew_certificate();
    // Validity of the certificate file.
    CertificateValidity check_certificate() const;

    // The device identifier: cached, else "agent_id.txt" as it is, else a new random UUID written durably.
    // Throws std::runtime_error when a new one cannot be made or written.
    std::string get_agent_uuid();
    // Forgets the identifier and deletes "agent_id.txt"; throws when the file cannot be deleted.
    void clear_agent_id();
    // The enrolment read back from its files; nothing (with a log line) when a file is missing or unusable.
    std::optional<AgentIdentity> get_data();

    // "check-connection" through the plain client; fails (logged) with the service's refusal or the request's error.
    Result<void> check_connection();
    // "connectivity-check" on the region-lookup address answers 200; fails (logged) with the status or the error.
    Result<void> check_global_connection();
    // The envelope: "isSuccessful"; when false, "error" is logged. Throws on a malformed envelope.
    bool check_server_response(const nlohmann::json& reply) const;

    // Base addresses of the two clients in force (the region's after an enrolment).
    const std::string& plain_url() const;
    const std::string& certified_url() const;

private:
    HttpClient lookup_client() const;
    RegistrationResult failure_after_request(const std::string& reason, const std::string& logged_reason = {});
    RegistrationResult get_certificate_from_server(const std::string& token, const nlohmann::json& region_urls);
    // The certificate request's answer, kept until the enrolment is confirmed; the error is the log line.
    Result<void> keep_pending_enrolment(const std::string& agent_id, const AgentIdentity& identity,
                                        const std::string& certificate, const RsaKeyPair& keys,
                                        const nlohmann::json& region_urls);
    Result<void> write_identity_files(const AgentIdentity& identity);
    std::optional<RegistrationResult> confirm_enrolment();

    std::shared_ptr<spdlog::logger> logger_;
    RegistrationOptions options_;
    HttpClient certified_client_;
    HttpClient plain_client_;
    ClientCertificate client_certificate_;
    bool verify_peer_;
    std::optional<std::string> ca_bundle_;
    MachineInfo machine_info_;
    std::string socket_registration_url_;
    bool use_legacy_triple_des_;
    std::filesystem::path agent_id_path_;
    std::filesystem::path endpoint_id_path_;
    std::filesystem::path account_id_path_;
    std::filesystem::path old_certificates_path_;
    std::filesystem::path pending_enrolment_path_;
    std::optional<std::string> cached_agent_id_;
};

}  // namespace zelk
