#include "app/event_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "app/code_page.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/flush.h"
#include "platform/process.h"

namespace app {

namespace {

// The log file, or standard error until one is opened; set at start-up. Never
// closed, since a request's thread may log until the process ends.
platform::unique_handle& log_file() {
    static auto* const file = new platform::unique_handle(
        platform::duplicate_standard_stream(platform::standard_stream::error));
    return *file;
}
// A long line to a pipe (standard error) is not written atomically by the
// kernel; the lock keeps such lines whole too.
std::mutex write_lock;
// A short write (a full disk) left the last line without its end: the next
// line first ends it, so that it starts on a line of its own. Under write_lock.
bool line_cut = false;

std::string_view level_name(level lvl) {
    return lvl == level::info ? "INFO" : "ERROR";
}

unsigned log_code_page() {
    static const unsigned code_page = platform::system_code_page();
    return code_page;
}

// Set when a log file is opened, at start-up.
bool log_file_opened = false;

// Whether the log goes to standard error and that is a console that shows
// Unicode text (Windows): its lines are then written as text, so that every
// character shows, not as bytes of the code page. Set at start-up.
bool to_unicode_console() {
    static const bool console = platform::is_unicode_console(platform::standard_stream::error);
    return console && !log_file_opened;
}

}  // namespace

void open_event_log(const std::string& path) {
    if (path.empty()) {
        log_file() = platform::duplicate_standard_stream(platform::standard_stream::error);
        log_file_opened = false;
        return;
    }
    const std::string what = "cannot open log file '" + path + "'";
    if (path.find('\0') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), what);
    }
    try {
        log_file() = platform::create_for_writing(path, platform::create_mode::append);
        log_file_opened = true;
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), what);
    }
}

std::string format_log_line(level lvl, std::string_view message, long long epoch_ms) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    const int millis = static_cast<int>(epoch_ms % 1000);
    const std::tm local = platform::local_time(seconds);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  millis);
    std::string line;
    line.reserve(message.size() + 40);
    line += stamp;
    line += " [";
    line += level_name(lvl);
    line += "] ";
    line += message;
    line += platform::text_line_end;
    return line;
}

std::string encode_log_line(std::string_view line, unsigned code_page) {
    if (code_page == utf8_code_page) return std::string(line);
    return encode_for_code_page(line, code_page);
}

void log_event(level lvl, std::string_view message) noexcept {
    try {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        if (to_unicode_console()) {
            const std::lock_guard<std::mutex> hold(write_lock);
            platform::write_standard(platform::standard_stream::error,
                                     format_log_line(lvl, message, ms));
            return;
        }
        const std::string line =
            encode_log_line(format_log_line(lvl, message, ms), log_code_page());
        // One write per line on a file opened for appending keeps concurrent
        // lines whole; a short write is finished, never retried from the start.
        const std::lock_guard<std::mutex> hold(write_lock);
        const std::string out = line_cut ? std::string(platform::text_line_end) + line : line;
        std::string_view rest = out;
        while (!rest.empty()) {
            try {
                rest.remove_prefix(platform::write_some(log_file(), rest, "event log"));
            } catch (const std::system_error&) {
                break;
            }
        }
        const std::size_t written = out.size() - rest.size();
        // Nothing written changes nothing; only the line break written: the
        // cut line is ended and nothing of this one stands.
        if (written > 0) {
            line_cut = !rest.empty() && !(line_cut && written == platform::text_line_end.size());
        }
    } catch (...) {
    }
}

void sync_event_log() noexcept {
    try {
        platform::flush_file(log_file(), "event log");
    } catch (...) {
    }
}

}  // namespace app
