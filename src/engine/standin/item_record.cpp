#include "engine/standin/item_record.h"

#include "engine/standin/fs_util.h"
#include "engine/standin/quarantine_index.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::standin::item_record {

bool write(int dir, int item, const std::string& id, const std::string& record) {
    if (::fsetxattr(item, kAttribute, record.data(), record.size(), 0) == 0) return true;
    // Too long for the attribute space, or no extended attributes here: a file beside the item.
    const std::string name = id + kFileSuffix;
    Fd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return f && write_all(f.get(), record) && ::fsync(f.get()) == 0;
}

std::optional<std::string> read(int dir, int item, const std::string& id) {
    std::string text(kMaxRecord, '\0');
    const ssize_t n = ::fgetxattr(item, kAttribute, text.data(), text.size());
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n));
        return text;
    }
    const std::string name = id + kFileSuffix;
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) return std::nullopt;
    return read_all(f.get(), kMaxRecord);
}

void remove_file(int dir, const std::string& id) { ::unlinkat(dir, (id + kFileSuffix).c_str(), 0); }

bool is_record_file(const std::string& name, std::string& id) {
    const std::string suffix = kFileSuffix;
    if (!name.ends_with(suffix)) return false;
    id = name.substr(0, name.size() - suffix.size());
    return is_item_file_name(id);
}

void mark_delivered(int dir, const std::string& id) {
    Fd f(::openat(dir, id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Not synced, like the index's own note: one lost with a crash only reports the detection twice.
    if (f) ::fsetxattr(f.get(), kDeliveredAttribute, "1", 1, 0);
}

bool delivered(int item) {
    char flag = 0;
    return ::fgetxattr(item, kDeliveredAttribute, &flag, 1) == 1 && flag == '1';
}

}  // namespace zelk::standin::item_record
