#include "http/server.h"

#include <microhttpd.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http/connections.h"
#include "http/diagnostics.h"
#include "http/origin_checks.h"
#include "http/progress.h"
#include "http/request_checks.h"
#include "http/worker_pool.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/processors.h"
#include "platform/sockets.h"

namespace http {

namespace {
struct request_state;
}  // namespace

struct running_server {
    route_table routes;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    std::atomic<int> in_flight{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> workers{nullptr, nullptr};
    std::unique_ptr<connection_table, void (*)(connection_table*)> connections{nullptr, nullptr};
    platform::socket_handle listener = platform::no_socket;
    std::atomic<bool> accepting{true};
    std::vector<std::thread> acceptors;

    // From a stop on, requests that end are released by a few threads of
    // their own: a request cut short may hold large staged parts, which the
    // kernel takes a while to free, and the event threads must go on
    // cutting the others meanwhile.
    std::mutex release_lock;
    std::condition_variable release_ready;  // work for the release threads
    std::condition_variable release_done;   // none left, none running
    std::deque<request_state*> to_release;
    int releases_running = 0;
    bool release_closing = false;
    std::vector<std::thread> releasers;
};

namespace {

using clock = std::chrono::steady_clock;

/// Threads that take new connections; a blocked accept costs nothing.
constexpr unsigned accept_threads = 2;
/// Connections waiting to be taken, at most.
constexpr int listen_backlog = 1024;
/// Threads that release requests ended at a stop; the kernel frees large
/// files faster side by side than one after another (or than the exit
/// would, closing what is left one by one).
constexpr unsigned release_threads = 16;
/// How long a drain waits for the releases, at most (a disk that hangs).
constexpr std::chrono::seconds release_wait{10};
/// How long a worker reading a body waits for more of it before it leaves
/// the rest to the event thread.
constexpr int body_read_wait_ms = 10;
/// How much of a body a worker reads between looks at the queue of jobs.
constexpr std::uint64_t body_read_turn_bytes = 4 << 20;

// What one request carries from the first access-handler call to the
// completion callback. While a worker holds the request (`job_running`),
// the fields below `lock` are shared with it and touched under the lock
// only; the consumer then belongs to the worker alone.
struct request_state {
    request req;
    const route* found = nullptr;
    std::optional<body_consumer> consumer;
    bool streams_body = false;   // the route takes the body: chunks go to the consumer
    bool close_at_once = false;  // malformed: answered on the first call, which closes
    bool queued = false;
    MHD_socket corked_socket = MHD_INVALID_SOCKET;  // a file answer's socket, corked until sent
    int status = 0;
    std::uint64_t bytes = 0;     // the answer's body bytes
    std::uint64_t received = 0;  // the request's body bytes
    clock::time_point started = clock::now();
    running_server* server = nullptr;
    MHD_Connection* connection = nullptr;
    connection_entry* entry = nullptr;                     // null only when the library gave none
    platform::socket_handle socket = platform::no_socket;  // the connection's socket
    std::optional<std::uint64_t> body_length;  // from Content-Length, when that alone is sent
    std::shared_ptr<body_progress> progress;   // the body's progress lines, while it is tracked

