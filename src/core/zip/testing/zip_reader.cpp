/*
 * Reads a zip archive back into memory so that tests can compare its names, contents and
 * attributes. read_zip steps through the archive's entries with minizip, inflating each in chunks
 * up to the cap and throwing at the first damage it meets. zip_names builds on it, so it inflates
 * and checks the contents as well before it returns the names.
 */
#include "core/zip/testing/zip_reader.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace zelk::testing {

std::vector<ZipEntry> read_zip(const std::filesystem::path& archive, std::uint64_t content_cap) {
    // The holder closes the archive on every way out, including the throws below.
    std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen64(archive.c_str()), unzClose);
    std::error_code ec;
    // An archive without entries is just the end record: four signature bytes and 18 zeros. Other
    // files of this size, and missing ones, go on to the throw below.
    if (!zip && std::filesystem::file_size(archive, ec) == 22) {
        std::ifstream in(archive, std::ios::binary);
        std::string record(22, '\0');
        in.read(record.data(), 22);
        if (record == std::string("PK\x05\x06", 4) + std::string(18, '\0')) {
            return {};
        }
    }
    if (!zip) {
        throw std::runtime_error("not a readable zip archive: " + archive.string());
    }
    std::vector<ZipEntry> entries;
    int step = unzGoToFirstFile(zip.get());
    while (step == UNZ_OK) {
        unz_file_info64 info{};
        std::array<char, 4096> name{};
        if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
            throw std::runtime_error("unreadable entry header");
        }
        ZipEntry entry;
        entry.name = name.data();
        entry.declared_size = info.uncompressed_size;
        entry.method = static_cast<int>(info.compression_method);
        entry.external_attributes = info.external_fa;
        entry.crc = static_cast<std::uint32_t>(info.crc);
        const bool whole = entry.declared_size <= content_cap;
        if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
            throw std::runtime_error("cannot open entry " + entry.name);
        }
        std::array<char, 65536> buffer{};
        while (true) {
            const int got = unzReadCurrentFile(zip.get(), buffer.data(), buffer.size());
            if (got < 0) {
                throw std::runtime_error("damaged entry " + entry.name);
            }
            if (got == 0) {
                break;
            }
            // Never takes more than the cap has left: with a cap of 10 and a first chunk of 100
            // bytes, 10 are kept and an entry declared larger stops there.
            const auto keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), content_cap - entry.size);
            entry.content.append(buffer.data(), keep);
            entry.size += keep;
            if (entry.size == content_cap && !whole) {
                break;
            }
        }
        // minizip reports a wrong CRC on closing, once all the data was read; for an entry cut off
        // at the cap the result says nothing.
        if (unzCloseCurrentFile(zip.get()) != UNZ_OK && whole) {
            throw std::runtime_error("CRC mismatch in entry " + entry.name);
        }
        entries.push_back(std::move(entry));
        step = unzGoToNextFile(zip.get());
    }
    // The loop also ends when stepping fails, so only the end-of-list code means that all entries
    // were seen.
    if (step != UNZ_END_OF_LIST_OF_FILE) {
        throw std::runtime_error("damaged central directory in " + archive.string());
    }
    return entries;
}

std::vector<std::string> zip_names(const std::filesystem::path& archive) {
    std::vector<std::string> names;
    for (const auto& entry : read_zip(archive)) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zelk::testing
