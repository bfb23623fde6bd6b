#include "http/exchange.h"

#include <memory>
#include <utility>

#include "http/access_line.h"
#include "http/body_staging.h"
#include "http/diagnostics.h"
#include "http/origin_checks.h"
#include "http/request_checks.h"

namespace http {

namespace {

bool body_expected(const request& req) {
    if (req.header_value("Transfer-Encoding")) return true;
    auto length = req.header_value("Content-Length");
    return length && *length != "0";
}

// The body's length when one Content-Length gives it and nothing else
// frames the body (the library has refused what it can't parse).
std::optional<std::uint64_t> declared_body_length(const request& req) {
    if (req.header_value("Transfer-Encoding")) return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const header& h : req.headers) {
        if (!iequals(h.name, "Content-Length")) continue;
        if (length || h.value.empty() || h.value.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : h.value) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = value;
    }
    return length;
}

void delete_exchange(exchange* st) noexcept {
    try {
        delete st;
    } catch (...) {
    }
}

// Hands the exchange to the pool of releases, when there is one (from a stop on).
bool hand_to_releases(running_server& server, exchange* st) noexcept {
    try {
        const platform::lock_guard hold(server.release_guard);
        if (!server.releases) return false;
        if (!submit(*server.releases, [st] { delete_exchange(st); })) return false;
    } catch (...) {
        return false;
    }
    // Done with, as far as a drain's grace is concerned: drain waits for
    // the releases apart.
    server.in_flight.fetch_sub(1);
    return true;
}

}  // namespace

opened_exchange open_exchange(running_server& server, request req, const std::vector<header>& query,
                              connection_entry* entry, platform::socket_handle socket) {
    auto st = std::make_unique<exchange>();
    st->req = std::move(req);
    st->server = &server;
    st->entry = entry;
    st->socket = socket;
    std::optional<response> refusal;

    // A raw NUL anywhere in the request line never gets here: the library
    // closes such a connection itself.
    std::optional<response> malformed = malformed_request_refusal(st->req, query);
    if (!malformed && !take_absolute_form(st->req)) malformed = bad_authority_refusal();
    const route_lookup lookup = find_route(server.routes, st->req.method, st->req.raw_path);
    if (malformed) {
        response resp = *std::move(malformed);
        resp.headers.push_back({"Connection", "close"});
        refusal = std::move(resp);
        st->close_at_once = true;
    } else if (auto refused = origin_refusal(st->req, lookup.found)) {
        refusal = std::move(*refused);
    } else if (lookup.found == nullptr) {
        refusal = route_miss_response(server.routes, lookup, st->req);
    } else {
        st->found = lookup.found;
        if (st->found->on_body) {
            try {
                st->consumer = st->found->on_body(st->req);
            } catch (const std::exception& e) {
                refusal = refusal_for(e, *st);
            }
        }
    }
    server.in_flight.fetch_add(1);

    st->streams_body = st->consumer.has_value();
    if (st->streams_body) {
        st->body_length = declared_body_length(st->req);
        st->progress = track_body(
            st->req.client_ip + " " + printable(st->req.method) + " " + printable(st->req.raw_path),
            st->body_length);
    }
    const bool body = body_expected(st->req);
    if (st->entry != nullptr) {
        set_phase(*st->entry,
                  body && !refusal ? connection_phase::receiving_body : connection_phase::serving);
    }
    opened_exchange out;
    // Answering on the first call closes the connection, so only a refusal
    // with a body still pending is sent at once: its body is never read.
    if (refusal && (st->close_at_once || body)) {
        out.at_once = std::move(refusal);
    } else if (refusal) {
        const platform::lock_guard hold(st->lock);
        st->shared.answer = std::move(refusal);
    }
    out.opened = st.release();
    return out;
}

response refusal_for(const std::exception& e, const exchange& st) {
    response resp = refusal_response(e, st.found, st.req);
    if (resp.status >= 500) write_diagnostic(std::string("request failed: ") + e.what());
    return resp;
}

response answer_of(exchange& st) {
    try {
        if (st.consumer) return st.consumer->on_end();
        if (st.streams_body) return text_response(500, reason_phrase(500));
        return st.found->on_request(st.req);
    } catch (const std::exception& e) {
        return refusal_for(e, st);
    } catch (...) {
        return text_response(500, reason_phrase(500));
    }
}

std::optional<response> end_of_request(exchange& st) {
    platform::unique_lock hold(st.lock);
    st.shared.body_ended = true;
    if (st.entry != nullptr) set_phase(*st.entry, connection_phase::serving);
    const bool held = st.shared.phase != exchange_phase::event_thread;
    if (!held && st.shared.answer) {
        std::optional<response> resp = std::move(st.shared.answer);
        st.shared.answer.reset();
        return resp;
    }
    if (!held && !st.streams_body && st.found->quick) {
        hold.unlock();
        return answer_of(st);
    }
    if (!held && !st.streams_body && st.found->try_at_once) {
        std::optional<response> at_once;
        try {
            at_once = st.found->try_at_once(st.req);
        } catch (const std::exception& e) {
            at_once = refusal_for(e, st);
        }
        if (at_once) return at_once;
    }
    if (!held) start_job(st);
    if (st.shared.phase != exchange_phase::event_thread) {
        suspend(st, exchange_phase::suspended);
        return std::nullopt;
    }
    // The pool has stopped: start_job set a refusal.
    std::optional<response> resp = std::move(st.shared.answer);
    st.shared.answer.reset();
    return resp;
}

void release_exchange(exchange* st) noexcept {
    running_server* server = st->server;
    if (server != nullptr && hand_to_releases(*server, st)) return;
    delete_exchange(st);
    if (server != nullptr) server->in_flight.fetch_sub(1);
}

}  // namespace http
