/*
 * Installs the payload of a signed zip package into an existing folder. The signature is checked
 * first, then the zip's entries are compared with the manifest, then each file is extracted under
 * a temporary name and checked for size and digest. Only when all files have passed are they
 * renamed to their final names. Helpers report problems by throwing; install_package_payload
 * catches them, removes leftover temporary files through the shared list of Staged records, and
 * turns the outcome into a log line and a bool.
 */
#include "core/package/package_extract.h"

#include "core/utils.h"
#include "os/files/unique_fd.h"
#include "core/package/package_manifest.h"
#include "runtime/escaped_text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelk {
namespace {

constexpr std::size_t kMaxEntryName = 4096;

using Fd = os::UniqueFd;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string errno_text() { return std::strerror(errno); }

struct ZipCloser {
    void operator()(void* zip) const noexcept { unzClose(zip); }
};
using ZipPtr = std::unique_ptr<void, ZipCloser>;

struct DigestCtx {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Six random bytes, so 12 hex digits. The name only has to be hard to collide with; O_EXCL in
// stage_file refuses one that exists.
std::string random_suffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) fail("no random bytes");
    return hex_encode(bytes, sizeof(bytes));
}

// Opens (and creates, 0755) each folder of `parts` below `dir`, never following a link.
Fd open_folder_below(int dir, const std::vector<std::string>& parts, const std::string& shown) {
    // Works on a duplicate, because the loop closes the folder it leaves and the caller's
    // descriptor must stay open for the next file. With no parts the duplicate itself is the
    // result.
    Fd current(::dup(dir));
    if (current.get() < 0) fail(fmt::format("cannot open the target: {}", errno_text()));
    for (const auto& part : parts) {
        // Opens one name at a time relative to the folder already held. O_NOFOLLOW covers only the
        // last part of a path, so opening the joined path in one call would still follow links in
        // the middle.
        Fd fd(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            // EEXIST is accepted because something else may have created the name since the open
            // failed. The open below then decides whether it really is a folder.
            if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
                fail(fmt::format("cannot create a folder for {}: {}", shown, errno_text()));
            }
            fd = Fd(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The mode passed to mkdirat is cut by the umask, so 0755 is set explicitly. Folders
            // found by the first open keep the mode they have.
            if (fd && ::fchmod(fd.get(), 0755) != 0) {
                fail(fmt::format("cannot set the mode of a folder for {}: {}", shown, errno_text()));
            }
        }
        if (!fd) {
            // ELOOP: a symbolic link; ENOTDIR: a file where a folder belongs.
            fail(fmt::format("refusing {}: \"{}\" on its way is a link or not a folder ({})", shown, part,
                             errno_text()));
        }
        current = std::move(fd);
    }
    return current;
}

// Tracks one file from staging to its final name. The open folder is kept so that the rename and
// the cleanup act on the very folder that was checked, even if its path changes meanwhile. The
// cleanup deletes temp only when created is set and placed is not.
struct Staged {
    Fd folder;
    std::string temp;
    std::string name;
    bool created = false;
    bool placed = false;
};

// Group and others never get write access, whatever the package asks for: the engine's files (its library, the
// folders it watches and quarantines into) steer a root daemon.
mode_t installed_mode(const PackageFile& file) {
    // Clears just these two bits: 0775 becomes 0755 and 0666 becomes 0644, while 0600 stays as it
    // is.
    return static_cast<mode_t>(file.mode) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
}

