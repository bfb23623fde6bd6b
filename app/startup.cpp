#include "app/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/event_log.h"
#include "app/settings.h"
#include "app/values.h"
#include "http/server.h"
#include "store/md5.h"
#include "web/pages.h"
#include "web/routes.h"
#include "web/upload.h"

namespace app {

namespace {

/// How long other requests in flight (answers being sent) may take to finish
/// once the running store steps are done at a stop.
constexpr std::chrono::milliseconds stop_grace{500};

void say(int fd, const std::string& text) {
    std::string line = text + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
        // Nothing more can be done when the console is gone.
    }
}

void create_target_directory(const std::string& dir) {
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        throw std::filesystem::filesystem_error("cannot create the target directory", dir,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) throw std::filesystem::filesystem_error("cannot create the target directory", dir, ec);
}

// A thousand or two stalled clients each hold a descriptor.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/// `path` made absolute for the console, with links resolved when it exists.
std::string absolute_text(const std::string& path) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) return resolved.string();
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

/// The diagnostic for a listener that can't start; a port in use gets the way out.
std::string listen_failure(const std::exception& e) {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    if (se != nullptr && se->code() == std::errc::address_in_use) {
        return "filedrop: cannot listen on 127.0.0.1 port " + PORT +
               ": another program uses it. Stop that program, choose another port, or set "
               "\"port = 0\" in the [settings] of config.ini to take a free one.";
    }
    return std::string("filedrop: ") + e.what();
}

std::string describe(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        return fe->code().message() + ": '" + fe->path1().string() + "'";
    }
    return e.what();
}

}  // namespace

// Without a readable config.ini the defaults hold (an unreadable one too).
std::string console_facts(bool config_read) {
    std::string cwd = absolute_text(".");
    return std::string("  version    ") + FILEDROP_VERSION + "\n" + "  store      " +
           absolute_text(TARGET_DIR) + "\n" + "  event log  " +
           (LOG_FILE.empty() ? "standard error" : absolute_text(LOG_FILE)) + "\n" +
           "  config.ini " +
           (config_read ? "read from " + absolute_text("config.ini")
                        : "not read (none in " + cwd + "): the defaults hold");
}

std::uint16_t listener_port(const std::string& port) {
    const bool plain = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos;
    if (!plain || std::stoul(port) > 65535) {
        throw std::system_error(EINVAL, std::generic_category(),
                                "cannot listen on 127.0.0.1 port " + port + ": out of range");
    }
    return static_cast<std::uint16_t>(std::stoul(port));
}

int run() {
    bool config_read = false;
    try {
        const settings values = load_settings();
        TARGET_DIR = values.target_dir;
        PORT = values.port;
        LOG_FILE = values.log_file;
        config_read = values.file_read;
        for (const auto& warning : values.unused)
            say(STDERR_FILENO, "filedrop: warning: " + warning);
    } catch (const std::exception& e) {
        say(STDERR_FILENO, std::string("filedrop: ") + e.what());
        return 1;
    }
    try {
        create_target_directory(TARGET_DIR);
    } catch (const std::exception& e) {
        say(STDERR_FILENO, "filedrop: cannot create the target directory: " + describe(e));
        return 1;
    }
    try {
        open_event_log(LOG_FILE);
    } catch (const std::exception& e) {
        say(STDERR_FILENO, std::string("filedrop: ") + e.what());
        return 1;
    }
    log_event(level::info, "Server starting. Target directory: " + TARGET_DIR + ", Port: " + PORT);
    INDEX_HTML_CONTENT = web::build_index_html(TARGET_DIR);
    http::route_table routes = web::system_routes();

    // The stop signals are taken by this thread alone, with sigwait; every
    // thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail (EFBIG, a FAIL line or a cut log
    // line) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();
    store::prepare_md5();

    try {
        auto server = http::start_server(std::move(routes), listener_port(PORT));
        // One write, so a reader that sees the URL sees the facts after it too.
        say(STDOUT_FILENO,
            "filedrop serving http://127.0.0.1:" + std::to_string(http::bound_port(*server)) +
                "/\n" + console_facts(config_read));
        int signal_number = 0;
        while (sigwait(&stop_signals, &signal_number) != 0) {
        }
        // No new connection and no more body bytes; the store steps already
        // running finish and log their lines, and no other starts, so no
        // stored file is left torn or unreported.
        http::stop_accepting(*server);
        web::finish_store_steps();
        if (!http::drain(*server, stop_grace)) {
            // Requests still running past the grace period end with the process.
            std::_Exit(0);
        }
    } catch (const std::exception& e) {
        say(STDERR_FILENO, listen_failure(e));
        return 1;
    }
    return 0;
}

}  // namespace app
