#include "server/pending_enrolment.h"

#include "core/data_files.h"

#include "os/files/durable_file.h"
#include "os/files/file_io.h"
#include "os/files/nofollow.h"
#include "os/bounded_json.h"

#include <stdexcept>
#include <string>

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

// The key is taken last: a record refused on another member leaves no copy of it behind.
PendingEnrolment from_json_record(const nlohmann::json& json) {
    PendingEnrolment record;
    record.agent_id = json.at("agentID").get<std::string>();
    record.identity.accountId = json.at("accountID").get<std::int64_t>();
    record.identity.endpointId = json.at("endpointID").get<std::string>();
    record.certificate = json.at("certificate").get<std::string>();
    record.urls = json.at("urls");
    if (!record.urls.is_null() && !record.urls.is_object()) {
        throw std::runtime_error("urls is neither an object nor null");
    }
    record.private_key_pem = json.at("privateKey").get<std::string>();
    return record;
}

// Wipes the record's text and every string of its document however the reading ends.
struct WipedOnExit {
    std::string& text;
    nlohmann::json& document;
    ~WipedOnExit() {
        wipe_text(text);
        wipe_json_strings(document);
    }
};

}  // namespace

std::filesystem::path pending_enrolment_path(const std::filesystem::path& env_folder) {
    return env_folder / data_file_name(DataFile::pending_enrolment);
}

Result<void> save_pending_enrolment(const std::filesystem::path& file, const PendingEnrolment& record) {
    auto document = to_json_record(record);
    auto text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const WipedOnExit wiped{text, document};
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
    nlohmann::json document;
    const WipedOnExit wiped{*read, document};
    try {
        document = parse_json(*read);
    } catch (const nlohmann::json::parse_error& e) {
        // Not the parser's own text: it quotes what it read last, which may be a piece of the key.
        if (is_nesting_refusal(e)) return fail(nesting_refusal_text());
        return fail("parse error at byte " + std::to_string(e.byte) + ": the record is not JSON");
    }
    try {
        return from_json_record(document);
    } catch (const std::exception& e) {
        // The library's texts name a member and a type, never a value.
        return fail(e.what());
    }
}

}  // namespace zelk
