// What a result line promises, seen from outside the real binary: a
// SUCCESS line and the answer come only once the file, its folder entry and
// the line itself are on stable storage (the order of the calls under
// strace); a flush the disk refuses gives FAIL; killed servers leave nothing
// a later start keeps; files named like temporary files are listed.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server started again in the folder of one that has ended; its banner is
// read from a fresh standard output.
std::unique_ptr<e2e::server_process> restart_in(const std::string& dir) {
    std::error_code ec;
    fs::remove(dir + ".stdout", ec);
    return e2e::start_server(std::nullopt, dir);
}

// The inventory's lines.
std::vector<std::string> inventory(int port) {
    return e2e::list_items(e2e::request(port, "GET", "/report").body);
}

// strace attached to every thread of `pid`, writing the calls that flush,
// write and send (with the paths of their descriptors) to `trace_path`.
struct tracer {
    tracer(pid_t pid, const std::string& trace_path) {
        const std::string err_path = trace_path + ".err";
        child = ::fork();
        if (child == 0) {
            std::freopen(err_path.c_str(), "w", stderr);
            const std::string target = std::to_string(pid);
            ::execlp("strace", "strace", "-f", "-y", "-s", "64", "-o", trace_path.c_str(), "-e",
                     "trace=fdatasync,fsync,syncfs,write,pwrite64,sendto,sendmsg,writev", "-p",
                     target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Attached once it says so.
        attached = e2e::eventually(
            [&] { return e2e::read_file(err_path).find("attached") != std::string::npos; }, 20s);
    }
    ~tracer() {
        if (child > 0) {
            ::kill(child, SIGINT);
            ::waitpid(child, nullptr, 0);
        }
    }
    pid_t child = -1;
    bool attached = false;
};

bool have_strace() {
    return std::system("command -v strace >/dev/null 2>&1") == 0;
}

// The index of the first line at or after `from` that matches `pattern`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, const std::regex& pattern,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (std::regex_search(lines[i], pattern)) return i;
    }
    return std::string::npos;
}

TEST(Durability, AnUploadIsFlushedFileFolderStoreLogThenAnswered) {
    if (e2e::windows_server()) GTEST_SKIP() << "strace follows the POSIX build";
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    auto server = e2e::start_server(e2e::test_config());
    const std::string trace_path = server->dir + ".strace";
    {
        const tracer trace(server->pid, trace_path);
        ASSERT_TRUE(trace.attached) << e2e::read_file(trace_path + ".err");
        const auto r = e2e::upload(server->port, {{"durable.txt", "durable bytes"}});
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(e2e::list_items(r.body).size(), 1u) << r.body;
        std::this_thread::sleep_for(200ms);
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(trace_path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    fs::remove(trace_path);
    fs::remove(trace_path + ".err");
    const std::string all = [&] {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return text;
    }();
    SCOPED_TRACE(all);
    // The bytes, written to a descriptor of the store's file...
    std::smatch written;
    const std::size_t content =
        find_line(lines, std::regex(R"(write\((\d+)<[^>]*drop/[^>]*>.*"durable bytes")"));
    ASSERT_NE(content, std::string::npos);
    ASSERT_TRUE(std::regex_search(lines[content], written, std::regex(R"(write\((\d+)<)")));
    const std::string fd = written[1].str();
    // ...then that file flushed, its folder, the store (where the new folder is named), the
    // line written to the log and the log flushed, and only then the answer.
    const std::size_t file_flush =
        find_line(lines, std::regex(R"(fdatasync\()" + fd + R"(<[^>]*drop/)"), content);
    const std::size_t folder_flush =
        find_line(lines, std::regex(R"(fsync\(\d+<[^>]*/drop/txt>)"), file_flush);
    const std::size_t store_flush =
        find_line(lines, std::regex(R"(fsync\(\d+<[^>]*/drop>)"), file_flush);
    const std::size_t line_written =
        find_line(lines, std::regex(R"(write\(\d+<[^>]*events\.log>.*SUCCESS)"), content);
    const std::size_t log_flush =
        find_line(lines, std::regex(R"(fdatasync\(\d+<[^>]*events\.log>)"), line_written);
    const std::size_t answer = find_line(lines, std::regex(R"(HTTP/1\.1 200)"), content);
    ASSERT_NE(file_flush, std::string::npos);
    ASSERT_NE(folder_flush, std::string::npos);
    ASSERT_NE(store_flush, std::string::npos);
    ASSERT_NE(line_written, std::string::npos);
    ASSERT_NE(log_flush, std::string::npos);
    ASSERT_NE(answer, std::string::npos);
    EXPECT_LT(file_flush, line_written);
    EXPECT_LT(folder_flush, line_written);
    EXPECT_LT(store_flush, line_written);
    EXPECT_LT(log_flush, answer);
}

TEST(Durability, AFlushTheDiskRefusesGivesFailAndLeavesTheFileStored) {
    if (e2e::windows_server()) GTEST_SKIP() << "the refusing file system is a POSIX preload";
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto server =
        e2e::start_server(e2e::test_config(), "",
                          {std::string("LD_PRELOAD=") + FILEDROP_REFUSE_SYNC,
                           // The sanitizer's runtime then no longer comes first.
                           std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                               "verify_asan_link_order=0"});
    const auto r = e2e::upload(
        server->port, {{"kept.txt", "kept bytes"}, {"refused.txt", "refuse sync of these bytes"}});
    ASSERT_EQ(r.status, 200);
    const std::vector<std::string> items = e2e::list_items(r.body);
    ASSERT_EQ(items.size(), 2u) << r.body;
    EXPECT_EQ(items[0].rfind("SUCCESS: kept.txt", 0), 0u) << items[0];
    EXPECT_EQ(items[1],
              "FAIL: refused.txt \u2192 drop/txt/refused.txt (from 127.0.0.1) "
              "(Input/output error: 'drop/txt/refused.txt')");
    const std::string log = e2e::read_file(server->dir + "/events.log");
    EXPECT_NE(log.find("[ERROR] " + items[1]), std::string::npos) << log;
    // The stored file stays as it is.
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/refused.txt"), "refuse sync of these bytes");
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/kept.txt"), "kept bytes");
}

TEST(Leftovers, UploadsNamedLikeTemporaryFilesAreListedAndServed) {
    auto server = e2e::start_server(e2e::test_config());
    const std::vector<e2e::upload_file> files = {
        {".filedrop-notes.tmp", "notes"},
        {".filedrop-0123456789abcdef-1a.tmp", "looks like an old temporary file"},
        {"0123456789abcdef-1.tmp", "looks like a new one"},
        {".filedrop", "the store's own folder's name, as a file"},
    };
    const auto r = e2e::upload(server->port, files);
    ASSERT_EQ(r.status, 200);
    std::set<std::string> listed;
    for (const std::string& line : inventory(server->port)) listed.insert(line);
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename);
        const std::string ext =
            f.filename == ".filedrop" ? "noext" : f.filename.substr(f.filename.rfind('.') + 1);
        const std::string path = "drop/" + ext + "/" + f.filename;
        EXPECT_EQ(listed.count(f.filename + " (" + std::to_string(f.content.size()) +
                               " bytes, MD5=" + e2e::md5_hex(f.content) + ") \u2192 " +
                               e2e::shown_path(path)),
                  1u);
        EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/" + ext + "/" + f.filename).body,
                  f.content);
    }
    EXPECT_EQ(listed.size(), files.size());
}

