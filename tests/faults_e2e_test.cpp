// Faults against the real binary: clients that vanish mid-body (in a part
// header, inside a part staged on disk, just before the final delimiter,
// many at once) leave no file, no spool and no descriptor behind; a full
// store gives FAIL lines and a full spool directory 507, and the server goes
// on in both cases.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t mib = 1 << 20;
const std::string form_type = "multipart/form-data; boundary=XyZ";

std::string part_head(const std::string& filename) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return out;
}

// The targets of the server's descriptors that lie under `dir` (spool files
// show there as "DIR/#123 (deleted)" or "DIR/name (deleted)").
std::vector<std::string> descriptors_under(pid_t pid, const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code read_ec;
        const std::string target = fs::read_symlink(it->path(), read_ec).string();
        if (!read_ec && target.rfind(dir + "/", 0) == 0) out.push_back(target);
    }
    return out;
}

// Polls `done` every 20 ms for up to `limit`; returns its last value. The
// limit is liveness only: wide, so a loaded 2-core machine passes too.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        if (done()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string success(const std::string& name, const std::string& rel, const std::string& content) {
    return "SUCCESS: " + name + " \u2192 drop/" + rel +
           " (from 127.0.0.1, MD5=" + e2e::md5_hex(content) + ")";
}

std::size_t log_line_count(const e2e::server_process& server) {
    const std::string log = e2e::read_file(server.dir + "/events.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

enum class hang_up { close, reset };

struct cut_off {
    const char* what;
    std::string head_extra;  // request headers besides Host and Content-Type
    std::string sent;        // the body bytes sent before hanging up
    bool spills;             // a part is staged on disk when the client goes
};

// Sends a POST /upload of `c` and hangs up; when the case spills, waits until
// the server holds a spool file first, and reports whether it did.
bool send_and_hang_up(int port, pid_t pid, const std::string& spool_dir, const cut_off& c,
                      hang_up how) {
    const int fd = e2e::connect_loopback(port);
    if (fd < 0) return false;
    timeval send_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    const std::string request =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + form_type + "\r\n" +
        c.head_extra + "\r\n" + c.sent;
    std::size_t at = 0;
    while (at < request.size()) {
        const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    bool spilled = true;
    if (c.spills) {
        spilled = eventually([&] { return !descriptors_under(pid, spool_dir).empty(); });
    } else {
        std::this_thread::sleep_for(50ms);
    }
    if (how == hang_up::reset) {
        const linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
    return spilled;
}

std::string declared(std::size_t sent_bytes) {
    return "Content-Length: " + std::to_string(sent_bytes + 4 * mib) + "\r\n";
}

std::vector<cut_off> cut_offs() {
    const std::string big = pattern(3 * mib, 'a');
    const std::string head = part_head("cut.bin");
    std::vector<cut_off> out;
    auto add = [&](const char* what, std::string sent, bool spills) {
        const std::string length = declared(sent.size());
        out.push_back({what, length, std::move(sent), spills});
    };
    add("in the first delimiter", "--Xy", false);
    add("in a part header", head.substr(0, 40), false);
    add("in the content of a small part", head + "abc", false);
    add("in the content of a part spilled to disk", head + big, true);
    add("in a part header after a spilled part",
        head + big + "\r\n" + part_head("next.txt").substr(0, 50), true);
    add("just before the final delimiter", head + big + "\r\n--XyZ", true);
    add("after the final delimiter, before the declared end", head + big + "\r\n--XyZ--\r\n", true);
    {
        // Small parts stay in memory until the request's in-memory budget
        // runs out; then they spill too.
        std::string many;
        for (int i = 0; i < 10; ++i)
            many += part_head("m" + std::to_string(i) + ".txt") + pattern(900 * 1024, 'm') + "\r\n";
        add("after ten 900 KiB parts", many, true);
    }
    {
        // A chunked body cut inside a chunk of a spilled part.
        const std::string body = head + big;
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size() + mib);
        out.push_back(
            {"chunked, inside a chunk", "Transfer-Encoding: chunked\r\n", size_line + body, true});
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
        out.push_back({"chunked, before the last chunk", "Transfer-Encoding: chunked\r\n",
                       size_line + body + "\r\n", true});
    }
    return out;
}

struct CutOff : ::testing::Test {
    void SetUp() override {
        server = e2e::start_server(e2e::test_config("drop"), "", {"TMPDIR=" + spool.path});
        ASSERT_EQ(e2e::request(server->port, "GET", "/").status, 200);
        // The count once the probe's connection is gone.
        baseline = e2e::settled_descriptors(server->pid);
    }
    // Nothing of the cut-off requests remains: no stored file, no log line,
    // no spool file, no descriptor.
    void expect_nothing_left() {
        EXPECT_TRUE(eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }))
            << e2e::open_descriptors(server->pid) << " descriptors open, " << baseline << " before";
        EXPECT_EQ(descriptors_under(server->pid, spool.path), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(spool.path));
        EXPECT_TRUE(fs::is_empty(server->dir + "/drop"));
        EXPECT_EQ(log_line_count(*server), 1u);
    }
    e2e::temp_dir spool;
    std::unique_ptr<e2e::server_process> server;
    int baseline = 0;
};

TEST_F(CutOff, EachCutPointLeavesNothingBehind) {
    for (const auto& c : cut_offs()) {
        for (const hang_up how : {hang_up::close, hang_up::reset}) {
            SCOPED_TRACE(std::string(c.what) + (how == hang_up::reset ? ", reset" : ", closed"));
            EXPECT_TRUE(send_and_hang_up(server->port, server->pid, spool.path, c, how))
                << "the part was never staged on disk";
            expect_nothing_left();
        }
    }
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

TEST_F(CutOff, ManyAtOnceLeaveNothingBehindAndTheServerGoesOn) {
    const auto cases = cut_offs();
    constexpr int clients = 40;
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                const auto& c = cases[static_cast<std::size_t>(i) % cases.size()];
                // Not waiting for a spool file here: they hang up while the
                // server is still reading.
                cut_off quick = c;
                quick.spills = false;
                send_and_hang_up(server->port, server->pid, spool.path, quick,
                                 i % 3 == 0 ? hang_up::reset : hang_up::close);
            });
        }
        for (auto& t : threads) t.join();
    }
    expect_nothing_left();

    // A later upload with a part staged on disk works, and releases its spool too.
    const std::string big = pattern(3 * mib, 'z');
    const auto r = e2e::upload(server->port, {{"after.bin", big}, {"small.txt", "small"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(e2e::list_items(r.body),
              (std::vector<std::string>{success("after.bin", "bin/after.bin", big),
                                        success("small.txt", "txt/small.txt", "small")}));
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/bin/after.bin"), big);
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/small.txt"), "small");
    EXPECT_TRUE(eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }));
    EXPECT_TRUE(fs::is_empty(spool.path));
}

