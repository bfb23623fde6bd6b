#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sockets.h"

namespace platform {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

void start_sockets() {}

std::uint64_t socket_limit(std::uint64_t unlimited) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return unlimited;
    }
    return limit.rlim_cur;
}

socket_handle listen_on_loopback(std::uint16_t port, int backlog, std::error_code& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = last_error();
        return no_socket;
    }
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT; on Linux a
    // second listener on the port is still refused.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        // Read before close, which may overwrite errno.
        error = last_error();
        ::close(fd);
        return no_socket;
    }
    return fd;
}

std::uint16_t local_port(socket_handle listener, std::error_code& error) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        error = last_error();
        return 0;
    }
    return ntohs(bound.sin_port);
}

socket_handle accept_connection(socket_handle listener, sockaddr_storage& peer,
                                std::size_t& peer_size, std::error_code& error) {
    socklen_t size = sizeof peer;
    // The flags are set as the socket is created, so no fork and exec in between can leak it; on
    // Linux the listener's own flags are not inherited.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return no_socket;
    }
    peer_size = size;
    return fd;
}

// A blocked accept returns once its listening socket is shut down.
void interrupt_accepts(socket_handle listener) noexcept {
    ::shutdown(listener, SHUT_RDWR);
}

void close_socket(socket_handle socket) noexcept {
    ::close(socket);
}

void shut_down_socket(socket_handle socket) noexcept {
    ::shutdown(socket, SHUT_RDWR);
}

bool peer_hung_up(socket_handle socket) noexcept {
    pollfd p{socket, POLLRDHUP, 0};
    // poll reports POLLHUP and POLLERR without being asked for them. Unread bytes don't matter
    // here, unlike in find_hung_up.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::ptrdiff_t receive_arrived(socket_handle socket, char* buffer, std::size_t size,
                               std::error_code& error) noexcept {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = last_error();
        return -1;
    }
}

bool wait_readable(socket_handle socket, int limit_ms) noexcept {
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    // An interrupted or failed poll returns -1 and so counts as nothing having come.
    return ::poll(&p, 1, limit_ms) > 0;
}

void find_hung_up(const std::vector<socket_handle>& sockets, std::vector<std::size_t>& hung_up) {
    thread_local std::vector<pollfd> polled;
    // Clearing keeps the capacity; the entries are refilled in the order of `sockets`, so index i
    // means the same socket in both.
    polled.clear();
    for (const socket_handle s : sockets) polled.push_back({s, POLLRDHUP, 0});
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        int unread = 0;
        // A peer that sent 20 bytes and then closed is passed over while those 20 wait, and is
        // reported by a sweep after they have been read.
        if (::ioctl(polled[i].fd, FIONREAD, &unread) == 0 && unread == 0) hung_up.push_back(i);
    }
}

bool set_corked(socket_handle socket, bool on) noexcept {
    const int value = on ? 1 : 0;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

std::optional<socket_traffic> traffic_of(socket_handle socket) noexcept {
#ifdef TCP_INFO
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    int queued = 0;
    if (::ioctl(socket, TIOCOUTQ, &queued) != 0) queued = 0;
    socket_traffic traffic;
    traffic.since_received_ms = info.tcpi_last_data_recv;
    traffic.since_sent_ms = info.tcpi_last_data_sent;
    traffic.unsent_bytes = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
    return traffic;
#else
    (void)socket;
    return std::nullopt;
#endif
}

bool socket_traffic_known() noexcept {
#ifdef TCP_INFO
    return true;
#else
    return false;
#endif
}

}  // namespace platform
