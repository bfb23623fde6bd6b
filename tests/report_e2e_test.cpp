// The inventory and stored-file access against the real binary.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;

// An inventory line; `path` as a Linux build writes it.
std::string line_for(const std::string& name, const std::string& content, const std::string& path) {
    return name + " (" + std::to_string(content.size()) + " bytes, MD5=" + e2e::md5_hex(content) +
           ") \u2192 " + e2e::shown_path(path);
}

// The inventory as the test itself walks it: readdir order, files first,
// then each real subdirectory in full.
void expected_walk(const std::string& dir, std::vector<std::string>& lines) {
    std::vector<std::string> subdirs;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        struct stat lst {};
        ::lstat(path.c_str(), &lst);
        if (is_dir) {
            if (!S_ISLNK(lst.st_mode)) subdirs.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
            lines.push_back(line_for(name, e2e::read_file(path), path));
        }
    }
    ::closedir(d);
    for (const auto& s : subdirs) expected_walk(s, lines);
}

struct Store : ::testing::Test {
    void SetUp() override {
        server = e2e::start_server(e2e::test_config("drop", "drop/events.log"));
        root = server->dir + "/drop";
    }
    void put(const std::string& rel, const std::string& content) {
        fs::create_directories(fs::path(root + "/" + rel).parent_path());
        e2e::write_file(root + "/" + rel, content);
    }
    std::vector<std::string> inventory() {
        const auto r = e2e::request(server->port, "GET", "/report");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.substr(0, 41), "<html><body><h2>Folder Inventory</h2><ul>");
        return e2e::list_items(r.body);
    }
    std::unique_ptr<e2e::server_process> server;
    std::string root;
};

TEST_F(Store, InventoryWalksTopDownFilesFirst) {
    put("top.bin", "top");
    put("empty", "");
    put("txt/a.txt", "alpha");
    put("deep/er/still/deeper/n.md", "nested");
    put("deep/f1", "1");
    put("deep/er/f2", "22");
    put("zz/late.txt", "z");
    fs::create_directory_symlink(root + "/deep", root + "/link-to-dir");
    fs::create_symlink(root + "/txt/a.txt", root + "/txt/link-to-file");
    // A named pipe is passed over: reading it would block. (Windows has none in its folders.)
    if (!e2e::windows_server()) {
        ASSERT_EQ(::mkfifo((root + "/deep/pipe").c_str(), 0644), 0);
    }
    // Paths as configured, relative; the log file lies in the store and is
    // listed like any other file.
    std::vector<std::string> expected;
    const auto cwd = fs::current_path();
    fs::current_path(server->dir);
    expected_walk("drop", expected);
    fs::current_path(cwd);
    const auto lines = inventory();
    if (e2e::windows_server()) {
        // Wine lists a folder in an order of its own, not in readdir's.
        EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
                  std::multiset<std::string>(expected.begin(), expected.end()));
    } else {
        EXPECT_EQ(lines, expected);
    }
    EXPECT_EQ(lines.size(), 9u);
    // Files directly in the store come first, and the empty one has the empty digest.
    EXPECT_NE(std::find(lines.begin(), lines.begin() + 3, line_for("empty", "", "drop/empty")),
              lines.begin() + 3);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        line_for("link-to-file", "alpha", "drop/txt/link-to-file")),
              lines.end());
}

