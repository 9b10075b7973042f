#pragma once

// Signed packages for tests: a vendor PKI made at test time and signed packages built with
// tools/pki/make_pki.py (well-formed ones from a folder, broken ones from a hand-made manifest).

#include "core/crypto/code_signature.h"
#include "core/crypto/testing/test_pki.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zelk::testing {

struct PayloadFile {
    std::string path;
    std::string content;
    std::uint32_t mode = 0644;
};

class VendorPackages {
public:
    static constexpr const char* kTeam = "TESTTEAM01";

    // Makes the vendor CA and the code signer "vendor" (OU kTeam) in the folder.
    explicit VendorPackages(std::filesystem::path dir);

    TestPki& pki() { return pki_; }
    const std::filesystem::path& dir() const { return dir_; }
    CodeSigningTrust trust() const { return {pki_.ca_cert(), kTeam}; }

    // A package of the files, built from a folder by the package builder and signed by `signer`.
    std::filesystem::path build(const std::string& name, const std::vector<PayloadFile>& files,
                                const std::string& signer = "vendor");
    // A package with the manifest text given as is and the zip entries given (name, content).
    std::filesystem::path build_raw(const std::string& name, const std::string& manifest,
                                    const std::vector<std::pair<std::string, std::string>>& entries,
                                    const std::string& signer = "vendor", bool signed_ = true);

    // The manifest text that lists the files.
    static std::string manifest_for(const std::vector<PayloadFile>& files);

private:
    std::filesystem::path dir_;
    TestPki pki_;
    int counter_ = 0;
};

}  // namespace zelk::testing
