// The real binary from outside: start line, failure table, pages, routing,
// keep-alive and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Group 1 is the folder and group 2 the port, which may carry a minus sign. A dot does not match a
// line break here, so with regex_match a log holding a second line fails.
const std::regex start_line(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] Server starting\. Target directory: (.*), Port: (-?\d+)\n$)");

// The complete body is compared byte for byte, so a change to the served markup or its white space
// has to be made here too.
std::string index_page(const std::string& target_dir) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
           "  <title>Upload to Quenbrook</title>\n</head>\n<body>\n  <h1>Upload files</h1>\n"
           "  <form action=\"/upload\" method=\"POST\" enctype=\"multipart/form-data\">\n"
           "    <input type=\"file\" name=\"files\" multiple required>\n"
           "    <button type=\"submit\">Upload</button>\n  </form>\n"
           "  <p>Files will be saved to: " +
           target_dir +
           "</p>\n  <p><a href=\"/report\">View current folder inventory</a></p>\n</body>\n"
           "</html>\n";
}

TEST(Startup, DefaultsWithoutConfigFile) {
    e2e::temp_dir dir;
    // Port 8000 may be taken on this machine: then start-up fails after the
    // start line, which is what is checked here either way.
    auto result = e2e::run_until_exit(dir.path, 30s);
    const std::string log = e2e::read_log(dir.path + "/upload_server.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, start_line)) << log;
    EXPECT_EQ(m[1], "C:\\Temp\\default_uploads");
    EXPECT_EQ(m[2], "8000");
    // On Windows the default is an absolute path on drive C:, elsewhere a relative folder.
    if (e2e::windows_server()) {
        EXPECT_TRUE(fs::is_directory(e2e::wine_drive_c() + "/Temp/default_uploads"));
    } else {
        EXPECT_TRUE(fs::is_directory(dir.path + "/C:\\Temp\\default_uploads"));
    }
}

TEST(Startup, ServesTheUploadPageAndAppendsStartLines) {
    e2e::temp_dir dir;
    // "<" and ">" are no characters of a Windows folder name.
    const std::string target = e2e::windows_server() ? "rel/a&b{%}" : "rel/a&b<%>";
    const std::string config =
        "[settings]\ntarget_dir = " + std::regex_replace(target, std::regex("%"), "%%") +
        "\nport = 0\nlog_file = ev.log\n";
    for (int run = 1; run <= 2; ++run) {
        auto server = e2e::start_server(config, dir.path + "/w");
        EXPECT_NE(server->port, 0);
        const auto page = e2e::request(server->port, "GET", "/");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, index_page(target));
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        // A config.ini changed while running changes no answer.
        e2e::write_file(dir.path + "/w/config.ini", "[settings]\ntarget_dir = other\n");
        EXPECT_EQ(e2e::request(server->port, "GET", "/").body, index_page(target));
        e2e::write_file(dir.path + "/w/config.ini", config);
        const auto head = e2e::request(server->port, "HEAD", "/");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(server->stop(SIGTERM), 0);
        server->dir.clear();  // keep the working directory for the second run
        const std::string log = e2e::read_log(dir.path + "/w/ev.log");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), run) << log;
        EXPECT_NE(log.find("Target directory: " + target + ", Port: 0\n"), std::string::npos)
            << log;
    }
    EXPECT_TRUE(fs::is_directory(dir.path + "/w/" + target));
}

