#include "http/acceptors.h"

#include <chrono>
#include <string>
#include <system_error>

#include "http/diagnostics.h"
#include "platform/threads.h"

namespace http {

namespace {

void accept_connections(acceptors& set) {
    platform::name_this_thread("filedrop-accept");
    while (set.accepting.load()) {
        platform::peer_address peer;
        std::error_code err;
        wait_for_room(*set.connections, std::chrono::milliseconds(500));
        const platform::socket_handle socket = platform::accept_connection(set.listener, peer, err);
        if (socket != platform::no_socket) {
            set.take(socket, peer);
            continue;
        }
        if (!set.accepting.load()) break;
        if (err == std::errc::interrupted || err == std::errc::connection_aborted ||
            err == std::errc::resource_unavailable_try_again || err == std::errc::protocol_error) {
            continue;
        }
        write_diagnostic("filedrop: cannot accept a connection: " + err.message());
        const bool out_of_room = err == std::errc::too_many_files_open ||
                                 err == std::errc::too_many_files_open_in_system ||
                                 err == std::errc::no_buffer_space ||
                                 err == std::errc::not_enough_memory;
        std::this_thread::sleep_for(std::chrono::milliseconds(out_of_room ? 100 : 10));
    }
}

}  // namespace

void start_acceptors(acceptors& set, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        set.threads.emplace_back(accept_connections, std::ref(set));
    }
}

void stop_acceptors(acceptors& set) noexcept {
    set.accepting.store(false);
    if (set.listener != platform::no_socket) platform::interrupt_accepts(set.listener);
    for (auto& t : set.threads) {
        if (t.joinable()) t.join();
    }
    set.threads.clear();
    if (set.listener != platform::no_socket) platform::close_socket(set.listener);
    set.listener = platform::no_socket;
}

}  // namespace http
