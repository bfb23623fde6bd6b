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

static_assert(sizeof(sockaddr_storage) <= peer_address::capacity);
static_assert(alignof(sockaddr_storage) <= alignof(peer_address));

namespace {

// The family of the address in `bytes`, which holds at least a sockaddr's worth.
int family_of(const void* bytes) {
    sockaddr head{};
    std::memcpy(&head, bytes, sizeof head);
    return head.sa_family;
}

}  // namespace

std::string address_text(const peer_address& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = peer.size >= sizeof(sockaddr) ? family_of(peer.bytes) : AF_UNSPEC;
    if (family == AF_INET && peer.size >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, peer.bytes, sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (family == AF_INET6 && peer.size >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, peer.bytes, sizeof in6);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return "unknown";
    }
    return text;
}

peer_address peer_address_at(const void* system_address) {
    peer_address peer;
    const int family = family_of(system_address);
    if (family == AF_INET) peer.size = sizeof(sockaddr_in);
    if (family == AF_INET6) peer.size = sizeof(sockaddr_in6);
    std::memcpy(peer.bytes, system_address, peer.size);
    return peer;
}

bool is_ipv6_address(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminator, so a text of that length is already too long.
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

}  // namespace platform
