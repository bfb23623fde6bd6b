// Clients that hold connections without doing their part: a head or a body
// that trickles in is cut off while a slow but steady upload is served; at
// the descriptor limit, a thousand trickling half-requests neither lock
// anyone out nor make the server spin or flood its console.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "http/connections.h"
#include "tests/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

void raise_own_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether the server has closed `fd`; what it sent before is appended to `got`.
bool closed_by_peer(int fd, std::string& got) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return true;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// CPU seconds the process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

const std::string form_head(std::size_t body_bytes) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
           "boundary=XyZ\r\nContent-Length: " +
           std::to_string(body_bytes) + "\r\n\r\n";
}

TEST(ConnectionLimits, TricklingHeadsAndBodiesAreCutOffSteadySlowUploadsServed) {
    const std::string part =
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; "
        "filename=\"slow.txt\"\r\n\r\n";
    const std::string content(96 * 1024, 's');
    const std::string body = part + content + "\r\n--XyZ--\r\n";
    struct client {
        const char* what;
        std::string opening;  // sent at once
        std::string rest;     // then sent in pieces
        std::size_t piece_bytes;
        std::chrono::milliseconds every;
        bool served;  // answered 200, else closed unanswered
    };
    struct progress {
        int fd = -1;
        std::size_t sent = 0;
        clock_type::time_point next{};
        std::string got;
        bool closed = false;
    };
    // The trickles send a byte more often than the idle timeout would
    // notice; the steady upload keeps above the minimum body rate
    // throughout (about four times over) and takes longer than a window.
    const std::vector<client> clients = {
        {"a head, a byte every 2 s", "GET / HTTP/1.1\r\n", std::string(200, 'X'), 1, 2000ms, false},
        {"a body, a byte every 2 s", form_head(body.size()), body, 1, 2000ms, false},
        {"a body at 4 KiB/s", form_head(body.size()), body, 1024, 250ms, true},
    };
    std::vector<progress> runs(clients.size());
    static_assert(http::min_body_bytes_per_second * 2 < 4096);

    auto server = e2e::start_server(e2e::test_config());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        runs[i].fd = e2e::connect_loopback(server->port);
        ASSERT_GE(runs[i].fd, 0) << clients[i].what;
        ASSERT_TRUE(e2e::send_all(runs[i].fd, clients[i].opening)) << clients[i].what;
        runs[i].next = clock_type::now() + clients[i].every;
    }
    // Liveness bound only: every client is cut off or served well within it.
    const auto give_up = clock_type::now() + std::chrono::seconds(http::head_deadline_seconds + 30);
    for (;;) {
        bool pending = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const client& c = clients[i];
            progress& r = runs[i];
            if (r.closed) continue;
            if (closed_by_peer(r.fd, r.got)) {
                r.closed = true;
                continue;
            }
            pending = true;
            if (r.sent < c.rest.size() && clock_type::now() >= r.next) {
                const std::size_t n = std::min(c.piece_bytes, c.rest.size() - r.sent);
                e2e::send_all(r.fd, std::string_view(c.rest).substr(r.sent, n));
                r.sent += n;
                r.next += c.every;
            }
            if (r.sent == c.rest.size() && r.got.find("</html>") != std::string::npos) {
                r.closed = true;  // answered: its connection may stay open
            }
        }
        if (!pending || clock_type::now() >= give_up) break;
        std::this_thread::sleep_for(50ms);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const client& c = clients[i];
        const progress& r = runs[i];
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(r.closed) << "neither cut off nor answered";
        if (c.served) {
            EXPECT_EQ(r.got.rfind("HTTP/1.1 200", 0), 0u) << r.got.substr(0, 200);
            EXPECT_NE(r.got.find("SUCCESS: slow.txt"), std::string::npos);
        } else {
            EXPECT_EQ(r.got, "") << "a cut-off client gets no answer";
            EXPECT_LT(r.sent, c.rest.size());
        }
        ::close(r.fd);
    }
    // The cut-off upload left nothing; the served one is stored.
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/slow.txt"), content);
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

TEST(ConnectionLimits, TrickleAttackAtTheDescriptorLimitLocksNobodyOut) {
    raise_own_descriptor_limit();
    constexpr unsigned long descriptor_limit = 1024;
    constexpr int attackers = 1100;
    auto server = e2e::start_server_with_descriptor_limit(e2e::test_config(), descriptor_limit);

    std::vector<int> trickling;
    for (int i = 0; i < attackers; ++i) {
        const int fd = e2e::connect_loopback(server->port);
        ASSERT_GE(fd, 0) << "connection " << i;
        e2e::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        trickling.push_back(fd);
    }
    const auto keep_trickling = [&] {
        for (int fd : trickling) e2e::send_all(fd, "X");
    };

    const double cpu_before = cpu_seconds(server->pid);
    const auto started = clock_type::now();
    // Every probe is answered while they hang on. The bound is liveness
    // only; bench/run measures the latency itself.
    for (int probe = 0; probe < 10; ++probe) {
        keep_trickling();
        const auto start = clock_type::now();
        const auto r = e2e::request(server->port, "GET", "/");
        EXPECT_EQ(r.status, 200) << "probe " << probe;
        EXPECT_LT(clock_type::now() - start, 5s) << "probe " << probe;
        std::this_thread::sleep_for(300ms);
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    const double cpu = cpu_seconds(server->pid) - cpu_before;
    // A server spinning on a listening socket it can't take from uses a
    // whole core; a quiet one, a small part of one.
    EXPECT_LT(cpu, wall / 2) << cpu << " s of CPU in " << wall << " s";
    EXPECT_LT(e2e::read_file(server->err_path).size(), 16u * 1024) << server->err().substr(0, 2000);

    // The server kept within its descriptor limit: it shed the oldest
    // half-requests to make room (or refused newcomers while the shed ones
    // were still closing), and holds the rest.
    std::size_t closed = 0;
    std::string ignored;
    for (int fd : trickling) {
        if (closed_by_peer(fd, ignored)) ++closed;
    }
    EXPECT_GE(closed,
              static_cast<std::size_t>(attackers) - http::connection_limit_for(descriptor_limit));
    EXPECT_LT(closed, static_cast<std::size_t>(attackers));
    EXPECT_LT(e2e::open_descriptors(server->pid), static_cast<int>(descriptor_limit));
    for (int fd : trickling) ::close(fd);
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

}  // namespace
