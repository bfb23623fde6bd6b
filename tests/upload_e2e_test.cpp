// Uploads against the real binary: placement, result lines, the event log,
// failures of one file and of a folder, refusals, and large bodies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

// The messages of the event log after the start line, with their levels.
std::vector<std::string> logged(const e2e::server_process& server) {
    const std::string log = e2e::read_log(server.dir + "/events.log");
    static const std::regex line(
        R"((?:^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|ERROR)\] )");
    std::vector<std::string> out;
    std::vector<std::pair<std::size_t, std::size_t>> starts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        starts.emplace_back(static_cast<std::size_t>(it->position()),
                            static_cast<std::size_t>(it->length()));
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {  // the first is the start line
        const std::size_t from = starts[i].first + starts[i].second;
        const std::size_t to = i + 1 < starts.size() ? starts[i + 1].first : log.size() - 1;
        const std::string level = log.find("[INFO]", starts[i].first) < from ? "INFO " : "ERROR ";
        out.push_back(level + log.substr(from, to - from));
    }
    return out;
}

// A result line; `path` as a Linux build writes it.
std::string success(const std::string& name, const std::string& path, const std::string& md5) {
    return "SUCCESS: " + name + " \u2192 " + e2e::shown_path(path) +
           " (from 127.0.0.1, MD5=" + md5 + ")";
}

// The event log's lines for result lines of the page, at `level`.
std::vector<std::string> as_logged(const std::string& level, std::vector<std::string> lines) {
    for (auto& line : lines) line = e2e::as_logged(level + " " + line);
    return lines;
}

std::string multipart(const std::vector<std::string>& part_headers_and_bodies) {
    std::string body;
    for (const auto& p : part_headers_and_bodies) body += "--XyZ\r\n" + p + "\r\n";
    return body + "--XyZ--\r\n";
}

const std::string form_type = "multipart/form-data; boundary=XyZ";

struct Upload : ::testing::Test {
    void SetUp() override { server = e2e::start_server(e2e::test_config("drop")); }
    std::string stored(const std::string& rel) {
        return e2e::read_file(server->dir + "/drop/" + rel);
    }
    std::unique_ptr<e2e::server_process> server;
};

