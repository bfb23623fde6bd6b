// Support for end-to-end tests: starts the real filedrop binary in a fresh
// temporary directory with its own config.ini, waits for its banner, talks
// to it over loopback (libcurl or a raw socket), and stops it, failing the
// test on any sanitizer report in its output.
//
// The server under test is the Linux build the tests were built with, or the
// one named by the environment variable FILEDROP_SERVER; a name ending in
// ".exe" is the Windows build, started under Wine (/usr/lib/wine/wine64, with
// the WINEPREFIX of the test's environment), where a stop is Ctrl+C: SIGINT
// to the Wine process. What the server writes that depends on its platform
// (the path separator, the log's encoding, error texts) is expected through
// the helpers below, so one test serves both builds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

/// A fresh directory under the system temp directory, removed with its content.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path;
};

/// The server binary under test: $FILEDROP_SERVER, or the Linux build.
const std::string& server_binary();

/// True when the server under test is the Windows build, run under Wine.
bool windows_server();

/// `path` ("/" between its parts) as the server under test writes it: with "\" between the
/// parts for the Windows build.
std::string shown_path(std::string path);

/// `utf8` as the server under test writes it into its event log: unchanged on Linux; in code
/// page 1252 for the Windows build under Wine, each character 1252 lacks as a backslash escape
/// ("\u2192" for the arrow).
std::string as_logged(std::string_view utf8);

/// Where the Windows build's C: drive is on this machine (the Wine prefix's drive_c).
std::string wine_drive_c();

struct server_process {
    ~server_process();
    pid_t pid = -1;
    std::string dir;  ///< the server's working directory
    int port = 0;     ///< the port it serves on, read from its banner
    std::string out_path, err_path;

    std::string out() const;
    std::string err() const;
    /// Sends `signal_number`, waits, and returns the exit status (or 128 + signal). The
    /// Windows build has no SIGTERM: it gets SIGINT, which Wine hands it as Ctrl+C.
    int stop(int signal_number = 15);
};

/// Writes `config_ini` (unless nullopt) into a new working directory `dir`
/// (a fresh temp dir when empty) and starts the server there.
std::unique_ptr<server_process> start_server(std::optional<std::string> config_ini,
                                             const std::string& dir = "");

/// As above, with `environment` ("NAME=value" entries, e.g. TMPDIR) set for
/// the server on top of the test's own environment.
std::unique_ptr<server_process> start_server(std::optional<std::string> config_ini,
                                             const std::string& dir,
                                             const std::vector<std::string>& environment);

/// As start_server in a fresh temp dir, with the server's descriptor limit
/// (soft and hard) set to `descriptor_limit`, as `ulimit -n` would.
std::unique_ptr<server_process> start_server_with_descriptor_limit(
    std::optional<std::string> config_ini, unsigned long descriptor_limit);

/// A config.ini for the tests: port 0, the given target_dir and log_file.
std::string test_config(const std::string& target_dir = "drop",
                        const std::string& log_file = "events.log");

struct exit_result {
    int status = -1;  ///< exit status, or -1 when it did not end in time
    std::string out, err;
};

/// Runs the server in `dir` and waits until it exits on its own (start-up
/// failures); a server that starts serving instead is stopped as soon as it
/// prints its URL, status -1. `timeout` bounds one that does neither.
exit_result run_until_exit(const std::string& dir, std::chrono::seconds timeout);

struct reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const;
};

/// GET (or another method without a body) of `path` on 127.0.0.1:`port`.
reply request(int port, const std::string& method, const std::string& path,
              const std::vector<std::string>& extra_headers = {});

struct upload_file {
    std::string filename;
    std::string content;
    std::string field = "files";
};

/// POST /upload as multipart/form-data, one part per file.
reply upload(int port, const std::vector<upload_file>& files);

/// POST /upload of one file read from disk by the client, as "files".
reply upload_path(int port, const std::string& filename, const std::string& path);

/// POST of a raw body with the given Content-Type.
reply post_raw(int port, const std::string& path, const std::string& content_type,
               const std::string& body);

/// Sends `bytes` on a new connection and returns everything read until the
/// server closes it or `timeout` passes.
std::string raw_exchange(int port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

/// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

/// Sends all of `bytes` on `fd`; false once a send fails.
bool send_all(int fd, std::string_view bytes);

/// Polls `done` every 20 ms for up to `limit`; returns its last value. The
/// limit is liveness only: wide, so a loaded 2-core machine passes too.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// The number of descriptors `pid` holds open (entries of /proc/PID/fd).
int open_descriptors(pid_t pid);

/// open_descriptors once the count has stopped changing (connections just
/// answered are closed by then), for a baseline on a loaded machine.
int settled_descriptors(pid_t pid);

/// The <li> texts of a list page, with the HTML character references undone.
std::vector<std::string> list_items(const std::string& page);

/// True when the store at `dir` holds no file nor folder but its own folder for temporary
/// files (".filedrop"), and that one is empty: nothing stored, nothing left behind.
bool store_is_empty(const std::string& dir);

std::string read_file(const std::string& path);
/// The event log at `path` with LF line ends: the Windows build ends its lines with CR LF.
std::string read_log(const std::string& path);
void write_file(const std::string& path, std::string_view content);
std::string md5_hex(std::string_view data);

}  // namespace e2e
