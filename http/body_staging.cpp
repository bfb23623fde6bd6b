#include "http/body_staging.h"

#include <microhttpd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "http/server.h"
#include "http/worker_pool.h"

#if FILEDROP_MHD_BODY_READ && FILEDROP_MHD_REPLACEABLE
// The library is a shared object a user may replace with a build of upstream's source alone,
// which lacks this call: it is then null, and every body comes through the event thread.
#pragma weak MHD_resume_connection_body_read
#endif

namespace http {

namespace {

/// Whether the library loaded has MHD_resume_connection_body_read.
bool library_takes_body_reads() {
#if FILEDROP_MHD_BODY_READ && FILEDROP_MHD_REPLACEABLE
    return &MHD_resume_connection_body_read != nullptr;
#else
    return FILEDROP_MHD_BODY_READ;
#endif
}

/// How long a worker reading a body waits for more of it before it leaves
/// the rest to the event thread.
constexpr int body_read_wait_ms = 10;
/// How much of a body a worker reads between looks at the queue of jobs.
constexpr std::uint64_t body_read_turn_bytes = 4 << 20;

// Feeds body bytes to the consumer, on a worker; the refusal that a
// failure stands for. The library takes no answer while a body is still
// arriving: what staged so far is released now, the rest of the body is
// read and dropped, then answered.
std::optional<response> feed_consumer(exchange& st, std::string_view data) noexcept {
    try {
        st.consumer->on_data(data);
        return std::nullopt;
    } catch (const std::exception& e) {
        st.consumer.reset();
        try {
            return refusal_for(e, st);
        } catch (...) {
        }
    } catch (...) {
        st.consumer.reset();
    }
    return text_response(500, reason_phrase(500));
}

struct socket_read {
    std::uint64_t bytes = 0;          // body bytes read and fed
    std::optional<response> failure;  // the consumer's refusal
};

// A worker's reading of a large body from the socket itself: reads of up
// to body_read_bytes, each fed to the consumer at once, so that the body
// crosses no other thread. Ends when the body is complete, the client
// pauses twice in a row without a batch's worth in between, goes quiet
// for body_read_wait_ms, closes or fails (the library sees that too, once
// resumed), the consumer refuses, the server stops, or another job waits
// for a thread (it is checked every body_read_turn_bytes); the event
// thread takes the rest of the body from there. Runs without the
// exchange's lock: the library leaves a suspended connection alone.
socket_read read_body_from_socket(exchange& st, std::uint64_t remaining) {
    socket_read out;
    const std::unique_ptr<char[]> area(new (std::nothrow) char[body_read_bytes]);
    if (!area) return out;
    char* const buffer = area.get();
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::receiving_body);
    std::uint64_t since_pause = body_batch_bytes;
    std::uint64_t since_turn = 0;
    worker_pool& workers = *st.server->workers;
    while (remaining > 0 && !st.server->stopping.load()) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(body_read_bytes, remaining));
        std::size_t filled = 0;
        bool paused = false;
        bool ended = false;
        while (filled < wanted) {
            std::error_code error;
            const std::ptrdiff_t n =
                platform::receive_arrived(st.socket, buffer + filled, wanted - filled, error);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
                continue;
            }
            paused = n < 0 && error == std::errc::resource_unavailable_try_again;
            ended = !paused;
            break;
        }
        if (filled > 0) {
            remaining -= filled;
            out.bytes += filled;
            count_body_bytes(st.progress, filled);
            since_pause += filled;
            since_turn += filled;
            if (st.entry != nullptr) {
                // Staging is the server's time, not the client's (a slow disk).
                st.entry->body_bytes.fetch_add(filled, std::memory_order_relaxed);
                set_phase(*st.entry, connection_phase::serving);
            }
            out.failure = feed_consumer(st, std::string_view(buffer, filled));
            if (out.failure) break;
            if (st.entry != nullptr) set_phase(*st.entry, connection_phase::receiving_body);
        }
        if (ended) break;
        if (since_turn >= body_read_turn_bytes) {
            since_turn = 0;
            if (jobs_waiting(workers)) break;
        }
        if (!paused) continue;
        if (since_pause < body_batch_bytes || jobs_waiting(workers)) break;
        since_pause = 0;
        if (!platform::wait_readable(st.socket, body_read_wait_ms)) break;
    }
    // The server's turn until the connection is resumed (a client that has
    // sent its whole body may half-close its end meanwhile).
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::serving);
    return out;
}