    std::mutex lock;
    std::optional<response> answer;  // a refusal, a body failure, or a worker's answer
    std::string incoming;            // body bytes not yet handed to a worker
    bool body_ended = false;         // the whole body is in
    bool job_running = false;        // a worker holds the request
    bool suspended = false;          // the connection waits for the worker
    bool finished = false;           // the library is done with the request
    bool worker_reads = false;       // the worker reads the body from the socket itself
    std::uint64_t read_untold = 0;   // body bytes it read that the library is yet to learn of
};

// Control bytes in a client's path would otherwise drive the terminal.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

void write_access_line(const request_state& st) noexcept {
    try {
        const auto elapsed = std::chrono::duration<double, std::milli>(clock::now() - st.started);
        const std::tm local = platform::local_time(std::time(nullptr));
        char when[32] = "";
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
        char tail[128];
        std::snprintf(tail, sizeof tail, " %d in %llu out %llu %.1fms\n", st.status,
                      static_cast<unsigned long long>(st.received),
                      static_cast<unsigned long long>(st.bytes), elapsed.count());
        std::string line = when + st.req.client_ip + " " + printable(st.req.method) + " " +
                           printable(st.req.raw_path) + tail;
        platform::write_standard(platform::standard_stream::output, line);
    } catch (...) {
    }
}

std::string peer_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "unknown";
    return platform::address_text(info->client_addr);
}

// Whether the peer of the connection's socket has closed or reset it.
std::function<bool()> client_gone_probe(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return {};
    const platform::socket_handle socket = info->connect_fd;
    return [socket] { return platform::peer_hung_up(socket); };
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                          const char* value, size_t value_size) {
    auto* headers = static_cast<std::vector<header>*>(cls);
    headers->push_back(
        {std::string(key, key_size), value ? std::string(value, value_size) : std::string()});
    return MHD_YES;
}

bool body_expected(const request& req) {
    if (req.header_value("Transfer-Encoding")) return true;
    auto length = req.header_value("Content-Length");
    return length && *length != "0";
}

// The body's length when one Content-Length gives it and nothing else
// frames the body (the library has refused what it can't parse).
std::optional<std::uint64_t> declared_body_length(const request& req) {
    if (req.header_value("Transfer-Encoding")) return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const header& h : req.headers) {
        if (!iequals(h.name, "Content-Length")) continue;
        if (length || h.value.empty() || h.value.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : h.value) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = value;
    }
    return length;
}

// The library sends a file answer's header on its own, then the file with
// sendfile: corked, the two leave in full segments instead of a lone header
// packet. Uncorked once the answer is sent (on_completed), which flushes the
// tail.
void cork(MHD_Connection* connection, request_state& st) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    if (platform::set_corked(info->connect_fd, true)) st.corked_socket = info->connect_fd;
}

void uncork(request_state& st) {
    if (st.corked_socket == MHD_INVALID_SOCKET) return;
    platform::set_corked(st.corked_socket, false);
    st.corked_socket = MHD_INVALID_SOCKET;
}

MHD_Result queue(MHD_Connection* connection, request_state& st, response resp) {
    MHD_Response* mhd = nullptr;
    std::uint64_t length = 0;
    if (resp.file) {
        length = resp.file->length;
        mhd = MHD_create_response_from_fd_at_offset64(resp.file->length, resp.file->fd.get(),
                                                      resp.file->offset);
        if (mhd != nullptr) resp.file->fd.release();
    } else {
        length = resp.body.size();
        mhd = MHD_create_response_from_buffer(resp.body.size(), resp.body.data(),
                                              MHD_RESPMEM_MUST_COPY);
    }
    if (mhd == nullptr) return MHD_NO;
    for (const auto& h : resp.headers) {
        MHD_add_response_header(mhd, h.name.c_str(), h.value.c_str());
    }
    if (resp.file) cork(connection, st);
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned int>(resp.status), mhd);
    MHD_destroy_response(mhd);
    st.queued = true;
    st.status = resp.status;
    st.bytes = st.req.method == "HEAD" || resp.status == 304 ? 0 : length;
    return result;
}

response refusal_for(const std::exception& e, const request_state& st) {
    response resp = refusal_response(e, st.found, st.req);
    if (resp.status >= 500) write_diagnostic(std::string("request failed: ") + e.what());
    return resp;
}

