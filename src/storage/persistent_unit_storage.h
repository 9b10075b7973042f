#pragma once

#include "os/files/durable_file.h"
#include "os/files/nofollow.h"
#include "core/utils.h"
#include "storage/storage_codec.h"
#include "storage/unit_storage.h"

#include <filesystem>
#include <cstddef>
#include <memory>
#include <mutex>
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
    // empty unit (the file stays until the next store replaces it). The file is opened without following a
    // symbolic link: a link in its place counts as unreadable.
    explicit PersistentAtomicUnitStorage(std::filesystem::path path, ContentCodec<T> codec = json_codec<T>())
        : path_(std::move(path)), codec_(std::move(codec)) {
        const auto read = read_file_nofollow(path_, kMaxFileSize, Sharing::private_file);
        std::string error;
        if (read) {
            this->replace_snapshot(deserialize_content_loudly(codec_, *read, path_.string(), &error));
        } else if (!is_missing(read.error())) {
            // Something is there but cannot be read as our file (a folder, a link, a second name, say): say so,
            // start empty.
            log_unreadable_content(path_.string(), read.error().message);
            std::lock_guard lock(error_mutex_);
            load_result_ = std::unexpected(read.error());
        }
        if (!error.empty()) {
            std::lock_guard lock(error_mutex_);
            load_result_ = fail(path_.string() + ": " + error);
        }
    }

    PersistentAtomicUnitStorage(const PersistentAtomicUnitStorage&) = delete;
    PersistentAtomicUnitStorage& operator=(const PersistentAtomicUnitStorage&) = delete;

    using AtomicUnitStorage<T>::store;

    // A failed write leaves the old file and the old snapshot as they were.
    void store(T&& value) override {
        std::string bytes = codec_.serialize(value);
        if (!write_file_durable(path_, bytes)) {
            throw std::runtime_error("failed to write storage data to tmp file");
        }
        this->replace_snapshot(std::make_shared<const T>(std::move(value)));
        forget_load_error();
    }

    // A missing file is no error; temporary files of an interrupted store go too.
    void clear() override {
        std::filesystem::remove(path_);
        remove_durable_leftovers(path_);
        this->replace_snapshot(nullptr);
        forget_load_error();
    }

    Result<void> load_result() const override {
        std::lock_guard lock(error_mutex_);
        return load_result_;
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    // Stored units are small records; anything far larger is not one of ours.
    static constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

    void forget_load_error() {
        std::lock_guard lock(error_mutex_);
        load_result_ = {};
    }

    std::filesystem::path path_;
    ContentCodec<T> codec_;
    mutable std::mutex error_mutex_;
    Result<void> load_result_;  // read by other tasks' threads
};

}  // namespace zelk
