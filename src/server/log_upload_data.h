#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zelk {

// Asks the server communicator to bundle and upload the logs.
struct BeginLogUploadData {
    // The GUI's own log archive; empty when the GUI sent none.
    std::optional<std::string> zip_path;
    // True when the GUI asked for the upload, false when an "upload logs" action did.
    bool from_gui = false;
    // The user id of the process that handed zip_path over; without it the path is not used.
    std::optional<std::uint32_t> zip_owner_uid = std::nullopt;
};

// The answer to BeginLogUploadData, sent to the GUI communicator.
struct FinishedLogUpload {
    // The upload's reference identifier, or the error text.
    std::expected<std::string, std::string> result;
    bool from_gui = false;
};

}  // namespace zelk
