#include "engine/standin/quarantine.h"

#include "engine/epsdk_api.h"
#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

namespace zelk::standin {

namespace {

const char* const kIndexName = "index.json";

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

int Quarantine::load_locked() {
    if (loaded_) return EPSDK_OK;
    if (!make_private_dir(dir_)) return EPSDK_E_IO;
    errno = 0;
    auto text = read_small_file(dir_ + "/" + kIndexName);
    if (!text) {
        if (errno != ENOENT) return EPSDK_E_IO;
        loaded_ = true;
        return EPSDK_OK;
    }
    // A damaged index is not overwritten: the files it lists would be lost.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) return EPSDK_E_IO;
    std::vector<QuarantineItem> items;
    try {
        for (const auto& e : doc["items"]) {
            QuarantineItem it;
            it.id = e.at("itemId").get<std::string>();
            it.path = e.at("filePath").get<std::string>();
            it.threat = e.at("threatName").get<std::string>();
            it.sha256 = e.at("sha256").get<std::string>();
            it.time = e.at("quarantinedTime").get<double>();
            it.mode = e.at("mode").get<std::uint32_t>();
            it.uid = e.at("uid").get<std::uint32_t>();
            it.gid = e.at("gid").get<std::uint32_t>();
            items.push_back(std::move(it));
        }
    } catch (const nlohmann::json::exception&) {
        return EPSDK_E_IO;
    }
    items_ = std::move(items);
    loaded_ = true;
    return EPSDK_OK;
}

int Quarantine::save_locked() {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& it : items_) {
        arr.push_back({{"itemId", it.id},
                       {"filePath", it.path},
                       {"threatName", it.threat},
                       {"sha256", it.sha256},
                       {"quarantinedTime", it.time},
                       {"mode", it.mode},
                       {"uid", it.uid},
                       {"gid", it.gid}});
    }
    nlohmann::json doc = {{"items", std::move(arr)}};
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_file_atomic(dir_ + "/" + kIndexName, text) ? EPSDK_OK : EPSDK_E_IO;
}

int Quarantine::add(int src, const struct stat& st, const std::string& original_path, const std::string& threat,
                    const std::string& sha256, double now, std::string& id) {
    std::lock_guard lk(mu_);
    if (int rc = load_locked(); rc != EPSDK_OK) return rc;
    Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return EPSDK_E_IO;
    QuarantineItem item;
    item.id = new_item_id();
    item.path = original_path;
    item.threat = threat;
    item.sha256 = sha256;
    item.time = now;
    item.mode = st.st_mode & 07777;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    Fd out(::openat(dir.get(), item.id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return EPSDK_E_IO;
    if (!copy_fd(src, out.get()) || ::fsync(out.get()) != 0) {
        ::unlinkat(dir.get(), item.id.c_str(), 0);
        return EPSDK_E_IO;
    }
    items_.push_back(item);
    if (save_locked() != EPSDK_OK) {
        items_.pop_back();
        ::unlinkat(dir.get(), item.id.c_str(), 0);
        return EPSDK_E_IO;
    }
    id = item.id;
    return EPSDK_OK;
}

int Quarantine::list(std::vector<QuarantineItem>& out) {
    std::lock_guard lk(mu_);
    if (int rc = load_locked(); rc != EPSDK_OK) return rc;
    out = items_;
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
    return EPSDK_OK;
}

int Quarantine::restore(const std::string& id, bool keep_in_quarantine, bool overwrite,
                        const BeforeWrite& before_write) {
    std::lock_guard lk(mu_);
    if (int rc = load_locked(); rc != EPSDK_OK) return rc;
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.id == id; });
    if (it == items_.end()) return EPSDK_E_NOT_FOUND;
    const QuarantineItem item = *it;

    Fd qdir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!qdir) return EPSDK_E_IO;
    Fd content(::openat(qdir.get(), item.id.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!content) return EPSDK_E_IO;

    std::string leaf;
    Fd parent = open_parent_nofollow(item.path, leaf);
    if (!parent) return errno == ENOENT ? EPSDK_E_NOT_FOUND : EPSDK_E_IO;
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!overwrite || S_ISDIR(st.st_mode)) return EPSDK_E_EXISTS;
    } else if (errno != ENOENT) {
        return EPSDK_E_IO;
    }

    const std::string tmp = "." + leaf + ".restore-" + new_item_id().substr(0, 8);
    if (before_write) {
        before_write(item, item.path.substr(0, item.path.rfind('/') + 1) + tmp);
    }
    Fd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return EPSDK_E_IO;
    bool ok = copy_fd(content.get(), out.get());
    if (ok) {
        // Owner first: a change of owner clears set-id bits, which fchmod then restores.
        if (::fchown(out.get(), item.uid, item.gid) != 0) {
            // Not root: the file keeps the engine's owner.
        }
        ok = ::fchmod(out.get(), item.mode & 07777) == 0 && ::fsync(out.get()) == 0;
    }
    out = Fd{};
    if (ok) {
        if (overwrite) {
            ok = ::renameat(parent.get(), tmp.c_str(), parent.get(), leaf.c_str()) == 0;
        } else {
            // A file that appeared meanwhile is kept.
            ok = ::renameat2(parent.get(), tmp.c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) == 0;
            if (!ok && errno == EEXIST) {
                ::unlinkat(parent.get(), tmp.c_str(), 0);
                return EPSDK_E_EXISTS;
            }
        }
    }
    if (!ok) {
        ::unlinkat(parent.get(), tmp.c_str(), 0);
        return EPSDK_E_IO;
    }
    ::fsync(parent.get());

    if (!keep_in_quarantine) {
        items_.erase(std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.id == id; }));
        if (save_locked() != EPSDK_OK) {
            items_.push_back(item);
            return EPSDK_E_IO;
        }
        ::unlinkat(qdir.get(), item.id.c_str(), 0);
    }
    return EPSDK_OK;
}

}  // namespace zelk::standin
