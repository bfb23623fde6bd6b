// The console from outside: the lines after the URL say where the store and
// the log are and whether config.ini was read; settings that are never used
// are warned about; each request gets an access line with the local time
// and the bytes received and sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "app/values.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a config.ini the server would take the fixed default port, so
// that case is checked on the lines themselves: the default store is marked
// as such, with the key that changes it, and the last line says how to stop.
TEST(Console, SaysWhenTheDefaultsHold) {
    const std::string cwd = fs::current_path().string();
    app::TARGET_DIR = app::settings{}.target_dir;
    const std::string facts = app::console_facts(false);
    EXPECT_NE(facts.find("  store      " + cwd +
                         "/C:\\Temp\\default_uploads (the default; target_dir in config.ini "
                         "changes it)\n"),
              std::string::npos)
        << facts;
    EXPECT_NE(facts.find("  config.ini not read (none in " + cwd +
                         "): the defaults hold\nPress Ctrl+C to stop."),
              std::string::npos)
        << facts;
}

// The stdout lines after the URL, up to the first access line.
std::string facts_of(const e2e::server_process& server) {
    const std::string out = server.out();
    const std::size_t start = out.find('\n') + 1;
    return out.substr(start, out.find("\n", out.find("config.ini", start)) + 1 - start);
}

// `path`, absolute on this machine, as the server under test names it: on Windows under
// Wine, on drive Z: (the root) with backslashes.
std::string absolute_as_shown(const std::string& path) {
    return e2e::windows_server() ? "Z:" + e2e::shown_path(path) : path;
}

TEST(Console, SaysWhereTheStoreAndTheLogAreAndWhetherConfigWasRead) {
    e2e::temp_dir dir;
    const std::string work = fs::canonical(dir.path).string();
    {
        auto server = e2e::start_server(e2e::test_config("drop/../store", "logs.txt"), work);
        EXPECT_EQ(facts_of(*server),
                  std::string("  version    ") + FILEDROP_VERSION + "\n" + "  store      " +
                      absolute_as_shown(work + "/store") + "\n" + "  event log  " +
                      absolute_as_shown(work + "/logs.txt") + "\n" + "  config.ini read from " +
                      absolute_as_shown(work + "/config.ini") + "\n");
        EXPECT_NE(server->out().find("config.ini\nPress Ctrl+C to stop.\n"), std::string::npos);
        EXPECT_EQ(server->err(), "");
    }
    auto to_stderr = e2e::start_server(e2e::test_config("drop", ""));
    EXPECT_NE(facts_of(*to_stderr).find("  event log  standard error\n"), std::string::npos);
}

TEST(Console, WarnsOfEverySectionAndKeyNeverUsed) {
    const std::string config =
        "[DEFAULT]\n"
        "base = here\n"  // used: target_dir refers to it
        "port = 1\n"     // never used: [settings] sets its own
        "[settings]\n"
        "port = 0\n"
        "target_dir = %(base)s\n"
        "log_file = events.log\n"
        "target-dir = typo\n"
        "colour = blue\n"
        "[Settings]\n"
        "port = 9\n";
    auto server = e2e::start_server(config);
    EXPECT_EQ(server->err(),
              "filedrop: warning: config.ini:3: key \"port\" in \"DEFAULT\" is never used: no "
              "value that is read takes it\n"
              "filedrop: warning: config.ini:8: key \"target-dir\" in \"settings\" is never used: "
              "did you mean \"target_dir\"?\n"
              "filedrop: warning: config.ini:9: key \"colour\" in \"settings\" is never used: the "
              "keys read are target_dir, port and log_file\n"
              "filedrop: warning: config.ini:10: section \"Settings\" is never used: only "
              "[settings] is read, spelled so\n");
    // The values and their rules are as without the warnings.
    EXPECT_TRUE(fs::is_directory(server->dir + "/here"));
    EXPECT_NE(e2e::read_log(server->dir + "/events.log")
                  .find("Server starting. Target directory: here, Port: 0\n"),
              std::string::npos);
}

