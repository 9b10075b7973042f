#pragma once

// One-time codes for a second login factor: Base32 secrets, HMAC-SHA1 and six-digit time-step codes
// (RFC 4226 / RFC 6238). Everything works on caller-supplied buffers; nothing allocates or throws.

#include <cstdint>

namespace zelk::rt {

// Lenient RFC 4648 Base32: blanks, tabs, line ends and '-' are skipped, letters in either case, '0', '1' and
// '8' read as 'O', 'L' and 'B'. Any other character ('=' included) gives -1. Reads until a zero byte or until
// `size` bytes are written; leftover bits are dropped. A zero byte follows the data when there is room.
// Answers the number of bytes written (0 when size <= 0).
int base32_decode(const char* text, std::uint8_t* out, int size);

// Base32 without '=' padding; the last group is filled with zero bits. Stops when the buffer is full; a zero
// byte follows when there is room. Answers the number of characters written, -1 for a length outside
// 0..2^28.
int base32_encode(const std::uint8_t* data, int length, char* out, int size);

// HMAC-SHA1 (RFC 2104). `out` is zeroed for its whole length, then receives up to 20 bytes of the MAC.
// A key length of 0 or below means an empty key.
void hmac_sha1(const std::uint8_t* key, int key_length, const std::uint8_t* message, int message_length,
               std::uint8_t* out, int out_length);

// The six-digit code (0..999999) of one counter for a Base32 secret of 1 to 160 characters; -1 when the
// secret is out of range or does not decode.
int totp_compute_code(const char* secret, std::uint64_t counter);

// Whether `code` is the code of a step from `steps_back` steps before to `steps_ahead` steps after the step
// holding `time` (step counter taken as 32 bits). A step of 0 or below, a code outside 0..999999 and a secret
// that does not decode never match.
bool totp_check_code(const char* secret, int code, std::int64_t time, std::int64_t step, std::uint32_t steps_back,
                     std::uint32_t steps_ahead);

}  // namespace zelk::rt
