#include "http/connections.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "http/diagnostics.h"
#include "http/server.h"
#include "platform/mutex.h"
#include "platform/threads.h"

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

/// How long a new connection waits for the room that shed connections leave as they close.
constexpr std::chrono::milliseconds admit_wait{500};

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

/// What the table keeps of one connection in its slot.
struct tracked_connection {
    connection_entry* entry = nullptr;  ///< none: the slot is free
    std::uint64_t serial = 0;           ///< tells a connection from a later one in the same slot
    bool shut = false;
    std::int64_t window_start_ms = -1;
    std::int64_t window_phase_since_ms = 0;
    std::uint64_t window_start_bytes = 0;
};

}  // namespace

struct connection_table {
    std::size_t limit = 0;
    std::size_t shed_from = 0;  // shedding starts at this many open connections
    std::size_t shed_to = 0;    // and goes down to this many
    std::size_t most = 0;       // connections holding a socket, shed ones included
    platform::mutex guard;
    // By slot; a connection keeps its slot from add_connection to remove_connection.
    std::vector<tracked_connection> slots FILEDROP_GUARDED_BY(guard);
    std::vector<std::size_t> free_slots FILEDROP_GUARDED_BY(guard);
    std::size_t open FILEDROP_GUARDED_BY(guard) = 0;  // slots taken
    // shut down, not yet closed by their event thread
    std::size_t shut_pending FILEDROP_GUARDED_BY(guard) = 0;
    // admitted, not yet registered by their event thread
    std::size_t in_transit FILEDROP_GUARDED_BY(guard) = 0;
    std::uint64_t next_serial FILEDROP_GUARDED_BY(guard) = 0;
    std::condition_variable shed_one_closed;

    platform::mutex stop_guard;
    std::condition_variable stop_asked;
    bool stopping FILEDROP_GUARDED_BY(stop_guard) = false;
    std::thread deadlines;
};

namespace {

void shut(connection_table& table, tracked_connection& tracked) noexcept
    FILEDROP_REQUIRES(table.guard) {
    platform::shut_down_socket(tracked.entry->socket);
    tracked.shut = true;
    ++table.shut_pending;
}

// Sheds up to `count` connections that wait for a head, oldest first.
void shed(connection_table& table, std::size_t count) FILEDROP_REQUIRES(table.guard) {
    std::vector<tracked_connection*> waiting;
    for (tracked_connection& tracked : table.slots) {
        if (tracked.entry != nullptr && !tracked.shut &&
            tracked.entry->phase.load() == connection_phase::awaiting_head) {
            waiting.push_back(&tracked);
        }
    }
    count = std::min(count, waiting.size());
    if (count == 0) return;
    const auto older = [](const tracked_connection* a, const tracked_connection* b) {
        return a->entry->phase_since_ms.load() < b->entry->phase_since_ms.load();
    };
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     waiting.end(), older);
    for (std::size_t i = 0; i < count; ++i) shut(table, *waiting[i]);
}

// Shed connections keep their socket until their event thread has closed
// it, and admitted ones hold theirs before their event thread registers
// them: both count against the descriptors.
std::size_t sockets_held(const connection_table& table) FILEDROP_REQUIRES(table.guard) {
    return table.open + table.in_transit;
}

// The connections that are neither shut nor about to be.
std::size_t open_sockets(const connection_table& table) FILEDROP_REQUIRES(table.guard) {
    return sockets_held(table) - table.shut_pending;
}