// A tmpfs of a given size mounted for one test, unmounted at the end.
struct tmpfs_mount {
    tmpfs_mount() = default;
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    ~tmpfs_mount() { unmount(); }
    bool mount(const std::string& dir, const std::string& size) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + size).c_str()) != 0) {
            return false;
        }
        path = dir;
        return true;
    }
    void unmount() {
        if (path.empty()) return;
        if (::umount(path.c_str()) != 0) ::umount2(path.c_str(), MNT_DETACH);
        path.clear();
    }
    // Free blocks; a sanitizer runtime may keep a mapping of its own in TMPDIR,
    // so tests compare against the figure before a request, not the size.
    unsigned long free_blocks() const {
        struct statvfs st {};
        return ::statvfs(path.c_str(), &st) == 0 ? st.f_bfree : 0;
    }
    std::string path;
};

// The store, or the spool directory, on a small file system of its own.
struct DiskFull : ::testing::Test {
    void start(const std::string& store_size, const std::string& spool_size) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        const std::string dir = work.path + "/server";
        if (!store.mount(dir + "/drop", store_size) ||
            !spool.mount(work.path + "/spool", spool_size)) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        server = e2e::start_server(e2e::test_config("drop"), dir, {"TMPDIR=" + spool.path});
    }
    void TearDown() override {
        // The server goes first, so that nothing of it holds the mounts.
        if (server) server->stop();
        store.unmount();
        spool.unmount();
        server.reset();
    }
    e2e::temp_dir work;
    tmpfs_mount store, spool;
    std::unique_ptr<e2e::server_process> server;
};

