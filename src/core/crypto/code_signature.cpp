#include "core/crypto/code_signature.h"

#include "core/crypto/openssl_handles.h"
#include "core/logging.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unzip.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace zelk {
namespace {

constexpr std::size_t kMaxManifestSize = 16u * 1024 * 1024;
constexpr std::size_t kMaxSignatureSize = 1024u * 1024;

using CmsPtr = OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

std::optional<std::string> first_ou(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// OpenSSL's reason with the detail it attaches to it: a signature's verification names only "certificate verify
// error", the chain's own reason ("unable to get local issuer certificate", "certificate has expired") is the detail.
std::string error_text_with_detail() {
    const char* data = nullptr;
    int flags = 0;
    std::string detail;
    if (ERR_peek_error_data(&data, &flags) != 0 && data != nullptr && (flags & ERR_TXT_STRING) != 0) detail = data;
    std::string text = openssl_error_text();
    return detail.empty() ? text : fmt::format("{} ({})", text, detail);
}

SignatureCheck check_signer(X509* signer, const std::string& team_id) {
    // Without the extension OpenSSL reports "any usage"; a code signer must state codeSigning explicitly.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
        return fail("signer certificate lacks the codeSigning extended key usage");
    }
    auto ou = first_ou(signer);
    if (!ou) {
        return fail("signer certificate has no organisational unit");
    }
    if (*ou != team_id) {
        return fail(fmt::format("signer team identifier {} is not the expected {}", *ou, team_id));
    }
    return {};
}

SignatureCheck verify(BIO* content, std::string_view signature_der, const CodeSigningTrust& trust) {
    ERR_clear_error();
    if (trust.team_id.empty()) {
        return fail("no team identifier configured");
    }
    if (signature_der.empty()) {
        return fail("empty signature");
    }
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), trust.anchor_pem.c_str()) != 1) {
        return fail(fmt::format("cannot load trust anchor {}: {}", trust.anchor_pem.string(), openssl_error_text()));
    }
    // The anchor file is trusted as it stands; the leaf's purpose is checked below (codeSigning),
    // not by the S/MIME default of CMS_verify.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    BioPtr sig_bio(BIO_new_mem_buf(signature_der.data(), static_cast<int>(signature_der.size())));
    CmsPtr cms(sig_bio ? d2i_CMS_bio(sig_bio.get(), nullptr) : nullptr);
    if (!cms) {
        return fail(fmt::format("signature is not a DER CMS structure: {}", openssl_error_text()));
    }
    if (CMS_verify(cms.get(), nullptr, store.get(), content, nullptr, CMS_BINARY | CMS_DETACHED) != 1) {
        return fail(fmt::format("signature verification failed: {}", error_text_with_detail()));
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (signers == nullptr || sk_X509_num(signers) != 1) {
        int count = signers ? sk_X509_num(signers) : 0;
        sk_X509_free(signers);
        return fail(fmt::format("expected exactly one signer, found {}", count));
    }
    auto result = check_signer(sk_X509_value(signers, 0), trust.team_id);
    sk_X509_free(signers);
    return result;
}

// Reads one entry of an open zip, refusing entries above `limit` bytes.
std::optional<std::string> read_zip_entry(unzFile zip, const char* name, std::size_t limit, std::string& error) {
    if (unzLocateFile(zip, name, 1) != UNZ_OK) {
        error = fmt::format("package has no {}", name);
        return std::nullopt;
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.uncompressed_size > limit) {
        error = fmt::format("package entry {} is unreadable or too large", name);
        return std::nullopt;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        error = fmt::format("cannot open package entry {}", name);
        return std::nullopt;
    }
    std::string data;
    char buffer[16384];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > limit) {
            break;
        }
    }
    // unzCloseCurrentFile reports a CRC mismatch of the entry.
    int close_rc = unzCloseCurrentFile(zip);
    if (n < 0 || close_rc != UNZ_OK || data.size() > limit) {
        error = fmt::format("package entry {} is damaged", name);
        return std::nullopt;
    }
    return data;
}

}  // namespace

SignatureCheck verify_code_signature(std::string_view content, std::string_view signature_der,
                                     const CodeSigningTrust& trust) {
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) {
        return fail("out of memory");
    }
    return verify(bio.get(), signature_der, trust);
}

SignatureCheck verify_file_signature(const std::filesystem::path& file, const std::filesystem::path& signature_file,
                                     const CodeSigningTrust& trust) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return fail(fmt::format("{} is not a readable file", file.string()));
    }
    auto size = std::filesystem::file_size(signature_file, ec);
    if (ec || size > kMaxSignatureSize) {
        return fail(fmt::format("signature {} is missing or too large", signature_file.string()));
    }
    BioPtr sig(BIO_new_file(signature_file.c_str(), "rb"));
    BioPtr content(BIO_new_file(file.c_str(), "rb"));
    if (!sig || !content) {
        ERR_clear_error();
        return fail(fmt::format("cannot open {} or its signature", file.string()));
    }
    std::string der(size, '\0');
    if (size > 0 && BIO_read(sig.get(), der.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        return fail(fmt::format("cannot read signature {}", signature_file.string()));
    }
    return verify(content.get(), der, trust);
}

SignatureCheck verify_package_signature(const std::filesystem::path& package, const CodeSigningTrust& trust,
                                        std::string* verified_manifest) {
    unzFile zip = unzOpen64(package.c_str());
    if (zip == nullptr) {
        return fail(fmt::format("{} is not a readable package", package.string()));
    }
    std::string error;
    auto manifest = read_zip_entry(zip, kPackageManifestName, kMaxManifestSize, error);
    auto signature = manifest ? read_zip_entry(zip, kPackageSignatureName, kMaxSignatureSize, error) : std::nullopt;
    unzClose(zip);
    if (!manifest || !signature) {
        return fail(error);
    }
    auto result = verify_code_signature(*manifest, *signature, trust);
    if (result && verified_manifest != nullptr) {
        *verified_manifest = std::move(*manifest);
    }
    return result;
}

SignatureCheck verify_installer_signature(const std::filesystem::path& installer, const CodeSigningTrust& trust) {
    auto result = verify_package_signature(installer, trust);
    if (!result) {
        SPDLOG_LOGGER_ERROR(get_logger("ssl-utils"), "Installer signature check failed for {}: {}",
                            installer.string(), result.error().message);
    }
    return result;
}

}  // namespace zelk
