/*
 * Builds signed installer packages for tests out of files held in memory. `build` writes the
 * payload to a source folder and leaves the manifest and the signing to the make_pki.py script,
 * while `build_raw` passes on the manifest text and the entries as given, so the two may disagree.
 * Both keep their scratch folders under dir_ and share counter_, but the zip is named after `name`
 * alone, so a second package of the same name goes to the same path.
 */
#include "core/package/testing/package_fixture.h"

#include "core/utils.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

namespace zelk::testing {
namespace {

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex_encode(digest, sizeof(digest));
}

void write_bytes(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// `dir` is moved from by the time pki_ is made, so pki_ reads the member; this needs dir_ to stay
// declared before pki_.
VendorPackages::VendorPackages(std::filesystem::path dir) : dir_(std::move(dir)), pki_(dir_) {
    pki_.issue("vendor", TestPki::CertOptions("codesign").ou(kTeam));
}

std::string VendorPackages::manifest_for(const std::vector<PayloadFile>& files) {
    // An explicit array makes an empty file list come out as [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files) {
        list.push_back({{"mode", f.mode}, {"path", f.path}, {"sha256", sha256_hex(f.content)},
                        {"size", f.content.size()}});
    }
    return nlohmann::json{{"files", list}}.dump();
}

std::filesystem::path VendorPackages::build(const std::string& name, const std::vector<PayloadFile>& files,
                                            const std::string& signer) {
    // The counter gives a repeated name a fresh folder, so files of an earlier build cannot slip
    // into this package.
    const auto source = dir_ / fmt::format("src-{}-{}", name, ++counter_);
    std::filesystem::create_directories(source);
    for (const auto& f : files) {
        // The mode is set after the content: the stream creates the file under the umask, and a
        // mode such as 0444 would stop an ordinary user from opening it for writing.
        write_bytes(source / f.path, f.content);
        ::chmod((source / f.path).c_str(), f.mode);
    }
    const auto out = dir_ / (name + ".zip");
    const int rc = run_process({python3_path(), (source_dir() / "tools/pki/make_pki.py").string(), "build-package",
                                "--signer", (dir_ / signer).string(), "--from", source.string(), "--out",
                                out.string()});
    if (rc != 0) throw std::runtime_error("build-package failed");
    return out;
}

std::filesystem::path VendorPackages::build_raw(const std::string& name, const std::string& manifest,
                                                const std::vector<std::pair<std::string, std::string>>& entries,
                                                const std::string& signer, bool signed_) {
    const auto scratch = dir_ / fmt::format("raw-{}-{}", name, ++counter_);
    std::filesystem::create_directories(scratch);
    write_bytes(scratch / "manifest.json", manifest);
    std::vector<std::pair<std::string, std::filesystem::path>> extra;
    int i = 0;
    for (const auto& [entry, content] : entries) {
        // Entries are stored under a running number, so an entry name that is repeated or holds
        // ".." never becomes a path on disk here.
        const auto file = scratch / fmt::format("entry-{}", i++);
        write_bytes(file, content);
        extra.emplace_back(entry, file);
    }
    const auto out = dir_ / (name + ".zip");
    pki_.package(signer, scratch / "manifest.json", out, extra, signed_);
    return out;
}

}  // namespace zelk::testing
