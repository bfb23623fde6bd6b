// Faults against the real binary: clients that vanish mid-body (in a part
// header, inside a part staged on disk, just before the final delimiter,
// many at once) leave no file, no spool and no descriptor behind; a full
// store gives FAIL lines for parts from memory, keeps the earlier copy of a
// file whose replacement fails, and gives 507 when a large part can't be
// staged; a log line cut short by a file size limit is ended before the
// next line; the server goes on in every case.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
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

std::string success(const std::string& name, const std::string& rel, const std::string& content) {
    return "SUCCESS: " + name + " \u2192 drop/" + rel +
           " (from 127.0.0.1, MD5=" + e2e::md5_hex(content) + ")";
}

std::size_t log_line_count(const e2e::server_process& server) {
    const std::string log = e2e::read_log(server.dir + "/events.log");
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
        spilled = e2e::eventually([&] { return !descriptors_under(pid, spool_dir).empty(); });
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

// Parts are staged on the store's own file system; the system temporary
// directory (TMPDIR) is only the fallback and stays untouched.
struct CutOff : ::testing::Test {
    void SetUp() override {
        server = e2e::start_server(e2e::test_config("drop"), "", {"TMPDIR=" + temp.path});
        staging = server->dir + "/drop";
        ASSERT_EQ(e2e::request(server->port, "GET", "/").status, 200);
        // The count once the probe's connection is gone.
        baseline = e2e::settled_descriptors(server->pid);
    }
    // Nothing of the cut-off requests remains: no stored file, no log line,
    // no spool file, no descriptor.
    void expect_nothing_left() {
        EXPECT_TRUE(e2e::eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }))
            << e2e::open_descriptors(server->pid) << " descriptors open, " << baseline << " before";
        EXPECT_EQ(descriptors_under(server->pid, staging), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(temp.path));
        EXPECT_TRUE(e2e::store_is_empty(staging));
        EXPECT_EQ(log_line_count(*server), 1u);
    }
    e2e::temp_dir temp;
    std::unique_ptr<e2e::server_process> server;
    std::string staging;
    int baseline = 0;
};

