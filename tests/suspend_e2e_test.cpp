// A server that is stopped and continued (Ctrl+Z then fg, a paused virtual
// machine, a debugger) carries on with what was in flight: the time it did
// not run counts against no client's deadline.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using namespace std::chrono_literals;

/// How long the server is held stopped: longer than the idle timeout, the
/// body-rate window and the head deadline's remainder all together.
constexpr auto held_stopped = 20s;

// Reads from `fd` until the server closes it or `limit` passes (liveness only).
std::string read_until_closed(int fd, std::chrono::seconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char block[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) break;
        got.append(block, static_cast<std::size_t>(n));
    }
    return got;
}

std::string upload_request(const std::string& name, const std::string& content) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
        "\"\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Suspend, UploadsInFlightAcrossAStopAndContinueEndWithSuccess) {
    if (e2e::windows_server()) GTEST_SKIP() << "SIGSTOP stops a POSIX process";
    auto server = e2e::start_server(e2e::test_config());
    struct client {
        std::string name, content, answer;
    };
    std::vector<client> clients;
    // Large bodies read by a worker, small ones by the event threads, and a
    // head that is cut in two by the stop.
    for (int i = 0; i < 4; ++i) {
        clients.push_back({"big" + std::to_string(i) + ".bin",
                           std::string(24u << 20, static_cast<char>('a' + i)), ""});
    }
    clients.push_back({"small.txt", std::string(200u << 10, 's'), ""});
    clients.push_back({"head.txt", "after the stop", ""});
    std::atomic<int> sending{0};
    std::vector<std::thread> threads;
    for (client& c : clients) {
        threads.emplace_back([&, &c = c] {
            const int fd = e2e::connect_loopback(server->port);
            if (fd < 0) return;
            const std::string request = upload_request(c.name, c.content);
            // Sent in pieces over about four seconds, so that the stop falls in the middle.
            const std::size_t pieces = 40;
            const std::size_t piece = request.size() / pieces + 1;
            ++sending;
            for (std::size_t at = 0; at < request.size(); at += piece) {
                if (!e2e::send_all(fd, std::string_view(request).substr(at, piece))) break;
                std::this_thread::sleep_for(100ms);
            }
            c.answer = read_until_closed(fd, 90s);
            ::close(fd);
        });
    }
    ASSERT_TRUE(e2e::eventually([&] { return sending == static_cast<int>(clients.size()); }));
    // An idle kept-alive connection, and one whose head is half sent.
    const int idle = e2e::connect_loopback(server->port);
    ASSERT_TRUE(e2e::send_all(idle, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(server->pid, SIGSTOP), 0);
    std::this_thread::sleep_for(held_stopped);
    ASSERT_EQ(::kill(server->pid, SIGCONT), 0);
    for (auto& t : threads) t.join();
    for (const client& c : clients) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.rfind("HTTP/1.1 200", 0), 0u) << c.answer.substr(0, 300);
        EXPECT_NE(c.answer.find("SUCCESS: " + c.name), std::string::npos);
        EXPECT_EQ(e2e::md5_hex(e2e::read_file(server->dir + "/drop/" +
                                              c.name.substr(c.name.rfind('.') + 1) + "/" + c.name)),
                  e2e::md5_hex(c.content));
    }
    // The kept-alive connection was idle for less than the idle timeout while the server ran.
    const std::string first = read_until_closed(idle, 1s);
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(
        e2e::send_all(idle, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_until_closed(idle, 30s).rfind("HTTP/1.1 200", 0), 0u);
    ::close(idle);
}

}  // namespace
#endif
