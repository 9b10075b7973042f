#include "server/pending_enrolment.h"

#include "core/data_files.h"

#include "os/files/durable_file.h"
#include "os/files/nofollow.h"
#include "os/bounded_json.h"

#include <stdexcept>

namespace zelk {
namespace {

// The record is a few kilobytes: a certificate, two keys and seven addresses.
constexpr std::size_t kMaxRecordSize = 64 * 1024;

nlohmann::json to_json_record(const PendingEnrolment& record) {
    return {
        {"agentID", record.agent_id},
        {"accountID", record.identity.accountId},
        {"endpointID", record.identity.endpointId},
        {"certificate", record.certificate},
        {"privateKey", record.private_key_pem},
        {"urls", record.urls},
    };
}

PendingEnrolment from_json_record(const nlohmann::json& json) {
    PendingEnrolment record;
    record.agent_id = json.at("agentID").get<std::string>();
    record.identity.accountId = json.at("accountID").get<std::int64_t>();
    record.identity.endpointId = json.at("endpointID").get<std::string>();
    record.certificate = json.at("certificate").get<std::string>();
    record.private_key_pem = json.at("privateKey").get<std::string>();
    record.urls = json.at("urls");
    if (!record.urls.is_null() && !record.urls.is_object()) {
        throw std::runtime_error("urls is neither an object nor null");
    }
    return record;
}

}  // namespace

std::filesystem::path pending_enrolment_path(const std::filesystem::path& env_folder) {
    return env_folder / data_file_name(DataFile::pending_enrolment);
}

Result<void> save_pending_enrolment(const std::filesystem::path& file, const PendingEnrolment& record) {
    const auto text = to_json_record(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_file_durable(file, text);
}

std::optional<Result<PendingEnrolment>> load_pending_enrolment(const std::filesystem::path& file) {
    auto read = read_file_nofollow(file, kMaxRecordSize, Sharing::private_file, Wipe::yes);
    if (!read && is_missing(read.error())) {
        return std::nullopt;
    }
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    try {
        auto record = from_json_record(parse_json(*read));
        wipe_text(*read);
        return record;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace zelk