TEST_F(Store, ABrokenLinkFailsTheInventoryAndRemovingTheStoreEmptiesIt) {
    put("txt/a.txt", "alpha");
    fs::create_symlink(root + "/gone", root + "/txt/broken");
    // Wine leaves a link of the host that leads nowhere out of its listings: the Windows build
    // never sees it.
    EXPECT_EQ(e2e::request(server->port, "GET", "/report").status,
              e2e::windows_server() ? 200 : 500);
    fs::remove(root + "/txt/broken");
    EXPECT_EQ(inventory().size(), 2u);  // a.txt and the event log
    fs::remove_all(root);
    EXPECT_TRUE(inventory().empty());
    const auto r = e2e::upload(server->port, {{"again.txt", "back"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(inventory(),
              (std::vector<std::string>{line_for("again.txt", "back", "drop/txt/again.txt")}));
}

// A store whose page is far larger than what the server keeps in memory:
// the page comes from its temporary file, in walk order, the same for
// inventories at once; a broken link the walk reaches last still fails it
// with 500 after most of the page is written.
TEST_F(Store, ALargeInventoryIsWholeInWalkOrderAndALateFailureIs500) {
    // The first folder holds more entries than a listing holds at once.
    const auto files_in = [](std::size_t d) -> std::size_t { return d == 0 ? 4'500 : 700; };
    for (std::size_t d = 0; d < 6; ++d) {
        for (std::size_t f = 0; f < files_in(d); ++f) {
            // Sizes around the digest's block boundaries and past one read of a lane.
            const std::size_t size = f % 100 == 7 ? 70'000 + f : f % 130;
            put("d" + std::to_string(d) + "/n" + std::to_string(f) + ".bin",
                std::string(size, static_cast<char>('a' + f % 26)));
        }
    }
    std::vector<std::string> expected;
    const auto cwd = fs::current_path();
    fs::current_path(server->dir);
    expected_walk("drop", expected);
    fs::current_path(cwd);

    std::vector<std::thread> clients;
    std::vector<std::vector<std::string>> pages(6);
    for (auto& page : pages) {
        clients.emplace_back(
            [&] { page = e2e::list_items(e2e::request(server->port, "GET", "/report").body); });
    }
    for (auto& c : clients) c.join();
    for (const auto& page : pages) {
        if (e2e::windows_server()) {
            EXPECT_EQ(std::multiset<std::string>(page.begin(), page.end()),
                      std::multiset<std::string>(expected.begin(), expected.end()));
        } else {
            EXPECT_EQ(page, expected);
        }
    }
    EXPECT_EQ(pages[0].size(), 4'500u + 5u * 700 + 1);  // and the event log

    if (e2e::windows_server()) return;  // Wine never lists a host link that leads nowhere
    // In the folder the walk reads last, after the pages of every other one.
    const std::string last_line = expected.back();
    const std::string last_path = last_line.substr(last_line.rfind("\u2192 ") + 4);
    const std::string last_folder = fs::path(last_path).parent_path().filename().string();
    fs::create_symlink(root + "/gone", root + "/" + last_folder + "/broken");
    EXPECT_EQ(e2e::request(server->port, "GET", "/report").status, 500);
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

TEST_F(Store, ServesStoredFilesAndNothingOutside) {
    e2e::upload(server->port, {{"a.txt", "alpha"}, {"r\u00e9sum\u00e9 1.PDF", "%PDF"}});
    e2e::write_file(server->dir + "/secret.txt", "outside");
    fs::create_symlink(server->dir + "/secret.txt", root + "/txt/out.txt");
    fs::create_directory_symlink(server->dir, root + "/up");
    const int port = server->port;

    auto a = e2e::request(port, "GET", "/uploads/txt/a.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "alpha");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(e2e::request(port, "GET", "/uploads/pdf/r%C3%A9sum%C3%A9%201.PDF").body, "%PDF");

    for (const char* path :
         {"/uploads/txt", "/uploads/txt/", "/uploads/../secret.txt", "/uploads/%2e%2e/secret.txt",
          "/uploads/..%2fsecret.txt", "/uploads/txt/..%2f..%2f..%2fsecret.txt",
          "/uploads/%252e%252e/secret.txt", "/uploads/..\\secret.txt", "/uploads/txt/out.txt",
          "/uploads/up/secret.txt", "/uploads/txt/a.txt%00", "/uploads/%zz"}) {
        SCOPED_TRACE(path);
        const auto r = e2e::request(port, "GET", path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("outside"), std::string::npos);
    }

    // A replaced file is served new; validators and ranges as a file server gives them.
    e2e::upload(port, {{"a.txt", "alphabet"}});
    const auto fresh = e2e::request(port, "GET", "/uploads/txt/a.txt");
    EXPECT_EQ(fresh.body, "alphabet");
    const auto etag = fresh.header("ETag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(e2e::request(port, "GET", "/uploads/txt/a.txt", {"If-None-Match: " + *etag}).status,
              304);
    const auto head = e2e::request(port, "HEAD", "/uploads/txt/a.txt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "8");
    EXPECT_EQ(head.body, "");
    const auto part = e2e::request(port, "GET", "/uploads/txt/a.txt", {"Range: bytes=2-4"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "pha");
    EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/8");
    EXPECT_EQ(e2e::request(port, "GET", "/uploads/txt/a.txt", {"Range: bytes=99-"}).status, 416);
}

using namespace std::chrono_literals;

TEST_F(Store, AnInventoryStopsHashingOnceItsClientHasGone) {
    // 256 GiB of holes: minutes of hashing on any number of cores, no disk.
    fs::create_directories(root + "/big");
    for (int i = 0; i < 32; ++i) {
        const std::string path = root + "/big/hole" + std::to_string(i);
        e2e::write_file(path, "");
        fs::resize_file(path, 8ull << 30);
    }
    const int fd = e2e::connect_loopback(server->port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /report HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::this_thread::sleep_for(300ms);
    ::close(fd);
    // Its access line is written once the request has ended.
    EXPECT_TRUE(e2e::eventually(
        [&] { return server->out().find(" GET /report ") != std::string::npos; }, 20s))
        << server->out();
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

TEST_F(Store, AGrowingFileIsHashedUpToTheSizeListedForIt) {
    // Holes grow the file far faster than any digest reads it.
    fs::create_directories(root + "/grow");
    const std::string path = root + "/grow/log.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        off_t size = 0;
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            size += 16 << 20;
            if (::ftruncate(fd, size) != 0) break;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(50ms);
    const auto r = e2e::request(server->port, "GET", "/report");
    stop.store(true);
    grower.join();
    ::close(fd);
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    const std::string page = r.body;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex(R"(log\.bin \((\d+) bytes, MD5=([0-9a-f]{32})\))")))
        << page.substr(0, 2000);
    const std::string zeros(std::stoull(m[1].str()), '\0');
    EXPECT_EQ(m[2].str(), e2e::md5_hex(zeros)) << "size and digest disagree for " << zeros.size();
}

}  // namespace
