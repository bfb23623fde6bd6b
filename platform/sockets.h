// The TCP sockets of the HTTP layer: a listening socket on 127.0.0.1, taking
// connections from it, and what the server asks of a connection's socket
// that the HTTP library leaves to it (has the peer hung up, how much waits
// unread, shutting it down, corking a file answer). A socket is a file
// descriptor on POSIX systems and a SOCKET on Windows, where the system's
// socket library is started once for the process by start_sockets.
//
// Errors are std::error_code values of the generic category (errno values)
// wherever the system's error has such a meaning (EADDRINUSE, EMFILE,
// ECONNABORTED, EAGAIN...), so that one comparison serves both sides; others
// keep their own code in the system category. Nothing throws but
// start_sockets. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct sockaddr;
struct sockaddr_storage;

namespace platform {

#ifdef _WIN32
using socket_handle = std::uintptr_t;  ///< a SOCKET
inline constexpr socket_handle no_socket = ~socket_handle{0};
#else
using socket_handle = int;  ///< a file descriptor
inline constexpr socket_handle no_socket = -1;
#endif

/// Starts the system's socket library for the process, once, however often it is called
/// (Windows' WSAStartup; nothing on POSIX systems). Throws std::system_error when it can't.
void start_sockets();

/// The sockets (or descriptors) the process may hold at once: the descriptor limit on POSIX
/// systems (RLIMIT_NOFILE; `unlimited` when there is none), a fixed figure on Windows, which
/// sets no such limit but polls every socket of an event thread on each turn.
std::uint64_t socket_limit(std::uint64_t unlimited);

/// A listening socket on 127.0.0.1 port `port` (0: a free one the system picks), which no
/// other socket may share, with room for `backlog` connections waiting to be taken, not
/// inherited by child processes; no_socket with `error` set when it can't be made.
socket_handle listen_on_loopback(std::uint16_t port, int backlog, std::error_code& error);

/// The local port `listener` is bound to; 0 with `error` set when the system can't tell.
std::uint16_t local_port(socket_handle listener, std::error_code& error);

/// Takes one connection from `listener`, non-blocking and not inherited, with its peer's
/// address in `peer` (`peer_size` bytes of it). Waits for one; on Windows at most a tenth of
/// a second, then gives EAGAIN, so that a thread that takes connections sees a stop soon.
/// On failure no_socket, with `error` set.
socket_handle accept_connection(socket_handle listener, sockaddr_storage& peer,
                                std::size_t& peer_size, std::error_code& error);

/// Wakes the threads waiting in accept_connection on `listener`, which then fail at once
/// (on Windows their wait ends by itself); the listener stays open until close_socket.
void interrupt_accepts(socket_handle listener) noexcept;

/// Closes `socket`; errors are ignored.
void close_socket(socket_handle socket) noexcept;

/// Shuts `socket` down both ways: the peer sees the end of the stream, and whoever waits to
/// read from it locally sees it end too. The socket stays open until close_socket.
void shut_down_socket(socket_handle socket) noexcept;

/// Whether the peer of `socket` has closed its end or reset the connection.
bool peer_hung_up(socket_handle socket) noexcept;

/// Reads from `socket` what has arrived, up to `size` bytes into `buffer`, without waiting:
/// the bytes read; 0 at the end of the stream; -1 with `error` set (EAGAIN when nothing has
/// arrived). An interrupted read is tried again.
std::ptrdiff_t receive_arrived(socket_handle socket, char* buffer, std::size_t size,
                               std::error_code& error) noexcept;

/// Waits up to `limit_ms` milliseconds for bytes (or the end of the stream, or an error) to
/// read on `socket`; false when none came.
bool wait_readable(socket_handle socket, int limit_ms) noexcept;

/// Appends to `hung_up` the positions in `sockets` of those whose peer has closed its end
/// or reset the connection with nothing left unread, in one poll of them all. The poll set
/// is kept by the calling thread, so that a repeated sweep reuses its memory.
void find_hung_up(const std::vector<socket_handle>& sockets, std::vector<std::size_t>& hung_up);

/// What the system knows of a connection's recent traffic, by its own clock (which runs on
/// while the process is stopped).
struct socket_traffic {
    std::int64_t since_received_ms = 0;  ///< since data last arrived from the peer
    std::int64_t since_sent_ms = 0;      ///< since data last left for the peer
    std::uint64_t unsent_bytes = 0;      ///< bytes written that the peer has not yet taken
};

/// The traffic of `socket`; nullopt where the system does not tell (Windows) or the socket
/// is gone.
std::optional<socket_traffic> traffic_of(socket_handle socket) noexcept;

/// Whether traffic_of tells anything on this system.
bool socket_traffic_known() noexcept;

/// Holds back (`on`) or lets go the partial segments of `socket`, so that an answer's
/// header and the start of its body leave together; false where the system has no such
/// control (Windows), which changes nothing but the packets.
bool set_corked(socket_handle socket, bool on) noexcept;

/// The IPv4 or IPv6 address of `address` as text; "unknown" for another family.
std::string address_text(const sockaddr* address);

/// Whether `text` is an IPv6 address in text form (as inside a URL's brackets).
bool is_ipv6_address(std::string_view text);

}  // namespace platform
