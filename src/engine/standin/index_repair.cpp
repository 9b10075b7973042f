#include "engine/standin/index_repair.h"

#include "engine/standin/fs_util.h"
#include "engine/standin/index_store.h"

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

}  // namespace zelk::standin
