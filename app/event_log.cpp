#include "app/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace app {

namespace {

// Standard error until a log file is opened; set once at start-up.
int log_fd = STDERR_FILENO;
// A long line to a pipe (standard error) is not written atomically by the
// kernel; the lock keeps such lines whole too.
std::mutex write_lock;
// A short write (a full disk) left the last line without its end: the next
// line first ends it, so that it starts on a line of its own. Under write_lock.
bool line_cut = false;

std::string_view level_name(level lvl) {
    return lvl == level::info ? "INFO" : "ERROR";
}

}  // namespace

void open_event_log(const std::string& path) {
    if (path.empty()) {
        log_fd = STDERR_FILENO;
        return;
    }
    if (path.find('\0') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(),
                                "cannot open log file '" + path + "'");
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file '" + path + "'");
    }
    log_fd = fd;
}

std::string format_log_line(level lvl, std::string_view message, long long epoch_ms) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    const int millis = static_cast<int>(epoch_ms % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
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
    line += '\n';
    return line;
}

void log_event(level lvl, std::string_view message) noexcept {
    try {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        const std::string line = format_log_line(lvl, message, ms);
        // One write per line on an O_APPEND descriptor keeps concurrent lines
        // whole; a short write is finished, never retried from the start.
        const std::lock_guard<std::mutex> hold(write_lock);
        const std::string out = line_cut ? "\n" + line : line;
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::write(log_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        const std::size_t written = out.size() - rest.size();
        // Nothing written changes nothing; only the line break written: the
        // cut line is ended and nothing of this one stands.
        if (written > 0) line_cut = !rest.empty() && !(line_cut && written == 1);
    } catch (...) {
    }
}

}  // namespace app
