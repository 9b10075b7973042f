#include "engine/standin/index_repair.h"

#include "engine/epsdk_api.h"
#include "engine/standin/fs_util.h"
#include "engine/standin/quarantine_index.h"
#include "engine/standin/scan_again.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

namespace zelk::standin {

namespace index_repair {

bool set_aside(int dir, const std::string& name, IndexRepair& repair) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    const std::string prefix = name + ".damaged-";
    // Kept already by an earlier attempt that could not finish the repair.
    for (const auto& other_name : folder_names(dir)) {
        struct stat other {};
        if (other_name.starts_with(prefix) &&
            ::fstatat(dir, other_name.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_ino == st.st_ino &&
            other.st_dev == st.st_dev) {
            repair.set_aside.push_back(other_name);
            return true;
        }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string kept =
        prefix + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "-" + random_tag();
    // A regular file stays where it is too, for the rebuild to replace; anything else must leave its name.
    const bool moved = !S_ISREG(st.st_mode);
    if ((moved ? ::renameat(dir, name.c_str(), dir, kept.c_str()) : ::linkat(dir, name.c_str(), dir, kept.c_str(), 0)) !=
        0) {
        return false;
    }
    repair.set_aside.push_back(kept);
    return ::fsync(dir) == 0;
}

void prune_set_aside(int dir, bool keep_all, IndexRepair& repair) {
    prune_set_aside(dir, {IndexStore::kSnapshotName, IndexStore::kLogName}, keep_all, repair);
}

void prune_set_aside(int dir, std::initializer_list<const char*> files, bool keep_all, IndexRepair& repair) {
    // Set aside means linked under its name: nothing changes the file after that, so its status time orders them.
    struct Copy {
        std::string name;
        std::pair<long long, long> time;
        std::uint64_t size = 0;
    };
    const auto newest_first = [](const Copy& a, const Copy& b) {
        return a.time != b.time ? a.time > b.time : a.name > b.name;
    };
    std::map<std::string, std::vector<Copy>> by_file;
    for (const auto& name : folder_names(dir)) {
        for (const char* file : files) {
            const std::string prefix = std::string(file) + ".damaged-";
            struct stat st {};
            if (!name.starts_with(prefix) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            by_file[file].push_back(
                Copy{name, {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}, static_cast<std::uint64_t>(st.st_size)});
        }
    }
    // The copies this repair set aside stay whatever their times (a clock step may make them look older).
    const auto current = [&](const std::string& name) {
        return std::find(repair.set_aside.begin(), repair.set_aside.end(), name) != repair.set_aside.end();
    };
    std::uint64_t total = 0;
    std::vector<Copy> older;
    std::vector<std::string> over;
    for (auto& [file, copies] : by_file) {
        std::sort(copies.begin(), copies.end(), newest_first);
        total += copies.front().size;
        for (std::size_t i = 1; i < copies.size(); ++i) {
            if (i < kKeptCopies) {
                older.push_back(copies[i]);
            } else {
                over.push_back(copies[i].name);
            }
        }
    }
    std::sort(older.begin(), older.end(), newest_first);
    for (const auto& copy : older) {
        if (total + copy.size <= kKeptBytes) {
            total += copy.size;
        } else {
            over.push_back(copy.name);
        }
    }
    std::erase_if(over, current);
    if (over.empty()) return;
    if (keep_all) {
        repair.kept_for_unknown_paths = over.size();
        return;
    }
    for (const auto& name : over) {
        // A folder moved aside goes only while empty: what someone put in it is not ours to remove.
        if (::unlinkat(dir, name.c_str(), 0) == 0 ||
            (errno == EISDIR && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0)) {
            repair.removed.push_back(name);
        }
    }
}

}  // namespace index_repair

int QuarantineIndex::heal_listed() {
    std::vector<std::string> gone;
    for (const auto& [id, slot] : table_.slots()) {
        struct stat st {};
        if (::fstatat(dir_, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) continue;
            // A link or another kind under the item's name: moved aside, never followed.
            if (!index_repair::set_aside(dir_, id, repair_)) return EPSDK_E_IO;
        } else if (errno != ENOENT) {
            return EPSDK_E_IO;
        }
        // Listed while its file still had its staging name (the rename was lost): the file is the item's.
        const std::string staged = id + kStagingSuffix;
        if (::fstatat(dir_, staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::renameat(dir_, staged.c_str(), dir_, id.c_str()) == 0) {
            ++repair_.healed;
            continue;
        }
        // Never quarantined, its detection never handed over: its original, still in place, is to be scanned
        // again, on record before the drop is. Should the note fail, the item stays listed until the next open.
        QuarantineItem item;
        if (slot.undelivered && read_item(slot, item) && item.exact_path) {
            if (!scan_again::note(dir_, id, item.path)) continue;
            ++repair_.scan_again;
        }
        // Removed, and the record of its removal lost (a restore's, say): nothing is left to list.
        gone.push_back(id);
    }
    if ((repair_.healed != 0 || repair_.scan_again != 0) && ::fsync(dir_) != 0) return EPSDK_E_IO;
    for (const auto& id : gone) table_.erase(id);
    repair_.dropped += gone.size();
    return EPSDK_OK;
}

int QuarantineIndex::rebuild(bool snapshot_damaged, bool log_damaged) {
    // The damaged files stay as they are under another name before anything replaces them.
    if (snapshot_damaged && !index_repair::set_aside(dir_, IndexStore::kSnapshotName, repair_)) return EPSDK_E_IO;
    if (log_damaged && store_.has_log() && !index_repair::set_aside(dir_, IndexStore::kLogName, repair_)) {
        return EPSDK_E_IO;
    }
    index_repair::prune_set_aside(dir_, table_.path_unknown() != 0, repair_);
    store_.take_log_generation();
    if (int rc = compact(); rc != EPSDK_OK) return rc;
    repair_.rebuilt = true;
    return EPSDK_OK;
}

}  // namespace zelk::standin
