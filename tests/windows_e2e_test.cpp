// The Windows build from outside, under Wine: the default target directory is
// an absolute path on drive C:, paths are joined with "\", a name or an
// extension folder that Windows would read as a drive, a stream or a device
// is refused and leads nowhere else, a name that reaches another file (its
// short name, its name in other letter case) or that the file system would
// cut short stores nothing and leaves that file as it was, stored-file access
// never leaves the store through Windows path forms nor finds a file by
// another name than its own, config.ini is read and the event log
// written in the ANSI code page (1252 under Wine), and Ctrl+C stops the
// server cleanly. Lines of the event log and the console end with CR LF.
// Skipped unless the server under test is the Windows build.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;

// Every path under `base`, relative to it, links not followed; folders named "Temp" in any
// letter case passed over when `skip_temp`.
void walk(const fs::path& dir, const fs::path& base, bool skip_temp, std::set<std::string>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (skip_temp && name == "temp") continue;
        out.insert(path.lexically_relative(base).string());
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) walk(path, base, skip_temp, out);
    }
}

std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> out;
    walk(dir, dir, false, out);
    return out;
}

// The names of the files and folders on the Wine prefix's drive C: outside its temporary
// folders (where the Windows unit tests make and remove their own, and where the default
// target directory lies, which other tests' servers write to).
std::set<std::string> drive_c_names() {
    std::set<std::string> paths, names;
    walk(e2e::wine_drive_c(), e2e::wine_drive_c(), true, paths);
    for (const auto& path : paths) names.insert(fs::path(path).filename().string());
    return names;
}

// The event log's lines after the start line.
std::vector<std::string> logged_lines(const e2e::server_process& server) {
    const std::string log = e2e::read_log(server.dir + "/events.log");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(log.substr(at, end - at));
    }
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

struct WindowsServer : ::testing::Test {
    void SetUp() override {
        if (!e2e::windows_server())
            GTEST_SKIP() << "the server under test is not the Windows build";
    }
};

