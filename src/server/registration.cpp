#include "server/registration.h"

#include "os/files/durable_file.h"
#include "core/data_files.h"
#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/redaction.h"
#include "core/utils.h"
#include "core/version.h"
#include "server/issued_certificate.h"
#include "server/pending_enrolment.h"
#include "server/region_urls.h"
#include "os/bounded_json.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace zelk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRegistrationApi = "/api/endpoint-registration";
constexpr const char* kHiddenToken = "********";

// A refusal's reason, stored in the status and shown to the person enrolling: the service's own text, its
// credentials masked by structure, escaped and bounded.
std::string refusal_reason(std::string_view error) {
    return service_text(error);
}

// What warning and error lines say of a refusal instead: the service's words may quote what it was sent.
std::string refusal_description(std::string_view error) {
    return "the registration service refused it with " + text_description(error);
}
constexpr const char* kConnectionErrorReason = "Connection error. Check your Internet connection and try again";
constexpr const char* kTokenInvalidReason = "Token is invalid";
constexpr const char* kRegionFailedReason = "Failed getting regional service urls";

std::optional<std::string> optional_ca(const std::optional<fs::path>& ca_bundle) {
    if (!ca_bundle) {
        return std::nullopt;
    }
    return ca_bundle->string();
}

HttpClientOptions client_options(const RegistrationOptions& options) {
    return HttpClientOptions{.default_timeout = options.request_timeout};
}

HttpRequest json_post(std::string_view path, bool log_content) {
    return HttpRequest{.path = path, .log_content = log_content};
}

// Every reply body is JSON whatever the HTTP status: the envelope decides. A body that is not JSON is thrown
// naming the status and the first bytes of the body.
nlohmann::json post(HttpClient& client, std::string_view path, std::string_view body, bool log_content) {
    const auto response = client.send_body_request(json_post(path, log_content), HttpMethod::Post, body);
    return parse_reply_json(response);
}

// A member that may be null; a missing member or another type throws the JSON library's error.
template <typename T>
std::optional<T> nullable(const nlohmann::json& reply, const char* name) {
    const auto& value = reply.at(name);
    if (value.is_null()) {
        return std::nullopt;
    }
    return value.get<T>();
}

std::string new_uuid(const fs::path& random_device) {
    std::array<unsigned char, 16> bytes{};
    std::ifstream in(random_device, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
        throw std::runtime_error(fmt::format("Failed reading random bytes from {}", random_device.string()));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10
    std::string hex = to_hex_string(bytes.data(), bytes.size());
    for (char& c : hex) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

// 32 hexadecimal digits, bare or 8-4-4-4-12, optionally in braces; version digit 1 to 5.
bool is_valid_uuid(std::string_view text) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (text[i] == '-')) {
                return false;
            }
            if (!dash_place) {
                digits.push_back(text[i]);
            }
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return false;
    }
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return digits[12] >= '1' && digits[12] <= '5';
}

// A file of the enrolment (an identifier, the key pair, the certificate): the daemon's own, read without following
// a link and refused with a second name. A missing one fails too (is_missing tells it apart).
Result<std::string> read_enrolment_file(const fs::path& path) {
    constexpr std::size_t kLimit = 1024 * 1024;
    return read_file_nofollow(path, kLimit, Sharing::private_file, Wipe::yes);
}

// The file's content; nothing when it is missing or cannot be read as ours (logged).
std::optional<std::string> enrolment_file_or_nothing(const fs::path& path, const std::shared_ptr<spdlog::logger>& logger) {
    auto read = read_enrolment_file(path);
    if (!read) {
        if (!is_missing(read.error())) {
            SPDLOG_LOGGER_ERROR(logger, "Cannot read {}", read.error().message);
        }
        return std::nullopt;
    }
    return std::move(*read);
}

// A copy of the current identity's file; an existing copy or a missing original is an error.
void back_up(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        throw std::runtime_error(fmt::format("{} exists already", to.string()));
    }
    auto content = read_enrolment_file(from);
    if (!content) {
        throw std::runtime_error("cannot read " + content.error().message);
    }
    const auto written = write_file_durable(to, *content);
    wipe_text(*content);
    if (!written) {
        throw std::runtime_error(fmt::format("cannot write {}: {}", to.string(), written.error().message));
    }
}

}  // namespace

