// The console from outside: the lines after the URL say where the store and
// the log are and whether config.ini was read; settings that are never used
// are warned about; each request gets an access line with the local time
// and the bytes received and sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/startup.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a config.ini the server would take the fixed default port, so
// that case is checked on the lines themselves.
TEST(Console, SaysWhenTheDefaultsHold) {
    const std::string cwd = fs::current_path().string();
    EXPECT_NE(app::console_facts(false).find("  config.ini not read (none in " + cwd +
                                             "): the defaults hold"),
              std::string::npos);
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

}  // namespace
