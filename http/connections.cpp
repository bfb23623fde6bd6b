#include "http/connections.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "http/diagnostics.h"
#include "http/server.h"

namespace http {

namespace {

/// Descriptors kept back from connections, at least: the server's own
/// (listening socket, event queues, wake-up channels, log) and the files of
/// requests in flight (spool, store, served files).
constexpr std::uint64_t min_reserved_descriptors = 64;

/// A round of the deadline thread that comes later than this after the one
/// before means the process did not run meanwhile (stopped, suspended with
/// its machine, held in a debugger, starved of the processor): that time is
/// not counted against any client, which could not be served during it.
constexpr std::int64_t max_round_lateness_ms = 2000;

/// The deadline thread's rounds, one a second.
constexpr std::chrono::milliseconds round_interval{1000};

std::int64_t steady_ms() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time the process did not run, as the deadline thread found it.
std::atomic<std::int64_t> not_running_ms{0};

// The time the process has run: the steady clock less what it did not run.
// A connection that changes its phase just after the process runs again,
// before the gap is known, starts a little later than it did: it gains the
// gap, never loses time.
std::int64_t now_ms() noexcept {
    return steady_ms() - not_running_ms.load(std::memory_order_relaxed);
}

}  // namespace

struct connection_table {
    std::size_t limit = 0;
    std::size_t shed_from = 0;  // shedding starts at this many open connections
    std::size_t shed_to = 0;    // and goes down to this many
    std::size_t most = 0;       // connections holding a socket, shed ones included
    std::mutex guard;
    std::vector<connection_entry*> entries;
    std::size_t shut_pending = 0;  // shut down, not yet closed by their event thread
    std::size_t in_transit = 0;    // admitted, not yet registered by their event thread
    std::uint64_t next_serial = 0;
    std::condition_variable shed_one_closed;