std::unique_ptr<Registration> Registration::create(const RegistrationParams& params, RegistrationOptions options) {
    return std::make_unique<Registration>(params, std::move(options));
}

Registration::Registration(const RegistrationParams& params, RegistrationOptions options)
    : logger_(get_logger("http")),
      options_(std::move(options)),
      certified_client_(params.certified_registration_url + kRegistrationApi, optional_ca(params.ca_bundle),
                        params.verify_peer, params.client_certificate, client_options(options_)),
      plain_client_(params.registration_url + kRegistrationApi, optional_ca(params.ca_bundle), params.verify_peer,
                    std::nullopt, client_options(options_)),
      client_certificate_(params.client_certificate),
      verify_peer_(params.verify_peer),
      ca_bundle_(optional_ca(params.ca_bundle)),
      machine_info_(params.machine_info),
      socket_registration_url_(params.socket_registration_url),
      use_legacy_triple_des_(params.use_legacy_triple_des),
      agent_id_path_(params.env_folder / data_file_name(DataFile::agent_id)),
      endpoint_id_path_(params.env_folder / data_file_name(DataFile::endpoint_id)),
      account_id_path_(params.env_folder / data_file_name(DataFile::account_id)),
      old_certificates_path_(params.env_folder / data_file_name(DataFile::old_certificates)),
      pending_enrolment_path_(pending_enrolment_path(params.env_folder)) {
    if (!options_.clock) {
        options_.clock = SystemClock::instance();
    }
}

Registration::~Registration() = default;

const std::string& Registration::plain_url() const {
    return plain_client_.url();
}

const std::string& Registration::certified_url() const {
    return certified_client_.url();
}

HttpClient Registration::lookup_client() const {
    return HttpClient(socket_registration_url_, ca_bundle_, verify_peer_, std::nullopt, client_options(options_));
}

bool Registration::check_server_response(const nlohmann::json& reply) const {
    const bool ok = reply.at("isSuccessful").get<bool>();
    if (!ok) {
        log_server_error(*logger_, reply.at("error").get_ref<const std::string&>());
    }
    return ok;
}

// ---- device identifier ----------------------------------------------------------------------------------------

std::string Registration::get_agent_uuid() {
    if (cached_agent_id_) {
        return *cached_agent_id_;
    }
    auto stored = read_enrolment_file(agent_id_path_);
    if (stored) {
        cached_agent_id_ = *stored;
        return *stored;
    }
    if (!is_missing(stored.error())) {
        // Another identity must not replace one that is there but cannot be read as ours.
        throw std::runtime_error("Cannot read the agent ID: " + stored.error().message);
    }
    SPDLOG_LOGGER_DEBUG(logger_, "No agent id file ({}). Generating new agent UUID...", agent_id_path_.string());
    std::string uuid = new_uuid(options_.random_device);
    if (const auto written = write_file_durable(agent_id_path_, uuid); !written) {
        SPDLOG_LOGGER_WARN(logger_, "Failed to write agent ID to file ({})", agent_id_path_.string());
        SPDLOG_LOGGER_DEBUG(logger_, "Writing {} failed: {}", agent_id_path_.string(), written.error().message);
        throw std::runtime_error("Failed to wrtie agent ID to file");
    }
    cached_agent_id_ = uuid;
    return uuid;
}

void Registration::clear_agent_id() {
    SPDLOG_LOGGER_DEBUG(logger_, "Clearing agent id {}", enrolment_file_or_nothing(agent_id_path_, logger_).value_or(""));
    cached_agent_id_.reset();
    fs::remove(agent_id_path_);  // a missing file is no error; any other failure throws
}

