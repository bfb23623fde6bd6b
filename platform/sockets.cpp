// What both platforms' sockets share: addresses as text.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/sockets.h"

namespace platform {

std::string address_text(const sockaddr* address) {
    // Large enough for either family, terminator included; zero-filled, so a failed conversion
    // yields an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied out rather than read through a cast pointer, which keeps clear of aliasing and
        // alignment rules.
        std::memcpy(&in, address, sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return "unknown";
    }
    return text;
}

bool is_ipv6_address(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminator, so a text of that length is already too long.
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

}  // namespace platform
