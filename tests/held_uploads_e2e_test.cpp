// Uploads held open against the real binary: part content beyond the
// server's memory budget goes to disk, so hundreds of bodies held just
// before their end keep the server's memory bounded; small parts past the
// budget share one spool file per request, so even a request of 10,000
// parts holds a handful of descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1 << 20;

std::string part(const std::string& filename, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\n\r\n" + content + "\r\n";
}

std::string head(std::size_t content_length) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Bytes received on the server's side of its connections but not yet read by it.
unsigned long long unread_bytes(int port) {
    std::ifstream tcp("/proc/net/tcp");
    unsigned long long total = 0;
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        char local[64], remote[64], state[8], queues[64];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s %63s", local, remote, state, queues) !=
            4) {
            continue;
        }
        const std::string at = local;
        if (std::stoi(at.substr(at.find(':') + 1), nullptr, 16) != port) continue;
        const std::string q = queues;
        total += std::stoull(q.substr(q.find(':') + 1), nullptr, 16);
    }
    return total;
}

// Descriptors of `pid` open on files under `dir` (unnamed spool files show
// there as "DIR/#123 (deleted)").
int descriptors_under(pid_t pid, const std::string& dir) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code read_ec;
        if (fs::read_symlink(it->path(), read_ec).string().rfind(dir + "/", 0) == 0) ++count;
    }
    return count;
}

struct HeldUploads : ::testing::Test {
    void SetUp() override {
        server = e2e::start_server(e2e::test_config("drop"));
        store = server->dir + "/drop";
        ASSERT_EQ(e2e::request(server->port, "GET", "/").status, 200);
        baseline = e2e::settled_descriptors(server->pid);
    }
    // Waits until the server has read everything sent to it.
    bool all_read() {
        const bool drained = e2e::eventually([&] { return unread_bytes(server->port) == 0; }, 60s);
        // What it read last may still be on its way from the library's buffer.
        std::this_thread::sleep_for(300ms);
        return drained;
    }
    std::unique_ptr<e2e::server_process> server;
    std::string store;
    int baseline = 0;
};

TEST_F(HeldUploads, HundredsHeldBeforeTheirEndStayWithinTheMemoryBudget) {
    constexpr int clients = 200;
    const std::string content(mib, 'h');
    std::string body;
    for (int j = 0; j < 8; ++j) body += part("h" + std::to_string(j) + ".bin", content);
    // Declared longer than sent: each body is held open before its final delimiter.
    const std::string request = head(body.size() + 1000) + body;
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        const int fd = e2e::connect_loopback(server->port);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        ASSERT_TRUE(e2e::send_all(fd, request)) << "client " << i;
    }
    ASSERT_TRUE(all_read());

    [[maybe_unused]] const long peak_kib = status_kib(server->pid, "VmHWM");
    // Sanitizer builds carry their own shadow memory; the bound is for the shipped build.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_kib, 256 * 1024) << "peak RSS " << peak_kib << " KiB";
#endif
    // A socket and at most one spool file per request.
    EXPECT_LE(e2e::open_descriptors(server->pid), baseline + 2 * clients);

    for (const int fd : sockets) ::close(fd);
    EXPECT_TRUE(
        e2e::eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }, 20s));
    EXPECT_TRUE(e2e::store_is_empty(store));
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

TEST_F(HeldUploads, TenThousandSmallPartsShareOneSpoolFile) {
    constexpr int parts = 10000;
    std::string body;
    const auto content_of = [](int i) {
        return std::string(1024, static_cast<char>('a' + i % 26));
    };
    for (int i = 0; i < parts; ++i) body += part("p" + std::to_string(i) + ".txt", content_of(i));
    const std::string close = "--XyZ--\r\n";
    const int fd = e2e::connect_loopback(server->port);
    ASSERT_GE(fd, 0);
    const std::string held = head(body.size() + close.size()) + body;
    ASSERT_TRUE(e2e::send_all(fd, held));
    ASSERT_TRUE(all_read());
    // Everything but the final delimiter is in: 8 MiB in memory, the rest in one file.
    EXPECT_EQ(descriptors_under(server->pid, store), 1);
    EXPECT_LE(e2e::open_descriptors(server->pid), baseline + 3);

    ASSERT_TRUE(e2e::send_all(fd, close));
    std::string reply;
    char block[65536];
    for (ssize_t n; (n = ::recv(fd, block, sizeof block, 0)) > 0;) {
        reply.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 300);
    std::size_t successes = 0;
    for (std::size_t at = 0; (at = reply.find("<li>SUCCESS: ", at)) != std::string::npos; ++at) {
        ++successes;
    }
    EXPECT_EQ(successes, static_cast<std::size_t>(parts));
    EXPECT_EQ(e2e::read_file(store + "/txt/p9999.txt"), content_of(9999));
    EXPECT_TRUE(
        e2e::eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }, 20s));
}

}  // namespace
