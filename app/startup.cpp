#include "app/startup.h"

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
#include "http/diagnostics.h"
#include "http/progress.h"
#include "http/server.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop_events.h"
#include "store/md5.h"
#include "store/work_folder.h"
#include "web/pages.h"
#include "web/routes.h"
#include "web/upload.h"

namespace app {

namespace {

/// How long other requests in flight (answers being sent) may take to finish
/// once the running store steps are done at a stop.
constexpr std::chrono::milliseconds stop_grace{500};

void say(platform::standard_stream stream, const std::string& text) {
    platform::write_standard(stream, text + "\n");
}

void say_error(const std::string& text) {
    say(platform::standard_stream::error, text);
}

/// Makes the target directory and its parents; a failure reads "<cause>: '<dir>'".
void create_target_directory(const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        try {
            platform::create_directories(dir);
        } catch (const std::system_error& e) {
            // Something other than a directory at the path itself: not a directory, as one
            // on the way up is.
            ec = e.code() == std::errc::file_exists
                     ? std::make_error_code(std::errc::not_a_directory)
                     : e.code();
        }
    }
    // The path as given, not as the error carries it: on Windows that one went through the
    // ANSI code page.
    if (ec) throw std::runtime_error(ec.message() + ": '" + dir + "'");
}

/// `path` made absolute for the console, with links resolved when it exists; as UTF-8.
std::string absolute_text(const std::string& path) {
    try {
        const std::filesystem::path given = platform::to_fs_path(path);
        std::error_code ec;
        const auto resolved = std::filesystem::canonical(given, ec);
        if (!ec) return platform::from_fs_path(resolved);
        return platform::full_path(path);
    } catch (const std::exception&) {
        // Text the system can't take as a name (no UTF-8 on Windows): as written.
        return path;
    }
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

}  // namespace

// Without a readable config.ini the defaults hold (an unreadable one too).
std::string console_facts(bool config_read) {
    std::string cwd = absolute_text(".");
    // The default store reads like a Windows path put after this folder: say it is meant so.
    const bool default_store = TARGET_DIR == settings{}.target_dir;
    return std::string("  version    ") + FILEDROP_VERSION + "\n" + "  store      " +
           absolute_text(TARGET_DIR) +
           (default_store ? " (the default; target_dir in config.ini changes it)" : "") + "\n" +
           "  event log  " + (LOG_FILE.empty() ? "standard error" : absolute_text(LOG_FILE)) +
           "\n" + "  config.ini " +
           (config_read ? "read from " + absolute_text("config.ini")
                        : "not read (none in " + cwd + "): the defaults hold") +
           "\nPress Ctrl+C to stop.";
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
    // Before the first write: a full disk or a file size limit fails a write, a closed
    // connection too, and none ends the process.
    platform::prepare_process();
    bool config_read = false;
    try {
        const settings values = load_settings();
        TARGET_DIR = values.target_dir;
        PORT = values.port;
        LOG_FILE = values.log_file;
        config_read = values.file_read;
        if (values.code_page_warning) say_error("filedrop: warning: " + *values.code_page_warning);
        for (const auto& warning : values.unused) say_error("filedrop: warning: " + warning);
        for (const auto& warning : values.literal) say_error("filedrop: warning: " + warning);
    } catch (const std::exception& e) {
        say_error(std::string("filedrop: ") + e.what());
        return 1;
    }
    try {
        create_target_directory(TARGET_DIR);
    } catch (const std::exception& e) {
        say_error(std::string("filedrop: cannot create the target directory: ") + e.what());
        return 1;
    }
    try {
        // What a killed run left of its temporary files; store steps then fail without it.
        store::clear_work_folder(TARGET_DIR);
    } catch (const std::exception& e) {
        say_error(std::string("filedrop: warning: cannot clear the store's own folder: ") +
                  e.what());
    }
    try {
        open_event_log(LOG_FILE);
    } catch (const std::exception& e) {
        say_error(std::string("filedrop: ") + e.what());
        return 1;
    }
    log_event(level::info, "Server starting. Target directory: " + TARGET_DIR + ", Port: " + PORT);
    INDEX_HTML_CONTENT = web::build_index_html(TARGET_DIR);
    http::route_table routes = web::system_routes();

    // The stop events are taken by this thread alone (on POSIX systems every
    // thread started from here on inherits the blocked signals).
    try {
        platform::take_stop_events();
    } catch (const std::exception& e) {
        say_error(std::string("filedrop: cannot take the stop events: ") + e.what());
        return 1;
    }
    store::prepare_md5();

    try {
        // Lines for uploads that take a while, until the stop.
        const http::progress_reporter progress = http::start_progress_reporter();
        auto server = http::start_server(std::move(routes), listener_port(PORT));
        // One write, so a reader that sees the URL sees the facts after it too.
        say(platform::standard_stream::output,
            "filedrop serving http://127.0.0.1:" + std::to_string(http::bound_port(*server)) +
                "/\n" + console_facts(config_read));
        const platform::stop_event event = platform::wait_for_stop_event();
        // No new connection and no more body bytes; the store steps already
        // running finish and log their lines, and no other starts, so no
        // stored file is left torn or unreported (within the time the system
        // leaves, on Windows after a console close).
        http::pass_over_refusals_at_stop();
        http::stop_accepting(*server);
        web::finish_store_steps(platform::time_to_stop(event));
        if (!http::drain(*server, stop_grace)) {
            // Requests still running past the grace period end with the process.
            std::_Exit(0);
        }
    } catch (const std::exception& e) {
        say_error(listen_failure(e));
        return 1;
    }
    return 0;
}

}  // namespace app
