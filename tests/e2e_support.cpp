#include "tests/e2e_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

// Read once, on first use, so a later change of FILEDROP_SERVER has no effect in this process. A
// variable that is set but empty counts as unset.
const std::string& server_binary() {
    static const std::string binary = [] {
        const char* chosen = std::getenv("FILEDROP_SERVER");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : FILEDROP_BINARY);
    }();
    return binary;
}

bool windows_server() {
    const std::string& binary = server_binary();
    return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

// Paths the tests build with "/" have to match what the server prints, so the separators are
// swapped for the Windows build only.
std::string shown_path(std::string path) {
    if (windows_server()) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

namespace {

// The characters of code page 1252 at bytes 0x80 to 0x9F, 0 where it has none.
constexpr char32_t cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The code page 1252 byte of `c`, or -1 when 1252 lacks it.
int cp1252_byte(char32_t c) {
    // These two ranges have the same number in Unicode and in 1252. U+0080 to U+009F are left to
    // the table, which holds none of them, so they come out as -1.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i) {
        // The index is the distance from byte 0x80: U+20AC is entry 0 and gives 0x80, U+201A is
        // entry 2 and gives 0x82.
        if (cp1252_high[i] == c && c != 0) return 0x80 + i;
    }
    return -1;
}

}  // namespace

// Gives the text as the server's log is expected to hold it. The Windows build is expected to
// write 1252 bytes, with a backslash escape for each character 1252 lacks; for other builds the
// UTF-8 is returned unchanged. The decoder does not validate, so the input must be well-formed
// UTF-8.
std::string as_logged(std::string_view utf8) {
    if (!windows_server()) return std::string(utf8);
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c =
            length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x3F >> (length - 1)));
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += length;
        const int byte = cp1252_byte(c);
        char escape[16];
        if (byte >= 0) {
            out += static_cast<char>(byte);
            continue;
        }
        // The width of the escape follows the size of the character: two, four or eight hex
        // digits. The longest form takes ten characters and the terminating NUL, which fits the
        // buffer.
        if (c <= 0xFF) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        } else {
            std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
        }
        out += escape;
    }
    return out;
}

std::string wine_drive_c() {
    const char* prefix = std::getenv("WINEPREFIX");
    return std::string(prefix != nullptr ? prefix : "") + "/drive_c";
}

// mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the real
// name afterwards.
temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "filedrop-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the directory is already
    // gone, for instance because a server started in it has removed it.
    fs::remove_all(path, ec);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // connection the peer has closed into an error return; otherwise SIGPIPE would end the
        // whole test program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The caller owns the returned descriptor and must close it; -1 means that no connection was made.
// SOCK_CLOEXEC keeps the socket out of servers started later, where an inherited copy would hold
// the connection open and add to their descriptor count.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Counts the entries of the process's fd directory in /proc. If that can't be opened, as after the
// process is gone, the result is 0 and not an error.
int open_descriptors(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

int settled_descriptors(pid_t pid) {
    // The same count on three samples 100 ms apart, or the last one after 10 s.
    int count = open_descriptors(pid);
    int same = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two matches in a row mean three equal samples. For samples 12, 14, 14, 14 the counter goes
    // 0, 1, 2 and the result is 14; a differing sample starts the count again.
    while (same < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int next = open_descriptors(pid);
        same = next == count ? same + 1 : 0;
        count = next;
    }
    return count;
}

bool store_is_empty(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename() != ".filedrop" || !entry.is_directory() ||
            !std::filesystem::is_empty(entry.path())) {
            return false;
        }
    }
    return !ec;
}

// A file that can't be opened reads as an empty string, so a caller can't tell it from an empty
// file. Binary mode keeps the bytes as stored.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns the text of each list item in page order, with the HTML escapes undone. An item without
// a closing tag ends the scan.
std::vector<std::string> list_items(const std::string& page) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = page.find("<li>", at)) != std::string::npos;) {
        const std::size_t end = page.find("</li>", at);
        if (end == std::string::npos) break;
        std::string item = page.substr(at + 4, end - at - 4);
        // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and undoing the
        // ampersand first would turn it into "<".
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
            // Going on after the replacement keeps a decoded "&" from being decoded again:
            // "&amp;amp;" becomes "&amp;" and stays so.
            for (std::size_t p = 0; (p = item.find(from, p)) != std::string::npos; p += to.size()) {
                item.replace(p, from.size(), to);
            }
        }
        out.push_back(std::move(item));
        at = end;
    }
    return out;
}