// Extracts the current zip entry into a new temporary file, checking size and digest as it goes.
void stage_file(void* zip, const PackageFile& file, Staged& staged) {
    const int fd = ::openat(staged.folder.get(), staged.temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(fmt::format("cannot create a temporary file for {}: {}", file.path, errno_text()));
    // Set only after the exclusive create succeeded, so the cleanup cannot delete a file of the
    // same name that this run did not make.
    staged.created = true;
    Fd out(fd);
    if (unzOpenCurrentFile(zip) != UNZ_OK) fail(fmt::format("cannot read {} from the package", file.path));
    std::unique_ptr<EVP_MD_CTX, DigestCtx> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) fail("cannot start a digest");
    std::uint64_t total = 0;
    char buffer[65536];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0) {
        total += static_cast<std::uint64_t>(n);
        // Checked before the write, so no more than the listed size reaches the disk, however far
        // the entry would unpack. For a size of 100, a first block of 65536 bytes ends the loop
        // with nothing written.
        if (total > file.size) break;
        EVP_DigestUpdate(md.get(), buffer, static_cast<std::size_t>(n));
        // write may take only part of the block, so the loop goes on from the offset reached; an
        // interrupted call is repeated.
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(out.get(), buffer + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                unzCloseCurrentFile(zip);
                fail(fmt::format("cannot write {}: {}", file.path, errno_text()));
            }
            off += w;
        }
    }
    // Closing also reports a CRC mismatch once the entry was read to its end, so the result has to
    // be kept. The size test comes first because an oversized entry was left half read.
    const int crc = unzCloseCurrentFile(zip);
    if (total > file.size) fail(fmt::format("{} is larger than the manifest says", file.path));
    if (n < 0 || crc != UNZ_OK) fail(fmt::format("{} is damaged in the package", file.path));
    if (total != file.size) fail(fmt::format("{} has {} bytes, the manifest says {}", file.path, total, file.size));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) fail("cannot finish a digest");
    // The CRC only finds accidental damage. This comparison ties the bytes to the manifest, and it
    // covers what was written, since each block was hashed just before its write.
    if (hex_encode(digest, length) != file.sha256) fail(fmt::format("{} does not match its SHA-256 in the manifest", file.path));
    // The file stays at 0600 until its content has passed. Syncing before the later rename keeps a
    // crash from leaving the final name on incomplete data.
    if (::fchmod(out.get(), installed_mode(file)) != 0 || ::fsync(out.get()) != 0) {
        fail(fmt::format("cannot finish {}: {}", file.path, errno_text()));
    }
}

