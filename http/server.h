// The HTTP listener: libmicrohttpd in thread-per-connection mode on
// 127.0.0.1 only, dispatching through a route table. Every request gets one
// access line on standard output. Nothing thrown by a handler crosses into
// the library: it becomes a status (see status_for_exception). Protocol
// faults (bad request lines, oversize headers, timeouts) are answered or
// closed by the library itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.h"

namespace http {

/// Idle connections are closed after this, so stalled clients free their slot.
inline constexpr unsigned idle_timeout_seconds = 15;
/// At most this many connections at once; sized so that a thousand or two
/// stalled clients still leave room for real ones.
inline constexpr unsigned max_connections = 8192;
/// Stack of each connection thread; handlers keep big buffers on the heap.
inline constexpr std::size_t connection_thread_stack_bytes = 256 * 1024;
/// Per-connection buffer for headers and body chunks.
inline constexpr std::size_t connection_memory_bytes = 256 * 1024;

struct running_server;

/// Starts serving `routes` on 127.0.0.1:`port` (0: a free port the system
/// picks). Throws std::system_error naming the port when it can't listen.
std::unique_ptr<running_server, void (*)(running_server*)> start_server(route_table routes,
                                                                        std::uint16_t port);

/// The port actually bound.
std::uint16_t bound_port(const running_server& server);

/// Stops accepting connections and reading request bodies: a request whose
/// body is still arriving is closed at its next chunk.
void stop_accepting(running_server& server);

/// Stops accepting (as above), waits up to `grace` for requests in flight
/// to finish, and returns whether they all did.
bool drain(running_server& server, std::chrono::milliseconds grace);

}  // namespace http