request_state* begin_request(running_server& server, MHD_Connection* connection, const char* url,
                             const char* method) {
    auto st = std::make_unique<request_state>();
    st->req.method = method;
    st->req.raw_path = url;
    st->req.client_ip = peer_address(connection);
    st->req.client_gone = client_gone_probe(connection);
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, &st->req.headers);
    std::vector<header> query;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect_header, &query);

    // A raw NUL anywhere in the request line never gets here: the library
    // closes such a connection itself.
    std::optional<response> malformed = malformed_request_refusal(st->req, query);
    if (!malformed && !take_absolute_form(st->req)) malformed = bad_authority_refusal();
    const route_lookup lookup = find_route(server.routes, st->req.method, st->req.raw_path);
    if (malformed) {
        response resp = *std::move(malformed);
        resp.headers.push_back({"Connection", "close"});
        st->answer = std::move(resp);
        st->close_at_once = true;
    } else if (auto refusal = origin_refusal(st->req, lookup.found)) {
        st->answer = std::move(*refusal);
    } else if (lookup.found == nullptr) {
        st->answer = route_miss_response(server.routes, lookup, st->req);
    } else {
        st->found = lookup.found;
        if (st->found->on_body) {
            try {
                st->consumer = st->found->on_body(st->req);
            } catch (const std::exception& e) {
                st->answer = refusal_for(e, *st);
            }
        }
    }
    server.in_flight.fetch_add(1);
    return st.release();
}

void finish_request(request_state* st) noexcept;

// Pauses reading the connection until a worker resumes it. With the
// request's lock held, on the connection's event thread.
void suspend(request_state& st) {
    if (st.suspended) return;
    st.suspended = true;
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::serving);
    MHD_suspend_connection(st.connection);
}

// With the request's lock held, on a worker. The library learns of the
// body bytes the worker read from the socket itself.
void resume(request_state& st) {
    if (!st.suspended) return;
    st.suspended = false;
    if (st.entry != nullptr) {
        set_phase(*st.entry,
                  st.body_ended ? connection_phase::serving : connection_phase::receiving_body);
    }
#if FILEDROP_MHD_BODY_READ
    if (st.read_untold > 0) {
        MHD_resume_connection_body_read(st.connection, st.read_untold);
        st.read_untold = 0;
        return;
    }
#endif
    MHD_resume_connection(st.connection);
}

// The response of a request whose body (if any) has been fed: the body
// consumer's, the handler's, or the refusal an exception stands for.
response answer_of(request_state& st) {
    try {
        if (st.consumer) return st.consumer->on_end();
        if (st.streams_body) return text_response(500, reason_phrase(500));
        return st.found->on_request(st.req);
    } catch (const std::exception& e) {
        return refusal_for(e, st);
    } catch (...) {
        return text_response(500, reason_phrase(500));
    }
}