// A connection as the hang-up sweep saw it, to find it again afterwards.
struct polled_entry {
    std::size_t slot;
    std::uint64_t serial;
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
        const platform::lock_guard hold(table.guard);
        for (const tracked_connection& tracked : table.slots) {
            if (tracked.entry == nullptr || tracked.shut ||
                tracked.entry->phase.load() == connection_phase::serving) {
                continue;
            }
            polled.push_back(tracked.entry->socket);
            owners.push_back({tracked.entry->slot, tracked.serial});
        }
    }
    if (polled.empty()) return;
    platform::find_hung_up(polled, hung_up);
    if (hung_up.empty()) return;
    const platform::lock_guard hold(table.guard);
    for (const std::size_t i : hung_up) {
        const polled_entry& seen = owners[i];
        tracked_connection& tracked = table.slots[seen.slot];
        if (tracked.entry != nullptr && tracked.serial == seen.serial && !tracked.shut &&
            tracked.entry->phase.load() != connection_phase::serving) {
            shut(table, tracked);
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
    const platform::lock_guard hold(table.guard);
    for (tracked_connection& tracked : table.slots) {
        if (tracked.entry == nullptr || tracked.shut) continue;
        const connection_entry& entry = *tracked.entry;
        const connection_phase phase = entry.phase.load();
        const std::int64_t since = entry.phase_since_ms.load();
        if (phase == connection_phase::awaiting_head) {
            if (now - since > head_ms || idle_too_long(entry, phase, now - since)) {
                shut(table, tracked);
            }
            continue;
        }
        if (phase != connection_phase::receiving_body) {
            tracked.window_start_ms = -1;
            if (idle_too_long(entry, phase, now - since)) shut(table, tracked);
            continue;
        }
        const std::uint64_t bytes = entry.body_bytes.load();
        // A window starts afresh whenever the server held the body up.
        if (tracked.window_start_ms < 0 || tracked.window_phase_since_ms != since) {
            tracked.window_start_ms = now;
            tracked.window_phase_since_ms = since;
            tracked.window_start_bytes = bytes;
            continue;
        }
        if (now - tracked.window_start_ms < window_ms) continue;
        const std::uint64_t wanted = min_body_bytes_per_second * body_rate_window_seconds;
        if (bytes - tracked.window_start_bytes < wanted) {
            shut(table, tracked);
            continue;
        }
        tracked.window_start_ms = now;
        tracked.window_start_bytes = bytes;
    }
}

void watch_deadlines(connection_table& table) {
    platform::name_this_thread("filedrop-limits");
    std::vector<platform::socket_handle> polled;
    std::vector<polled_entry> owners;
    std::vector<std::size_t> hung_up;
    platform::unique_lock hold(table.stop_guard);
    std::int64_t last_round = steady_ms();
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + round_interval;
        while (!table.stopping &&
               table.stop_asked.wait_until(hold.native(), until) != std::cv_status::timeout) {
        }
        if (table.stopping) break;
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
        const platform::lock_guard hold(table->stop_guard);
        table->stopping = true;
    }
    table->stop_asked.notify_all();
    if (table->deadlines.joinable()) table->deadlines.join();
    {
        const platform::lock_guard hold(table->guard);
        for (const tracked_connection& tracked : table->slots) delete tracked.entry;
    }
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
    {
        const platform::lock_guard hold(table->guard);
        table->slots.reserve(table->most);
        table->free_slots.reserve(table->most);
    }
    table->deadlines = std::thread(watch_deadlines, std::ref(*table));
    return table;
}

bool admit_connection(connection_table& table) noexcept {
    try {
        const auto until = std::chrono::steady_clock::now() + admit_wait;
        platform::unique_lock hold(table.guard);
        for (;;) {
            if (open_sockets(table) >= table.shed_from) {
                shed(table, open_sockets(table) - table.shed_to);
            }
            if (open_sockets(table) < table.limit && sockets_held(table) < table.most) break;
            // Every socket is taken, but shed ones are about to close: the room they leave is
            // waited for here, where it is also taken, so that two acceptors that both saw
            // room don't both take it.
            if (table.shut_pending == 0 ||
                table.shed_one_closed.wait_until(hold.native(), until) == std::cv_status::timeout) {
                if (open_sockets(table) < table.limit && sockets_held(table) < table.most) break;
                return false;
            }
        }
        ++table.in_transit;
        return true;
    } catch (...) {
        return false;
    }
}

void wait_for_room(connection_table& table, std::chrono::milliseconds limit) noexcept {
    try {
        const auto until = std::chrono::steady_clock::now() + limit;
        platform::unique_lock hold(table.guard);
        while (table.shut_pending != 0 && sockets_held(table) >= table.most) {
            if (table.shed_one_closed.wait_until(hold.native(), until) == std::cv_status::timeout) {
                break;
            }
        }
    } catch (...) {
    }
}

connection_entry* add_connection(connection_table& table, platform::socket_handle socket) noexcept {
    const platform::lock_guard hold(table.guard);
    if (table.in_transit > 0) --table.in_transit;
    try {
        std::size_t slot = table.slots.size();
        if (table.free_slots.empty()) {
            table.slots.emplace_back();
        } else {
            slot = table.free_slots.back();
            table.free_slots.pop_back();
        }
        auto* entry = new (std::nothrow) connection_entry{socket, slot};
        if (entry == nullptr) {
            table.free_slots.push_back(slot);  // room reserved: doesn't throw
            return nullptr;
        }
        entry->phase_since_ms.store(now_ms());
        table.slots[slot] = {entry, ++table.next_serial};
        ++table.open;
        return entry;
    } catch (...) {
        return nullptr;
    }
}

void remove_connection(connection_table& table, connection_entry* entry) noexcept {
    if (entry == nullptr) return;
    {
        const platform::lock_guard hold(table.guard);
        tracked_connection& tracked = table.slots[entry->slot];
        if (tracked.shut) {
            --table.shut_pending;
            table.shed_one_closed.notify_all();
        }
        tracked = {};
        --table.open;
        try {
            table.free_slots.push_back(entry->slot);
        } catch (...) {
            // Only past the room reserved: the slot stays unused.
        }
    }
    delete entry;
}

void set_phase(connection_entry& entry, connection_phase phase) noexcept {
    entry.phase_since_ms.store(now_ms(), std::memory_order_relaxed);
    entry.phase.store(phase, std::memory_order_relaxed);
}

std::size_t open_connections(connection_table& table) noexcept {
    const platform::lock_guard hold(table.guard);
    return table.open;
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
