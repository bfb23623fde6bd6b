#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/sockets.h"
#include "platform/win32.h"

namespace platform {

namespace {

/// How long accept_connection waits for a connection before it gives EAGAIN: a blocked
/// accept is not woken by anything short of closing its socket under it.
constexpr int accept_wait_ms = 100;

/// The sockets a process may hold, for its connection limit (768 connections after the
/// reserve): the system sets none, but with no epoll an event thread polls every socket it
/// holds on each of its turns, and under Wine each poll costs the Wine server work for
/// every socket (measured under Wine 8 with 15 event threads: beside 1,500 idle connections
/// a keep-alive client got 80 answers a second, beside 500 about 700, alone 3,000).
constexpr std::uint64_t windows_socket_limit = 1024;

SOCKET native(socket_handle s) {
    return static_cast<SOCKET>(s);
}

std::error_code error_of(int err) {
    switch (err) {
        case WSAEADDRINUSE:
            return std::make_error_code(std::errc::address_in_use);
        case WSAEADDRNOTAVAIL:
            return std::make_error_code(std::errc::address_not_available);
        case WSAEACCES:
            return std::make_error_code(std::errc::permission_denied);
        case WSAEINTR:
            return std::make_error_code(std::errc::interrupted);
        case WSAEWOULDBLOCK:
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        case WSAECONNABORTED:
            return std::make_error_code(std::errc::connection_aborted);
        case WSAECONNRESET:
            return std::make_error_code(std::errc::connection_reset);
        case WSAEMFILE:
            return std::make_error_code(std::errc::too_many_files_open);
        case WSAENOBUFS:
            return std::make_error_code(std::errc::no_buffer_space);
        case WSA_NOT_ENOUGH_MEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        case WSAENOTSOCK:
            return std::make_error_code(std::errc::not_a_socket);
        case WSAEINVAL:
            return std::make_error_code(std::errc::invalid_argument);
        case WSAEAFNOSUPPORT:
            return std::make_error_code(std::errc::address_family_not_supported);
        case WSAENETDOWN:
            return std::make_error_code(std::errc::network_down);
        default:
            return {err, std::system_category()};
    }
}

std::error_code last_error() {
    return error_of(::WSAGetLastError());
}

bool set_non_blocking(SOCKET s) {
    u_long on = 1;
    // FIONBIO's value has its top bit set; the call takes it as a long.
    return ::ioctlsocket(s, static_cast<long>(static_cast<unsigned long>(FIONBIO)), &on) == 0;
}

// Whether the peer has closed its end or reset the connection, with nothing left unread,
// for a socket that polled readable (so that the peek can't wait). A peek, unlike a count
// of unread bytes, can't be misled by an event thread that reads the socket meanwhile: the
// end of the stream, once seen, stays.
bool ended_with_nothing_unread(SOCKET s) {
    char byte = 0;
    const int n = ::recv(s, &byte, 1, MSG_PEEK);
    if (n >= 0) return n == 0;
    const int err = ::WSAGetLastError();
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENETRESET;
}

constexpr SHORT readable_or_ended = POLLRDNORM | POLLHUP | POLLERR;

}  // namespace

void start_sockets() {
    static const int result = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0) throw std::system_error(error_of(result), "WSAStartup");
}

std::uint64_t socket_limit(std::uint64_t unlimited) {
    return std::min(unlimited, windows_socket_limit);
}

socket_handle listen_on_loopback(std::uint16_t port, int backlog, std::error_code& error) {
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = last_error();
        return no_socket;
    }
    // SO_REUSEADDR would let another socket take the port from under this one here.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Non-blocking, so that of two threads woken for one connection the second is not left
    // waiting in accept.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, backlog) != 0 || !set_non_blocking(s)) {
        error = last_error();
        ::closesocket(s);
        return no_socket;
    }
    return static_cast<socket_handle>(s);
}

std::uint16_t local_port(socket_handle listener, std::error_code& error) {
    sockaddr_in bound{};
    int size = sizeof bound;
    if (::getsockname(native(listener), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        error = last_error();
        return 0;
    }
    return ::ntohs(bound.sin_port);
}

socket_handle accept_connection(socket_handle listener, sockaddr_storage& peer,
                                std::size_t& peer_size, std::error_code& error) {
    WSAPOLLFD waiting{native(listener), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&waiting, 1, accept_wait_ms);
    if (ready < 0) {
        error = last_error();
        return no_socket;
    }
    if (ready == 0) {
        error = std::make_error_code(std::errc::resource_unavailable_try_again);
        return no_socket;
    }
    int size = sizeof peer;
    const SOCKET s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &size);
    if (s == INVALID_SOCKET) {
        const int err = ::WSAGetLastError();
        // A connection reset before it was taken, as ECONNABORTED on POSIX systems.
        error = err == WSAECONNRESET ? std::make_error_code(std::errc::connection_aborted)
                                     : error_of(err);
        return no_socket;
    }
    // A taken socket inherits the listener's mode, non-blocking; and its handle is not
    // inherited by child processes.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    peer_size = static_cast<std::size_t>(size);
    return static_cast<socket_handle>(s);
}

void interrupt_accepts(socket_handle) noexcept {
    // Each wait in accept_connection ends by itself within accept_wait_ms.
}

void close_socket(socket_handle socket) noexcept {
    ::closesocket(native(socket));
}

void shut_down_socket(socket_handle socket) noexcept {
    ::shutdown(native(socket), SD_BOTH);
}

bool peer_hung_up(socket_handle socket) noexcept {
    WSAPOLLFD p{native(socket), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    return (p.revents & POLLRDNORM) != 0 && ended_with_nothing_unread(native(socket));
}

std::ptrdiff_t receive_arrived(socket_handle socket, char* buffer, std::size_t size,
                               std::error_code& error) noexcept {
    // A connection's socket is non-blocking (accept_connection).
    const int n =
        ::recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (n >= 0) return n;
    error = last_error();
    return -1;
}

bool wait_readable(socket_handle socket, int limit_ms) noexcept {
    WSAPOLLFD p{native(socket), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, limit_ms) > 0;
}

void find_hung_up(const std::vector<socket_handle>& sockets, std::vector<std::size_t>& hung_up) {
    thread_local std::vector<WSAPOLLFD> polled;
    polled.clear();
    for (const socket_handle s : sockets) polled.push_back({native(s), POLLRDNORM, 0});
    if (polled.empty() || ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), 0) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & readable_or_ended) == 0) continue;
        if (ended_with_nothing_unread(polled[i].fd)) hung_up.push_back(i);
    }
}

bool set_corked(socket_handle, bool) noexcept {
    return false;
}

std::optional<socket_traffic> traffic_of(socket_handle) noexcept {
    return std::nullopt;
}

bool socket_traffic_known() noexcept {
    return false;
}

}  // namespace platform
