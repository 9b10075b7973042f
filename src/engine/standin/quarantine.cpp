#include "engine/standin/quarantine.h"

#include "engine/epsdk_api.h"
#include "engine/standin/fs_util.h"
#include "engine/standin/item_record.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace zelk::standin {

namespace {

// Left-overs of interrupted rewrites: the index's, and those of the files the engine keeps here (the on-access
// mark and the catch-up's progress, the restored files, a restore's record).
const char* const kTemporaryMarks[] = {"index.json.tmp-", "index.log.tmp-", "watched.mark.tmp-",
                                      "restored.json.tmp-", "restored.copy.json.tmp-", "catchup.progress.tmp-",
                                      RestoreJournal::kUpdatePrefix};

// An item file under its staging name (kStagingSuffix) was never listed, so its original was never removed. Only a
// file under this name may be judged not needed by its original being in place: a listed item whose record was
// lost may have its original back in place too (restored with a copy kept, or written again by the user).

std::string new_item_id() {
    std::random_device rd;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return buf;
}

bool copy_fd(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) < 0) return false;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
}

}  // namespace

int Quarantine::open_locked() {
    if (index_) return EPSDK_OK;
    if (!dir_fd_) {
        if (!make_private_dir(dir_)) return EPSDK_E_IO;
        dir_fd_ = Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir_fd_) return EPSDK_E_IO;
    }
    index_.emplace(compact_after_);
    if (int rc = index_->open(dir_fd_.get()); rc != EPSDK_OK) {
        index_.reset();
        return rc;
    }
    settle_unlisted();
    if (index_->repair().repaired()) repair_ = index_->repair();
    auto notes = scan_again::read(dir_fd_.get());
    scan_again_ = std::move(notes.notes);
    if (notes.damaged != 0) {
        // What they named is not known: counted with the records that failed their check.
        if (!repair_) repair_.emplace();
        repair_->skipped += notes.damaged;
    }
    // Before anything scans the watched folders: a restore cut short leaves no temporary to be taken for a file.
    RestoreJournal::Settling settling;
    settling.finish = [&](const RestoreJournal::Entry& e) { return finish_restore(e.item_id, e.keep); };
    settling.withdraw = [&](const RestoreJournal::Entry& e) {
        if (restored_) restored_->forget(e.dev, e.ino);
    };
    settling.item_path = [&](const std::string& id) -> std::optional<std::string> {
        QuarantineItem item;
        if (index_->get(id, item) != EPSDK_OK || !item.exact_path) return std::nullopt;
        return item.path;
    };
    settling.item_at = [&](const std::string& path) -> std::optional<std::string> {
        std::vector<QuarantineItem> items;
        if (index_->list(0, 0, items) != EPSDK_OK) return std::nullopt;
        for (const auto& item : items) {
            if (item.exact_path && item.path == path) return item.id;
        }
        return std::nullopt;
    };
    if (auto settled = RestoreJournal(dir_fd_.get()).settle(settling);
        settled.removed + settled.kept + settled.damaged + settled.put_back + settled.finished + settled.waiting != 0) {
        restore_leftovers_ = std::move(settled);
    }
    remove_quarantined_originals();
    return EPSDK_OK;
}

std::optional<QuarantineIndex::Repair> Quarantine::take_repair() {
    std::lock_guard lk(mu_);
    return std::exchange(repair_, std::nullopt);
}

std::vector<scan_again::Note> Quarantine::to_scan_again() {
    std::lock_guard lk(mu_);
    if (open_locked() != EPSDK_OK) return {};
    return scan_again_;
}

void Quarantine::scanned_again(const std::vector<scan_again::Note>& notes) {
    std::lock_guard lk(mu_);
    if (!dir_fd_) return;
    scan_again::done(dir_fd_.get(), notes);
    std::erase_if(scan_again_, [&](const scan_again::Note& n) {
        return std::any_of(notes.begin(), notes.end(), [&](const scan_again::Note& d) { return d.name == n.name; });
    });
}

