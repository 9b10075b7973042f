/*
 * Wraps POSIX descriptors, SHA-256, hex and UTF-8 checks, and link-refusing file access for the
 * engine. Fd owns each descriptor opened here, so early returns close it. Atomic writes run from
 * open_parent_nofollow to write_file_atomic_at, which fills a randomly tagged temporary file
 * through write_all and renames it over the target. The bounded readers both end in read_all.
 * Failures come back as nullopt, false, an invalid Fd or an empty list, not as exceptions of this
 * code's own.
 */
#include "engine/standin/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace zelk::standin {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far before taking over the other's, which is left at -1 so that
// its destructor closes nothing. Without the self-check, a self-move would close the descriptor
// and then keep its stale number.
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
        // High half first: byte 0x4F gives 4, then f.
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
    return out;
}

}  // namespace

// Reads to the end in 64 KiB pieces, so memory use doesn't grow with the file. The descriptor's
// offset is left at the end; a caller that wants the content afterwards must seek back.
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

std::string bytes_to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::optional<std::string> hex_to_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Upper-case digits are refused, so the accepted text is exactly what to_hex would
        // produce.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The shift binds before the or: "4f" gives 4 << 4 | 15, which is 0x4F.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

bool is_valid_utf8_name(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused instead of read past.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then
            // 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F,
        // below the 0x80 needed for two bytes, so it is refused as overlong.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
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
        // Empty and "." parts are dropped: "/a//./b/" yields a and b, so the leaf is b despite the
        // trailing slash.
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
        // O_NOFOLLOW guards only the last component of a path, hence one openat per folder, each
        // relative to the one just opened.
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
        // Searching from pos + 1 skips the slash found last time: "/a/b" makes "/a", then "/a/b".
        size_t next = dir.find('/', pos + 1);
        if (next == std::string::npos) next = dir.size();
        partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        // EEXIST also comes back when something other than a folder has the name, so the lstat
        // below checks what the last one really is. Folders already there keep their mode.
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
        // A write may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
    std::string leaf;
    Fd dir = open_parent_nofollow(path, leaf);
    return dir && write_file_atomic_at(dir.get(), leaf, content, mode);
}

bool write_file_atomic_at(int dir, const std::string& name, std::string_view content, mode_t mode, bool sync_dir) {
    // The temporary file shares the target's folder because a rename is atomic only within one
    // file system.
    const std::string tmp = name + ".tmp-" + random_tag();
    Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) return false;
    // Synced before the rename, so that the name can't come to point at content not yet on disk.
    bool ok = write_all(f.get(), content) && ::fsync(f.get()) == 0;
    f = Fd{};
    if (ok) ok = ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    if (sync_dir) ::fsync(dir);
    return true;
}

std::vector<std::string> folder_names(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over to
    // leave the caller's open. Ownership is released only once fdopendir has succeeded.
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
        // Checked after each piece: a file of exactly `limit` bytes passes, and at most one buffer
        // beyond it is ever held.
        if (out.size() > limit) return std::nullopt;
    }
}

std::optional<std::string> read_regular_at(int dir, const std::string& name, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is then checked
    // on the open descriptor, so the file checked is the one read.
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return read_all(f.get(), limit);
}

std::optional<std::string> read_small_file(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) return std::nullopt;
    // The limit is 16 MiB; a longer file gives nullopt, not a shortened text.
    return read_all(f.get(), 16u << 20);
}

std::string random_tag() {
    std::random_device rd;
    // Eight digits and the terminating zero; %08x pads small values, so 0x2a becomes "0000002a".
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
    return std::string(tag, 8);
}

}  // namespace zelk::standin
