#include "engine/standin/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace zelk::standin {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string to_hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::optional<std::string> sha256_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return to_hex(md, len);
}

Fd open_parent_nofollow(const std::string& path, std::string& leaf) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return Fd{};
    }
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            errno = EINVAL;
            return Fd{};
        }
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        pos = next + 1;
    }
    if (parts.empty()) {
        errno = EINVAL;
        return Fd{};
    }
    leaf = parts.back();
    parts.pop_back();
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fd{};
    for (const auto& part : parts) {
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return Fd{};
        dir = std::move(next);
    }
    return dir;
}

bool make_private_dir(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t next = dir.find('/', pos + 1);
        if (next == std::string::npos) next = dir.size();
        partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
    std::string leaf;
    Fd dir = open_parent_nofollow(path, leaf);
    if (!dir) return false;
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(rd()));
    const std::string tmp = leaf + suffix;
    Fd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) return false;
    bool ok = write_all(f.get(), content) && ::fsync(f.get()) == 0;
    f = Fd{};
    if (ok) ok = ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return false;
    }
    ::fsync(dir.get());
    return true;
}

std::vector<std::string> folder_names(int dir_fd) {
    std::vector<std::string> names;
    Fd copy(::dup(dir_fd));
    if (!copy) return names;
    DIR* d = ::fdopendir(copy.get());
    if (d == nullptr) return names;
    copy.release();
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
}

std::optional<std::string> read_small_file(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::nullopt;
    return read_all(f.get(), 16u << 20);
}

}  // namespace zelk::standin
