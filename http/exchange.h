// One request's exchange, from the library's first call for it to its
// completion callback: the request as handlers see it, the route it found,
// its body consumer, the answer's figures for the access line, and what is
// shared with a worker (exchange_shared), beside the one lock that guards
// it. The connection's event thread opens and drives the exchange; a worker
// takes it over for the body's staging and the answer (http/body_staging.h)
// while its phase says so, and whichever of the two is last with it
// releases it. Internal to the server layer; nothing here throws but
// open_exchange (std::bad_alloc).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connections.h"
#include "http/message.h"
#include "http/progress.h"
#include "http/router.h"
#include "http/running_server.h"
#include "platform/mutex.h"
#include "platform/sockets.h"

struct MHD_Connection;

namespace http {

/// Who holds an exchange, and whether its connection reads on.
enum class exchange_phase : unsigned char {
    event_thread,  ///< no worker holds it: the connection's event thread alone drives it
    staging,       ///< a worker holds it while the connection reads on (the body in batches)
    suspended,     ///< a worker holds it, the connection waits (a full backlog, or the answer)
    worker_reads,  ///< suspended, and the worker is to read the rest of the body from the socket
    abandoned,     ///< the library is done with it while a worker holds it: the worker releases it
};

/// What the event thread and a worker both touch, under the exchange's lock only.
struct exchange_shared {
    exchange_phase phase = exchange_phase::event_thread;
    std::optional<response> answer;  ///< a refusal, a body failure, or a worker's answer
    std::string incoming;            ///< body bytes not yet handed to a worker
    bool body_ended = false;         ///< the whole body is in
    std::uint64_t read_untold =
        0;  ///< body bytes a worker read that the library is yet to learn of
};

struct exchange {
    // Set when opened, then only read, by whoever holds the exchange.
    request req;
    const route* found = nullptr;
    bool streams_body = false;  ///< the route takes the body: chunks go to `consumer`
    std::optional<std::uint64_t>
        body_length;  ///< from Content-Length, when that alone frames the body
    running_server* server = nullptr;
    MHD_Connection* connection = nullptr;
    connection_entry* entry = nullptr;                     ///< null only when the library gave none
    platform::socket_handle socket = platform::no_socket;  ///< the connection's socket
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<body_progress> progress;  ///< the body's progress lines, while it is tracked

    // The event thread's alone.
    bool close_at_once = false;  ///< malformed: answered on the first call, which closes
    bool queued = false;         ///< an answer is queued
    platform::socket_handle corked_socket = platform::no_socket;  ///< a file answer's, until sent
    int status = 0;
    std::uint64_t bytes = 0;  ///< the answer's body bytes

    // Whoever holds the connection: its event thread, or a worker while it is suspended.
    std::uint64_t received = 0;  ///< the request's body bytes
    /// The event thread's until a worker first holds the exchange, the worker's from then on.
    std::optional<body_consumer> consumer;

    platform::mutex lock;
    exchange_shared shared FILEDROP_GUARDED_BY(lock);
};

/// What opening an exchange gives.
struct opened_exchange {
    exchange* opened = nullptr;
    /// An answer to send at once, on the first call (which closes the connection): a
    /// malformed request, or a refusal with a body still to come, which is never read.
    std::optional<response> at_once;
};

/// Opens the exchange of `req`, whose target's query holds `query`, which arrived on
/// `socket` (tracked by `entry`): checks its head, finds its route, and lets the route
/// refuse it or take its body. The caller owns the result until release_exchange.
opened_exchange open_exchange(running_server& server, request req, const std::vector<header>& query,
                              connection_entry* entry, platform::socket_handle socket);

/// The refusal `e` stands for, from the exchange's route; a 5xx is also said on standard error.
response refusal_for(const std::exception& e, const exchange& st);

/// The answer of a request whose body (if any) has been fed: the body consumer's, the
/// handler's, or the refusal an exception stands for. Run by whoever holds the exchange.
response answer_of(exchange& st);

/// The whole request is in, on the event thread: the answer to queue now, or nullopt when a
/// worker makes it while the connection waits; called again once the worker resumes it.
std::optional<response> end_of_request(exchange& st) FILEDROP_EXCLUDES(st.lock);

/// Releases an exchange the library and every worker are done with: at once, or from a stop
/// on, on the server's pool of releases.
void release_exchange(exchange* st) noexcept;

}  // namespace http
