// A request body's way from the connection to its consumer, on workers: the
// event thread appends each chunk to the exchange's buffer, a worker takes
// it batch by batch (body_batch_bytes), and reading pauses (the connection
// suspended) while body_backlog_bytes wait for it. A worker that takes a
// large body of a declared length reads the rest of it from the socket
// itself while the connection is suspended, for as long as the client keeps
// up, and the library learns on resuming how much it took: that needs
// MHD_resume_connection_body_read, a patch of ours to the library
// (FILEDROP_MHD_BODY_READ); without it every body comes through the event
// thread. Where the library is a shared object a user may replace
// (FILEDROP_MHD_REPLACEABLE), the call is looked for when the program starts,
// so that a build of upstream's source alone serves too. This is the only
// part of the server that knows of the patch.
// Internal to the server layer; the functions marked so are called with the
// exchange's lock held.
#pragma once

#include <string_view>

#include "http/exchange.h"

namespace http {

/// Pauses reading the connection (a staging exchange moves to `to`: suspended or
/// worker_reads) until a worker resumes it. On the connection's event thread.
void suspend(exchange& st, exchange_phase to) FILEDROP_REQUIRES(st.lock);

/// Resumes a suspended connection (the exchange moves back to staging), telling the library
/// of the body bytes the worker read from the socket itself. On a worker.
void resume(exchange& st) FILEDROP_REQUIRES(st.lock);

/// Hands the exchange to a worker, which feeds the body and makes the answer; a refusal
/// (503) in its answer when the pool has stopped.
void start_job(exchange& st) FILEDROP_REQUIRES(st.lock);

/// A chunk of the body, on the event thread: it joins the exchange's buffer for a worker.
void take_body_chunk(exchange& st, std::string_view chunk) FILEDROP_EXCLUDES(st.lock);

}  // namespace http