// Does the work in two phases and throws on the first problem. The caller owns the staged list, so
// the records survive the exception and can be cleaned up.
void install(const std::filesystem::path& package, const std::filesystem::path& target,
             const CodeSigningTrust& trust, std::ostream& log, std::vector<Staged>& staged) {
    std::string manifest_text;
    // Nothing from the manifest is used before this check succeeds; its text is handed back by the
    // same call.
    const auto check = verify_package_signature(package, trust, &manifest_text);
    if (!check) fail("package signature rejected: " + check.error().message);
    log << "Package signature accepted\n";
    const PackageManifest manifest = parse_package_manifest(manifest_text);

    // Keys are full entry names, prefix included, as they appear in the zip. The pointers lead
    // into manifest.files, which is const and outlives the map.
    std::map<std::string, const PackageFile*> listed;
    for (const auto& f : manifest.files) listed.emplace(std::string(kPackagePayloadPrefix) + f.path, &f);

    ZipPtr zip(unzOpen64(package.c_str()));
    if (!zip) fail("the package is not a readable zip");

    // Every entry must be the manifest, its signature, a listed payload file or a payload folder.
    std::set<std::string> seen;
    for (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip.get())) {
        if (rc != UNZ_OK) fail("the package's zip directory is damaged");
        unz_file_info64 info{};
        char name[kMaxEntryName + 1] = {};
        // The buffer has one byte more than the longest accepted name. Longer names would arrive
        // cut off and could be taken for another entry, so they are refused.
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.size_filename > kMaxEntryName) {
            fail("the package holds an unreadable entry name");
        }
        // Built with the stored length and not up to the first zero byte, so a name with a zero
        // byte inside cannot match a listed one.
        const std::string entry(name, info.size_filename);
        // The names of entries are not signed: they reach the log escaped as names, one never shown as another.
        if (!seen.insert(entry).second) fail(fmt::format("the package holds \"{}\" twice", rt::escaped_name(entry)));
        // The upper 16 bits of the external attributes hold the Unix mode when the zip was made on
        // such a system. For a mode of 0120777 the mask leaves 0120000, a symbolic link.
        const auto unix_type = (info.external_fa >> 16) & S_IFMT;
        if (unix_type == S_IFLNK) fail(fmt::format("the package entry \"{}\" is a link", rt::escaped_name(entry)));
        if (entry == kPackageManifestName || entry == kPackageSignatureName) continue;
        // A folder entry is accepted if the part between prefix and final slash is a valid package
        // path. It creates nothing; folders are made later from the paths of the files.
        if (entry.size() > kPackagePayloadPrefix.size() && entry.back() == '/' &&
            entry.compare(0, kPackagePayloadPrefix.size(), kPackagePayloadPrefix) == 0 &&
            is_safe_package_path(std::string_view(entry).substr(kPackagePayloadPrefix.size(),
                                                                 entry.size() - kPackagePayloadPrefix.size() - 1))) {
            continue;
        }
        if (entry == kPackagePayloadPrefix) continue;
        if (listed.count(entry) == 0) {
            fail(fmt::format("the package entry \"{}\" is not in the manifest", rt::escaped_name(entry)));
        }
    }
    // The loop above showed that the zip has no unlisted entries; this shows that no listed one is
    // absent. Both run before the target is opened, so a mismatch changes nothing there.
    for (const auto& [entry, file] : listed) {
        if (seen.count(entry) == 0) fail(fmt::format("{} is missing from the package", file->path));
    }

    // The target must already exist. Its descriptor is the starting point for every folder opened
    // below.
    const int target_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target_fd < 0) fail(fmt::format("cannot open the target {}: {}", target.string(), errno_text()));
    Fd root(target_fd);

    for (const auto& file : manifest.files) {
        std::vector<std::string> parts;
        // Splits the path at slashes: "lib/a/x.so" gives "lib", "a" and "x.so". The last part is
        // the file name, the others are the folders to open or create.
        for (std::size_t start = 0;;) {
            const auto slash = file.path.find('/', start);
            parts.push_back(file.path.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        const std::string leaf = parts.back();
        parts.pop_back();
        Staged s{open_folder_below(root.get(), parts, file.path), {}, leaf};
        // A rename cannot put a file over a folder, so this is found now and not after other files
        // were moved. An existing file or link passes and is replaced by the rename.
        struct stat st {};
        if (::fstatat(s.folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            fail(fmt::format("refusing {}: a folder is in its place", file.path));
        }
        // Cutting the name to 200 bytes keeps the result within the usual limit of 255: 1 for the
        // dot, 200, 8 for ".pkgtmp-" and 12 digits make 221.
        s.temp = fmt::format(".{}.pkgtmp-{}", leaf.substr(0, 200), random_suffix());
        // The 1 asks for a case-sensitive match, in line with the exact comparison of names above.
        if (unzLocateFile(zip.get(), (std::string(kPackagePayloadPrefix) + file.path).c_str(), 1) != UNZ_OK) {
            fail(fmt::format("{} is missing from the package", file.path));
        }
        // Added before extraction starts, so that a throw in stage_file leaves a record the caller
        // can clean up. stage_file sets the created flag through the reference to this element.
        staged.push_back(std::move(s));
        stage_file(zip.get(), file, staged.back());
        log << "Checked " << file.path << "\n";
        if (installed_mode(file) != file.mode) {
            log << fmt::format("{} asks for mode {:04o}; installed with {:04o}\n", file.path, file.mode,
                               installed_mode(file));
        }
    }

    // Second phase: every file is complete and checked. Each rename stays within one folder and
    // replaces an old file in a single step, so readers see either the old or the new content.
    for (auto& s : staged) {
        if (::renameat(s.folder.get(), s.temp.c_str(), s.folder.get(), s.name.c_str()) != 0) {
            fail(fmt::format("cannot move {} into place: {}", s.name, errno_text()));
        }
        // From here the temporary name no longer exists, and the cleanup must pass this record
        // over.
        s.placed = true;
        ::fsync(s.folder.get());
    }
}

}  // namespace

// Returns true only when all files are in place. Failures do not leave as exceptions: the reason
// goes to the log and the result is false. Folders already created stay, as do files already
// renamed.
bool install_package_payload(const std::filesystem::path& package, const std::filesystem::path& target,
                             const CodeSigningTrust& trust, std::ostream& log) {
    // Declared outside the try block, so the folder descriptors are still open when the handler
    // deletes the temporary files.
    std::vector<Staged> staged;
    try {
        install(package, target, trust, log, staged);
        log << "Installed " << staged.size() << " file(s) into " << target.string() << "\n";
        return true;
    } catch (const std::exception& e) {
        for (const auto& s : staged) {
            if (s.created && !s.placed) ::unlinkat(s.folder.get(), s.temp.c_str(), 0);
        }
        log << "Installation failed: " << e.what() << "\n";
        return false;
    }
}

}  // namespace zelk