    std::mutex stop_guard;
    std::condition_variable stop_asked;
    bool stopping = false;
    std::thread deadlines;
};

namespace {

void shut(connection_table& table, connection_entry& entry) noexcept {
    platform::shut_down_socket(entry.socket);
    entry.shut = true;
    ++table.shut_pending;
}

// Sheds up to `count` connections that wait for a head, oldest first.
// Called with the table's lock held.
void shed(connection_table& table, std::size_t count) {
    std::vector<connection_entry*> waiting;
    for (connection_entry* entry : table.entries) {
        if (!entry->shut && entry->phase.load() == connection_phase::awaiting_head) {
            waiting.push_back(entry);
        }
    }
    count = std::min(count, waiting.size());
    if (count == 0) return;
    const auto older = [](const connection_entry* a, const connection_entry* b) {
        return a->phase_since_ms.load() < b->phase_since_ms.load();
    };
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     waiting.end(), older);
    for (std::size_t i = 0; i < count; ++i) shut(table, *waiting[i]);
}

// A connection as the hang-up sweep saw it, to find it again afterwards.
struct polled_entry {
    connection_entry* entry;
    std::uint64_t serial;
    std::size_t slot;
};

// Shuts the connections whose client has hung up while the server waits
// for its bytes, with nothing left unread. The event threads learn of a
// hang-up from an edge of the socket's readiness; when the last bytes and
// the hang-up arrive together, the read that takes the bytes is the last
// edge, and the connection would wait for its timeout. Shutting the socket
// makes a new edge. The sockets are polled without the table's lock (a
// number closed and reused meanwhile only gives a stale answer); only a
// connection still in the table is shut.
void shut_hung_up(connection_table& table, std::vector<platform::socket_handle>& polled,
                  std::vector<polled_entry>& owners, std::vector<std::size_t>& hung_up) {
    polled.clear();
    owners.clear();
    hung_up.clear();
    {
        const std::lock_guard<std::mutex> hold(table.guard);
        for (connection_entry* entry : table.entries) {
            if (entry->shut || entry->phase.load() == connection_phase::serving) continue;
            polled.push_back(entry->socket);
            owners.push_back({entry, entry->serial, entry->slot});
        }
    }
    if (polled.empty()) return;
    platform::find_hung_up(polled, hung_up);
    if (hung_up.empty()) return;
    const std::lock_guard<std::mutex> hold(table.guard);
    for (const std::size_t i : hung_up) {
        const polled_entry& seen = owners[i];
        if (seen.slot >= table.entries.size() || table.entries[seen.slot] != seen.entry) continue;
        connection_entry& entry = *seen.entry;
        if (entry.serial == seen.serial && !entry.shut &&
            entry.phase.load() != connection_phase::serving) {
            shut(table, entry);
        }
    }
}

// Whether a connection `in_phase_ms` into `phase` (awaiting a head, or
// serving) has been idle past the idle timeout: no byte from its client
// while it owes a head, none taken by it while an answer waits in its
// socket. Idle means idle both by the time the process ran since the phase
// began and by the system's own account of the traffic, so that neither
// the time the process did not run nor bytes that came meanwhile count.
bool idle_too_long(const connection_entry& entry, connection_phase phase,
                   std::int64_t in_phase_ms) noexcept {
    constexpr std::int64_t idle_ms = std::int64_t{idle_timeout_seconds} * 1000;
    if (in_phase_ms <= idle_ms || !library_idle_timeout_off()) return false;
    const std::optional<platform::socket_traffic> traffic = platform::traffic_of(entry.socket);
    if (!traffic) return false;
    if (phase == connection_phase::awaiting_head) return traffic->since_received_ms > idle_ms;
    // An answer still being made has put nothing in the socket.
    return traffic->unsent_bytes > 0 && traffic->since_sent_ms > idle_ms;
}

// Applies the head deadline, the idle timeout and the body rate to every connection.
void check_deadlines(connection_table& table) {
    const std::int64_t now = now_ms();
    constexpr std::int64_t head_ms = std::int64_t{head_deadline_seconds} * 1000;
    constexpr std::int64_t window_ms = std::int64_t{body_rate_window_seconds} * 1000;
    const std::lock_guard<std::mutex> hold(table.guard);
    for (connection_entry* entry : table.entries) {
        if (entry->shut) continue;
        const connection_phase phase = entry->phase.load();
        const std::int64_t since = entry->phase_since_ms.load();
        if (phase == connection_phase::awaiting_head) {
            if (now - since > head_ms || idle_too_long(*entry, phase, now - since)) {
                shut(table, *entry);
            }
            continue;
        }
        if (phase != connection_phase::receiving_body) {
            entry->window_start_ms = -1;
            if (idle_too_long(*entry, phase, now - since)) shut(table, *entry);
            continue;
        }
        const std::uint64_t bytes = entry->body_bytes.load();
        // A window starts afresh whenever the server held the body up.
        if (entry->window_start_ms < 0 || entry->window_phase_since_ms != since) {
            entry->window_start_ms = now;
            entry->window_phase_since_ms = since;
            entry->window_start_bytes = bytes;
            continue;
        }
        if (now - entry->window_start_ms < window_ms) continue;
        const std::uint64_t wanted = min_body_bytes_per_second * body_rate_window_seconds;
        if (bytes - entry->window_start_bytes < wanted) {
            shut(table, *entry);
            continue;
        }
        entry->window_start_ms = now;
        entry->window_start_bytes = bytes;
    }
}

void watch_deadlines(connection_table& table) {
    ::pthread_setname_np(::pthread_self(), "filedrop-limits");
    std::vector<platform::socket_handle> polled;
    std::vector<polled_entry> owners;
    std::vector<std::size_t> hung_up;
    std::unique_lock<std::mutex> hold(table.stop_guard);
    std::int64_t last_round = steady_ms();
    while (!table.stop_asked.wait_for(hold, round_interval, [&] { return table.stopping; })) {
        hold.unlock();
        const std::int64_t round = steady_ms();
        const std::int64_t late = round - last_round - round_interval.count();
        if (late > max_round_lateness_ms) {
            not_running_ms.fetch_add(late, std::memory_order_relaxed);
        }
        last_round = round;
        try {
            shut_hung_up(table, polled, owners, hung_up);
            check_deadlines(table);
        } catch (...) {
            // Out of memory for a moment: the next round tries again.
        }
        flush_diagnostics();
        hold.lock();
    }
}

void stop_connection_table(connection_table* table) {
    if (table == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(table->stop_guard);
        table->stopping = true;
    }
    table->stop_asked.notify_all();
    if (table->deadlines.joinable()) table->deadlines.join();
    for (connection_entry* entry : table->entries) delete entry;
    delete table;
}

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
    const std::uint64_t reserve = std::max(min_reserved_descriptors, descriptor_limit / 4);
    const std::uint64_t usable = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(usable, 16, std::uint64_t{max_connections}));
}