TEST(Leftovers, AStartEmptiesTheStoresOwnFolderAndNothingElse) {
    auto first = e2e::start_server(e2e::test_config());
    const std::string dir = first->dir;
    const std::string own = dir + "/drop/.filedrop";
    ASSERT_TRUE(fs::is_directory(own));
    EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
    // What a killed run could leave: temporary files, even a folder.
    e2e::write_file(own + "/0123456789abcdef-0.tmp", "half a file");
    fs::create_directories(own + "/odd");
    e2e::write_file(own + "/odd/x", "x");
    fs::create_directories(dir + "/drop/txt");
    e2e::write_file(dir + "/drop/txt/.filedrop-0123456789abcdef-2.tmp", "a user's file");
    auto second = restart_in(dir);
    EXPECT_TRUE(fs::is_empty(own));
    EXPECT_EQ(e2e::read_file(dir + "/drop/txt/.filedrop-0123456789abcdef-2.tmp"), "a user's file");
    EXPECT_EQ(inventory(second->port).size(), 1u);  // that file
}

// Clients keep re-uploading a few names, small and spooled, while the server
// is killed and started again; after a last start every file in the store is
// one a client sent, whole, and the store's own folder is empty.
TEST(Leftovers, KilledBusyServersLeaveNothingThatNoClientUploaded) {
    constexpr std::size_t clients = 12;
    constexpr int rounds = 5;
    std::map<std::string, std::set<std::string>> sent;  // name -> contents sent
    std::vector<std::vector<e2e::upload_file>> bodies(clients);
    for (std::size_t c = 0; c < clients; ++c) {
        const std::string name = "k" + std::to_string(c % 6) + ".bin";
        // Half of them large enough for a spool file of their own.
        const std::size_t size = c % 2 == 0 ? (3u << 20) : 4096u;
        std::string content(size, static_cast<char>('a' + c));
        content.replace(0, 8, "client" + std::to_string(c) + ":");
        bodies[c] = {{name, content}};
        sent[name].insert(content);
    }
    auto server = e2e::start_server(e2e::test_config());
    const std::string dir = server->dir;
    std::vector<std::unique_ptr<e2e::server_process>> killed;
    std::atomic<int> port{server->port};
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!done) answered += e2e::upload(port, bodies[c]).status == 200 ? 1 : 0;
        });
    }
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
        // Its folder stays: the servers after it start in the same one.
        killed.push_back(std::move(server));
        server = restart_in(dir);
        port = server->port;
    }
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(answered, rounds) << "the servers were busy";
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    killed.push_back(std::move(server));
    auto last = restart_in(dir);

    EXPECT_TRUE(fs::is_empty(dir + "/drop/.filedrop"));
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/drop")) {
        const std::string rel = fs::relative(entry.path(), dir + "/drop").string();
        if (entry.is_directory()) {
            EXPECT_TRUE(rel == ".filedrop" || rel == "bin") << rel;
            continue;
        }
        SCOPED_TRACE(rel);
        const std::string name = entry.path().filename().string();
        ASSERT_EQ(sent.count(name), 1u) << "a file no client uploaded";
        EXPECT_EQ(sent[name].count(e2e::read_file(entry.path().string())), 1u)
            << "not whole, or not a content sent under its name";
    }
    EXPECT_EQ(last->stop(), 0);
}

}  // namespace
#endif
