/*
 * Writes command batches as compact JSON and makes the random context text submitted beside a
 * batch. build_batch_text wraps one call and hands it to EPSDKBatch::text.
 */
#include "engine/epsdk_batch.h"

#include "core/utils.h"

#include <array>
#include <cstdint>
#include <random>

namespace zelk {

std::string EPSDKBatch::text() const {
    nlohmann::json calls_json = nlohmann::json::array();
    for (const auto& call : calls) calls_json.push_back({{"@name", call.method}, {"input", call.input}});
    nlohmann::json batch = nlohmann::json::object();
    batch["data"] = nlohmann::json::object({{category, std::move(calls_json)}});
    batch["type"] = "epsdk";
    // nlohmann's objects are ordered by std::string comparison, which is byte order.
    return dump_json(batch);
}

std::string build_batch_text(const std::string& category, const std::string& method, const nlohmann::json& input) {
    return EPSDKBatch{category, {EPSDKCall{method, input}}}.text();
}

std::string new_batch_context() {
    std::array<std::uint8_t, 16> bytes{};
    std::random_device device;  // the kernel's random source
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // One 32-bit draw fills four bytes, lowest first, so four draws fill all 16.
        const std::uint32_t r = device();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // The low four bits stay random: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out = hex_encode(bytes.data(), bytes.size(), HexLetters::Upper);
    // Inserted from the back, so that a hyphen does not shift the places still to come; 32 digits
    // become 36 characters.
    for (const std::size_t at : {std::size_t{20}, std::size_t{16}, std::size_t{12}, std::size_t{8}}) {
        out.insert(at, 1, '-');  // 8-4-4-4-12
    }
    return out;
}

}  // namespace zelk