std::optional<AgentIdentity> Registration::get_data() {
    const auto agent_id = enrolment_file_or_nothing(agent_id_path_, logger_);
    if (!agent_id) {
        SPDLOG_LOGGER_ERROR(logger_, "Regestered file present but - agent_id file is not");
        return std::nullopt;
    }
    if (!is_valid_uuid(*agent_id)) {
        SPDLOG_LOGGER_ERROR(logger_, "Regestered file present but - agent_id is not a valid uuid");
        return std::nullopt;
    }
    cached_agent_id_ = *agent_id;

    std::error_code ec;
    if (!fs::exists(client_certificate_.certificate_path, ec)) {
        SPDLOG_LOGGER_ERROR(logger_, "Regestered file present but - the certificate file doesn't exist");
        return std::nullopt;
    }
    const auto account = enrolment_file_or_nothing(account_id_path_, logger_);
    const auto endpoint = enrolment_file_or_nothing(endpoint_id_path_, logger_);
    if (!account || !endpoint) {
        SPDLOG_LOGGER_ERROR(logger_, "Regestered file present but -  account id present: {}, endpoint id present: {}",
                            account.has_value(), endpoint.has_value());
        return std::nullopt;
    }
    // An unusable identifier file means "no identity": it must never stop the daemon from starting.
    if (endpoint->empty()) {
        SPDLOG_LOGGER_ERROR(logger_, "Endpoint id file {} is empty; no identity", endpoint_id_path_.string());
        return std::nullopt;
    }
    std::int64_t account_id = 0;
    try {
        account_id = std::stoll(*account);  // leading blanks and a sign allowed; stops at the first other character
    } catch (const std::exception&) {
        SPDLOG_LOGGER_ERROR(logger_, "Account id file {} holds no number; no identity", account_id_path_.string());
        return std::nullopt;
    }
    return AgentIdentity{.accountId = account_id, .endpointId = *endpoint};
}

// ---- checks ---------------------------------------------------------------------------------------------------

Result<void> Registration::check_global_connection() {
    try {
        auto client = lookup_client();
        const auto status = client.get_request("connectivity-check").status;
        if (status == 200) {
            return {};
        }
        SPDLOG_LOGGER_ERROR(logger_, "Failed to connect to global region service - might be a problem with the connection");
        return fail("the connectivity check answered HTTP status " + std::to_string(status));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to connect to global region service with error {}", error.what());
        return fail(error.what());
    }
}

Result<void> Registration::check_connection() {
    try {
        const auto reply = post(plain_client_, "check-connection", "", true);
        if (check_server_response(reply)) {
            return {};
        }
        const auto text = body_description(dump_json(reply), "application/json");
        SPDLOG_LOGGER_WARN(logger_,
                           "Failed basic connection attempt, might be an issue with the connection to the registration "
                           "service. Response {}",
                           text);
        return fail("the registration service refused the connection check: " + text);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(logger_, "Connection test failed with error {}", error.what());
        return fail(error.what());
    }
}

CertificateValidity Registration::check_certificate() const {
    return validate_certificate_from_file(client_certificate_.certificate_path,
                                          std::chrono::duration_cast<std::chrono::seconds>(
                                              options_.clock->system_now().time_since_epoch())
                                              .count());
}

// ---- enrolment ------------------------------------------------------------------------------------------------

RegionLookupResult Registration::get_regional_urls_using_token(const std::string& token) {
    try {
        auto client = lookup_client();
        const auto reply = post(client, "api/endpoint-registration/region", dump_json({{"token", token}}), false);
        if (check_server_response(reply)) {
            return {reply.contains("urls") ? reply["urls"] : nlohmann::json(), true, RegistrationState::Completed};
        }
        if (reply.at("error").get<std::string>() == "Invalid request") {
            SPDLOG_LOGGER_WARN(logger_, "Token {} not found by registration service", kHiddenToken);
            return {nullptr, false, RegistrationState::TokenInvalid};
        }
        SPDLOG_LOGGER_ERROR(logger_, "Failed to get regional service urls. Response = {}",
                            body_description(dump_json(reply), "application/json"));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to get regional service urls with error {}", error.what());
    }
    return {nullptr, false, RegistrationState::Failed};
}