std::string no_space(const std::string& name, const std::string& rel) {
    return "FAIL: " + name + " \u2192 drop/" + rel +
           " (from 127.0.0.1) (No space left on device: 'drop/" + rel + "')";
}

TEST_F(DiskFull, AFullStoreGivesFailLinesAndUploadsSucceedOnceThereIsRoom) {
    start("8m", "64m");
    if (IsSkipped()) return;
    const int port = server->port;
    const std::string filler = pattern(7 * mib + mib / 2, 'f');
    const auto first = e2e::upload(port, {{"filler.bin", filler}});
    ASSERT_EQ(first.status, 200);
    const std::string filler_line = success("filler.bin", "bin/filler.bin", filler);
    EXPECT_EQ(e2e::list_items(first.body), std::vector<std::string>{filler_line});

    // About 512 KiB are left: a part held in memory and a part staged on
    // disk both run out of room while being written.
    const auto full = e2e::upload(
        port, {{"memory.txt", pattern(900 * 1024, 'm')}, {"spooled.bin", pattern(3 * mib, 's')}});
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(e2e::list_items(full.body),
              (std::vector<std::string>{no_space("memory.txt", "txt/memory.txt"),
                                        no_space("spooled.bin", "bin/spooled.bin")}));
    const std::string log = e2e::read_file(server->dir + "/events.log");
    EXPECT_NE(log.find("[INFO] " + filler_line + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] " + no_space("memory.txt", "txt/memory.txt") + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] " + no_space("spooled.bin", "bin/spooled.bin") + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log_line_count(*server), 4u);
    EXPECT_EQ(e2e::request(port, "GET", "/").status, 200);
    EXPECT_EQ(e2e::request(port, "GET", "/report").status, 200);

    // Room again: uploads that fit succeed, byte for byte.
    for (const char* rel : {"bin/filler.bin", "txt/memory.txt", "bin/spooled.bin"})
        fs::remove(store.path + "/" + rel);
    const std::string again = pattern(5 * mib, 'g');
    const auto after = e2e::upload(port, {{"again.bin", again}, {"small.txt", "small"}});
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(e2e::list_items(after.body),
              (std::vector<std::string>{success("again.bin", "bin/again.bin", again),
                                        success("small.txt", "txt/small.txt", "small")}));
    EXPECT_EQ(e2e::read_file(store.path + "/bin/again.bin"), again);
    EXPECT_EQ(e2e::read_file(store.path + "/txt/small.txt"), "small");
}

TEST_F(DiskFull, AFullSpoolDirectoryGives507AndStoresNothing) {
    start("64m", "2m");
    if (IsSkipped()) return;
    const int port = server->port;
    ASSERT_EQ(e2e::request(port, "GET", "/").status, 200);
    const int baseline = e2e::settled_descriptors(server->pid);
    const unsigned long spool_free = spool.free_blocks();

    const auto r = e2e::upload(port, {{"first.txt", "first"}, {"big.bin", pattern(4 * mib, 'b')}});
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body,
              "Insufficient Storage: the server has no room left to take this request.\n"
              "Free some space on its disk, or send less.\n");
    EXPECT_TRUE(fs::is_empty(store.path));
    EXPECT_EQ(log_line_count(*server), 1u);
    // The spool file is gone with the request.
    EXPECT_TRUE(eventually([&] { return spool.free_blocks() == spool_free; }));
    EXPECT_TRUE(eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }));

    // The server goes on: a part kept in memory, and one that spills but fits.
    const std::string fits = pattern(mib + mib / 2, 'k');
    const auto ok = e2e::upload(port, {{"memory.txt", "in memory"}, {"fits.bin", fits}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(e2e::list_items(ok.body),
              (std::vector<std::string>{success("memory.txt", "txt/memory.txt", "in memory"),
                                        success("fits.bin", "bin/fits.bin", fits)}));
    EXPECT_EQ(e2e::read_file(store.path + "/txt/memory.txt"), "in memory");
    EXPECT_EQ(e2e::read_file(store.path + "/bin/fits.bin"), fits);
    EXPECT_EQ(log_line_count(*server), 3u);
    EXPECT_TRUE(eventually([&] { return spool.free_blocks() == spool_free; }));
}

}  // namespace
