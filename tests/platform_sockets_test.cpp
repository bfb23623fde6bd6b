#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using platform::socket_handle;

// The client's end, through the system's own calls.
socket_handle connect_client(std::uint16_t port) {
    // The cast lets one handle type serve both platforms, whose socket calls return different
    // types.
    const auto s = static_cast<socket_handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection from the listener's queue, so this returns before the
    // server accepts. That is what lets a test connect and then take the connection on the same
    // thread.
    EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return s;
}

#ifdef _WIN32
using io_size = int;
#else
using io_size = std::size_t;
#endif

// An ASSERT leaves just this helper, not the test that called it; the failure is still recorded.
void send_text(socket_handle s, const std::string& text) {
    ASSERT_EQ(::send(s, text.data(), static_cast<io_size>(text.size()), 0),
              static_cast<int>(text.size()));
}

// What the client reads: the bytes, or "" at the end of the stream.
std::string receive_some(socket_handle s) {
    char buf[64];
    const auto n = ::recv(s, buf, static_cast<io_size>(sizeof buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct server_end {
    socket_handle listener = platform::no_socket;
    std::uint16_t port = 0;

    server_end() {
        platform::start_sockets();
        std::error_code error;
        // Port 0 lets the system choose a free port, so tests don't compete for a fixed one; the
        // number chosen is read back below.
        listener = platform::listen_on_loopback(0, 16, error);
        EXPECT_EQ(error, std::error_code());
        port = platform::local_port(listener, error);
        EXPECT_EQ(error, std::error_code());
    }
    server_end(const server_end&) = delete;
    server_end& operator=(const server_end&) = delete;
    ~server_end() { platform::close_socket(listener); }

    // The next connection; waits as long as the platform's accept waits, a few times over.
    socket_handle take(std::string* peer = nullptr) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            platform::peer_address address;
            std::error_code error;
            const socket_handle s = platform::accept_connection(listener, address, error);
            if (s != platform::no_socket) {
                if (peer != nullptr) *peer = platform::address_text(address);
                return s;
            }
            EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
        }
        ADD_FAILURE() << "no connection taken";
        return platform::no_socket;
    }
};

TEST(PlatformSockets, AListenerOnLoopbackIsExclusivelyItsPorts) {
    server_end server;
    ASSERT_NE(server.listener, platform::no_socket);
    EXPECT_NE(server.port, 0);
    std::error_code error;
    // Asks for the port the first listener still holds. The refusal must come back as an error
    // code with no handle, so there is nothing to close.
    const socket_handle second = platform::listen_on_loopback(server.port, 16, error);
    EXPECT_EQ(second, platform::no_socket);
    EXPECT_EQ(error, std::errc::address_in_use);
}

TEST(PlatformSockets, ATakenConnectionTellsItsPeerAndSeesItsShutDown) {
    server_end server;
    const socket_handle client = connect_client(server.port);
    std::string peer;
    const socket_handle taken = server.take(&peer);
    ASSERT_NE(taken, platform::no_socket);
    EXPECT_EQ(peer, "127.0.0.1");
    // The client reads the end of the stream while this handle is still open, which shows that the
    // shutdown ends it and not the close further down.
    platform::shut_down_socket(taken);
    EXPECT_EQ(receive_some(client), "");
    platform::close_socket(taken);
    platform::close_socket(client);
}

// The sweep shuts only connections whose client is gone with nothing left
// for the server to read; a client that is still there, whether it has sent
// bytes or not, is never taken for gone.
TEST(PlatformSockets, HangUpsAreFoundWithNothingLeftUnread) {
    server_end server;
    struct row {
        const char* name;
        std::string sent;
        bool closes;
        bool found;
    };
    const row rows[] = {
        {"closed without a byte", "", true, true},
        {"closed after bytes left unread", "GET /", true, false},
        {"open and silent", "", false, false},
        {"open with bytes unread", "GET /", false, false},
    };
    std::vector<socket_handle> clients;
    std::vector<socket_handle> taken;
    for (const row& r : rows) {
        // Each client is taken before the next one connects, so clients[i], taken[i] and rows[i]
        // belong together.
        clients.push_back(connect_client(server.port));
        taken.push_back(server.take());
        if (!r.sent.empty()) send_text(clients.back(), r.sent);
        if (r.closes) platform::close_socket(clients.back());
    }
    // Liveness only: the close of the first client reaches its socket soon.
    std::vector<std::size_t> hung_up;
    // Up to 500 rounds with 10 ms between them, about five seconds in all. It stops early once
    // both the sweep and the single check see the first client gone.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Emptied each round, so the comparison after the loop sees the result of one sweep.
        hung_up.clear();
        platform::find_hung_up(taken, hung_up);
        if (!hung_up.empty() && platform::peer_hung_up(taken[0])) break;
        std::this_thread::sleep_for(10ms);
    }
    // The sweep reports positions in `taken`, not handles: 0 is the client that closed without
    // sending a byte.
    EXPECT_EQ(hung_up, std::vector<std::size_t>{0});
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The row that closes with bytes unread takes neither branch: for it the sweep's result
        // above is the whole check.
        if (!rows[i].closes) {
            EXPECT_FALSE(platform::peer_hung_up(taken[i]));
        } else if (rows[i].found) {
            EXPECT_TRUE(platform::peer_hung_up(taken[i]));
        }
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        platform::close_socket(taken[i]);
        // Clients of the closing rows were closed earlier; by now the system may have given the
        // same handle number to another socket.
        if (!rows[i].closes) platform::close_socket(clients[i]);
    }
}

