#include "platform/md5_digest.h"

namespace platform {

std::string md5_hex(const std::array<unsigned char, md5_bytes>& digest) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        hex.push_back(hex_digits[byte >> 4]);
        hex.push_back(hex_digits[byte & 0x0f]);
    }
    return hex;
}

}  // namespace platform
