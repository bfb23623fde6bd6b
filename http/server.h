// The HTTP listener on 127.0.0.1 only, dispatching through a route table.
// A fixed set of event threads (libmicrohttpd's thread pool on epoll, or on
// poll where there is none, one per core) reads and writes every
// connection; whatever may block (a handler, a body's staging) runs on a
// worker pool while its connection waits, so that no event thread ever
// waits on a disk. Every request gets
// one access line on standard output. Nothing thrown by a handler crosses
// into the library: it becomes a status (see status_for_exception).
// Protocol faults (bad request lines, oversize headers, timeouts) are
// answered or closed by the library itself; its messages go to standard
// error, rate-limited (http/diagnostics.h). Deadlines, shedding and the
// connection limit: http/connections.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/router.h"

namespace http {

/// Idle connections are closed after this, so stalled clients free their slot.
inline constexpr unsigned idle_timeout_seconds = 15;
/// Stack of each event and worker thread; handlers keep big buffers on the heap.
inline constexpr std::size_t thread_stack_bytes = 256 * 1024;
/// Each connection's own memory, for a request head and the answer's
/// header: a head of max_head_bytes fits it, with the library's record of
/// each header line (about 64 bytes a line). With our patches to the
/// library an idle connection keeps only the pages its requests wrote
/// (2,048 connections after a GET each: under 20 MiB); the library without
/// them clears all of it after every request, so every open connection
/// holds all of it. Bodies go through a buffer of the request's own
/// (body_batch_bytes).
inline constexpr std::size_t connection_memory_bytes = 64 * 1024;
/// A body is handed to a worker in batches of at least this size (or less
/// at its end), so that the workers are not woken for every read.
inline constexpr std::size_t body_batch_bytes = 64 * 1024;
/// Reading a body pauses while this much of it waits for a worker: it
/// bounds a request's body buffer behind a slow disk.
inline constexpr std::size_t body_backlog_bytes = 256 * 1024;
/// A worker that takes a body with at least this much still to come reads
/// it from the socket itself, this much at a time, while the connection is
/// suspended (the connection's own memory allows reads of a few KiB).
inline constexpr std::size_t body_read_bytes = 256 * 1024;

struct running_server;

/// Starts serving `routes` on 127.0.0.1:`port` (0: a free port the system
/// picks). Throws std::system_error naming the port when it can't listen.
std::unique_ptr<running_server, void (*)(running_server*)> start_server(route_table routes,
                                                                        std::uint16_t port);

/// The port actually bound.
std::uint16_t bound_port(const running_server& server);

/// The connection limit in force (from the descriptor limit at start).
std::size_t connection_limit(const running_server& server);

/// Stops accepting connections and reading request bodies: a request whose
/// body is still arriving is closed at its next chunk.
void stop_accepting(running_server& server);

/// Stops accepting (as above), waits up to `grace` for requests in flight
/// to finish, and returns whether they all did. Requests that ended since
/// the stop are released on a worker pool of their own, side by side (a
/// body cut short may leave large staged files to free); drain also waits
/// for those releases, so that the exit is left with nothing big to free.
bool drain(running_server& server, std::chrono::milliseconds grace);

}  // namespace http