// A worker reads a body as it arrives: nothing yet is EAGAIN at once, not a
// wait nor the end; bytes are read as far as they go; the end is 0.
TEST(PlatformSockets, ArrivedBytesAreReadWithoutWaiting) {
    server_end server;
    const socket_handle client = connect_client(server.port);
    const socket_handle taken = server.take();
    ASSERT_NE(taken, platform::no_socket);
    char buffer[16];
    std::error_code error;
    // Nothing has been sent yet, so the call must return -1 with "try again", which keeps it apart
    // from the 0 that marks the end.
    EXPECT_EQ(platform::receive_arrived(taken, buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(platform::wait_readable(taken, 0));

    send_text(client, "body bytes");
    EXPECT_TRUE(platform::wait_readable(taken, 30000));  // liveness only
    std::string got;
    // "body bytes" is 10 bytes long and a call takes at most 4, so if all have arrived the reads
    // give 4, 4 and 2. Fewer at a time is fine too, as the loop counts bytes and not calls.
    while (got.size() < 10) {
        ASSERT_TRUE(platform::wait_readable(taken, 30000));
        // Cleared because the first read left "try again" in it, which would otherwise mislead in
        // the message below.
        error = {};
        const std::ptrdiff_t n = platform::receive_arrived(taken, buffer, 4, error);
        ASSERT_GT(n, 0) << error.message();
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "body bytes");

    platform::close_socket(client);
    // The end of the stream counts as readable: a waiter wakes for it and then learns from the 0
    // that no more will come.
    EXPECT_TRUE(platform::wait_readable(taken, 30000));
    error = {};
    EXPECT_EQ(platform::receive_arrived(taken, buffer, sizeof buffer, error), 0);
    platform::close_socket(taken);
}

TEST(PlatformSockets, ThreadsWaitingForConnectionsEndOnceInterrupted) {
    server_end server;
    std::atomic<bool> accepting{true};
    std::thread waiter([&] {
        while (accepting.load()) {
            platform::peer_address address;
            std::error_code error;
            platform::accept_connection(server.listener, address, error);
        }
    });
    std::this_thread::sleep_for(50ms);
    accepting.store(false);
    platform::interrupt_accepts(server.listener);
    waiter.join();
}

TEST(PlatformSockets, IPv6AddressesInTextForm) {
    const struct {
        const char* text;
        bool address;
    } rows[] = {
        {"::1", true},
        {"::", true},
        {"2001:db8::8a2e:370:7334", true},
        {"::ffff:192.0.2.1", true},
        {"::g", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"192.0.2.1", false},
        {"fe80::1%1", false},
        {"", false},
        {"[::1]", false},
    };
    // Accepted are shortened forms and one with an IPv4 tail. Refused are a ninth group, a letter
    // beyond f, plain IPv4, a zone suffix, brackets and the empty text.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(platform::is_ipv6_address(r.text), r.address);
    }
}

}  // namespace