TEST_F(WindowsServer, TheDefaultTargetIsTheAbsolutePathOnDriveC) {
    // A name of this test's own: other servers share the Wine prefix's drive C:.
    const std::string name = "default-" + std::to_string(::getpid()) + ".txt";
    auto server = e2e::start_server("[settings]\nport = 0\nlog_file = events.log\n");
    const auto r = e2e::upload(server->port, {{name, "to drive C:"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(e2e::list_items(r.body),
              (std::vector<std::string>{
                  "SUCCESS: " + name + " \u2192 C:\\Temp\\default_uploads\\txt\\" + name +
                  " (from 127.0.0.1, MD5=" + e2e::md5_hex("to drive C:") + ")"}));
    const std::string stored = e2e::wine_drive_c() + "/Temp/default_uploads/txt/" + name;
    EXPECT_EQ(e2e::read_file(stored), "to drive C:");
    EXPECT_FALSE(fs::exists(server->dir + "/C:\\Temp\\default_uploads"));
    fs::remove(stored);
}

TEST_F(WindowsServer, PathsAreJoinedWithABackslashAndNoSecondSeparator) {
    const struct {
        std::string target_dir, shown, stored_at;
    } cases[] = {
        {"drop", "drop\\txt\\a.txt", "drop/txt/a.txt"},
        {"drop\\", "drop\\txt\\a.txt", "drop/txt/a.txt"},
        {"drop/", "drop/txt\\a.txt", "drop/txt/a.txt"},
        {"drop/deeper", "drop/deeper\\txt\\a.txt", "drop/deeper/txt/a.txt"},
        {"drop\\deeper", "drop\\deeper\\txt\\a.txt", "drop/deeper/txt/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target_dir);
        auto server = e2e::start_server(e2e::test_config(c.target_dir));
        const auto r = e2e::upload(server->port, {{"a.txt", "joined"}});
        EXPECT_EQ(
            e2e::list_items(r.body),
            (std::vector<std::string>{"SUCCESS: a.txt \u2192 " + c.shown +
                                      " (from 127.0.0.1, MD5=" + e2e::md5_hex("joined") + ")"}));
        EXPECT_EQ(e2e::read_file(server->dir + "/" + c.stored_at), "joined");
    }
}

TEST_F(WindowsServer, NamesWindowsWouldMisreadAreRefusedAndLeadNowhereElse) {
    auto server = e2e::start_server(e2e::test_config());
    const std::set<std::string> before = tree(server->dir);
    const struct {
        std::string name, folder;
    } cases[] = {
        {"a:b.txt", "txt"},       {"c:stored.txt", "txt"}, {"CON", "noext"},   {"nul.txt", "txt"},
        {"com1.log", "log"},      {"Lpt9 .txt", "txt"},    {"name.", "noext"}, {"name ", "noext"},
        {"x<y.txt", "txt"},       {"x>y.txt", "txt"},      {"x|y", "noext"},   {"x?y.txt", "txt"},
        {"x*y.txt", "txt"},       {"tab\t.txt", "txt"},    {"COM0", "noext"},  {"lpt0.log", "log"},
        {"Com\u00b9.txt", "txt"},
    };
    std::vector<e2e::upload_file> files;
    for (const auto& c : cases) files.push_back({c.name, "content of " + c.name});
    files.push_back({"plain.txt", "plain"});
    const auto r = e2e::upload(server->port, files);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto lines = e2e::list_items(r.body);
    ASSERT_EQ(lines.size(), files.size()) << r.body;
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "drop\\" + c.folder + "\\" + c.name;
        EXPECT_EQ(lines[i++], "FAIL: " + c.name + " \u2192 " + path +
                                  " (from 127.0.0.1) (Invalid argument: '" + path + "')");
    }
    EXPECT_EQ(lines.back(), "SUCCESS: plain.txt \u2192 drop\\txt\\plain.txt (from 127.0.0.1, MD5=" +
                                e2e::md5_hex("plain") + ")");
    // Nothing but the folders of the refused names' extensions and plain.txt is new.
    std::set<std::string> added;
    for (const auto& path : tree(server->dir)) {
        if (!before.count(path)) added.insert(path);
    }
    EXPECT_EQ(added,
              (std::set<std::string>{"drop/txt", "drop/txt/plain.txt", "drop/noext", "drop/log"}));
    // Nor on drive C:, whose current folder "c:stored.txt" names, nor as "b.txt" of a drive A:.
    const std::set<std::string> drive_c = drive_c_names();
    for (const char* name : {"stored.txt", "b.txt", "a"})
        EXPECT_EQ(drive_c.count(name), 0u) << name;
    const auto log = logged_lines(*server);
    ASSERT_EQ(log.size(), files.size());
    EXPECT_NE(log[0].find("[ERROR] FAIL: a:b.txt \\u2192 drop\\txt\\a:b.txt"), std::string::npos)
        << log[0];
}

TEST_F(WindowsServer, ExtensionFoldersWindowsWouldMisreadEndTheRequestWith500) {
    auto server = e2e::start_server(e2e::test_config());
    // A ":" in an extension names a stream of the folder.
    for (const std::string name : {"x.con", "x.aux ", "x.Nul", "x.com3", "x.lpt1", "x.COM0",
                                   "x.lpt0", "a.txt:s", "a.txt::$DATA", "x.txt."}) {
        SCOPED_TRACE(name);
        const auto r = e2e::upload(server->port, {{name, "content"}});
        // "x.txt." has no extension (it ends with a dot): the name itself is refused.
        EXPECT_EQ(r.status, name == "x.txt." ? 200 : 500) << r.body;
    }
    // The store's own folder, and the folder of the one name refused, and nothing else.
    EXPECT_EQ(tree(server->dir + "/drop"), (std::set<std::string>{".filedrop", "noext"}));
    const auto log = logged_lines(*server);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("FAIL: x.txt. \\u2192 drop\\noext\\x.txt."), std::string::npos) << log[0];
}

TEST_F(WindowsServer, StoredFilesAreNeverReachedThroughWindowsPathForms) {
    auto server = e2e::start_server(e2e::test_config());
    ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "inside"}}).status, 200);
    const std::string secret = "OUTSIDE-SECRET-BYTES";
    e2e::write_file(server->dir + "/secret.txt", secret);
    const std::string drive_c_secret = e2e::wine_drive_c() + "/filedrop-secret.txt";
    e2e::write_file(drive_c_secret, secret);
    // The store's own folder as Windows names it: Z: is the root of this machine under Wine.
    std::string store = "Z:" + server->dir + "/drop";
    std::replace(store.begin(), store.end(), '/', '\\');
    const std::string paths[] = {
        "/uploads/txt\\a.txt",
        "/uploads/txt%5ca.txt",
        "/uploads/..\\secret.txt",
        "/uploads/txt%5c..%5c..%5csecret.txt",
        "/uploads/C:/filedrop-secret.txt",
        "/uploads/C:%5cfiledrop-secret.txt",
        "/uploads/c:filedrop-secret.txt",
        "/uploads/C:",
        "/uploads/Z:" + server->dir + "/secret.txt",
        "/uploads/" + store + "\\txt\\a.txt",
        "/uploads/%5c%5c%3f%5cC:%5cfiledrop-secret.txt",
        "/uploads/\\\\?\\C:\\filedrop-secret.txt",
        "/uploads/\\\\.\\C:\\filedrop-secret.txt",
        "/uploads//./C:/filedrop-secret.txt",
        "/uploads//?/C:/filedrop-secret.txt",
        "/uploads/%2f%2f.%2fC:%2ffiledrop-secret.txt",
        "/uploads/\\\\localhost\\C$\\filedrop-secret.txt",
        "/uploads//localhost/C$/filedrop-secret.txt",
        "/uploads/CON",
        "/uploads/txt/nul",
        "/uploads/txt/NUL.txt",
        "/uploads/txt/com1",
        "/uploads/txt/COM1.txt",
        "/uploads/txt/com0",
        "/uploads/LPT0.txt",
        "/uploads/CONIN$",
        "/uploads/txt/conout$.txt",
        "/uploads/txt/a.txt::$DATA",
        "/uploads/txt/a.txt:stream",
        "/uploads/txt/a.txt%3a%3a$DATA",
        "/uploads/txt:a.txt",
        "/uploads/txt/a.txt.",
        "/uploads/txt/a.txt%20",
        "/uploads/txt./a.txt",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto r = e2e::request(server->port, "GET", path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        EXPECT_EQ(r.body.find("inside"), std::string::npos);
    }
    EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/txt/a.txt").body, "inside");
    fs::remove(drive_c_secret);
}

