#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace zelk {

// Output of a cipher helper, or the step of the cipher that failed.
using CipherResult = Result<std::string>;

// AES-256-CBC with PKCS#7 padding. The key is 32 bytes and the vector 16 bytes, taken as they are;
// other lengths fail at init. Any input length is accepted. Never throws.
CipherResult aes256_cbc_encrypt(std::string_view plaintext, std::string_view key, std::string_view iv);
CipherResult aes256_cbc_decrypt(std::string_view ciphertext, std::string_view key, std::string_view iv);

}  // namespace zelk
