#pragma once

#include "core/durable_file.h"
#include "core/utils.h"
#include "storage/storage_codec.h"
#include "storage/unit_storage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

namespace zelk {

// A unit kept as one file, replaced atomically and durably on every store.
template <class T>
class PersistentAtomicUnitStorage final : public AtomicUnitStorage<T> {
public:
    // Loads the file: a missing file gives an empty unit silently, unreadable content a warning and an
    // empty unit (the file stays until the next store replaces it).
    explicit PersistentAtomicUnitStorage(std::filesystem::path path, ContentCodec<T> codec = json_codec<T>())
        : path_(std::move(path)), codec_(std::move(codec)) {
        std::optional<std::string> content = read_file(path_);
        std::error_code ec;
        if (!content && std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
            // Something is there but cannot be read as a file (a folder, say): say so, start empty.
            log_unreadable_content(path_.string(), "not a readable file");
        }
        if (content) {
            this->replace_snapshot(deserialize_content_loudly(codec_, *content, path_.string()));
        }
    }

    PersistentAtomicUnitStorage(const PersistentAtomicUnitStorage&) = delete;
    PersistentAtomicUnitStorage& operator=(const PersistentAtomicUnitStorage&) = delete;

    using AtomicUnitStorage<T>::store;

    // A failed write leaves the old file and the old snapshot as they were.
    void store(T&& value) override {
        std::string bytes = codec_.serialize(value);
        if (write_file_durable(path_, bytes)) {
            throw std::runtime_error("failed to write storage data to tmp file");
        }
        this->replace_snapshot(std::make_shared<const T>(std::move(value)));
    }

    // A missing file is no error; temporary files of an interrupted store go too.
    void clear() override {
        std::filesystem::remove(path_);
        remove_durable_leftovers(path_);
        this->replace_snapshot(nullptr);
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    ContentCodec<T> codec_;
};

}  // namespace zelk
