/*
 * Encrypts and decrypts whole strings with AES-256-CBC through OpenSSL's EVP interface. Both
 * public functions go through run_cipher(), which differs between them only in the direction flag
 * and the error texts. Each call has its own cipher context, so no state is kept between calls,
 * and a failing step returns its message instead of partial output.
 */
#include "storage/aes_cbc.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace zelk {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlockSize = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

CipherResult failure(const char* text) {
    return fail(text);
}

CipherResult run_cipher(std::string_view input, std::string_view key, std::string_view iv, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return failure("Failed to create a cipher context");
    }
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
    // The cipher reads exactly 32 and 16 bytes: shorter texts would be read past their end.
    bool sizes_ok = key.size() == kKeySize && iv.size() == kIvSize;
    // Wrong sizes skip the OpenSSL call and end in the same init error as a failure inside it.
    int ok = sizes_ok ? EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_bytes, iv_bytes, encrypt ? 1 : 0)
                      : 0;
    if (ok != 1) {
        return failure(encrypt ? "Failed to init the encryption" : "Failed to init the decryption");
    }
    // Room for the input plus one block of padding, so no length can overflow the buffer.
    if (input.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize) {
        return failure(encrypt ? "Failed to update the encryption" : "Failed to update the decryption");
    }
    std::string out(input.size() + kBlockSize, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    // Update may hold bytes back: of 60 bytes to encrypt it writes 48 and keeps 12 for the final
    // step.
    if (EVP_CipherUpdate(ctx.get(), out_bytes, &written, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1) {
        return failure(encrypt ? "Failed to update the encryption" : "Failed to update the decryption");
    }
    int final_written = 0;
    // Encrypting, this pads and writes the last block, even for empty input. Decrypting, it checks
    // the padding, so empty input or a length that is not a multiple of 16 fails here.
    if (EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
        return failure(encrypt ? "Failed to finalize the encryption" : "Failed to finalize the decryption");
    }
    // Cuts the spare room off: 60 bytes of plaintext had a buffer of 76 and leave 48 + 16 = 64.
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return out;
}

}  // namespace

CipherResult aes256_cbc_encrypt(std::string_view plaintext, std::string_view key, std::string_view iv) {
    return run_cipher(plaintext, key, iv, true);
}

CipherResult aes256_cbc_decrypt(std::string_view ciphertext, std::string_view key, std::string_view iv) {
    return run_cipher(ciphertext, key, iv, false);
}

}  // namespace zelk