RegistrationResult Registration::failure_after_request(const std::string& reason, const std::string& logged_reason) {
    if (check_connection()) {
        return {RegistrationState::Failed, reason, std::nullopt, nullptr, logged_reason};
    }
    return {RegistrationState::ConnectionError, kConnectionErrorReason, std::nullopt, nullptr};
}

RegistrationResult Registration::get_certificate_from_server(const std::string& token) {
    return get_certificate_from_server(token, nullptr);
}

Result<void> Registration::keep_pending_enrolment(const std::string& agent_id, const AgentIdentity& identity,
                                                  const std::string& certificate, const RsaKeyPair& keys,
                                                  const nlohmann::json& region_urls) {
    auto private_pem = privkey_to_encrypted_pem(keys.private_key.get(), client_certificate_.key_passphrase);
    if (!private_pem) {
        return fail("Failed keeping the pending enrolment: the private key cannot be encrypted");
    }
    PendingEnrolment record{agent_id, identity, certificate, std::move(*private_pem), region_urls};
    auto saved = save_pending_enrolment(pending_enrolment_path_, record);
    OPENSSL_cleanse(record.private_key_pem.data(), record.private_key_pem.size());
    if (!saved) {
        return fail(fmt::format("Failed keeping the pending enrolment in {}: {}", pending_enrolment_path_.string(),
                                saved.error().message),
                    saved.error().code);
    }
    return {};
}

Result<void> Registration::write_identity_files(const AgentIdentity& identity) {
    if (!write_file_durable(endpoint_id_path_, identity.endpointId)) {
        return fail("Failed to write endpoint id to file");
    }
    if (!write_file_durable(account_id_path_, std::to_string(identity.accountId))) {
        return fail("Failed to write account id to file");
    }
    return {};
}

RegistrationResult Registration::get_certificate_from_server(const std::string& token,
                                                             const nlohmann::json& region_urls) {
    SPDLOG_LOGGER_INFO(logger_, "Generating a private & public key pair");
    const auto keys = generate_key_rsa_pair();
    if (!keys) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed generating RSA key pair");
        return {RegistrationState::Failed, "Failed generating RSA key pair", std::nullopt, nullptr};
    }
    const auto public_pem = pubkey_to_pem(keys->public_key.get());
    if (!public_pem) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed converting public key to PEM");
        return {RegistrationState::Failed, "Failed converting public key to PEM", std::nullopt, nullptr};
    }

    // Every certificate request goes out under a new device identifier.
    clear_agent_id();
    const std::string agent_id = get_agent_uuid();
    SPDLOG_LOGGER_INFO(logger_, "Using agent ID: {}", agent_id);

    const auto user = machine_info_.logged_in_user();
    const nlohmann::json body{
        {"token", token},
        {"agentID", agent_id},
        {"publicKey", *public_pem},
        {"osName", machine_info_.machine_os_name()},
        {"osVersion", machine_info_.machine_os_version()},
        {"machineName", machine_info_.machine_name()},
        {"userName", user ? nlohmann::json(*user) : nlohmann::json(nullptr)},
        {"version", get_agent_version()},
    };

    nlohmann::json reply;
    try {
        reply = post(plain_client_, "registration/start", dump_json(body), false);
    } catch (const std::exception& error) {
        return failure_after_request(error.what());
    }

    std::optional<AgentIdentity> identity;
    try {
        if (!check_server_response(reply)) {
            SPDLOG_LOGGER_ERROR(logger_, "Detected failure in registration start");
            const auto error = reply.at("error").get<std::string>();
            if (error == "Token not found") {
                SPDLOG_LOGGER_WARN(logger_, "Token {} not found by registration service", kHiddenToken);
                return {RegistrationState::TokenInvalid, kTokenInvalidReason, std::nullopt, nullptr};
            }
            return failure_after_request(refusal_reason(error), refusal_description(error));
        }
        reply.at("error").get<std::string>();
        const auto certificate = nullable<std::string>(reply, "certificate");
        const auto endpoint_id = nullable<std::string>(reply, "endpointID");
        const auto account_id = nullable<std::int64_t>(reply, "accountID");
        identity = AgentIdentity{.accountId = account_id.value(), .endpointId = endpoint_id.value()};

        // The certificate must belong to the key just made and be in force, or the old identity stays.
        if (certificate) {
            const auto checked = check_issued_certificate(*certificate, keys->public_key.get(),
                                                          options_.clock->system_now());
            if (!checked) {
                const std::string& why = checked.error().message;
                SPDLOG_LOGGER_ERROR(logger_, "Refusing the certificate from registration start: {}", why);
                return {RegistrationState::Failed, "Received an unusable certificate: " + why, identity, nullptr};
            }
            // The service has spent the token and issued the certificate: kept before anything else, so that a
            // restart from here on finishes this enrolment.
            if (const auto kept = keep_pending_enrolment(agent_id, *identity, *certificate, *keys, region_urls);
                !kept) {
                SPDLOG_LOGGER_ERROR(logger_, "{}", kept.error().message);
                return {RegistrationState::Failed, "Failed storing client certificate", identity, nullptr};
            }
        }
        if (const auto written = write_identity_files(*identity); !written) {
            return {RegistrationState::Failed, written.error().message, identity, nullptr};
        }
        if (!client_certificate_.store_certificate(*keys, certificate.value(), use_legacy_triple_des_)) {
            return {RegistrationState::Failed, "Failed storing client certificate", identity, nullptr};
        }
    } catch (const std::exception& error) {
        auto result = failure_after_request(error.what());
        if (result.state == RegistrationState::Failed) {
            result.identity = identity;
        }
        return result;
    }
    return {RegistrationState::Completed, "", identity, nullptr};
}

