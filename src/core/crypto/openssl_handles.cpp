#include "core/crypto/openssl_handles.h"

#include <openssl/err.h>

namespace zelk {

std::string openssl_error_text(const char* if_none) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return if_none;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace zelk
