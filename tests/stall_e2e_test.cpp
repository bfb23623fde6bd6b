// Clients that stall must not lock anyone out: with a thousand half-sent
// requests and a thousand silent connections open, a new request is still
// answered at once, and the stalled connections are closed by the timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/server.h"
#include "tests/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Whether the server has closed `fd` (reads EOF or an error without blocking).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(Stall, StalledClientsLockNobodyOutAndAreTimedOut) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    auto server = e2e::start_server(e2e::test_config());
    std::vector<int> stalled;
    for (int i = 0; i < 2000; ++i) {
        const int fd = e2e::connect_loopback(server->port);
        ASSERT_GE(fd, 0) << "connection " << i;
        if (i % 2 == 0) {
            const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(half.size()));
        }
        stalled.push_back(fd);
    }
    // Every probe while they hang on is answered. The bound is liveness
    // only, wide enough for a loaded 2-core machine; bench/run measures the
    // latency itself.
    for (int probe = 0; probe < 10; ++probe) {
        const auto start = clock_type::now();
        const auto r = e2e::request(server->port, "GET", "/");
        const auto took = clock_type::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(took, 5s) << "probe " << probe;
        std::this_thread::sleep_for(100ms);
    }
    // The timeout closes them all.
    const auto deadline = clock_type::now() + std::chrono::seconds(http::idle_timeout_seconds + 15);
    std::size_t open = stalled.size();
    while (clock_type::now() < deadline && open > 0) {
        open = 0;
        for (int fd : stalled)
            if (!closed_by_peer(fd)) ++open;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(open, 0u);
    for (int fd : stalled) ::close(fd);
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

}  // namespace