// Feeds body bytes to the consumer, on a worker; the refusal that a
// failure stands for. The library takes no answer while a body is still
// arriving: what staged so far is released now, the rest of the body is
// read and dropped, then answered.
std::optional<response> feed_consumer(request_state& st, std::string_view data) noexcept {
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
// thread takes the rest of the body from there. Runs without the request's
// lock: the library leaves a suspended connection alone.
socket_read read_body_from_socket(request_state& st, std::uint64_t remaining) {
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

// A worker's turn with the request: feeds the body batches that have
// arrived (or reads a large body from the socket itself), and once the
// body is complete, makes the answer and resumes the connection to send
// it. Ends when it runs out of work or the library is done with the
// request (the client went away), which leaves the request to be released
// here.
void run_job(request_state& st) noexcept {
    std::unique_lock<std::mutex> hold(st.lock);
    std::string batch;
    while (!st.finished) {
        // At a stop the rest of a body is never read: what has arrived of
        // it is not staged either.
        if (!st.body_ended && st.server->stopping.load()) break;
        const bool refused = st.answer.has_value();
        if (!refused && !st.incoming.empty() &&
            (st.incoming.size() >= body_batch_bytes || st.body_ended || st.worker_reads)) {
            batch.swap(st.incoming);
            // Room again for the rest of the body, unless it is read here.
            if (!st.body_ended && !st.worker_reads) resume(st);
            hold.unlock();
            std::optional<response> failure = feed_consumer(st, batch);
            batch.clear();
            hold.lock();
            if (failure) {
                st.answer = std::move(failure);
                st.incoming = std::string();
            }
            continue;
        }
        if (st.worker_reads) {
            st.worker_reads = false;
            if (refused) continue;
            const std::uint64_t remaining = *st.body_length - st.received;
            hold.unlock();
            socket_read got = read_body_from_socket(st, remaining);
            hold.lock();
            st.received += got.bytes;
            st.read_untold += got.bytes;
            if (got.failure) {
                st.answer = std::move(got.failure);
            } else if (got.bytes == remaining) {
                st.body_ended = true;
            }
            continue;
        }
        if (!st.body_ended) break;
        if (!refused) {
            hold.unlock();
            response resp = answer_of(st);
            st.consumer.reset();
            hold.lock();
            st.answer = std::move(resp);
        }
        break;
    }
    st.job_running = false;
    // A held body keeps no more memory than it has waiting.
    if (st.incoming.capacity() > 2 * body_batch_bytes) st.incoming = std::string(st.incoming);
    const bool release = st.finished;
    if (!release) resume(st);
    hold.unlock();
    if (release) finish_request(&st);
}

// Hands the request to a worker. With the request's lock held.
void start_job(request_state& st) {
    st.job_running = true;
    request_state* held = &st;
    if (!submit(*st.server->workers, [held] { run_job(*held); })) {
        st.job_running = false;
        st.answer = text_response(503, reason_phrase(503));
    }
}

// Whether the worker about to take the request's body should read the
// rest of it from the socket itself: a large body of a declared length.
bool worker_may_read(const request_state& st) {
    return FILEDROP_MHD_BODY_READ && st.socket != platform::no_socket && st.body_length &&
           *st.body_length >= st.received && *st.body_length - st.received >= body_read_bytes;
}

// A chunk of the body, on the event thread: it joins the request's body
// buffer, which a worker takes batch by batch; reading pauses while the
// worker is behind. A worker that takes a large body reads the rest of it
// from the socket itself while the connection is suspended, for as long as
// the client keeps up (read_body_from_socket).
void take_body_chunk(request_state& st, std::string_view chunk) {
    const std::lock_guard<std::mutex> hold(st.lock);
    if (st.answer) return;  // refused midway: the rest is read and dropped
    st.incoming.append(chunk);
    if (!st.job_running) {
        if (st.incoming.size() < body_batch_bytes) return;
        start_job(st);
        if (st.job_running && worker_may_read(st)) {
            st.worker_reads = true;
            suspend(st);
        }
    } else if (st.incoming.size() >= body_backlog_bytes) {
        suspend(st);
    }
}

// The whole request is in: answers it, or leaves the answer to a worker
// and waits for it. Called again once the worker resumes the connection.
MHD_Result end_of_request(request_state& st) {
    std::unique_lock<std::mutex> hold(st.lock);
    st.body_ended = true;
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::serving);
    if (!st.job_running && st.answer) {
        response resp = *std::move(st.answer);
        st.answer.reset();
        hold.unlock();
        return queue(st.connection, st, std::move(resp));
    }
    if (!st.job_running && !st.streams_body && st.found->quick) {
        hold.unlock();
        return queue(st.connection, st, answer_of(st));
    }
    if (!st.job_running && !st.streams_body && st.found->try_at_once) {
        std::optional<response> at_once;
        try {
            at_once = st.found->try_at_once(st.req);
        } catch (const std::exception& e) {
            at_once = refusal_for(e, st);
        }
        if (at_once) {
            hold.unlock();
            return queue(st.connection, st, *std::move(at_once));
        }
    }
    if (!st.job_running) start_job(st);
    if (st.job_running) {
        suspend(st);
        return MHD_YES;
    }
    response resp = *std::move(st.answer);  // the pool has stopped: start_job set a refusal
    st.answer.reset();
    hold.unlock();
    return queue(st.connection, st, std::move(resp));
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
    auto& server = *static_cast<running_server*>(cls);
    try {
        if (*con_cls == nullptr) {
            request_state* st = begin_request(server, connection, url, method);
            *con_cls = st;
            st->server = &server;
            st->connection = connection;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            if (info != nullptr) st->entry = static_cast<connection_entry*>(info->socket_context);
            info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info != nullptr) st->socket = info->connect_fd;
            st->streams_body = st->consumer.has_value();
            if (st->streams_body) {
                st->body_length = declared_body_length(st->req);
                st->progress = track_body(st->req.client_ip + " " + printable(st->req.method) +
                                              " " + printable(st->req.raw_path),
                                          st->body_length);
            }
            const bool body = body_expected(st->req);
            if (st->entry != nullptr) {
                set_phase(*st->entry, body && !st->answer ? connection_phase::receiving_body
                                                          : connection_phase::serving);
            }
            // Answering on the first call closes the connection, so only a
            // refusal with a body still pending is sent at once: its body is
            // never read.
            if (st->answer && (st->close_at_once || body)) {
                response resp = *std::move(st->answer);
                st->answer.reset();
                return queue(connection, *st, std::move(resp));
            }
            return MHD_YES;
        }
        auto& st = *static_cast<request_state*>(*con_cls);
        if (st.queued) {
            st.received += *upload_data_size;
            *upload_data_size = 0;
            return MHD_YES;
        }
        if (*upload_data_size > 0) {
            if (server.stopping.load()) return MHD_NO;
            const std::string_view chunk(upload_data, *upload_data_size);
            st.received += *upload_data_size;
            count_body_bytes(st.progress, *upload_data_size);
            *upload_data_size = 0;
            if (st.entry != nullptr) {
                st.entry->body_bytes.fetch_add(chunk.size(), std::memory_order_relaxed);
            }
            if (st.streams_body) take_body_chunk(st, chunk);
            return MHD_YES;
        }
        return end_of_request(st);
    } catch (...) {
        return MHD_NO;
    }
}

