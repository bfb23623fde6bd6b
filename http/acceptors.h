// The threads that take new connections from the listening socket and hand
// each to the HTTP library, which gives it to an event thread. A blocked
// accept wakes one waiting thread per connection, so the event threads
// never race for the listening socket; a blocked accept costs nothing.
// While every socket the connection table may hold is taken, they wait for
// room (http/connections.h); out of descriptors, they pause instead of
// spinning on a socket that stays readable. Internal to the server layer;
// start and stop from one thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "http/connections.h"
#include "platform/sockets.h"

namespace http {

/// Threads that take connections, at most; a blocked accept costs nothing.
inline constexpr unsigned accept_threads = 2;

/// Takes over a connection just taken (and closes it if it refuses it).
using connection_taker =
    std::function<void(platform::socket_handle socket, const platform::peer_address& peer)>;

struct acceptors {
    platform::socket_handle listener = platform::no_socket;  ///< owned: closed by stop_acceptors
    connection_table* connections = nullptr;
    connection_taker take;
    std::atomic<bool> accepting{true};
    std::vector<std::thread> threads;
};

/// Starts `count` threads taking connections from `set.listener` for `set.take`.
void start_acceptors(acceptors& set, unsigned count);

/// Stops taking connections, joins the threads and closes the listening socket.
void stop_acceptors(acceptors& set) noexcept;

}  // namespace http