std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, so each byte gives two digits, 0x0A giving "0a"; the 16 bytes of an MD5
        // digest make 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Port 0 lets the system pick a free port, so tests don't collide on a fixed one; the start
// helpers learn the real number from the URL the server prints.
std::string test_config(const std::string& target_dir, const std::string& log_file) {
    return "[settings]\ntarget_dir = " + target_dir + "\nport = 0\nlog_file = " + log_file + "\n";
}

namespace {

// The test's environment with `extra` ("NAME=value") added, replacing
// entries of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            const auto eq = e.find('=');
            // The comparison includes the "=", so "HOME=" does not replace "HOMEPAGE=". Every
            // entry of `extra` must therefore contain one.
            return text.substr(0, eq + 1) == std::string_view(e).substr(0, eq + 1);
        });
        if (!replaced) out.emplace_back(text);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

constexpr const char* wine_loader = "/usr/lib/wine/wine64";

// Starts the server in `dir` and returns its pid without waiting for it to come up. A descriptor
// limit of 0 means that none is set. Failures in the child appear only as its exit status: 126 for
// the files or the directory, 125 for the limit, 127 for the exec.
pid_t spawn(const std::string& dir, const std::string& out_path, const std::string& err_path,
            const std::vector<std::string>& environment = {}, rlim_t descriptor_limit = 0) {
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> env_strings = environment_with(environment);
    // The Windows build runs under Wine, in a locale whose ANSI code page is 1252.
    const bool wine = windows_server();
    if (wine) env_strings.emplace_back("LC_ALL=C.UTF-8");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = wine ? std::string(wine_loader) : server_binary();
    std::string exe = server_binary();
    // The vector holds pointers into `program` and `exe`, so both strings must stay alive and
    // unchanged until the exec. Under Wine the loader is argv[0] and the server its first
    // argument.
    std::vector<char*> argv = {program.data()};
    if (wine) argv.push_back(exe.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative path is still resolved against the test's own
        // directory.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Set last, after the child's own opens, and as both soft and hard limit, so an
        // unprivileged server can't raise it again.
        if (descriptor_limit != 0) {
            const rlimit limit{descriptor_limit, descriptor_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Waits up to `timeout` for `pid`; returns the decoded status or nullopt.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) return decode_status(raw);
        // No such child, for instance because it was reaped already. Waiting longer could not
        // succeed, so this returns a status and not nullopt, which callers take for "still
        // running".
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Adds a test failure for each kind of report found, so a report fails the test even when the
// expected status and output were right.
void check_sanitizers(const std::string& err) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(err.find(mark), std::string::npos) << "sanitizer report:\n" << err;
    }
}

// Makes the directory a server will run in: the caller's, created if need be, or a fresh temporary
// one when `dir` is empty. Either way the server object deletes it at the end, so a caller must
// not pass one whose content it needs afterwards.
std::string owned_dir(const std::string& dir) {
    if (!dir.empty()) {
        fs::create_directories(dir);
        return dir;
    }
    std::string pattern = (fs::temp_directory_path() / "filedrop-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

namespace {

// The console output or event log of the server under test with "\n" line ends: the Windows
// build ends its text lines with "\r\n".
std::string console_text(const std::string& path) {
    std::string text = read_file(path);
    if (windows_server()) {
        // Only the "\r" of a pair is erased, which leaves `at` on the "\n"; a "\r" standing alone
        // is kept.
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) {
            text.erase(at, 1);
        }
    }
    return text;
}

}  // namespace

std::string read_log(const std::string& path) {
    return console_text(path);
}

// Read from the file on each call, so it can be polled while the server runs and still works after
// it has stopped.
std::string server_process::out() const {
    return console_text(out_path);
}
std::string server_process::err() const {
    return console_text(err_path);
}

// Returns the exit status, or -1 when there is no process to stop. The Windows build gets SIGINT
// in place of SIGTERM. A server that is still running after 20 s is killed, and the test fails.
int server_process::stop(int signal_number) {
    if (pid <= 0) return -1;
    ::kill(pid, windows_server() && signal_number == SIGTERM ? SIGINT : signal_number);
    std::optional<int> status = wait_for(pid, std::chrono::seconds(20));
    if (!status) {
        ::kill(pid, SIGKILL);
        status = wait_for(pid, std::chrono::seconds(5));
        ADD_FAILURE() << "server did not stop within 20 s";
    }
    // The pid has been given up, so neither a second call nor the destructor may signal it: the
    // system could have handed the number to another process.
    pid = -1;
    // Checked only after the exit, since LeakSanitizer writes its report as the process ends.
    check_sanitizers(err());
    return status.value_or(-1);
}

server_process::~server_process() {
    // Stopping comes first: it completes the output files and can itself add the failure that
    // makes them worth printing below.
    if (pid > 0) stop();
    if (::testing::Test::HasFailure()) {
        std::cerr << "--- server stdout (tail):\n"
                  << out().substr(out().size() > 4000 ? out().size() - 4000 : 0)
                  << "\n--- server stderr:\n"
                  << err().substr(0, 8000) << "\n";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
}

std::unique_ptr<server_process> start_server(std::optional<std::string> config_ini,
                                             const std::string& dir) {
    return start_server(std::move(config_ini), dir, {});
}

namespace {

std::unique_ptr<server_process> start_server_process(std::optional<std::string> config_ini,
                                                     const std::string& dir,
                                                     const std::vector<std::string>& environment,
                                                     rlim_t descriptor_limit) {
    // The object exists before the process does, so if anything below throws, its destructor stops
    // the server and removes the files.
    auto server = std::make_unique<server_process>();
    server->dir = owned_dir(dir);
    // Beside the directory, not in it, so tests that look at the directory's content don't find
    // the console files there.
    server->out_path = server->dir + ".stdout";
    server->err_path = server->dir + ".stderr";
    if (config_ini) write_file(server->dir + "/config.ini", *config_ini);
    server->pid =
        spawn(server->dir, server->out_path, server->err_path, environment, descriptor_limit);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string mark = "http://127.0.0.1:";
    for (;;) {
        const std::string out = server->out();
        const auto at = out.find(mark);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            server->port = std::atoi(out.c_str() + at + mark.size());
            return server;
        }
        int raw = 0;
        if (::waitpid(server->pid, &raw, WNOHANG) == server->pid) {
            // This waitpid has already reaped the child, so the destructor must not try to stop
            // it.
            server->pid = -1;
            throw std::runtime_error("server exited at start: " + server->err());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Here the pid stays set: the process still runs, and the destructor stops it while
            // the exception leaves.
            throw std::runtime_error("server printed no banner: " + server->err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::unique_ptr<server_process> start_server(std::optional<std::string> config_ini,
                                             const std::string& dir,
                                             const std::vector<std::string>& environment) {
    return start_server_process(std::move(config_ini), dir, environment, 0);
}

std::unique_ptr<server_process> start_server_with_descriptor_limit(
    std::optional<std::string> config_ini, unsigned long descriptor_limit) {
    return start_server_process(std::move(config_ini), "", {}, descriptor_limit);
}

// For starts that are expected to fail. `dir` must exist already and is left in place; only the
// two console files beside it are removed.
exit_result run_until_exit(const std::string& dir, std::chrono::seconds timeout) {
    const std::string out_path = dir + ".stdout", err_path = dir + ".stderr";
    const pid_t pid = spawn(dir, out_path, err_path);
    exit_result result;
    // Until it exits, or prints its URL (then it serves: stopped, status -1);
    // `timeout` bounds a server that does neither.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<int> status;
    for (;;) {
        // The short wait also sets the pace of the loop, so the output file is looked at about
        // every 10 ms.
        status = wait_for(pid, std::chrono::milliseconds(10));
        if (status) break;
        const bool serving = console_text(out_path).find("http://127.0.0.1:") != std::string::npos;
        if (serving || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, !serving ? SIGKILL : windows_server() ? SIGINT : SIGTERM);
            // Reaps the process, which also lets it finish its output before the files are read.
            // Its status is dropped on purpose: `status` stays empty and is reported as -1.
            wait_for(pid, std::chrono::seconds(20));
            break;
        }
    }
    result.status = status.value_or(-1);
    result.out = console_text(out_path);
    result.err = console_text(err_path);
    check_sanitizers(result.err);
    std::error_code ec;
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return result;
}

// Names are compared without regard to case, as HTTP has it. If a header occurs more than once,
// the first value is returned.
std::optional<std::string> reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The lengths must be compared first: std::equal takes its length from `key` alone and
        // would read past the end of a shorter `name`.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// libcurl may call this many times for one body. Returning any other number than was passed in
// would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
    std::string_view line(data, size * count);
    auto* r = static_cast<reply*>(out);
    // A status line begins a new response. After an interim one such as 100 Continue, its headers
    // are dropped, so only those of the final response remain.
    if (line.substr(0, 5) == "HTTP/") r->headers.clear();
    const auto colon = line.find(':');
    // The status line "HTTP/1.1 200 OK" and the blank line that ends the head have no colon, so
    // they add nothing.
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Runs the transfer and releases both the handle and the header list, so callers must not use
// either afterwards. If the transfer fails, the status is not written, and whatever arrived before
// is still returned.
reply perform(CURL* curl, curl_slist* headers) {
    reply r;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    // Keeps a proxy named in the environment from being used for the loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

std::string url_of(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

reply request(int port, const std::string& method, const std::string& path,
              const std::vector<std::string>& extra_headers) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_of(port, path).c_str());
    // Without this libcurl would resolve "/../" itself, and such a path would never reach the
    // server as the test wrote it.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (method == "HEAD") {
        // HEAD needs this option: with only the method word replaced, libcurl would go on to wait
        // for a body that never comes.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* headers = nullptr;
    for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
    return perform(curl, headers);
}

reply upload(int port, const std::vector<upload_file>& files) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_of(port, "/upload").c_str());
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& f : files) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, f.field.c_str());
        // The size is passed explicitly, so content with NUL bytes is sent whole.
        curl_mime_data(part, f.content.data(), f.content.size());
        curl_mime_filename(part, f.filename.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // The form must outlive the transfer, so it is freed only after this returns.
    reply r = perform(curl, nullptr);
    curl_mime_free(mime);
    return r;
}

// Sends the file from disk as the transfer goes on, so a large upload need not be held in memory.
reply upload_path(int port, const std::string& filename, const std::string& path) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_of(port, "/upload").c_str());
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "files");
    curl_mime_filedata(part, path.c_str());
    // Must follow the call above, which sets the part's filename from the path; this one puts the
    // test's name in its place.
    curl_mime_filename(part, filename.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    reply r = perform(curl, nullptr);
    curl_mime_free(mime);
    return r;
}

reply post_raw(int port, const std::string& path, const std::string& content_type,
               const std::string& body) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_of(port, path).c_str());
    // libcurl keeps only the pointer and does not copy. `body` outlives the transfer because it
    // runs before this function returns. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
    return perform(curl, headers);
}

// Sends the bytes exactly as given, even if they are not valid HTTP, and returns what comes back
// until the server closes, an error occurs or the time is up. A server that keeps the connection
// open costs the full timeout. If no connection is made, the result is empty.
std::string raw_exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A server may refuse and close before it has taken everything. That ends only the
            // sending; an answer it gave is still read below.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        for (;;) {
            // Worked out anew each round, so arriving data doesn't extend the total: with a
            // timeout of 1000 ms and a piece after 300 ms, the next poll waits 700 ms at most.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Also keeps a negative number from poll, which would take it as waiting without end.
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return received;
}

}  // namespace e2e
