#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http/origin_checks.h"
#include "http/request_checks.h"

namespace http {

struct running_server {
    route_table routes;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    std::atomic<int> in_flight{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
};

namespace {

using clock = std::chrono::steady_clock;

// What one request carries from the first access-handler call to the
// completion callback.
struct request_state {
    request req;
    const route* found = nullptr;
    std::optional<body_consumer> consumer;
    std::optional<response> answer;  // decided early: a refusal or a body failure
    bool queued = false;
    bool close_at_once = false;  // malformed: answered on the first call, which closes
    int corked_socket = -1;      // a file answer's socket, held corked until sent
    int status = 0;
    std::uint64_t bytes = 0;     // the answer's body bytes
    std::uint64_t received = 0;  // the request's body bytes
    clock::time_point started = clock::now();
};

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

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
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char when[32] = "";
        if (::localtime_r(&now, &local) != nullptr) {
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
        }
        char tail[128];
        std::snprintf(tail, sizeof tail, " %d in %llu out %llu %.1fms\n", st.status,
                      static_cast<unsigned long long>(st.received),
                      static_cast<unsigned long long>(st.bytes), elapsed.count());
        std::string line = when + st.req.client_ip + " " + printable(st.req.method) + " " +
                           printable(st.req.raw_path) + tail;
        write_all(STDOUT_FILENO, line);
    } catch (...) {
    }
}

std::string peer_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return "unknown";
    }
    return text;
}

// Whether the peer of the connection's socket has closed or reset it.
std::function<bool()> client_gone_probe(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return {};
    const int fd = info->connect_fd;
    return [fd] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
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

// The library sends a file answer's header on its own, then the file with
// sendfile: corked, the two leave in full segments instead of a lone header
// packet. Uncorked once the answer is sent (on_completed), which flushes the
// tail.
void cork(MHD_Connection* connection, request_state& st) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int on = 1;
    if (::setsockopt(info->connect_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) {
        st.corked_socket = info->connect_fd;
    }
}

void uncork(request_state& st) {
    if (st.corked_socket < 0) return;
    const int off = 0;
    ::setsockopt(st.corked_socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    st.corked_socket = -1;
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
    if (resp.status >= 500) {
        std::string text = std::string("request failed: ") + e.what() + "\n";
        write_all(STDERR_FILENO, text);
    }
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

    // A raw NUL anywhere in the request line never gets here: the library
    // closes such a connection itself.
    int malformed = malformed_request_status(st->req);
    if (malformed == 0 && !take_absolute_form(st->req)) malformed = 400;
    const route_lookup lookup = find_route(server.routes, st->req.method, st->req.raw_path);
    if (malformed != 0) {
        response resp = text_response(malformed, reason_phrase(malformed));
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

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
    auto& server = *static_cast<running_server*>(cls);
    try {
        if (*con_cls == nullptr) {
            request_state* st = begin_request(server, connection, url, method);
            *con_cls = st;
            // Answering on the first call closes the connection, so only a
            // refusal with a body still pending is sent at once: its body is
            // never read.
            if (st->answer && (st->close_at_once || body_expected(st->req))) {
                return queue(connection, *st, *std::move(st->answer));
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
            *upload_data_size = 0;
            if (st.consumer && !st.answer) {
                try {
                    st.consumer->on_data(chunk);
                } catch (const std::exception& e) {
                    // The library takes no answer while a body is still
                    // arriving: what staged so far is released now, the
                    // rest of the body is read and dropped, then answered.
                    st.consumer.reset();
                    st.answer = refusal_for(e, st);
                }
            }
            return MHD_YES;
        }
        if (st.answer) return queue(connection, st, *std::move(st.answer));
        response resp;
        try {
            resp = st.consumer ? st.consumer->on_end() : st.found->on_request(st.req);
        } catch (const std::exception& e) {
            resp = refusal_for(e, st);
        }
        st.consumer.reset();
        return queue(connection, st, std::move(resp));
    } catch (...) {
        return MHD_NO;
    }
}

void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* st = static_cast<request_state*>(*con_cls);
    if (st == nullptr) return;
    *con_cls = nullptr;
    // A request that ended before an answer (client gone, timeout) shows status 0.
    uncork(*st);
    write_access_line(*st);
    static_cast<running_server*>(cls)->in_flight.fetch_sub(1);
    try {
        delete st;
    } catch (...) {
    }
}

// The library's own decoding would stop at an encoded NUL; the path is
// decoded by us instead, so it is left exactly as sent here.
size_t keep_escaped(void*, MHD_Connection*, char* s) {
    return std::strlen(s);
}

// The library's own messages go to standard error, except while the daemon
// starts: a failure there is thrown, naming the port, and said once by the caller.
void on_library_message(void* cls, const char* format, va_list args) {
    if (!static_cast<running_server*>(cls)->started.load()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("filedrop: ") + text;
    if (line.back() != '\n') line += '\n';
    write_all(STDERR_FILENO, line);
}

// The errno with which binding `addr` fails now, or 0 when it succeeds.
int bind_failure(const sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int err =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

void destroy_server(running_server* server) {
    if (server == nullptr) return;
    if (server->daemon != nullptr) MHD_stop_daemon(server->daemon);
    delete server;
}

}  // namespace

std::unique_ptr<running_server, void (*)(running_server*)> start_server(route_table routes,
                                                                        std::uint16_t port) {
    std::unique_ptr<running_server, void (*)(running_server*)> server(new running_server,
                                                                      destroy_server);
    server->routes = std::move(routes);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    errno = 0;
    server->daemon = MHD_start_daemon(
        flags, port, nullptr, nullptr, &on_request, server.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, MHD_OPTION_THREAD_STACK_SIZE,
        connection_thread_stack_bytes, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_CLIENT_DISCIPLINE_LVL, 1,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, server.get(), MHD_OPTION_UNESCAPE_CALLBACK,
        &keep_escaped, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &on_library_message, server.get(),
        MHD_OPTION_END);
    if (server->daemon == nullptr) {
        // The library does not keep the bind's errno; a bind of our own tells why.
        const int seen = errno;
        int err = bind_failure(addr);
        if (err == 0) err = seen != 0 ? seen : EADDRNOTAVAIL;
        throw std::system_error(err, std::generic_category(),
                                "cannot listen on 127.0.0.1 port " + std::to_string(port));
    }
    server->started.store(true);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon, MHD_DAEMON_INFO_BIND_PORT);
    server->port = info != nullptr ? info->port : port;
    return server;
}

std::uint16_t bound_port(const running_server& server) {
    return server.port;
}

void stop_accepting(running_server& server) {
    if (!server.stopping.exchange(true)) MHD_quiesce_daemon(server.daemon);
}

bool drain(running_server& server, std::chrono::milliseconds grace) {
    stop_accepting(server);
    const auto deadline = clock::now() + grace;
    while (server.in_flight.load() > 0) {
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace http
