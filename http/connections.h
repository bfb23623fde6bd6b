// The open connections, and the limits that keep one kind of client from
// taking them all:
// - the connection limit follows the process's descriptor limit (a fixed
//   figure where the system has none: platform::socket_limit), keeping a
//   reserve for spool, store and log files and the server's own descriptors;
// - a request head must be complete within head_deadline_seconds of the
//   connection's start (or of the previous answer on a kept-alive one);
// - a body must arrive at min_body_bytes_per_second on average over every
//   body_rate_window_seconds, counted only while the server waits for it;
// - a connection idle for idle_timeout_seconds (no byte of a head from its
//   client, or none of an answer taken by it) is closed: by this table where
//   the system tells a socket's traffic (POSIX systems), by the HTTP library
//   elsewhere (library_idle_timeout_seconds);
// - none of these counts time in which the process did not run (stopped by
//   SIGSTOP, suspended with its machine, held in a debugger): the deadline
//   thread, which wakes every second, takes a round that comes more than two
//   seconds late as such a gap and moves every clock of the table past it;
// - near the limit, the connections still waiting for a head are shed,
//   oldest first, so that a new client finds room; at the limit, with none
//   to shed, a new connection is refused at once.
// A connection is closed by shutting its socket down; the event thread that
// owns it then sees the end of its stream and closes it. Every function is
// thread-safe; none throws but start_connection_table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets.h"

namespace http {

/// A head slower than this is cut off, however steadily it trickles.
inline constexpr unsigned head_deadline_seconds = 30;
/// A body slower than this on average over a window is cut off.
inline constexpr std::uint64_t min_body_bytes_per_second = 1024;
/// The window over which a body's rate is averaged.
inline constexpr unsigned body_rate_window_seconds = 10;
/// The ceiling of the connection limit, whatever the descriptor limit:
/// bounds the memory that open connections can take.
inline constexpr std::size_t max_connections = 8192;

/// What a connection is doing; only the first two are the client's turn.
enum class connection_phase : unsigned char {
    awaiting_head,   ///< new, or kept alive after an answer
    receiving_body,  ///< the server reads the body as it comes
    serving,         ///< the server is working on the answer or sending it
};

/// What a connection's event thread tells the table of it. What the table keeps of it
/// besides (whether it is shut, its body rate's window) is the table's own, under its lock.
struct connection_entry {
    const platform::socket_handle socket;
    const std::size_t slot;  ///< its place in the table, for as long as it is there
    std::atomic<connection_phase> phase{connection_phase::awaiting_head};
    std::atomic<std::int64_t> phase_since_ms{0};  ///< when the phase began (steady clock)
    std::atomic<std::uint64_t> body_bytes{0};     ///< body bytes received in all
};

struct connection_table;

/// The connection limit for a descriptor limit of `descriptor_limit`.
std::size_t connection_limit_for(std::uint64_t descriptor_limit);

/// A table for at most `limit` connections, with its own thread that
/// applies the deadlines once a second.
std::unique_ptr<connection_table, void (*)(connection_table*)> start_connection_table(
    std::size_t limit);

/// Whether one more connection may be taken; sheds head-less connections
/// when the table is near its limit. Where every socket is taken but shed
/// ones are about to close, waits up to half a second for their room.
bool admit_connection(connection_table& table) noexcept;

/// Waits up to `limit` while every socket the table may hold is taken but
/// some of them, shed, are about to be closed: a new client waits for the
/// room they leave instead of being refused.
void wait_for_room(connection_table& table, std::chrono::milliseconds limit) noexcept;

/// Registers a new connection on `socket`; nullptr when out of memory.
connection_entry* add_connection(connection_table& table, platform::socket_handle socket) noexcept;

/// Forgets a connection; its socket must still be open.
void remove_connection(connection_table& table, connection_entry* entry) noexcept;

/// Moves a connection to `phase`, from now.
void set_phase(connection_entry& entry, connection_phase phase) noexcept;

/// Connections open now.
std::size_t open_connections(connection_table& table) noexcept;

/// The limit the table was made with.
std::size_t connection_limit(const connection_table& table) noexcept;

/// Whether this table applies the idle timeout itself, and the HTTP library must not.
bool library_idle_timeout_off() noexcept;

/// The idle timeout to give the HTTP library: 0 (none) where the table applies it itself.
unsigned library_idle_timeout_seconds() noexcept;

}  // namespace http
