#include "http/access_line.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/process.h"

namespace http {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

void write_access_line(const access_record& record) noexcept {
    try {
        const auto elapsed = std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - record.started);
        const std::tm local = platform::local_time(std::time(nullptr));
        char when[32] = "";
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
        char tail[128];
        std::snprintf(tail, sizeof tail, " %d in %llu out %llu %.1fms\n", record.status,
                      static_cast<unsigned long long>(record.received),
                      static_cast<unsigned long long>(record.sent), elapsed.count());
        std::string line = when + std::string(record.client_ip) + " " + printable(record.method) +
                           " " + printable(record.raw_path) + tail;
        platform::write_standard(platform::standard_stream::output, line);
    } catch (...) {
    }
}

}  // namespace http
