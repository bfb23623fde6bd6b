// What the parts of a running server share: the route table, the library's
// daemon, the worker pool, the connection table, the threads that take
// connections, and the pool that releases requests from a stop on. Made
// and torn down by http/server.cpp; internal to the server layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "http/acceptors.h"
#include "http/connections.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "platform/mutex.h"

struct MHD_Daemon;

namespace http {

struct running_server {
    route_table routes;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    std::atomic<int> in_flight{0};  ///< requests opened and not yet released
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> workers{nullptr, nullptr};
    std::unique_ptr<connection_table, void (*)(connection_table*)> connections{nullptr, nullptr};
    acceptors accepting;

    // From a stop on, requests that end are released on a pool of their
    // own: a request cut short may hold large staged parts, which the kernel
    // takes a while to free, and the event threads must go on cutting the
    // others meanwhile.
    platform::mutex release_guard;
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> releases
        FILEDROP_GUARDED_BY(release_guard){nullptr, nullptr};
    bool releases_ended FILEDROP_GUARDED_BY(release_guard) = false;  ///< no pool from now on
};

}  // namespace http