std::unique_ptr<connection_table, void (*)(connection_table*)> start_connection_table(
    std::size_t limit) {
    std::unique_ptr<connection_table, void (*)(connection_table*)> table(new connection_table,
                                                                         stop_connection_table);
    table->limit = limit;
    const std::size_t headroom = std::max<std::size_t>(4, limit / 16);
    table->shed_from = limit > headroom ? limit - headroom : 0;
    table->shed_to = limit > 2 * headroom ? limit - 2 * headroom : 0;
    table->most = limit + headroom;
    table->entries.reserve(limit);
    table->deadlines = std::thread(watch_deadlines, std::ref(*table));
    return table;
}

bool admit_connection(connection_table& table) noexcept {
    try {
        const std::lock_guard<std::mutex> hold(table.guard);
        // Shed connections keep their socket until their event thread has
        // closed it, and admitted ones hold theirs before their event
        // thread registers them: both count against the descriptors.
        const auto holding = [&] { return table.entries.size() + table.in_transit; };
        const auto open = [&] { return holding() - table.shut_pending; };
        if (open() >= table.shed_from) shed(table, open() - table.shed_to);
        if (open() >= table.limit || holding() >= table.most) return false;
        ++table.in_transit;
        return true;
    } catch (...) {
        return false;
    }
}

void wait_for_room(connection_table& table, std::chrono::milliseconds limit) noexcept {
    try {
        std::unique_lock<std::mutex> hold(table.guard);
        table.shed_one_closed.wait_for(hold, limit, [&] {
            return table.shut_pending == 0 || table.entries.size() + table.in_transit < table.most;
        });
    } catch (...) {
    }
}

connection_entry* add_connection(connection_table& table, platform::socket_handle socket) noexcept {
    auto* entry = new (std::nothrow) connection_entry;
    const std::lock_guard<std::mutex> hold(table.guard);
    if (table.in_transit > 0) --table.in_transit;
    if (entry == nullptr) return nullptr;
    entry->socket = socket;
    entry->serial = ++table.next_serial;
    entry->phase_since_ms.store(now_ms());
    try {
        entry->slot = table.entries.size();
        table.entries.push_back(entry);
    } catch (...) {
        delete entry;
        return nullptr;
    }
    return entry;
}

void remove_connection(connection_table& table, connection_entry* entry) noexcept {
    if (entry == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(table.guard);
        if (entry->shut) {
            --table.shut_pending;
            table.shed_one_closed.notify_all();
        }
        connection_entry* last = table.entries.back();
        table.entries[entry->slot] = last;
        last->slot = entry->slot;
        table.entries.pop_back();
    }
    delete entry;
}

void set_phase(connection_entry& entry, connection_phase phase) noexcept {
    entry.phase_since_ms.store(now_ms(), std::memory_order_relaxed);
    entry.phase.store(phase, std::memory_order_relaxed);
}

std::size_t open_connections(connection_table& table) noexcept {
    const std::lock_guard<std::mutex> hold(table.guard);
    return table.entries.size();
}

std::size_t connection_limit(const connection_table& table) noexcept {
    return table.limit;
}

bool library_idle_timeout_off() noexcept {
    return platform::socket_traffic_known();
}

unsigned library_idle_timeout_seconds() noexcept {
    return library_idle_timeout_off() ? 0 : idle_timeout_seconds;
}

}  // namespace http
