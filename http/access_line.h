// The access line: one line on standard output for every request, written
// when the library is done with it (answered, or ended before an answer).
// Control bytes and backslashes in what the client sent are escaped, so a
// path can't drive the terminal. Never throws; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

/// What one access line tells of a request.
struct access_record {
    std::string_view client_ip;
    std::string_view method;
    std::string_view raw_path;
    int status = 0;              ///< 0 for a request that ended before an answer
    std::uint64_t received = 0;  ///< the request's body bytes
    std::uint64_t sent = 0;      ///< the answer's body bytes
    std::chrono::steady_clock::time_point started;
};

/// `text` with control bytes and backslashes escaped as \xNN, as the line shows what a client
/// sent.
std::string printable(std::string_view text);

/// Writes the line for `record`, timed from its start to now, local time first.
void write_access_line(const access_record& record) noexcept;

}  // namespace http
