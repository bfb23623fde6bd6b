// The start-up sequence, in its fixed order: settings, target directory,
// event log, start line, upload page, routes, listener. A failure in any
// step ends the program with a diagnostic on standard error and a non-zero
// status; nothing is logged at stop.
#pragma once

#include <cstdint>
#include <string>

namespace app {

/// Runs the program: returns the exit status once stopped by a stop event (SIGINT or SIGTERM;
/// on Windows Ctrl+C, Ctrl+Break or closing the console).
int run();

/// The console lines that follow the URL: version, absolute store (marked when it is the
/// default) and event log paths (or "standard error"), whether config.ini was read, and how
/// to stop.
std::string console_facts(bool config_read);

/// The port for the listener, or throws std::system_error when the
/// configured integer is not one a TCP listener can use.
std::uint16_t listener_port(const std::string& port);

}  // namespace app