void Quarantine::remove_quarantined_originals() {
    std::vector<QuarantineItem> items;
    if (index_->undelivered(items) != EPSDK_OK) return;
    for (const auto& item : items) {
        if (!item.exact_path) continue;
        // Mostly the original is gone: that is found before anything is read.
        std::string leaf;
        Fd parent = open_parent_nofollow(item.path, leaf);
        if (!parent) continue;
        Fd original(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!original || ::fstat(original.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file restored since with this content stays where its restore put it.
        if (restored_ && restored_->exempt(item.path, st, item.sha256)) continue;
        // Only the content that was quarantined: a file written there since is not ours to remove.
        if (sha256_fd(original.get()) != item.sha256) continue;
        // The original is the only copy left unless the item file holds exactly what was quarantined: its record
        // may be on disk while the file is gone (a batch whose listing failed, a log that could not be cut back).
        if (!item_file_holds(item)) continue;
        struct stat now {};
        if (::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            ::unlinkat(parent.get(), leaf.c_str(), 0);
        }
    }
}

// Item files that no record lists. One is removed only where it is provably not needed: its removal is on
// record, or it is still under its staging name (never listed) and its copy of the record names an original that
// is still in place with the same content, or it is staged without a copy (its original was never removed). Any
// other is listed again, from its copy of the record, or from what the file itself tells with its original path
// unknown. Temporary index files are left-overs of an interrupted rewrite. Every removal is counted.
void Quarantine::settle_unlisted() {
    const int dir = dir_fd_.get();
    std::vector<QuarantineItem> recovered;
    std::size_t from_copy = 0;
    std::size_t from_file = 0;
    std::size_t removed = 0;
    const auto staged_id = [](const std::string& name) {
        const std::string id = name.substr(0, name.size() - std::string_view(kStagingSuffix).size());
        return name.ends_with(kStagingSuffix) && is_item_file_name(id) ? id : std::string();
    };
    const auto names = folder_names(dir);
    for (const auto& name : names) {
        const bool temporary = std::any_of(std::begin(kTemporaryMarks), std::end(kTemporaryMarks),
                                           [&](const char* mark) { return name.starts_with(mark); });
        if (temporary) {
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        std::string owner;
        if (item_record::is_record_file(name, owner)) {
            struct stat st {};
            const std::string staged_name = owner + kStagingSuffix;
            if (::fstatat(dir, owner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                ::fstatat(dir, staged_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                ::unlinkat(dir, name.c_str(), 0);
            }
            continue;
        }
        std::string id = staged_id(name);
        const bool staged = !id.empty();
        if (!staged) id = name;
        if (!is_item_file_name(id) || index_->contains(id)) continue;
        if (!staged && index_->removed_at_load(id)) {
            remove_item_file(id);
            ++removed;
            continue;
        }
        Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // A link or another kind under an item's name is damage: moved aside, never followed.
            if ((!f && errno == ELOOP) || (f && !S_ISREG(st.st_mode))) index_->set_aside(name);
            continue;
        }
        QuarantineItem item;
        const auto read = item_record::read(dir, f.get(), id);
        const auto copy = read ? item_record::verified_copy(*read) : std::nullopt;
        const bool has_copy = copy && item_record::parse_record(*copy, item) && item.id == id;
        if (staged && (!has_copy || original_in_place(item))) {
            remove_item_file(id);
            ++removed;
            continue;
        }
        // Staged, and its original gone since: kept under its item name like any other.
        if (staged && ::renameat(dir, name.c_str(), dir, id.c_str()) != 0) continue;
        if (has_copy) {
            ++from_copy;
        } else {
            // Nothing tells where it came from: it is kept and listed with what the file itself tells.
            const auto sha = sha256_fd(f.get());
            if (!sha) continue;
            item = QuarantineItem{};
            item.id = id;
            item.sha256 = *sha;
            item.time = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
            item.exact_path = false;
            ++from_file;
        }
        // Reported again unless its delivery is on record.
        item.undelivered = !item_record::delivered(f.get()) && !index_->delivery_noted(id);
        recovered.push_back(std::move(item));
    }
    index_->forget_load_notes();
    std::sort(recovered.begin(), recovered.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    // Not listed now (the disk may be full): the files stay, and the next open tries again.
    if (!recovered.empty() && index_->add(recovered) == EPSDK_OK) index_->note_recovered(from_copy, from_file);
    index_->note_removed_unlisted(removed);
}

bool Quarantine::item_file_holds(const QuarantineItem& item) const {
    struct stat st {};
    if (::fstatat(dir_fd_.get(), item.id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    Fd f(::openat(dir_fd_.get(), item.id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return f && sha256_fd(f.get()) == item.sha256;
}

bool Quarantine::original_in_place(const QuarantineItem& item) const {
    if (!item.exact_path) return false;
    std::string leaf;
    Fd parent = open_parent_nofollow(item.path, leaf);
    if (!parent) return false;
    Fd original(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    return original && ::fstat(original.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           sha256_fd(original.get()) == item.sha256;
}

void Quarantine::remove_item_file(const std::string& id) {
    ::unlinkat(dir_fd_.get(), id.c_str(), 0);
    ::unlinkat(dir_fd_.get(), (id + kStagingSuffix).c_str(), 0);
    item_record::remove_file(dir_fd_.get(), id);
}

int Quarantine::stage(int src, const struct stat& st, const std::string& original_path, const std::string& threat,
                      const std::string& sha256, double now, QuarantineItem& item) {
    {
        std::lock_guard lk(mu_);
        if (int rc = open_locked(); rc != EPSDK_OK) return rc;
    }
    // The folder stays open from here on; copying a large file holds up no listing or restore.
    std::string task_id = std::move(item.task_id);
    std::string policy = std::move(item.policy);
    const bool undelivered = item.undelivered;
    item = QuarantineItem{};
    item.task_id = std::move(task_id);
    item.policy = std::move(policy);
    item.undelivered = undelivered;
    item.id = new_item_id();
    item.path = original_path;
    item.threat = threat;
    item.sha256 = sha256;
    item.time = now;
    item.mode = st.st_mode & 07777;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    // The record copy comes first: the file tells where its original is (still in place, since that goes only
    // once the item is listed). Where no copy can be written the item goes on without. The file keeps its staging
    // name until the commit.
    const std::string staging = item.id + kStagingSuffix;
    Fd out(::openat(dir_fd_.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return EPSDK_E_IO;
    item_record::write(dir_fd_.get(), out.get(), item.id, item_record::checked_copy(item));
    if (!copy_fd(src, out.get())) {
        remove_item_file(item.id);
        return EPSDK_E_IO;
    }
    // Starts writing it out now; the commit waits for it. A batch's files then reach the disk together
    // instead of one journal commit each.
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return EPSDK_OK;
}

int Quarantine::commit(const std::vector<QuarantineItem>& staged) {
    if (staged.empty()) return EPSDK_OK;
    std::lock_guard lk(mu_);
    int rc = open_locked();
    for (std::size_t i = 0; rc == EPSDK_OK && i < staged.size(); ++i) {
        const std::string staging = staged[i].id + kStagingSuffix;
        Fd f(::openat(dir_fd_.get(), staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f || ::renameat(dir_fd_.get(), staging.c_str(), dir_fd_.get(), staged[i].id.c_str()) != 0) {
            rc = EPSDK_E_IO;
            break;
        }
        if (::fsync(f.get()) != 0) rc = EPSDK_E_IO;
    }
    // The files' names must be on disk before the index names them.
    if (rc == EPSDK_OK && ::fsync(dir_fd_.get()) != 0) rc = EPSDK_E_IO;
    if (rc == EPSDK_OK) rc = index_->add(staged);
    if (rc != EPSDK_OK && dir_fd_) {
        for (const auto& item : staged) remove_item_file(item.id);
    }
    return rc;
}

int Quarantine::list(std::uint64_t start, std::uint64_t count, std::vector<QuarantineItem>& out,
                     std::uint64_t& total) {
    std::lock_guard lk(mu_);
    if (int rc = open_locked(); rc != EPSDK_OK) return rc;
    total = index_->size();
    return index_->list(start, count, out);
}

int Quarantine::mark_delivered(const std::vector<std::string>& ids) {
    std::lock_guard lk(mu_);
    if (int rc = open_locked(); rc != EPSDK_OK) return rc;
    return index_->mark_delivered(ids);
}

int Quarantine::undelivered(std::vector<QuarantineItem>& out) {
    std::lock_guard lk(mu_);
    if (int rc = open_locked(); rc != EPSDK_OK) return rc;
    return index_->undelivered(out);
}

namespace {

// Backup numbers have 18 digits at most.
constexpr std::uint64_t kMaxBackupNumber = 999'999'999'999'999'999;

// The backup number of `leaf` as GNU tools number them ("<leaf>.~N~"): one past the highest in the folder and
// past `floor` (a number found taken meanwhile, or one too large to be counted, is passed over); 0 when that would
// be past the highest there may be.
std::uint64_t next_backup_number(int parent, const std::string& leaf, std::uint64_t floor) {
    const std::string prefix = leaf + ".~";
    std::uint64_t highest = floor;
    for (const auto& name : folder_names(parent)) {
        if (!name.starts_with(prefix) || !name.ends_with("~") || name.size() < prefix.size() + 2) continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        highest = std::max<std::uint64_t>(highest, std::stoull(digits));
    }
    return highest >= kMaxBackupNumber ? 0 : highest + 1;
}

// Whether the folder's attributes already forbid renaming and removing in it.
bool folder_locked(int parent) {
    int flags = 0;
    return ::ioctl(parent, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Moves what stands at `leaf` aside under its next backup name, in the same folder: the same file, so its owner,
// mode and content stay. Never replaces anything (a link at a backup name is passed over, not followed). Answers
// the name, or "" with errno set. `on_record` is told each name before the move; when it answers false nothing is
// moved (errno EIO).
std::string keep_aside(int parent, const std::string& leaf, const std::function<bool(const std::string&)>& on_record) {
    std::uint64_t taken = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        taken = next_backup_number(parent, leaf, taken);
        if (taken == 0) {
            errno = EEXIST;
            return "";
        }
        const std::string backup = leaf + ".~" + std::to_string(taken) + "~";
        if (!on_record(backup)) {
            errno = EIO;
            return "";
        }
        if (::renameat2(parent, leaf.c_str(), parent, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

}  // namespace

int Quarantine::open() {
    std::lock_guard lk(mu_);
    return open_locked();
}

std::optional<RestoreJournal::Settled> Quarantine::take_restore_leftovers() {
    std::lock_guard lk(mu_);
    return std::exchange(restore_leftovers_, std::nullopt);
}

bool Quarantine::finish_restore(const std::string& id, bool keep) {
    if (keep) return true;
    const int rc = index_->remove(id);
    return rc == EPSDK_OK || rc == EPSDK_E_NOT_FOUND;
}

int Quarantine::restore(const std::string& id, bool keep_in_quarantine, bool overwrite, RestoreHooks* hooks,
                        std::string* kept_as) {
    std::lock_guard lk(mu_);
    if (int rc = open_locked(); rc != EPSDK_OK) return rc;
    RestoreHooks none;
    RestoreHooks& h = hooks ? *hooks : none;
    dev_t done_dev = 0;
    ino_t done_ino = 0;
    const bool done = restored_ && restored_->done(id, done_dev, done_ino);
    QuarantineItem item;
    if (int rc = index_->get(id, item); rc != EPSDK_OK) {
        // Asked again once done (a restart before its end was told): done, not taken again.
        if (rc == EPSDK_E_NOT_FOUND && done) {
            h.said = "item " + id + " was restored already";
            return EPSDK_OK;
        }
        return rc;
    }
    // Never written to a name other than the original's own bytes.
    if (!item.exact_path) return EPSDK_E_NOT_SUPPORTED;
    h.original = item.path;

    Fd content(::openat(dir_fd_.get(), item.id.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat content_st {};
    if (!content || ::fstat(content.get(), &content_st) != 0) return EPSDK_E_IO;

    std::string leaf;
    Fd parent = open_parent_nofollow(item.path, leaf);
    if (!parent) return errno == ENOENT ? EPSDK_E_NOT_FOUND : EPSDK_E_IO;
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The restored file already at its name (a restore cut short after its rename): finished, not taken again.
        if (done && S_ISREG(st.st_mode) && st.st_dev == done_dev && st.st_ino == done_ino) {
            Fd in_place(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (in_place && sha256_fd(in_place.get()) == item.sha256) {
                if (!finish_restore(id, keep_in_quarantine)) return EPSDK_E_IO;
                h.said = "item " + id + " was restored already";
                return EPSDK_OK;
            }
        }
        if (!overwrite || S_ISDIR(st.st_mode)) return EPSDK_E_EXISTS;
    } else if (errno != ENOENT) {
        return EPSDK_E_IO;
    }
    const std::string folder = item.path.substr(0, item.path.rfind('/') + 1);
    if (folder_locked(parent.get())) {
        h.said = "the folder " + folder + " is append-only or immutable: nothing is restored into it";
        return EPSDK_E_IO;
    }

    const std::string tag = new_item_id().substr(0, 8);
    const std::string tmp = RestoreJournal::temporary_name(leaf, tag);
    if (h.writing) h.writing(folder + tmp);
    // On record before anything is written: a kill from here on leaves a temporary that the next opening removes,
    // or a restored file whose restore it finishes.
    RestoreJournal journal(dir_fd_.get());
    RestoreJournal::Entry entry{folder + tmp, ::geteuid(), item.uid, static_cast<std::uint64_t>(content_st.st_size),
                                item.id, leaf, ""};
    entry.keep = keep_in_quarantine;
    if (!journal.begin(tag, entry)) return EPSDK_E_IO;
    step("before-temporary");
    bool stored = false;
    const auto fail = [&](int rc) {
        if (stored) restored_->forget(entry.dev, entry.ino);
        if (::unlinkat(parent.get(), tmp.c_str(), 0) == 0 || errno == ENOENT) {
            journal.end(tag);
        } else {
            // Its record stays, and the next opening removes it; until then it is spared nothing.
            h.said += std::string(h.said.empty() ? "" : "; ") + "the restore's temporary " + folder + tmp +
                      " could not be removed (" + std::strerror(errno) + "): it is removed at the next start";
            if (h.left) h.left(folder + tmp);
        }
        return rc;
    };
    Fd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        journal.end(tag);
        return EPSDK_E_IO;
    }
    // Its identity on record: only this file is ever taken for the temporary, or for the restored file.
    struct stat written {};
    if (::fstat(out.get(), &written) != 0) return fail(EPSDK_E_IO);
    entry.dev = written.st_dev;
    entry.ino = written.st_ino;
    if (!journal.update(tag, entry)) return fail(EPSDK_E_IO);
    bool ok = copy_fd(content.get(), out.get());
    if (ok) {
        // Owner first: a change of owner clears set-id bits, which fchmod then restores.
        if (::fchown(out.get(), item.uid, item.gid) != 0) {
            // Not root: the file keeps the engine's owner.
        }
        ok = ::fchmod(out.get(), item.mode & 07777) == 0 && ::fsync(out.get()) == 0;
    }
    out = Fd{};
    if (!ok) return fail(EPSDK_E_IO);
    // Stored before the file takes its name: it is not caught again, wherever it goes, and a restore asked again
    // knows it done.
    if (restored_) {
        if (!restored_->add({item.path, item.sha256, entry.dev, entry.ino, item.id, h.exempt})) {
            h.said = "the restored file could not be recorded";
            return fail(EPSDK_E_IO);
        }
        stored = true;
    }
    step("after-temporary");
    // Nothing is written over: what stands at the name (a user's newer work, a link) is first moved aside, and
    // what appears there meanwhile is moved aside too.
    std::vector<std::string> asides;
    const auto tell_kept = [&] {
        h.kept_as.clear();
        for (const auto& aside : asides) h.kept_as += (h.kept_as.empty() ? "" : ", ") + folder + aside;
        if (kept_as) *kept_as = h.kept_as;
    };
    const auto fail_after_aside = [&](int rc) {
        // What was moved last goes back to its name, unless something took it meanwhile; the others stay told.
        if (!asides.empty() &&
            ::renameat2(parent.get(), asides.back().c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) == 0) {
            asides.pop_back();
        }
        tell_kept();
        return fail(rc);
    };
    for (int attempt = 0;; ++attempt) {
        if (::renameat2(parent.get(), tmp.c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST) return fail_after_aside(EPSDK_E_IO);
        if (!overwrite) return fail(EPSDK_E_EXISTS);
        if (attempt == 3) return fail_after_aside(EPSDK_E_IO);
        // The backup's name is on record before the move: a kill before the rename below puts it back.
        std::string aside = keep_aside(parent.get(), leaf, [&](const std::string& backup) {
            entry.backup = backup;
            return journal.update(tag, entry);
        });
        if (aside.empty()) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return fail_after_aside(errno == EEXIST ? EPSDK_E_EXISTS : EPSDK_E_IO);
        }
        asides.push_back(std::move(aside));
    }
    ::fsync(parent.get());
    tell_kept();
    step("after-rename");
    // The record goes only once the item has left the index: a kill before finishes the restore at the next opening.
    if (!finish_restore(id, keep_in_quarantine)) return EPSDK_E_IO;
    step("after-index-removal");
    journal.end(tag);
    step("ended");
    return EPSDK_OK;
}

}  // namespace zelk::standin