std::optional<RegistrationResult> Registration::confirm_enrolment() {
    ServerResponse done;
    try {
        certified_client_.reload_certificate();
        done = post(certified_client_, "registration/done", "", true).get<ServerResponse>();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(logger_, "Exception during sending registration done: {}", error.what());
        return RegistrationResult{RegistrationState::Failed, error.what(), std::nullopt, nullptr};
    }
    if (!done.isSuccessful) {
        const auto described = refusal_description(done.error);
        SPDLOG_LOGGER_WARN(logger_, "Error while trying to finish registration: {}", described);
        clear_pending_enrolment();  // refused: no later try can confirm it
        return RegistrationResult{RegistrationState::Failed, refusal_reason(done.error), std::nullopt, nullptr,
                                  described};
    }
    SPDLOG_LOGGER_INFO(logger_, "Agent registration is complete!");
    return std::nullopt;
}

RegistrationResult Registration::register_agent(const std::string& token) {
    SPDLOG_LOGGER_INFO(logger_, "Trying to register agent...");
    SPDLOG_LOGGER_INFO(logger_, "Trying to obtain certificate from server...");

    const auto region = get_regional_urls_using_token(token);
    if (!region.ok) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed getting regional service urls");
        if (region.state == RegistrationState::TokenInvalid) {
            SPDLOG_LOGGER_WARN(logger_, "Token {} not found by any registration service", kHiddenToken);
            return {RegistrationState::TokenInvalid, kTokenInvalidReason, std::nullopt, nullptr};
        }
        if (check_global_connection()) {
            return {RegistrationState::Failed, kRegionFailedReason, std::nullopt, nullptr};
        }
        return {RegistrationState::ConnectionError, kConnectionErrorReason, std::nullopt, nullptr};
    }

    // Checked before the region's addresses are used, so a bad reply changes nothing.
    const auto urls = parse_region_urls(region.urls);
    if (!urls) {
        SPDLOG_LOGGER_ERROR(logger_, "The region's service urls are unusable: {}", urls.error().message);
        return {RegistrationState::Failed, "Region service returned unusable service urls", std::nullopt, nullptr};
    }
    plain_client_.set_url(urls->registrationServiceUrl + kRegistrationApi);
    certified_client_.set_url(urls->certifiedRegistrationServiceUrl + kRegistrationApi);

    RegistrationResult result = get_certificate_from_server(token, region.urls);
    result.urls = region.urls;
    if (result.state != RegistrationState::Completed) {
        SPDLOG_LOGGER_WARN(logger_, "Failed to obtain certificate from server, reason: {} {}",
                           static_cast<int>(result.state), result.loggable_reason());
        return result;
    }
    if (auto failed = confirm_enrolment()) {
        return *failed;
    }
    return result;
}