TEST_F(Upload, ThreeFilesGoToTheirFoldersInBodyOrder) {
    const auto r =
        e2e::upload(server->port, {{"a.txt", "alpha"}, {"b.PNG", "\x89PNG"}, {"README", "r"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    const std::vector<std::string> expected = {
        success("a.txt", "drop/txt/a.txt", e2e::md5_hex("alpha")),
        success("b.PNG", "drop/png/b.PNG", e2e::md5_hex("\x89PNG")),
        success("README", "drop/noext/README", e2e::md5_hex("r")),
    };
    EXPECT_EQ(e2e::list_items(r.body), expected);
    EXPECT_EQ(r.body.substr(0, 38), "<html><body><h2>Upload Report</h2><ul>");
    EXPECT_EQ(stored("txt/a.txt"), "alpha");
    EXPECT_EQ(stored("png/b.PNG"), "\x89PNG");
    EXPECT_EQ(stored("noext/README"), "r");
    EXPECT_EQ(logged(*server), as_logged("INFO", expected));
}

TEST_F(Upload, NamesAreStoredUnderTheirLastComponentAndShownAsSupplied) {
    const std::string long_name(300, 'n');
    // A name Windows would misread ("<", ">", a trailing dot) is refused there.
    const bool windows = e2e::windows_server();
    struct {
        std::string supplied;
        std::string stored_at;  // empty: a FAIL line
        const char* error = "";
    } cases[] = {
        {"reports/q1/summary.PDF", "pdf/summary.PDF"},
        {"C:\\Users\\x\\Desktop\\plan.md", "md/plan.md"},
        {"<b>&amp;'%{x}.TXT", windows ? "" : "txt/<b>&amp;'%{x}.TXT", "Invalid argument"},
        {"r\u00e9sum\u00e9.\u00c4", "\u00e4/r\u00e9sum\u00e9.\u00c4"},
        {"notes.", windows ? "" : "noext/notes.", "Invalid argument"},
        {".profile", "noext/.profile"},
        {"x.NOEXT", "noext/x.NOEXT"},
        {"sp ace%22q%22.txt", "txt/sp ace%22q%22.txt"},
        {long_name + ".txt", "", "File name too long"},
    };
    std::vector<e2e::upload_file> files;
    for (const auto& c : cases) files.push_back({c.supplied, "content of " + c.supplied});
    const auto r = e2e::upload(server->port, files);
    ASSERT_EQ(r.status, 200);
    const auto lines = e2e::list_items(r.body);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.supplied);
        if (c.stored_at.empty()) {
            const std::string folder = c.supplied.back() == '.' ? "noext" : "txt";
            const std::string path = e2e::shown_path("drop/" + folder + "/" + c.supplied);
            EXPECT_EQ(lines[i], "FAIL: " + c.supplied + " \u2192 " + path + " (from 127.0.0.1) (" +
                                    c.error + ": '" + path + "')");
        } else {
            EXPECT_EQ(lines[i], success(c.supplied, "drop/" + c.stored_at,
                                        e2e::md5_hex("content of " + c.supplied)));
            EXPECT_EQ(stored(c.stored_at), "content of " + c.supplied);
        }
    }
    EXPECT_EQ(logged(*server).size(), std::size(cases));
    EXPECT_EQ(logged(*server).back().substr(0, 11), "ERROR FAIL:");
}

TEST_F(Upload, SameNameTwiceEachLineHasItsOwnDigest) {
    const auto r =
        e2e::upload(server->port, {{"d.txt", "first"}, {"d.txt", "second"}, {"", "skipped"}});
    const std::vector<std::string> expected = {
        success("d.txt", "drop/txt/d.txt", e2e::md5_hex("first")),
        success("d.txt", "drop/txt/d.txt", e2e::md5_hex("second")),
    };
    EXPECT_EQ(e2e::list_items(r.body), expected);
    EXPECT_EQ(stored("txt/d.txt"), "second");
}

TEST_F(Upload, ADirectoryInTheWayFailsThatFileOnly) {
    fs::create_directories(server->dir + "/drop/txt/x.txt");
    const auto r = e2e::upload(server->port, {{"x.txt", "x"}, {"y.txt", "y"}});
    ASSERT_EQ(r.status, 200);
    const std::string path = e2e::shown_path("drop/txt/x.txt");
    const std::vector<std::string> expected = {
        "FAIL: x.txt \u2192 " + path + " (from 127.0.0.1) (Is a directory: '" + path + "')",
        success("y.txt", "drop/txt/y.txt", e2e::md5_hex("y")),
    };
    EXPECT_EQ(e2e::list_items(r.body), expected);
    EXPECT_EQ(logged(*server), (std::vector<std::string>{as_logged("ERROR", {expected[0]})[0],
                                                         as_logged("INFO", {expected[1]})[0]}));
}

TEST_F(Upload, AFileInThePlaceOfAFolderEndsTheRequestWith500) {
    e2e::write_file(server->dir + "/drop/txt", "in the way");
    const auto r = e2e::upload(server->port, {{"p.png", "p"}, {"t.txt", "t"}, {"z.zip", "z"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(stored("png/p.png"), "p");
    EXPECT_FALSE(fs::exists(server->dir + "/drop/zip"));
    EXPECT_EQ(logged(*server),
              as_logged("INFO", {success("p.png", "drop/png/p.png", e2e::md5_hex("p"))}));
}

TEST_F(Upload, EmptyAndBinaryContentStoredByteForByte) {
    std::string binary;
    std::mt19937 random(7);
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) binary += static_cast<char>(random());
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    binary += "\r\n--XyZ--\r\n";
    const auto r = e2e::upload(server->port, {{"empty.bin", ""}, {"noise.bin", binary}});
    const std::vector<std::string> expected = {
        success("empty.bin", "drop/bin/empty.bin", empty_md5),
        success("noise.bin", "drop/bin/noise.bin", e2e::md5_hex(binary)),
    };
    EXPECT_EQ(e2e::list_items(r.body), expected);
    EXPECT_EQ(stored("bin/empty.bin"), "");
    EXPECT_EQ(stored("bin/noise.bin"), binary);
}

TEST_F(Upload, RefusedBodiesStoreAndLogNothing) {
    struct {
        const char* what;
        std::string content_type;
        std::string body;
        long status;
    } cases[] = {
        {"no files part", form_type,
         multipart({"Content-Disposition: form-data; name=\"other\"; filename=\"a.txt\"\r\n\r\nx"}),
         422},
        {"files as a plain field", form_type,
         multipart({"Content-Disposition: form-data; name=\"files\"\r\n\r\nx"}), 422},
        {"not a form", "text/plain", "hello", 415},
        {"no boundary", "multipart/form-data", "x", 400},
        {"truncated", form_type,
         "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\nx",
         400},
        {"bare line feeds", form_type,
         "--XyZ\nContent-Disposition: form-data; name=\"files\"; "
         "filename=\"a.txt\"\n\nx\n--XyZ--\n",
         400},
        {"only empty names", form_type,
         multipart({"Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n\r\nx",
                    "Content-Disposition: form-data; name=\"files\"; filename=\"dir/\"\r\n\r\ny"}),
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = e2e::post_raw(server->port, "/upload", c.content_type, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(e2e::list_items(r.body).size(), 0u);
        }
    }
    EXPECT_TRUE(e2e::store_is_empty(server->dir + "/drop"));
    EXPECT_TRUE(logged(*server).empty());
}

TEST_F(Upload, ClientCutOffMidBodyLeavesNothingBehind) {
    e2e::request(server->port, "GET", "/");
    const int before = e2e::settled_descriptors(server->pid);
    const std::string head =
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut.txt\"\r\n\r\n";
    const std::string big(3 << 20, 'c');
    for (const std::string& sent :
         {head.substr(0, 20), head + "abc", head + big, head + big + "\r\n--XyZ"}) {
        const std::string request =
            "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + form_type +
            "\r\nContent-Length: " + std::to_string(sent.size() + 1000) + "\r\n\r\n" + sent;
        e2e::raw_exchange(server->port, request, 300ms);
    }
    // The cut-off connections are released soon; the bound is liveness only.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (e2e::open_descriptors(server->pid) != before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(e2e::open_descriptors(server->pid), before);
    EXPECT_TRUE(e2e::store_is_empty(server->dir + "/drop"));
    EXPECT_TRUE(logged(*server).empty());
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

// Everything the server sends on `fd` until it closes the connection (the
// bound is liveness only).
std::string read_until_closed(int fd) {
    std::string received;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    return received;
}

TEST_F(Upload, LargeBodyStoredWholeHoweverItArrives) {
    // A large body is read by a worker from the socket itself while the
    // client keeps up, and by the event threads when it pauses or trickles:
    // each handover must leave the body whole and nothing past it taken.
    std::string content(5 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    const std::string body = multipart(
        {"Content-Disposition: form-data; name=\"files\"; filename=\"w.bin\"\r\n\r\n" + content});
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + form_type +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    struct piece {
        std::size_t bytes;  // of the body; 0: the rest
        std::chrono::milliseconds pause_after;
    };
    const struct {
        const char* name;
        std::vector<piece> pieces;
    } cases[] = {
        {"in one go, the next request right behind it", {{0, 0ms}}},
        {"fast, paused, trickled, fast again",
         {{2 << 20, 300ms},
          {1000, 20ms},
          {1000, 20ms},
          {1000, 20ms},
          {300 << 10, 300ms},
          {0, 0ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = e2e::connect_loopback(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(e2e::send_all(fd, head));
        std::size_t at = 0;
        for (const piece& p : c.pieces) {
            const std::size_t n = p.bytes == 0 ? body.size() - at : p.bytes;
            const std::string tail = at + n == body.size() ? next : "";
            ASSERT_TRUE(e2e::send_all(fd, body.substr(at, n) + tail));
            at += n;
            std::this_thread::sleep_for(p.pause_after);
        }
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        EXPECT_NE(reply.find(success("w.bin", "drop/bin/w.bin", e2e::md5_hex(content))),
                  std::string::npos)
            << reply.substr(0, 300);
        const std::size_t second = reply.find("HTTP/1.1 200", 1);
        EXPECT_NE(second, std::string::npos) << "no answer to the request after the body";
        EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
    }
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(Upload, OneGibibyteWithBoundedMemory) {
    e2e::temp_dir dir;
    const std::string path = dir.path + "/big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 1024; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 64)
                block[j] = static_cast<char>(static_cast<std::size_t>(i) + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string expected_md5 = e2e::md5_hex(e2e::read_file(path));
    [[maybe_unused]] const long before = peak_rss_kib(server->pid);
    const auto r = e2e::upload_path(server->port, "big.bin", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(e2e::list_items(r.body),
              (std::vector<std::string>{success("big.bin", "drop/bin/big.bin", expected_md5)}));
    EXPECT_EQ(fs::file_size(server->dir + "/drop/bin/big.bin"), 1ull << 30);
    [[maybe_unused]] const long peak = peak_rss_kib(server->pid);
    // Sanitizer builds carry their own shadow memory; the bound is for the shipped build.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB (before: " << before << " KiB)";
#endif
}

}  // namespace

namespace {

TEST_F(Upload, ChunkedBodyWithExpectContinue) {
    const std::string body =
        multipart({"Content-Disposition: form-data; name=\"files\"; "
                   "filename=\"c.txt\"\r\n\r\nchunked content"});
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string reply = e2e::raw_exchange(
        server->port,
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
        "Transfer-Encoding: chunked\r\nContent-Type: " +
            form_type + "\r\n\r\n" + chunked);
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    EXPECT_NE(reply.find(success("c.txt", "drop/txt/c.txt", e2e::md5_hex("chunked content"))),
              std::string::npos)
        << reply;
}

}  // namespace