void delete_request(request_state* st) noexcept {
    try {
        delete st;
    } catch (...) {
    }
}

// Hands the request to the release threads, when they run (from a stop on).
bool hand_to_releasers(running_server& server, request_state* st) noexcept {
    try {
        const std::lock_guard<std::mutex> hold(server.release_lock);
        if (server.releasers.empty() || server.release_closing) return false;
        server.to_release.push_back(st);
    } catch (...) {
        return false;
    }
    server.release_ready.notify_one();
    // Done with, as far as a drain's grace is concerned: drain waits for
    // the releases apart.
    server.in_flight.fetch_sub(1);
    return true;
}

// Releases a request the library and every worker are done with: at once,
// or at a stop on a release thread.
void finish_request(request_state* st) noexcept {
    running_server* server = st->server;
    if (server != nullptr && hand_to_releasers(*server, st)) return;
    delete_request(st);
    if (server != nullptr) server->in_flight.fetch_sub(1);
}

// A release thread: releases the requests handed to it until the server is destroyed.
void release_requests(running_server& server) {
    ::pthread_setname_np(::pthread_self(), "filedrop-release");
    std::unique_lock<std::mutex> hold(server.release_lock);
    for (;;) {
        server.release_ready.wait(
            hold, [&server] { return !server.to_release.empty() || server.release_closing; });
        if (server.to_release.empty()) return;
        request_state* st = server.to_release.front();
        server.to_release.pop_front();
        ++server.releases_running;
        hold.unlock();
        delete_request(st);
        hold.lock();
        --server.releases_running;
        if (server.to_release.empty() && server.releases_running == 0) {
            server.release_done.notify_all();
        }
    }
}

// Starts the release threads once; the first stop does.
void start_releasers(running_server& server) {
    const std::lock_guard<std::mutex> hold(server.release_lock);
    if (!server.releasers.empty() || server.release_closing) return;
    for (unsigned i = 0; i < release_threads; ++i) {
        try {
            server.releasers.emplace_back(release_requests, std::ref(server));
        } catch (const std::system_error&) {
            break;  // fewer threads, or none: requests are then released where they end
        }
    }
}