TEST_F(WindowsServer, ConfigIsReadAndTheLogWrittenInTheAnsiCodePage) {
    // "é" as code page 1252 writes it: one byte, 0xE9.
    auto server = e2e::start_server(
        "[settings]\ntarget_dir = d\xe9p\xf4t\nport = 0\nlog_file = events.log\n");
    const std::string folder = "d\u00e9p\u00f4t";
    EXPECT_TRUE(fs::is_directory(server->dir + "/" + folder));
    EXPECT_NE(e2e::request(server->port, "GET", "/")
                  .body.find("Files will be saved to: " + folder + "</p>"),
              std::string::npos);
    // Characters of 1252 (é, €), and characters it lacks by the size of their escape.
    const auto r =
        e2e::upload(server->port,
                    {{"caf\u00e9 \u20ac.txt", "1"}, {"\u0101.txt", "2"}, {"\U0001F600.txt", "3"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(e2e::list_items(r.body)[0],
              "SUCCESS: caf\u00e9 \u20ac.txt \u2192 " + folder +
                  "\\txt\\caf\u00e9 \u20ac.txt (from 127.0.0.1, MD5=" + e2e::md5_hex("1") + ")");
    EXPECT_EQ(e2e::read_file(server->dir + "/" + folder + "/txt/caf\u00e9 \u20ac.txt"), "1");
    EXPECT_EQ(e2e::read_file(server->dir + "/" + folder + "/txt/\U0001F600.txt"), "3");

    const std::string log = e2e::read_log(server->dir + "/events.log");
    EXPECT_NE(log.find("[INFO] Server starting. Target directory: d\xe9p\xf4t, Port: 0\n"),
              std::string::npos)
        << log;
    const auto lines = logged_lines(*server);
    ASSERT_EQ(lines.size(), 3u) << log;
    const std::string md5s[] = {e2e::md5_hex("1"), e2e::md5_hex("2"), e2e::md5_hex("3")};
    EXPECT_TRUE(
        lines[0].ends_with("[INFO] SUCCESS: caf\xe9 \x80.txt \\u2192 d\xe9p\xf4t\\txt\\caf\xe9 "
                           "\x80.txt (from 127.0.0.1, MD5=" +
                           md5s[0] + ")"))
        << lines[0];
    EXPECT_TRUE(
        lines[1].ends_with("[INFO] SUCCESS: \\u0101.txt \\u2192 d\xe9p\xf4t\\txt\\\\u0101.txt "
                           "(from 127.0.0.1, MD5=" +
                           md5s[1] + ")"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with(
        "[INFO] SUCCESS: \\U0001f600.txt \\u2192 d\xe9p\xf4t\\txt\\\\U0001f600.txt "
        "(from 127.0.0.1, MD5=" +
        md5s[2] + ")"))
        << lines[2];
    EXPECT_EQ(lines[0],
              e2e::as_logged(lines[0].substr(0, 24) + "[INFO] " + e2e::list_items(r.body)[0]));
}

TEST_F(WindowsServer, ConfigSavedAsUtf8SaysHowItWasReadAndHowToSaveIt) {
    const std::string ansi = "save it as ANSI (in Notepad: File > Save as, Encoding \"ANSI\")";
    // Notepad's "UTF-8 with BOM": the start fails and says why.
    e2e::temp_dir dir;
    e2e::write_file(dir.path + "/config.ini",
                    "\xEF\xBB\xBF[settings]\r\ntarget_dir = D\xC3\xA9p\xC3\xB4t\r\nport = 0\r\n");
    const auto failed = e2e::run_until_exit(dir.path, std::chrono::seconds(60));
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(
        failed.err.find("filedrop: config.ini:1: the file begins with a UTF-8 byte-order mark "
                        "(EF BB BF), but it is read in code page 1252, the system's "
                        "ANSI code page: " +
                        ansi),
        std::string::npos)
        << failed.err;
    // Its "UTF-8": read in 1252 as the contract says, with a warning that shows how.
    auto server = e2e::start_server(
        "[settings]\r\ntarget_dir = D\xC3\xA9p\xC3\xB4t\r\nport = 0\r\nlog_file = events.log\r\n");
    EXPECT_TRUE(fs::is_directory(server->dir + "/D\u00c3\u00a9p\u00c3\u00b4t"));
    EXPECT_NE(server->err().find("filedrop: warning: config.ini is UTF-8 with characters beyond "
                                 "ASCII, but it is read in code page 1252, the system's ANSI "
                                 "code page: line 2 \"target_dir = D\u00e9p\u00f4t\" reads as "
                                 "\"target_dir = D\u00c3\u00a9p\u00c3\u00b4t\". To have it read "
                                 "as written, " +
                                 ansi),
              std::string::npos)
        << server->err();
}

TEST_F(WindowsServer, WindowsPathFormsOfTheStoreAndTheLogAreReadAsWindowsReadsThem) {
    const std::string own = std::to_string(::getpid());
    // Drive-relative: on drive C:, in its current folder (its root, for this process).
    {
        auto server =
            e2e::start_server(e2e::test_config("C:drop-" + own, "C:events-" + own + ".log"));
        const auto r = e2e::upload(server->port, {{"a.txt", "on C:"}});
        EXPECT_EQ(e2e::list_items(r.body),
                  (std::vector<std::string>{
                      "SUCCESS: a.txt \u2192 C:drop-" + own +
                      "\\txt\\a.txt (from 127.0.0.1, MD5=" + e2e::md5_hex("on C:") + ")"}));
        EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/txt/a.txt").body, "on C:");
        EXPECT_NE(server->out().find("  store      C:\\drop-" + own + "\n"), std::string::npos)
            << server->out();
        EXPECT_EQ(e2e::read_file(e2e::wine_drive_c() + "/drop-" + own + "/txt/a.txt"), "on C:");
        EXPECT_NE(e2e::read_log(e2e::wine_drive_c() + "/events-" + own + ".log").find("SUCCESS"),
                  std::string::npos);
    }
    fs::remove_all(e2e::wine_drive_c() + "/drop-" + own);
    fs::remove(e2e::wine_drive_c() + "/events-" + own + ".log");
    // The "\\?\" form of an absolute path, which Windows takes without a length limit.
    {
        e2e::temp_dir dir;
        std::string store = "\\\\?\\Z:" + dir.path + "/drop";
        std::replace(store.begin(), store.end(), '/', '\\');
        auto server = e2e::start_server(e2e::test_config(store), dir.path);
        const auto r = e2e::upload(server->port, {{"a.txt", "long form"}});
        EXPECT_EQ(e2e::list_items(r.body),
                  (std::vector<std::string>{
                      "SUCCESS: a.txt \u2192 " + store +
                      "\\txt\\a.txt (from 127.0.0.1, MD5=" + e2e::md5_hex("long form") + ")"}));
        EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/txt/a.txt").body, "long form");
        EXPECT_NE(server->out().find("  store      " + store + "\n"), std::string::npos)
            << server->out();
        EXPECT_EQ(e2e::read_file(dir.path + "/drop/txt/a.txt"), "long form");
    }
}

TEST_F(WindowsServer, AStorePathPastMaxPathServesUploadsTheInventoryAndStoredFiles) {
    // Over 300 characters before the store's own folders, and the server's folder before them.
    std::string target_dir = "drop";
    for (const char c : {'a', 'b', 'c'}) target_dir += "\\" + std::string(100, c);
    auto server = e2e::start_server(e2e::test_config(target_dir));
    const auto r = e2e::upload(server->port, {{"a.txt", "far down"}});
    const std::string shown = target_dir + "\\txt\\a.txt";
    EXPECT_EQ(
        e2e::list_items(r.body),
        (std::vector<std::string>{"SUCCESS: a.txt \u2192 " + shown +
                                  " (from 127.0.0.1, MD5=" + e2e::md5_hex("far down") + ")"}));
    std::string stored = server->dir + "/" + target_dir + "/txt/a.txt";
    std::replace(stored.begin(), stored.end(), '\\', '/');
    EXPECT_EQ(e2e::read_file(stored), "far down");
    const auto file = e2e::request(server->port, "GET", "/uploads/txt/a.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "far down");
    // Past MAX_PATH a link out of the store is still seen for where it leads.
    const std::string secret = server->dir + "/secret.txt";
    { std::ofstream(secret) << "secret"; }
    std::filesystem::create_symlink(secret, stored.substr(0, stored.rfind('/')) + "/out.txt");
    EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/txt/out.txt").status, 404);
    std::filesystem::remove(stored.substr(0, stored.rfind('/')) + "/out.txt");
    const auto report = e2e::request(server->port, "GET", "/report");
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(e2e::list_items(report.body),
              (std::vector<std::string>{"a.txt (8 bytes, MD5=" + e2e::md5_hex("far down") +
                                        ") \u2192 " + shown}));
}

TEST_F(WindowsServer, ANameThatIsNoUtf8FailsWithItsPathShownAsThePageShowsTheName) {
    auto server = e2e::start_server(e2e::test_config());
    const auto r = e2e::upload(server->port, {{"caf\xe9 \xff.txt", "bytes"}});
    ASSERT_EQ(r.status, 200);
    // The page shows each byte that is no UTF-8 as U+FFFD, in the name and in the path of the
    // failure alike; the log writes the name's bytes as escapes, and the path of the failure as
    // the page shows it (never read in the ANSI code page).
    const std::string shown = "caf\ufffd \ufffd.txt";
    EXPECT_EQ(e2e::list_items(r.body),
              (std::vector<std::string>{"FAIL: " + shown + " \u2192 drop\\txt\\" + shown +
                                        " (from 127.0.0.1) (Invalid argument: 'drop\\txt\\" +
                                        shown + "')"}));
    const auto log = logged_lines(*server);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(
        log[0].ends_with("[ERROR] FAIL: caf\\xe9 \\xff.txt \\u2192 drop\\txt\\caf\\xe9 "
                         "\\xff.txt (from 127.0.0.1) (Invalid argument: "
                         "'drop\\txt\\caf\\ufffd \\ufffd.txt')"))
        << log[0];
}

TEST_F(WindowsServer, TheInventoryListsTheStoreWithBackslashes) {
    auto server = e2e::start_server(e2e::test_config("drop", "elsewhere.log"));
    ASSERT_EQ(
        e2e::upload(server->port, {{"a.txt", "alpha"}, {"b.PNG", "png"}, {"README", "r"}}).status,
        200);
    fs::create_directories(server->dir + "/drop/deep/er");
    e2e::write_file(server->dir + "/drop/deep/er/n.md", "nested");
    const auto r = e2e::request(server->port, "GET", "/report");
    ASSERT_EQ(r.status, 200);
    const auto lines = e2e::list_items(r.body);
    const auto line = [](const std::string& name, const std::string& content,
                         const std::string& path) {
        return name + " (" + std::to_string(content.size()) +
               " bytes, MD5=" + e2e::md5_hex(content) + ") \u2192 " + path;
    };
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{line("a.txt", "alpha", "drop\\txt\\a.txt"),
                                     line("b.PNG", "png", "drop\\png\\b.PNG"),
                                     line("README", "r", "drop\\noext\\README"),
                                     line("n.md", "nested", "drop\\deep\\er\\n.md")}));
    EXPECT_EQ(lines.size(), 4u);
}

// Each line of `text` (which ends with a line) ends with CR LF, and there is some.
::testing::AssertionResult ends_lines_with_cr_lf(const std::string& text) {
    if (text.empty() || !text.ends_with("\r\n")) return ::testing::AssertionFailure() << text;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
        if (at == 0 || text[at - 1] != '\r') return ::testing::AssertionFailure() << text;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(WindowsServer, EventLogLinesEndWithCrLfInTheFileAndOnTheConsole) {
    {
        auto server = e2e::start_server(e2e::test_config());
        ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "1"}, {"b:c.txt", "2"}}).status, 200);
        const std::string log = e2e::read_file(server->dir + "/events.log");
        EXPECT_TRUE(ends_lines_with_cr_lf(log));
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    }
    auto server = e2e::start_server(e2e::test_config("drop", ""));
    ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "1"}}).status, 200);
    ASSERT_TRUE(
        e2e::eventually([&] { return server->err().find("SUCCESS") != std::string::npos; }));
    EXPECT_TRUE(ends_lines_with_cr_lf(e2e::read_file(server->err_path)));
    EXPECT_TRUE(ends_lines_with_cr_lf(e2e::read_file(server->out_path)));
}