bool Registration::has_pending_enrolment() const {
    std::error_code ec;
    return fs::symlink_status(pending_enrolment_path_, ec).type() != fs::file_type::not_found;
}

void Registration::clear_pending_enrolment() {
    if (const auto removed = remove_file_durable(pending_enrolment_path_); !removed) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed removing the pending enrolment {}: {}", pending_enrolment_path_.string(),
                            removed.error().message);
    }
}

std::optional<RegistrationResult> Registration::finish_pending_enrolment() {
    auto loaded = load_pending_enrolment(pending_enrolment_path_);
    if (!loaded) {
        return std::nullopt;
    }
    // A record that can never be confirmed is dropped; the device then needs a new token, as before it.
    auto drop = [&](const std::string& why) {
        SPDLOG_LOGGER_ERROR(logger_, "Dropping the pending enrolment: {}", why);
        clear_pending_enrolment();
        return RegistrationResult{RegistrationState::Failed, "The interrupted enrolment cannot be finished: " + why,
                                  std::nullopt, nullptr};
    };
    if (!*loaded) {
        return drop(loaded->error().message);
    }
    PendingEnrolment& record = **loaded;
    // Cleared however this ends; the key file gets the record's encrypted text as it is.
    struct Cleanse {
        std::string& text;
        ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
    } cleanse{record.private_key_pem};
    const auto key = pem_to_privkey(record.private_key_pem, client_certificate_.key_passphrase);
    if (!key) {
        return drop("its private key cannot be read with the key pass phrase");
    }
    if (const auto checked = check_issued_certificate(record.certificate, key->get(), options_.clock->system_now());
        !checked) {
        return drop("its certificate is unusable: " + checked.error().message);
    }
    std::optional<EppServiceUrls> urls;
    if (!record.urls.is_null()) {
        auto parsed = parse_region_urls(record.urls);
        if (!parsed) {
            return drop("its service urls are unusable: " + parsed.error().message);
        }
        urls = std::move(*parsed);
    }
    SPDLOG_LOGGER_INFO(logger_, "Finishing the pending enrolment of agent {}, endpoint {}", record.agent_id,
                       record.identity.endpointId);

    // The files as the certificate request writes them; whatever part of them was written already is written again.
    Result<void> written;
    if (read_enrolment_file(agent_id_path_).value_or("") != record.agent_id &&
        !write_file_durable(agent_id_path_, record.agent_id)) {
        written = fail("Failed to write agent ID to file");
    } else {
        cached_agent_id_ = record.agent_id;
        written = write_identity_files(record.identity);
    }
    const auto public_pem = pubkey_to_pem(key->get());
    if (written && (!public_pem || !client_certificate_.store_pem_files(record.private_key_pem, *public_pem,
                                                                        record.certificate))) {
        written = fail("Failed storing client certificate");
    }
    if (!written) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed finishing the pending enrolment: {}", written.error().message);
        return RegistrationResult{RegistrationState::Failed, written.error().message, record.identity, nullptr};
    }

    if (urls) {
        plain_client_.set_url(urls->registrationServiceUrl + kRegistrationApi);
        certified_client_.set_url(urls->certifiedRegistrationServiceUrl + kRegistrationApi);
    }
    if (auto failed = confirm_enrolment()) {
        return *failed;
    }
    return RegistrationResult{RegistrationState::Completed, "", record.identity, record.urls};
}

// ---- enrolled device ------------------------------------------------------------------------------------------

