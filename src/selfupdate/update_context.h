#pragma once

// A pair of database folders under one target folder: one active, the other free to receive the next
// update. The one-character file "active_db.dat" records the active one, so that an update written into
// the inactive folder becomes active by one small, durable file write. Used from one thread.

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

class UpdateContext {
public:
    static constexpr const char* kActiveIndexFile = "active_db.dat";

    // Makes the target and its folders "0" and "1" and reads the active index; throws when a folder
    // cannot be made or a file stands in the target's place.
    UpdateContext(std::string label, std::filesystem::path target, int tag);

    // Makes sure the target and both database folders exist and fills the folder list.
    void init_db_dirs();
    // The index stored in "active_db.dat", or none when it is missing or holds anything but "0" or "1".
    std::optional<unsigned> read_active_db_dir_idx() const;
    // Makes the other folder active: the file is replaced durably first, the index flips only then.
    Result<void> swap_dirs();

    const std::string& label() const { return label_; }
    const int& tag() const { return tag_; }
    const std::filesystem::path& active_db_dir() const { return db_dirs_.at(active_index_); }
    const std::filesystem::path& inactive_db_dir() const { return db_dirs_.at(1 - active_index_); }
    bool has_active_db_index() const { return has_active_db_index_; }
    // Last change of "active_db.dat" in Unix seconds; 0 when it cannot be read.
    std::int64_t last_swap_time() const;

private:
    std::string label_;
    std::filesystem::path target_;
    int tag_;
    std::vector<std::filesystem::path> db_dirs_;
    std::filesystem::path active_index_path_;
    unsigned active_index_ = 0;
    bool has_active_db_index_ = false;
};

}  // namespace zelk