TEST_F(CutOff, EachCutPointLeavesNothingBehind) {
    for (const auto& c : cut_offs()) {
        for (const hang_up how : {hang_up::close, hang_up::reset}) {
            SCOPED_TRACE(std::string(c.what) + (how == hang_up::reset ? ", reset" : ", closed"));
            EXPECT_TRUE(send_and_hang_up(server->port, server->pid, staging, c, how))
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
                send_and_hang_up(server->port, server->pid, staging, quick,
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
    EXPECT_TRUE(e2e::eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }));
    EXPECT_TRUE(fs::is_empty(temp.path));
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

// The store on a small file system of its own; TMPDIR on another one, which
// must stay unused.
struct DiskFull : ::testing::Test {
    void start(const std::string& store_size) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        const std::string dir = work.path + "/server";
        if (!store.mount(dir + "/drop", store_size) || !temp.mount(work.path + "/tmp", "64m")) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        server = e2e::start_server(e2e::test_config("drop"), dir, {"TMPDIR=" + temp.path});
        ASSERT_EQ(e2e::request(server->port, "GET", "/").status, 200);
        baseline = e2e::settled_descriptors(server->pid);
        temp_free = temp.free_blocks();
    }
    void TearDown() override {
        // The server goes first, so that nothing of it holds the mounts.
        if (server) server->stop();
        store.unmount();
        temp.unmount();
        server.reset();
    }
    // Nothing of a request is left: no descriptor, nothing in TMPDIR.
    void expect_released() {
        EXPECT_TRUE(
            e2e::eventually([&] { return e2e::open_descriptors(server->pid) == baseline; }));
        EXPECT_EQ(temp.free_blocks(), temp_free);
        EXPECT_TRUE(fs::is_empty(temp.path));
    }
    e2e::temp_dir work;
    tmpfs_mount store, temp;
    std::unique_ptr<e2e::server_process> server;
    int baseline = 0;
    unsigned long temp_free = 0;
};

std::string no_space(const std::string& name, const std::string& rel) {
    return "FAIL: " + name + " \u2192 drop/" + rel +
           " (from 127.0.0.1) (No space left on device: 'drop/" + rel + "')";
}

TEST_F(DiskFull, AFailedReplacementKeepsTheStoredFileAndUploadsSucceedOnceThereIsRoom) {
    start("8m");
    if (IsSkipped()) return;
    const int port = server->port;
    // 7.5 MiB, staged on the store's file system and linked into place: with
    // a copy it would need twice that.
    const std::string filler = pattern(7 * mib + mib / 2, 'f');
    const auto first = e2e::upload(port, {{"filler.bin", filler}, {"keep.txt", "kept"}});
    ASSERT_EQ(first.status, 200);
    const std::string filler_line = success("filler.bin", "bin/filler.bin", filler);
    const std::string keep_line = success("keep.txt", "txt/keep.txt", "kept");
    EXPECT_EQ(e2e::list_items(first.body), (std::vector<std::string>{filler_line, keep_line}));

    // About 512 KiB are left: new files and replacements held in memory run
    // out of room while being written; the earlier copies stay whole.
    const auto full = e2e::upload(
        port, {{"memory.txt", pattern(900 * 1024, 'm')}, {"keep.txt", pattern(900 * 1024, 'k')}});
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(e2e::list_items(full.body),
              (std::vector<std::string>{no_space("memory.txt", "txt/memory.txt"),
                                        no_space("keep.txt", "txt/keep.txt")}));
    EXPECT_EQ(e2e::read_file(store.path + "/txt/keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(store.path + "/txt/memory.txt"));
    const std::string log = e2e::read_log(server->dir + "/events.log");
    for (const std::string& line : {"[INFO] " + filler_line, "[INFO] " + keep_line,
                                    "[ERROR] " + no_space("memory.txt", "txt/memory.txt"),
                                    "[ERROR] " + no_space("keep.txt", "txt/keep.txt")}) {
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log_line_count(*server), 5u);

    // A part too large to be staged there at all: 507, nothing stored, nothing logged.
    const auto refused = e2e::upload(port, {{"big.bin", pattern(2 * mib, 'b')}});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.body,
              "Insufficient Storage: the server has no room left to take this request.\n"
              "Free some space on its disk, or send less.\n");
    EXPECT_EQ(log_line_count(*server), 5u);
    EXPECT_FALSE(fs::exists(store.path + "/bin/big.bin"));
    EXPECT_EQ(e2e::request(port, "GET", "/").status, 200);
    EXPECT_EQ(e2e::request(port, "GET", "/report").status, 200);
    expect_released();

    // Room again: uploads that fit succeed, byte for byte.
    fs::remove(store.path + "/bin/filler.bin");
    const std::string again = pattern(5 * mib, 'g');
    const auto after = e2e::upload(port, {{"again.bin", again}, {"keep.txt", "replaced"}});
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(e2e::list_items(after.body),
              (std::vector<std::string>{success("again.bin", "bin/again.bin", again),
                                        success("keep.txt", "txt/keep.txt", "replaced")}));
    EXPECT_EQ(e2e::read_file(store.path + "/bin/again.bin"), again);
    EXPECT_EQ(e2e::read_file(store.path + "/txt/keep.txt"), "replaced");
    expect_released();
    // No temporary name is left in the folders.
    for (const char* folder : {"/bin", "/txt"}) {
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.path + folder))
            ++entries;
        EXPECT_EQ(entries, 1u) << folder;
    }
}

TEST(EventLog, ALineCutShortIsEndedSoThatTheNextStartsOnALineOfItsOwn) {
    auto server = e2e::start_server(e2e::test_config("drop"));
    const std::string log_path = server->dir + "/events.log";
    const auto logged_size = fs::file_size(log_path);
    // A file size limit on the running server cuts its next log line after 40 bytes.
    rlimit old_limit{};
    ASSERT_EQ(::prlimit(server->pid, RLIMIT_FSIZE, nullptr, &old_limit), 0);
    const rlimit tight{logged_size + 40, old_limit.rlim_max};
    ASSERT_EQ(::prlimit(server->pid, RLIMIT_FSIZE, &tight, nullptr), 0);
    ASSERT_EQ(e2e::upload(server->port, {{"cut.txt", "cut"}}).status, 200);
    ASSERT_EQ(::prlimit(server->pid, RLIMIT_FSIZE, &old_limit, nullptr), 0);
    ASSERT_EQ(e2e::upload(server->port, {{"next.txt", "next"}}).status, 200);

    const std::string log = e2e::read_log(log_path);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(log.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[1].size(), 40u) << "the cut line keeps what was written";
    const std::string next = success("next.txt", "txt/next.txt", "next");
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] .*)")))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with(next)) << lines[2];
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/cut.txt"), "cut");
}

}  // namespace