// A worker's turn with the exchange: feeds the body batches that have
// arrived (or reads a large body from the socket itself), and once the
// body is complete, makes the answer and resumes the connection to send
// it. Ends when it runs out of work or the library is done with the
// request (the client went away), which leaves the exchange to be
// released here.
void run_job(exchange& st) noexcept {
    platform::unique_lock hold(st.lock);
    std::string batch;
    while (st.shared.phase != exchange_phase::abandoned) {
        // At a stop the rest of a body is never read: what has arrived of
        // it is not staged either.
        if (!st.shared.body_ended && st.server->stopping.load()) break;
        const bool refused = st.shared.answer.has_value();
        const bool worker_reads = st.shared.phase == exchange_phase::worker_reads;
        if (!refused && !st.shared.incoming.empty() &&
            (st.shared.incoming.size() >= body_batch_bytes || st.shared.body_ended ||
             worker_reads)) {
            batch.swap(st.shared.incoming);
            // Room again for the rest of the body, unless it is read here.
            if (!st.shared.body_ended && !worker_reads) resume(st);
            hold.unlock();
            std::optional<response> failure = feed_consumer(st, batch);
            batch.clear();
            hold.lock();
            if (failure) {
                st.shared.answer = std::move(failure);
                st.shared.incoming = std::string();
            }
            continue;
        }
        if (worker_reads) {
            st.shared.phase = exchange_phase::suspended;
            if (refused) continue;
            const std::uint64_t remaining = *st.body_length - st.received;
            hold.unlock();
            socket_read got = read_body_from_socket(st, remaining);
            hold.lock();
            st.received += got.bytes;
            st.shared.read_untold += got.bytes;
            if (got.failure) {
                st.shared.answer = std::move(got.failure);
            } else if (got.bytes == remaining) {
                st.shared.body_ended = true;
            }
            continue;
        }
        if (!st.shared.body_ended) break;
        if (!refused) {
            hold.unlock();
            response resp = answer_of(st);
            st.consumer.reset();
            hold.lock();
            st.shared.answer = std::move(resp);
        }
        break;
    }
    // A held body keeps no more memory than it has waiting.
    if (st.shared.incoming.capacity() > 2 * body_batch_bytes) {
        st.shared.incoming = std::string(st.shared.incoming);
    }
    const bool release = st.shared.phase == exchange_phase::abandoned;
    if (!release) {
        resume(st);
        st.shared.phase = exchange_phase::event_thread;
    }
    hold.unlock();
    if (release) release_exchange(&st);
}

// Whether the worker about to take the exchange's body should read the
// rest of it from the socket itself: a large body of a declared length.
bool worker_may_read(const exchange& st) {
    return library_takes_body_reads() && st.socket != platform::no_socket && st.body_length &&
           *st.body_length >= st.received && *st.body_length - st.received >= body_read_bytes;
}

}  // namespace

void suspend(exchange& st, exchange_phase to) {
    if (st.shared.phase != exchange_phase::staging) return;
    st.shared.phase = to;
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::serving);
    MHD_suspend_connection(st.connection);
}

void resume(exchange& st) {
    if (st.shared.phase != exchange_phase::suspended &&
        st.shared.phase != exchange_phase::worker_reads) {
        return;
    }
    st.shared.phase = exchange_phase::staging;
    if (st.entry != nullptr) {
        set_phase(*st.entry, st.shared.body_ended ? connection_phase::serving
                                                  : connection_phase::receiving_body);
    }
#if FILEDROP_MHD_BODY_READ
    if (st.shared.read_untold > 0) {
        MHD_resume_connection_body_read(st.connection, st.shared.read_untold);
        st.shared.read_untold = 0;
        return;
    }
#endif
    MHD_resume_connection(st.connection);
}

void start_job(exchange& st) {
    st.shared.phase = exchange_phase::staging;
    exchange* const held = &st;
    if (!submit(*st.server->workers, [held] { run_job(*held); })) {
        st.shared.phase = exchange_phase::event_thread;
        st.shared.answer = text_response(503, reason_phrase(503));
    }
}

void take_body_chunk(exchange& st, std::string_view chunk) {
    const platform::lock_guard hold(st.lock);
    if (st.shared.answer) return;  // refused midway: the rest is read and dropped
    st.shared.incoming.append(chunk);
    if (st.shared.phase == exchange_phase::event_thread) {
        if (st.shared.incoming.size() < body_batch_bytes) return;
        start_job(st);
        if (st.shared.phase == exchange_phase::staging && worker_may_read(st)) {
            suspend(st, exchange_phase::worker_reads);
        }
    } else if (st.shared.incoming.size() >= body_backlog_bytes) {
        suspend(st, exchange_phase::suspended);
    }
}

}  // namespace http