// Lets the release threads finish what they hold, and joins them.
void stop_releasers(running_server& server) {
    {
        const std::lock_guard<std::mutex> hold(server.release_lock);
        server.release_closing = true;
    }
    server.release_ready.notify_all();
    for (auto& t : server.releasers) t.join();
    server.releasers.clear();
}

void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* st = static_cast<request_state*>(*con_cls);
    if (st == nullptr) return;
    *con_cls = nullptr;
    // A request that ended before an answer (client gone, timeout) shows status 0.
    uncork(*st);
    write_access_line(*st);
    if (st->entry != nullptr) set_phase(*st->entry, connection_phase::awaiting_head);
    if (st->server == nullptr) st->server = static_cast<running_server*>(cls);
    bool release = true;
    {
        const std::lock_guard<std::mutex> hold(st->lock);
        st->finished = true;
        // A worker still feeding the body releases the request when it stops.
        release = !st->job_running;
    }
    if (release) finish_request(st);
}

// A new connection is taken only while there is room; near the limit,
// room is made by shedding connections that still wait for a head.
MHD_Result on_accept(void* cls, const sockaddr*, socklen_t) {
    auto& server = *static_cast<running_server*>(cls);
    return admit_connection(*server.connections) ? MHD_YES : MHD_NO;
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<running_server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socket_context =
            info != nullptr ? add_connection(*server.connections, info->connect_fd) : nullptr;
        return;
    }
    remove_connection(*server.connections, static_cast<connection_entry*>(*socket_context));
    *socket_context = nullptr;
}

// The library's messages, through the rate limit; none while the daemon
// starts: a failure there is thrown, naming the port, and said once by the caller.
__attribute__((format(printf, 2, 0))) void on_library_message(void* cls, const char* format,
                                                              va_list args) {
    if (!static_cast<running_server*>(cls)->started.load()) return;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) return;
    std::string_view line(text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    write_diagnostic(std::string("filedrop: ") + std::string(line));
}

// Takes new connections and hands each to an event thread. A blocked
// accept wakes one waiting thread per connection, so the event threads never
// race for the listening socket. Out of descriptors, it pauses instead of
// spinning on a socket that stays readable.
void accept_connections(running_server& server) {
    ::pthread_setname_np(::pthread_self(), "filedrop-accept");
    while (server.accepting.load()) {
        sockaddr_storage addr{};
        std::size_t size = 0;
        std::error_code err;
        wait_for_room(*server.connections, std::chrono::milliseconds(500));
        const platform::socket_handle socket =
            platform::accept_connection(server.listener, addr, size, err);
        if (socket != platform::no_socket) {
            // On a refusal the library closes the socket itself.
            MHD_add_connection(server.daemon, socket, reinterpret_cast<sockaddr*>(&addr),
                               static_cast<socklen_t>(size));
            continue;
        }
        if (!server.accepting.load()) break;
        if (err == std::errc::interrupted || err == std::errc::connection_aborted ||
            err == std::errc::resource_unavailable_try_again || err == std::errc::protocol_error) {
            continue;
        }
        write_diagnostic("filedrop: cannot accept a connection: " + err.message());
        const bool out_of_room = err == std::errc::too_many_files_open ||
                                 err == std::errc::too_many_files_open_in_system ||
                                 err == std::errc::no_buffer_space ||
                                 err == std::errc::not_enough_memory;
        std::this_thread::sleep_for(std::chrono::milliseconds(out_of_room ? 100 : 10));
    }
}

// The library's own decoding would stop at an encoded NUL; the path is
// decoded by us instead, so it is left exactly as sent here.
size_t keep_escaped(void*, MHD_Connection*, char* s) {
    return std::strlen(s);
}

void destroy_server(running_server* server) {
    if (server == nullptr) return;
    stop_accepting(*server);
    // Workers next: each resumes the connection it holds, so none is left
    // suspended when the library stops.
    server->workers.reset();
    if (server->daemon != nullptr) MHD_stop_daemon(server->daemon);
    stop_releasers(*server);
    server->connections.reset();
    delete server;
}

}  // namespace