// The short name Wine gives the file `name` in the folder `dir`, as "dir /x" of its console
// shows it.
std::string short_name_of(const std::string& dir, const std::string& name) {
    const std::string listing = dir + "/../short-names.txt";
    const std::string command = "cd '" + dir + "' && /usr/lib/wine/wine64 cmd /c dir /x >'" +
                                listing + "' 2>/dev/null </dev/null";
    if (std::system(command.c_str()) != 0) return "";
    const std::string text = e2e::read_file(listing);
    fs::remove(listing);
    // "<date> <time> <size> <short name> <name>", blanks between them.
    std::size_t end = text.find(" " + name + "\r");
    if (end == std::string::npos) return "";
    while (end > 0 && text[end - 1] == ' ') --end;
    const std::size_t start = text.rfind(' ', end - 1) + 1;
    return text.substr(start, end - start);
}

TEST_F(WindowsServer, ANameThatLeadsToAnotherFileIsRefusedAndThatFileKept) {
    auto server = e2e::start_server(e2e::test_config());
    const std::string name = "archive-secret.tar.gz";
    ASSERT_EQ(e2e::upload(server->port, {{name, "the first file"}}).status, 200);
    const std::string folder = server->dir + "/drop/gz";
    const std::string alias = short_name_of(folder, name);
    ASSERT_NE(alias.find('~'), std::string::npos) << alias;
    // Its short name, and its name in other letter case, reach the same file.
    for (const std::string& other : {alias, std::string("Archive-Secret.TAR.gz")}) {
        SCOPED_TRACE(other);
        const auto r = e2e::upload(server->port, {{other, "new bytes"}});
        ASSERT_EQ(r.status, 200);
        const std::string path = "drop\\gz\\" + other;
        EXPECT_EQ(e2e::list_items(r.body),
                  (std::vector<std::string>{
                      "FAIL: " + other + " \u2192 " + path +
                      " (from 127.0.0.1) (The name leads to another file (it is that file's "
                      "short name, or its name in other letter case); that file is left as it "
                      "was: '" +
                      path + "' -> 'drop\\gz\\" + name + "')"}));
        EXPECT_EQ(e2e::read_file(folder + "/" + name), "the first file");
        EXPECT_EQ(tree(folder), std::set<std::string>{name});
        // Nor is the stored file served under that name.
        EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/gz/" + other).status, 404);
    }
    EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/gz/" + name).body, "the first file");
    const auto log = logged_lines(*server);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1].find("[ERROR] FAIL: " + alias), std::string::npos) << log[1];
}

