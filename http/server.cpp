// The engine adapter: the libmicrohttpd daemon and its C callbacks, thin
// free functions that translate between the library and our own structs
// and catch everything at the boundary. The request's life is in
// http/exchange.h, its body's way to a worker in http/body_staging.h, the
// threads that take connections in http/acceptors.h.
#include "http/server.h"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/access_line.h"
#include "http/body_staging.h"
#include "http/diagnostics.h"
#include "http/exchange.h"
#include "http/running_server.h"
#include "platform/processors.h"
#include "platform/sockets.h"

namespace http {

namespace {

using clock = std::chrono::steady_clock;

/// Connections waiting to be taken, at most.
constexpr int listen_backlog = 1024;
/// Threads that release requests ended at a stop; the kernel frees large
/// files faster side by side than one after another (or than the exit
/// would, closing what is left one by one).
constexpr unsigned release_threads = 16;
/// How long a drain waits for the releases, at most (a disk that hangs).
constexpr std::chrono::seconds release_wait{10};

std::string peer_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "unknown";
    return platform::address_text(platform::peer_address_at(info->client_addr));
}

platform::socket_handle socket_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : platform::no_socket;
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

// The request as the library has read its head.
request read_request(MHD_Connection* connection, const char* url, const char* method) {
    request req;
    req.method = method;
    req.raw_path = url;
    req.client_ip = peer_address(connection);
    req.client_gone = client_gone_probe(connection);
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, &req.headers);
    return req;
}

// The library sends a file answer's header on its own, then the file with
// sendfile: corked, the two leave in full segments instead of a lone header
// packet. Uncorked once the answer is sent (on_completed), which flushes the
// tail.
void cork(MHD_Connection* connection, exchange& st) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    if (platform::set_corked(info->connect_fd, true)) st.corked_socket = info->connect_fd;
}

void uncork(exchange& st) {
    if (st.corked_socket == platform::no_socket) return;
    platform::set_corked(st.corked_socket, false);
    st.corked_socket = platform::no_socket;
}

MHD_Result queue(MHD_Connection* connection, exchange& st, response resp) {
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

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
    auto& server = *static_cast<running_server*>(cls);
    try {
        if (*con_cls == nullptr) {
            connection_entry* entry = nullptr;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            if (info != nullptr) entry = static_cast<connection_entry*>(info->socket_context);
            std::vector<header> query;
            MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect_header, &query);
            opened_exchange opened = open_exchange(server, read_request(connection, url, method),
                                                   query, entry, socket_of(connection));
            exchange& st = *opened.opened;
            *con_cls = &st;
            st.connection = connection;
            if (opened.at_once) return queue(connection, st, *std::move(opened.at_once));
            return MHD_YES;
        }
        auto& st = *static_cast<exchange*>(*con_cls);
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
        std::optional<response> answer = end_of_request(st);
        if (!answer) return MHD_YES;  // a worker makes it, and resumes the connection
        return queue(connection, st, *std::move(answer));
    } catch (...) {
        return MHD_NO;
    }
}

void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* st = static_cast<exchange*>(*con_cls);
    if (st == nullptr) return;
    *con_cls = nullptr;
    // A request that ended before an answer (client gone, timeout) shows status 0.
    uncork(*st);
    write_access_line({st->req.client_ip, st->req.method, st->req.raw_path, st->status,
                       st->received, st->bytes, st->started});
    if (st->entry != nullptr) set_phase(*st->entry, connection_phase::awaiting_head);
    if (st->server == nullptr) st->server = static_cast<running_server*>(cls);
    bool release = true;
    {
        const platform::lock_guard hold(st->lock);
        // A worker still feeding the body releases the exchange when it stops.
        release = st->shared.phase == exchange_phase::event_thread;
        if (!release) st->shared.phase = exchange_phase::abandoned;
    }
    if (release) release_exchange(st);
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

// The library's own decoding would stop at an encoded NUL; the path is
// decoded by us instead, so it is left exactly as sent here.
size_t keep_escaped(void*, MHD_Connection*, char* s) {
    return std::strlen(s);
}

// Hands a connection just taken to the library, which gives it to an event
// thread (or, on a refusal, closes the socket itself).
void hand_to_library(running_server& server, platform::socket_handle socket,
                     const platform::peer_address& peer) {
    MHD_add_connection(server.daemon, socket, reinterpret_cast<const sockaddr*>(peer.bytes),
                       static_cast<socklen_t>(peer.size));
}

// Starts the pool that releases requests from a stop on, once.
void start_releases(running_server& server) {
    const platform::lock_guard hold(server.release_guard);
    if (server.releases || server.releases_ended) return;
    try {
        server.releases = start_worker_pool(release_threads, release_threads, thread_stack_bytes,
                                            "filedrop-free");
    } catch (const std::system_error&) {
        // No thread to spare: requests are then released where they end.
    }
}

// Lets the pool of releases finish what it holds, and stops it.
void stop_releases(running_server& server) {
    std::unique_ptr<worker_pool, void (*)(worker_pool*)> releases{nullptr, nullptr};
    {
        const platform::lock_guard hold(server.release_guard);
        releases = std::move(server.releases);
        server.releases_ended = true;
    }
    releases.reset();
}

void destroy_server(running_server* server) {
    if (server == nullptr) return;
    stop_accepting(*server);
    // Workers next: each resumes the connection it holds, so none is left
    // suspended when the library stops.
    server->workers.reset();
    if (server->daemon != nullptr) MHD_stop_daemon(server->daemon);
    stop_releases(*server);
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
    server->accepting.listener = platform::listen_on_loopback(port, listen_backlog, err);
    if (server->accepting.listener == platform::no_socket) throw cannot_listen(err);
    server->port = platform::local_port(server->accepting.listener, err);
    if (err) throw cannot_listen(err);

    const unsigned cores = platform::usable_cores();
    server->workers =
        start_worker_pool(cores, std::max(64u, 4 * cores), thread_stack_bytes, "filedrop-work");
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
    running_server* const taker = server.get();
    server->accepting.connections = server->connections.get();
    server->accepting.take = [taker](platform::socket_handle socket,
                                     const platform::peer_address& peer) {
        hand_to_library(*taker, socket, peer);
    };
    start_acceptors(server->accepting, std::min(accept_threads, cores));
    return server;
}

std::uint16_t bound_port(const running_server& server) {
    return server.port;
}

std::size_t connection_limit(const running_server& server) {
    return connection_limit(*server.connections);
}

void stop_accepting(running_server& server) {
    start_releases(server);
    server.stopping.store(true);
    stop_acceptors(server.accepting);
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
    worker_pool* releases = nullptr;
    {
        const platform::lock_guard hold(server.release_guard);
        releases = server.releases.get();
    }
    if (releases != nullptr) wait_until_idle(*releases, release_wait);
    return drained;
}

}  // namespace http