std::unique_ptr<running_server, void (*)(running_server*)> start_server(route_table routes,
                                                                        std::uint16_t port) {
    std::unique_ptr<running_server, void (*)(running_server*)> server(new running_server,
                                                                      destroy_server);
    server->routes = std::move(routes);
    const auto cannot_listen = [port](std::error_code err) {
        return std::system_error(err, "cannot listen on 127.0.0.1 port " + std::to_string(port));
    };
    platform::start_sockets();
    std::error_code err;
    server->listener = platform::listen_on_loopback(port, listen_backlog, err);
    if (server->listener == platform::no_socket) throw cannot_listen(err);
    server->port = platform::local_port(server->listener, err);
    if (err) throw cannot_listen(err);

    const unsigned cores = platform::usable_cores();
    server->workers = start_worker_pool(cores, std::max(64u, 4 * cores), thread_stack_bytes);
    server->connections =
        start_connection_table(connection_limit_for(platform::socket_limit(max_connections * 2)));
    // The limit is ours (on_accept): the library's own, split among the
    // event threads, is never reached, so a connection past ours is refused
    // at once instead of left waiting, and every one taken gets registered.
    const auto library_limit =
        static_cast<unsigned>(connection_limit(*server->connections) * 2 * cores);

    // The event threads wait on epoll where the library has it; elsewhere (Windows) on
    // poll, which has no cap on socket numbers (select's FD_SETSIZE).
    const unsigned event_wait =
        MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES ? MHD_USE_EPOLL : MHD_USE_POLL;
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | event_wait | MHD_USE_NO_LISTEN_SOCKET |
                           MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    errno = 0;
    server->daemon = MHD_start_daemon(
        flags, 0, &on_accept, server.get(), &on_request, server.get(), MHD_OPTION_EXTERNAL_LOGGER,
        &on_library_message, server.get(), MHD_OPTION_THREAD_POOL_SIZE, cores,
        MHD_OPTION_CONNECTION_LIMIT, library_limit, MHD_OPTION_CONNECTION_TIMEOUT,
        library_idle_timeout_seconds(), MHD_OPTION_THREAD_STACK_SIZE, thread_stack_bytes,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes,
        MHD_OPTION_CLIENT_DISCIPLINE_LVL, 1, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
        server.get(), MHD_OPTION_NOTIFY_CONNECTION, &on_connection, server.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr, MHD_OPTION_END);
    if (server->daemon == nullptr) {
        throw cannot_listen(std::error_code(errno != 0 ? errno : EAGAIN, std::generic_category()));
    }
    server->started.store(true);
    for (unsigned i = 0; i < std::min(accept_threads, cores); ++i) {
        server->acceptors.emplace_back(accept_connections, std::ref(*server));
    }
    return server;
}

std::uint16_t bound_port(const running_server& server) {
    return server.port;
}

std::size_t connection_limit(const running_server& server) {
    return connection_limit(*server.connections);
}

void stop_accepting(running_server& server) {
    start_releasers(server);
    server.stopping.store(true);
    server.accepting.store(false);
    if (server.listener != platform::no_socket) platform::interrupt_accepts(server.listener);
    for (auto& t : server.acceptors) {
        if (t.joinable()) t.join();
    }
    server.acceptors.clear();
    if (server.listener != platform::no_socket) platform::close_socket(server.listener);
    server.listener = platform::no_socket;
}

bool drain(running_server& server, std::chrono::milliseconds grace) {
    stop_accepting(server);
    const auto deadline = clock::now() + grace;
    bool drained = true;
    while (server.in_flight.load() > 0) {
        if (clock::now() >= deadline) {
            drained = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The requests already ended are released side by side meanwhile; what
    // is left of that work is finished here rather than by the exit.
    std::unique_lock<std::mutex> hold(server.release_lock);
    server.release_done.wait_for(hold, release_wait, [&server] {
        return server.to_release.empty() && server.releases_running == 0;
    });
    return drained;
}

}  // namespace http