TEST_F(WindowsServer, ANameTheFileSystemCutsShortIsNoStoredFile) {
    auto server = e2e::start_server(e2e::test_config());
    // 255 UTF-16 code units, but 757 bytes: more than a Linux file system takes for one name.
    std::string name;
    for (int i = 0; i < 251; ++i) name += "\u20ac";
    name += ".txt";
    const auto r = e2e::upload(server->port, {{name, "long"}});
    ASSERT_EQ(r.status, 200);
    const auto lines = e2e::list_items(r.body);
    ASSERT_EQ(lines.size(), 1u);
    // Wine cuts the name at the 255 bytes of a Linux name: 85 characters, no extension.
    std::string cut;
    for (int i = 0; i < 85; ++i) cut += "\u20ac";
    const std::string path = "drop\\txt\\" + name;
    EXPECT_EQ(lines[0], "FAIL: " + name + " \u2192 " + path +
                            " (from 127.0.0.1) (The file system gave the file another name than "
                            "the one asked for: '" +
                            path + "' -> 'drop\\txt\\" + cut + "')");
    EXPECT_EQ(tree(server->dir + "/drop/txt"), std::set<std::string>{});
    const auto log = logged_lines(*server);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("[ERROR] FAIL: "), std::string::npos) << log[0];
}

TEST_F(WindowsServer, CtrlCStopsTheServerCleanly) {
    auto server = e2e::start_server(e2e::test_config());
    ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "before the stop"}}).status, 200);
    const int port = server->port;
    EXPECT_EQ(server->stop(SIGINT), 0);
    const int fd = e2e::connect_loopback(port);
    EXPECT_LT(fd, 0) << "still listening";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/a.txt"), "before the stop");
}

}  // namespace