// A log_file key that is present but empty differs from a missing one: it must not fall back to
// upload_server.log.
TEST(Startup, EmptyLogFileSendsTheLogToStandardError) {
    auto server = e2e::start_server("[settings]\nport=0\nlog_file=\ntarget_dir=d\n");
    // SIGINT has to end the process with status 0, just as SIGTERM does in the other tests.
    EXPECT_EQ(server->stop(SIGINT), 0);
    EXPECT_NE(server->err().find("[INFO] Server starting. Target directory: d, Port: 0\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(server->dir + "/upload_server.log"));
}

TEST(Startup, FailureTable) {
    struct row {
        const char* what;
        std::string config;
        bool file_in_the_way;  // a regular file named "drop" in the working directory
        bool target_created;
        bool log_created;
        bool start_line;
        std::string diagnostic;
    };
    const row rows[] = {
        {"bad port value", "[settings]\ntarget_dir=drop\nport = 9000 ; remark\n", false, false,
         false, false, "config.ini"},
        {"parse error names the line", "[settings]\ntarget_dir=drop\njunk line\n", false, false,
         false, false, "config.ini:3"},
        {"empty target_dir", "[settings]\ntarget_dir=\nport=0\n", false, false, false, false,
         "target directory"},
        {"file in the way", "[settings]\ntarget_dir=drop\nport=0\n", true, false, false, false,
         "drop"},
        {"log directory missing", "[settings]\ntarget_dir=drop\nport=0\nlog_file=no/such/x.log\n",
         false, true, false, false, "no/such/x.log"},
        {"port out of range", "[settings]\ntarget_dir=drop\nport=70000\nlog_file=x.log\n", false,
         true, true, true, "70000"},
        {"negative port", "[settings]\ntarget_dir=drop\nport=-1\nlog_file=x.log\n", false, true,
         true, true, "-1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::temp_dir dir;
        e2e::write_file(dir.path + "/config.ini", r.config);
        if (r.file_in_the_way) e2e::write_file(dir.path + "/drop", "x");
        const auto result = e2e::run_until_exit(dir.path, 10s);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.status, -1) << "still running";
        EXPECT_NE(result.err.find(r.diagnostic), std::string::npos) << result.err;
        if (!r.file_in_the_way) {
            EXPECT_EQ(fs::is_directory(dir.path + "/drop"), r.target_created);
        }
        bool log_found = false;
        std::string log;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            if (entry.path().extension() == ".log") {
                log_found = true;
                log = e2e::read_log(entry.path());
            }
        }
        EXPECT_EQ(log_found, r.log_created);
        EXPECT_EQ(log.find("Server starting") != std::string::npos, r.start_line) << log;
    }
}

TEST(Startup, PortAlreadyInUse) {
    auto first = e2e::start_server(e2e::test_config());
    e2e::temp_dir dir;
    e2e::write_file(
        dir.path + "/config.ini",
        "[settings]\ntarget_dir=drop\nport=" + std::to_string(first->port) + "\nlog_file=x.log\n");
    const auto result = e2e::run_until_exit(dir.path, 10s);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(e2e::read_log(dir.path + "/x.log").find("Port: " + std::to_string(first->port)),
              std::string::npos);
    // One diagnostic, naming the port and the way out.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("port " + std::to_string(first->port)), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("\"port = 0\""), std::string::npos) << result.err;
}

TEST(Routing, NotFoundMethodNotAllowedAndKeepAlive) {
    auto server = e2e::start_server(e2e::test_config());
    struct {
        const char* method;
        const char* path;
        long status;
        const char* allow;
    } cases[] = {
        {"GET", "/nothing", 404, nullptr},
        {"GET", "/uploads", 404, nullptr},
        {"GET", "/uploads/", 404, nullptr},
        {"GET", "/report/", 404, nullptr},
        {"GET", "/%00", 404, nullptr},
        {"GET", "/upload", 405, "POST"},
        {"POST", "/", 405, "GET, HEAD"},
        {"DELETE", "/report", 405, "GET, HEAD"},
        {"PUT", "/uploads/txt/a.txt", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto r = e2e::request(server->port, c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        // A null pointer means the Allow header is not looked at, not that it must be missing.
        if (c.allow) {
            EXPECT_EQ(r.header("Allow"), c.allow);
        }
    }
    // Two requests on one connection: both answered, the connection kept
    // (the second asks for the close, so the exchange ends once it is answered).
    const std::string two = e2e::raw_exchange(server->port,
                                              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET "
                                              "/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Connection: close\r\n\r\n",
                                              20s);
    // Both answers arrive in one stream. The 200 belongs to the page and the 404 to /nothing, and
    // their order is not checked.
    EXPECT_NE(two.find("HTTP/1.1 200"), std::string::npos) << two;
    EXPECT_NE(two.find("HTTP/1.1 404"), std::string::npos) << two;
    // A refused request is answered without its body being read.
    const std::string refused = e2e::raw_exchange(
        server->port,
        "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\nExpect: "
        "100-continue\r\n\r\n",
        20s);
    // The first twelve characters are exactly "HTTP/1.1 404", so no "100 Continue" came before the
    // refusal. The announced 1000000 bytes are never sent, and a server waiting for them would run
    // into the 20 seconds.
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 404") << refused;
    const std::string out = server->out();
    // Requests are reported on standard output, with client address, method, path and status.
    EXPECT_NE(out.find("127.0.0.1 GET /nothing 404"), std::string::npos) << out;
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

}  // namespace

namespace {

// The settings as the start line shows them, for config files that start.
TEST(Startup, SettingsAsTheStartLineShowsThem) {
    // Windows has no drive D: under Wine, and reads config.ini in code page 1252, where the
    // bytes of a digit of another script are two other characters.
    const bool windows = e2e::windows_server();
    struct {
        const char* what;
        std::string config;
        std::string target_dir, port;
        std::string log_name = "upload_server.log";
    } cases[] = {
        {"section names are case-sensitive", "[Settings]\nport = 9000\n",
         "C:\\Temp\\default_uploads", "8000"},
        {"key names ignore case", "[settings]\nPORT = 0\ntarget_dir=t\n", "t", "0"},
        {"only target_dir", "[settings]\ntarget_dir = D:\\drop\n", "D:\\drop", "8000"},
        {"a folder of a folder", "[settings]\ntarget_dir = sub\\drop\n", "sub\\drop", "8000"},
        {"a doubled percent sign", "[settings]\nport=0\ntarget_dir = 50%%\nlog_file=l.log\n", "50%",
         "0", "l.log"},
        {"digits of another script", "[settings]\nport=\xd9\xa0\nTarget_Dir=x\n", "x", "0"},
        {"DEFAULT and interpolation",
         "[DEFAULT]\nbase = up\n[settings]\nport=+0_0\ntarget_dir = %(BASE)s/loads\n", "up/loads",
         "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (windows && (c.target_dir == "D:\\drop" || c.config.find('\xd9') != std::string::npos))
            continue;
        e2e::temp_dir dir;
        e2e::write_file(dir.path + "/config.ini", c.config);
        // Port 8000 may be taken here: the start line comes first either way.
        e2e::run_until_exit(dir.path, 30s);
        EXPECT_NE(e2e::read_log(dir.path + "/" + c.log_name)
                      .find("[INFO] Server starting. Target directory: " + c.target_dir +
                            ", Port: " + c.port + "\n"),
                  std::string::npos);
    }
}

TEST(Startup, SettingsThatStopTheStart) {
    struct {
        const char* what;
        std::string config;
        std::string diagnostic;
    } cases[] = {
        {"a remark after the port", "[settings]\nport = 9000 ; remark\n", "port"},
        {"a lone percent sign", "[settings]\ntarget_dir = 50%\n", "target_dir"},
        {"two port lines", "[settings]\nport = 1\nport = 1\n", "config.ini:3"},
        {"an empty port", "[settings]\nport =\n", "port"},
        {"a byte-order mark", "\xef\xbb\xbf[settings]\nport = 0\n",
         "config.ini:1: the file begins with a UTF-8 byte-order mark"},
        {"text before the first section", "port = 0\n[settings]\n", "config.ini:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::temp_dir dir;
        e2e::write_file(dir.path + "/config.ini", c.config);
        const auto result = e2e::run_until_exit(dir.path, 10s);
        EXPECT_GT(result.status, 0);
        EXPECT_NE(result.err.find(c.diagnostic), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.path + "/upload_server.log"));
        EXPECT_FALSE(fs::exists(dir.path + "/C:\\Temp\\default_uploads"));
    }
}

}  // namespace