std::optional<platform::at::AntiTamperBypassSeeds> Registration::get_core_cfg() {
    try {
        const auto reply = post(certified_client_, "get-core-config", "", false);
        // Every member is required, also in a refusal.
        reply.at("error").get<std::string>();
        const auto& seeds = reply.at("cfg").at("antiTamperBypassSeeds");
        platform::at::AntiTamperBypassSeeds result{
            .upgrade = seeds.at("upgrade").get<std::string>(),
            .uninstall = seeds.at("uninstall").get<std::string>(),
        };
        if (!check_server_response(reply)) {
            return std::nullopt;
        }
        return result;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to get core config: {}", error.what());
    }
    return std::nullopt;
}

Result<void> Registration::renew_certificate() {
    SPDLOG_LOGGER_INFO(logger_, "Trying to renew certificate...");
    SPDLOG_LOGGER_INFO(logger_, "Trying to obtain new certificate from server...");
    SPDLOG_LOGGER_INFO(logger_, "Generating a private & public key pair");
    const auto keys = generate_key_rsa_pair();
    if (!keys) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed generating RSA key pair");
        return fail("Failed generating RSA key pair");
    }
    const auto public_pem = pubkey_to_pem(keys->public_key.get());
    if (!public_pem) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed converting public key to PEM");
        return fail("Failed converting public key to PEM");
    }
    try {
        const auto reply =
            post(certified_client_, "certificate/renew/start", dump_json({{"publicKey", *public_pem}}), true);
        if (!check_server_response(reply)) {
            SPDLOG_LOGGER_ERROR(logger_, "detected failure in renewal start");
            return fail("detected failure in renewal start");
        }
        reply.at("error").get<std::string>();
        const auto certificate = nullable<std::string>(reply, "certificate");

        create_private_directories(old_certificates_path_);
        const auto t = std::chrono::duration_cast<std::chrono::seconds>(
                           options_.clock->system_now().time_since_epoch())
                           .count();
        const fs::path certificate_copy = old_certificates_path_ / fmt::format("cert_renewed_at_{}", t);
        back_up(client_certificate_.certificate_path, certificate_copy);
        back_up(client_certificate_.public_key_path, old_certificates_path_ / fmt::format("pubkey_renewed_at_{}", t));
        back_up(client_certificate_.private_key_path, old_certificates_path_ / fmt::format("privkey_renewed_at_{}", t));
        SPDLOG_LOGGER_INFO(logger_, "copied current certificate to {}", certificate_copy.string());

        if (const auto checked = check_issued_certificate(certificate.value(), keys->public_key.get(),
                                                          options_.clock->system_now());
            !checked) {
            SPDLOG_LOGGER_ERROR(logger_, "Refusing the renewed certificate: {}", checked.error().message);
            return fail("Refusing the renewed certificate: " + checked.error().message);
        }
        if (!client_certificate_.store_certificate(*keys, *certificate, use_legacy_triple_des_)) {
            SPDLOG_LOGGER_ERROR(logger_, "failed storing certificate");
            return fail("failed storing certificate");
        }
        SPDLOG_LOGGER_INFO(logger_, "stored renewed certificate");
        certified_client_.reload_certificate();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(logger_, "Exception during sending certificate renew start: {}", error.what());
        return fail(std::string("Exception during sending certificate renew start: ") + error.what());
    }
    SPDLOG_LOGGER_INFO(logger_, "Certificate renewal is complete!");
    return {};
}

std::optional<nlohmann::json> Registration::get_regional_urls_using_cert() {
    try {
        const auto response = certified_client_.get_request("region/refresh");
        if (response.status != 200) {
            SPDLOG_LOGGER_ERROR(logger_, "Failed to get regional URLS with error code {} - {}", response.status,
                                body_description(response.body, response.content_type));
            return std::nullopt;
        }
        const auto reply = parse_reply_json(response);
        if (check_server_response(reply)) {
            return reply.contains("urls") ? reply["urls"] : nlohmann::json();
        }
        SPDLOG_LOGGER_ERROR(logger_, "Failed to get regional service urls. Response = {}",
                            body_description(dump_json(reply), "application/json"));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to get regional urls: {}", error.what());
    }
    return std::nullopt;
}

}  // namespace zelk
