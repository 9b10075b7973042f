#pragma once

#include "core/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The one code-signature scheme of the program (GUI peer, engine package, self-update installer):
// a detached CMS signature (DER) over the bytes, verified against a pinned trust anchor only (never
// the system store). The signer's certificate must carry the codeSigning extended key usage and its
// first subject OU must equal the expected team identifier exactly.
namespace zelk {

struct CodeSigningTrust {
    std::filesystem::path anchor_pem;  // PEM file with the trusted certificate(s)
    std::string team_id;
};

// Valid, or why the check failed.
using SignatureCheck = Result<void>;

SignatureCheck verify_code_signature(std::string_view content, std::string_view signature_der,
                                     const CodeSigningTrust& trust);

// Streams the file, so large packages are never held in memory.
SignatureCheck verify_file_signature(const std::filesystem::path& file, const std::filesystem::path& signature_file,
                                     const CodeSigningTrust& trust);

// Package zip: checks "manifest.json.p7s" over "manifest.json"; on success hands out the verified manifest.
// The payload digests listed in the manifest are the installer's to check.
inline constexpr const char* kPackageManifestName = "manifest.json";
inline constexpr const char* kPackageSignatureName = "manifest.json.p7s";
SignatureCheck verify_package_signature(const std::filesystem::path& package, const CodeSigningTrust& trust,
                                        std::string* verified_manifest = nullptr);

// Valid only for a package signed by the given team under the pinned anchor; logs the reason otherwise too.
SignatureCheck verify_installer_signature(const std::filesystem::path& installer, const CodeSigningTrust& trust);

}  // namespace zelk
