#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Reads archives back through minizip's unzip API, checking every entry's CRC.
namespace zelk::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    std::uint64_t size = 0;  // bytes inflated
    std::uint64_t declared_size = 0;
    std::uint32_t crc = 0;  // as stored
    int method = 0;
    std::uint64_t external_attributes = 0;
};

// Every entry in archive order, inflated whole and checked against its CRC; an entry declared larger than
// content_cap is read only up to the cap, without the CRC check. Throws std::runtime_error when the archive
// or an entry is damaged. (minizip's reader cannot open an archive without entries: that is answered empty.)
std::vector<ZipEntry> read_zip(const std::filesystem::path& archive,
                               std::uint64_t content_cap = std::uint64_t(64) << 20);

// The entry names, sorted.
std::vector<std::string> zip_names(const std::filesystem::path& archive);

}  // namespace zelk::testing