TEST(Console, WarnsOfValuesUsedLiterally) {
    auto server =
        e2e::start_server("[settings]\nport = 0\ntarget_dir = ~/drop\nlog_file = 'a.log'\n");
    EXPECT_EQ(server->err(),
              "filedrop: warning: config.ini:3: target_dir \"~/drop\" is used literally: a leading "
              "\"~\" is no home folder here (write the full path)\n"
              "filedrop: warning: config.ini:4: log_file \"'a.log'\" is used literally: the quotes "
              "are part of the name (write it without them)\n");
    EXPECT_TRUE(fs::is_directory(server->dir + "/~/drop"));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_TRUE(fs::exists(server->dir + "/'a.log'"));
}

TEST(Console, AccessLinesCarryTheLocalTimeAndTheBytesBothWays) {
    auto server = e2e::start_server(e2e::test_config());
    const std::string content(1000, 'x');
    const auto up = e2e::upload(server->port, {{"a.txt", content}});
    ASSERT_EQ(up.status, 200);
    const auto page = e2e::request(server->port, "GET", "/");
    const std::regex upload_line(
        R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) 127\.0\.0\.1 POST /upload 200 in (\d+) out (\d+) [\d.]+ms)");
    const std::regex page_line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1 GET / 200 in 0 out (\d+) [\d.]+ms)");
    // Access lines are written once an answer is sent; the bound is liveness only.
    std::smatch m;
    std::string out;
    for (int i = 0; i < 1000; ++i) {
        out = server->out();
        if (std::regex_search(out, page_line) && std::regex_search(out, upload_line)) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::regex_search(out, m, page_line)) << out;
    EXPECT_EQ(m[1], std::to_string(page.body.size())) << out;
    ASSERT_TRUE(std::regex_search(out, m, upload_line)) << out;
    EXPECT_GT(std::stoul(m[2]), content.size());  // the whole body: boundaries and headers too
    EXPECT_LT(std::stoul(m[2]), content.size() + 1000);
    EXPECT_EQ(m[3], std::to_string(up.body.size()));
}

// An upload still arriving after a few seconds gets a progress line every few
// seconds, each whole, with the bytes so far, the length declared and the
// rate; a quick one gets none.
TEST(Console, TellsOfAnUploadThatTakesAWhile) {
    auto server = e2e::start_server(e2e::test_config());
    ASSERT_EQ(e2e::upload(server->port, {{"quick.txt", "quick"}}).status, 200);

    // About 7 s at 640 KiB/s: past the first line at 3 s, and likely a second at 6 s.
    constexpr std::size_t chunk_bytes = 64 * 1024;
    constexpr int chunks = 70;
    const std::string head_of_part =
        "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"slow.bin\"\r\n\r\n";
    const std::string end_of_part = "\r\n--b--\r\n";
    const std::size_t length = head_of_part.size() + chunk_bytes * chunks + end_of_part.size();
    const int fd = e2e::connect_loopback(server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::send_all(fd,
                              "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                  std::to_string(length) + "\r\n\r\n" + head_of_part));
    const std::string chunk(chunk_bytes, 'x');
    for (int i = 0; i < chunks; ++i) {
        ASSERT_TRUE(e2e::send_all(fd, chunk));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(e2e::send_all(fd, end_of_part));
    char answer[64] = {};
    ASSERT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200")) << answer;

    const std::regex access_line(R"(127\.0\.0\.1 POST /upload 200 in \d+ out)");
    std::string out;
    // Liveness only: the access line follows the answer at once.
    for (int i = 0; i < 500 && !std::regex_search(out, access_line); ++i) {
        std::this_thread::sleep_for(20ms);
        out = server->out();
    }
    const std::regex progress_line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1 POST /upload receiving: ([\d.]+) (B|KiB|MiB) so far \(of 4\.4 MiB\), [\d.]+ (B|KiB|MiB)/s)");
    std::vector<double> so_far;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("receiving:") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, progress_line)) << line;
        so_far.push_back(std::stod(m[1]) * (m[2] == "MiB"   ? 1024 * 1024
                                            : m[2] == "KiB" ? 1024
                                                            : 1));
    }
    ASSERT_GE(so_far.size(), 1u) << out;
    EXPECT_LE(so_far.size(), 3u) << out;
    EXPECT_TRUE(std::is_sorted(so_far.begin(), so_far.end())) << out;
    EXPECT_EQ(out.find("quick.txt"), std::string::npos);
    EXPECT_LT(out.find("receiving:"), out.find("POST /upload 200 in " + std::to_string(length)))
        << out;
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
