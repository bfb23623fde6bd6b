// Hostile clients against the real binary: malformed request lines, header
// lines and body framing, refused upload bodies, NUL and other control
// bytes in request lines, heads as large as browsers send and just over our
// limits, chunk extensions, traversal through /uploads (a link flipped
// between inside and outside the store while it is read), and connections
// to addresses other than 127.0.0.1. Each malformed request is refused with
// a 4xx or a closed connection within a few seconds, never a 5xx, and the
// server goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

// How long a refusal may take: an answer or a close, at the latest.
constexpr auto answer_limit = 15000ms;

// The defaults mean that nothing has arrived yet. A status of -1 marks bytes that are no HTTP/1
// answer. `status` and `head` can be set while `body` is still empty, when the connection ended or
// the limit passed before the declared body was complete. `talk` stops at a whole answer, so
// `closed` stays false for a server that answers first and closes afterwards.
struct outcome {
    int status = 0;          // status of the first answer; 0 when none came
    bool closed = false;     // the server closed the connection
    bool timed_out = false;  // neither a whole answer nor a close in time
    std::string head;        // status line and headers of the first answer
    std::string body;        // its body
};

// Covers both ways to learn of a close: `talk` saw it, or the answer announced it. The header has
// to be looked at because `talk` hangs up after a whole answer and does not wait for the server to
// close.
bool closes_after(const outcome& o) {
    if (o.closed) return true;
    std::string head = o.head;
    // Header names and the `close` option may come in any case. The cast to unsigned char is
    // needed because std::tolower is undefined for negative values.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line end keeps the match at the start of a line. The trailing one is found even
    // for the last header, since `parse_answer` leaves that header's line end in `head`.
    return head.find("\r\nconnection: close\r\n") != std::string::npos;
}

// Text for failure messages. The timeout is tested first because an answer cut short by the limit
// may already have left a status behind.
std::string describe(const outcome& o) {
    if (o.timed_out) return "neither answered nor closed within the limit";
    if (o.status == 0) return "closed without an answer";
    std::string text =
        o.head.substr(0, o.head.find("\r\n")) + (closes_after(o) ? ", then closed" : ", kept open");
    // A 2xx where a refusal was wanted is the puzzling case, so the start of its body is shown to
    // tell which page or result the server produced.
    if (o.status >= 200 && o.status < 300) text += "; body: " + o.body.substr(0, 120);
    return text;
}

// Parses the first answer in `in`, if it is whole.
bool parse_answer(const std::string& in, outcome& o) {
    // The blank line ends the head. Until it is there nothing in `o` is changed, so a caller can
    // append more bytes and parse the whole buffer again.
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Keeps the line end of the last header and drops the one that forms the blank line. The body
    // therefore starts at `head.size() + 2`, which `answers_in` relies on.
    o.head = in.substr(0, end + 2);
    // "HTTP/1.1 200" has 12 characters, the least that holds a status. Anything else is reported
    // as finished with -1, which ends the reading in `talk` and satisfies none of the wanted
    // outcomes in the tables.
    if (o.head.rfind("HTTP/1.", 0) != 0 || o.head.size() < 12) {
        o.status = -1;
        return true;
    }
    // The status digits begin after the nine characters of "HTTP/1.1 ".
    o.status = std::atoi(o.head.c_str() + 9);
    // An answer without Content-Length counts as whole once its head is in and is given an empty
    // body. Any bytes after that head are left for the caller.
    std::size_t length = 0;
    std::string lower = o.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    // The searched text is 17 characters long, two for the line end and 15 for the name with its
    // colon, so this points just behind the colon. strtoull skips the blanks before the number.
    if (at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    // With the blank line found at 40 and a length of 5, the buffer must hold 40 + 4 + 5 = 49
    // bytes. Returning false here leaves the status and head set, so a connection closed in
    // mid-body still shows its status.
    if (in.size() < end + 4 + length) return false;
    o.body = in.substr(end + 4, length);
    return true;
}

// Sends `bytes` on a new connection while reading, until a whole answer has
// arrived, the server closes, or the limit passes. Sending stops when the
// server stops reading or closes; the answer may come before the request is
// all sent.
outcome talk(int port, const std::string& bytes) {
    // The socket is non-blocking and one poll loop serves both directions. A blocking send of a 1
    // MiB request could wait on a server that has already answered and reads no further, and the
    // answer would never be seen.
    outcome o;
    const int fd = e2e::connect_loopback(port);
    // A failed connect is recorded as a close without an answer, which counts as a refusal.
    // Whether the server is still there is settled by `expect_serving` after the table has run.
    if (fd < 0) {
        o.closed = true;
        return o;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // One deadline for the whole exchange. The time left is worked out anew on each round, so a
    // server that sends a byte now and then cannot stretch the limit.
    const auto deadline = clock_type::now() + answer_limit;
    std::size_t sent = 0;
    std::string received;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            o.timed_out = true;
            break;
        }
        // Writability is asked for only while bytes remain. An idle socket is nearly always
        // writable, so asking for it after the last byte would make poll return at once and the
        // loop spin. `revents` starts at 0, so an interrupted poll leads to another round.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if ((p.revents & POLLOUT) && sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error. Otherwise SIGPIPE
            // would end the test process, and with it the cases running in the other threads.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                // A non-blocking send may take just part of the data; the next round goes on from
                // this offset.
                sent += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN && errno != EINTR) {
                sent = bytes.size();  // the server is gone or stopped reading; see what it said
            }
        }
        // poll reports hang-ups and errors even though they were not asked for. The recv below
        // then tells which it was, after handing over any data that is still queued.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                // Stops at the first whole answer, even when part of the request is still unsent.
                // Later answers on the connection are not looked at here; tests that need them use
                // `answers_in`.
                if (parse_answer(received, o)) break;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // An orderly end and a reset both count as closed, since a server that closes with
                // unread input may cause a reset.
                o.closed = true;
                parse_answer(received, o);
                break;
            }
        }
    }
    ::close(fd);
    return o;
}

enum class expect {
    refused,         // a 4xx, or closed without an answer
    refused_or_end,  // that, or an answer that is not 5xx after which the connection is closed
    other_version,   // a request line naming another HTTP version: 4xx, 505, or closed
    status,          // exactly `status`
};

// One table row. With just `what` and `bytes` given, the row wants a plain refusal; `status` is
// read only when `wanted` is `expect::status`.
struct hostile {
    const char* what;
    std::string bytes;
    expect wanted = expect::refused;
    int status = 0;
};

// A timeout fails under each expectation, even if part of an answer came. For example, a 400
// passes as `refused`; a 200 passes as `refused_or_end` only if the connection closes after it; a
// 505 passes as `other_version` but not as `refused`.
bool acceptable(const hostile& h, const outcome& o) {
    if (o.timed_out) return false;
    // Status 0 alone is not enough: the close must have been seen, so an exchange that broke off
    // on a poll error does not pass as a refusal.
    const bool refused = (o.status >= 400 && o.status < 500) || (o.status == 0 && o.closed);
    switch (h.wanted) {
        case expect::refused:
            return refused;
        case expect::refused_or_end:
            return refused || (o.status > 0 && o.status < 500 && closes_after(o));
        case expect::other_version:
            return refused || o.status == 505;
        case expect::status:
            return o.status == h.status;
    }
    return false;
}

// The boundary has to stay the same as the one written into the delimiters by `part` and `form`.
const std::string boundary_type = "multipart/form-data; boundary=XyZ";

// `extra_headers` must consist of whole lines, each with its line end, because the line end
// written after it is the blank line that closes the part's header block. The closing delimiter is
// left out so that parts can be strung together; the caller adds it once.
std::string part(const std::string& filename, const std::string& content,
                 const std::string& extra_headers = "") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\n" + extra_headers + "\r\n" + content + "\r\n";
}

std::string form(const std::string& filename, const std::string& content) {
    return part(filename, content) + "--XyZ--\r\n";
}

// Given `framing` replaces the computed Content-Length completely, so a row can declare something
// the body does not match. It must be made of whole header lines with their line ends. Without it,
// a body of 5 bytes is sent with "Content-Length: 5".
std::string post(const std::string& content_type, const std::string& body,
                 const std::string& framing = "") {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type + "\r\n" +
           (framing.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : framing) +
           "\r\n" + body;
}

// Wraps the body as a single chunk and the last-chunk marker; the size is hexadecimal, so 26 bytes
// start with "1a" and "hello" becomes "5", "hello", "0" and a blank line. The body must not be
// empty, because a first chunk of size 0 would already end the message.
std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
}

// `headers` replaces the Host line as well, so a row can leave Host out, repeat it or break it. It
// needs whole lines, as the blank line follows directly.
std::string get(const std::string& target, const std::string& headers = "Host: 127.0.0.1\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// The answers in what a connection received, one after another, each
// framed by its Content-Length; `rest` is what follows the last whole one.
struct answers {
    // `statuses` and `bodies` run in parallel: the same index belongs to the same answer.
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    std::string rest;
};

// Takes its input by value because it cuts each answer off the front as it goes.
answers answers_in(std::string received) {
    answers a;
    for (;;) {
        outcome o;
        // An incomplete answer or bytes that are not HTTP end the loop and stay in `rest`, so a
        // caller that checks `rest` notices stray output.
        if (!parse_answer(received, o) || o.status <= 0) break;
        a.statuses.push_back(o.status);
        a.bodies.push_back(o.body);
        // With a head of 40 bytes including its last line end and a body of 5, this removes 40 + 2
        // + 5 = 47 bytes, the 2 being the blank line.
        received.erase(0, o.head.size() + 2 + o.body.size());
    }
    a.rest = std::move(received);
    return a;
}

// A request that closes the connection once answered, sent behind another on
// the same connection: answered only when the first one's end was read right.
const std::string then_close = get("/", "Host: 127.0.0.1\r\nConnection: close\r\n");

struct Hostile : ::testing::Test {
    void SetUp() override { server = e2e::start_server(e2e::test_config("drop")); }

    // Sends every case on its own connection, all at once, then checks each,
    // and that the server still serves.
    void run_table(const std::vector<hostile>& cases) {
        // Sized before the threads start: each writes its own element and the vector is not
        // resized meanwhile, so no lock is needed.
        std::vector<outcome> outcomes(cases.size());
        {
            // Running the cases together makes their waiting times overlap. If several ran into
            // the 15 second limit, the table would still take about that long, not the sum. It
            // also means a server struggling with one case has to answer the others.
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                threads.emplace_back([&, i] { outcomes[i] = talk(server->port, cases[i].bytes); });
            }
            for (auto& t : threads) t.join();
        }
        // The checks wait until all threads are joined, so the outcomes are complete and each
        // failure is reported under the name of its row.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            EXPECT_TRUE(acceptable(cases[i], outcomes[i])) << describe(outcomes[i]);
        }
        expect_serving();
    }

    void expect_serving() {
        EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
        int raw = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. It would return the pid if
        // the server had exited, and -1 if it were no longer a child of this process.
        EXPECT_EQ(::waitpid(server->pid, &raw, WNOHANG), 0) << "the server is gone";
    }

    // Nothing was stored and nothing but the start line logged.
    void expect_nothing_stored() {
        EXPECT_TRUE(e2e::store_is_empty(server->dir + "/drop"));
        const std::string log = e2e::read_log(server->dir + "/events.log");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }

    std::unique_ptr<e2e::server_process> server;
};

TEST_F(Hostile, BrokenRequestLinesAndHeaderLinesAreRefused) {
    std::string noise;
    // Gives the same 64 bytes on each run. As 37 is odd, no value repeats: the row starts 11, 48,
    // 85. Neither CR nor LF occurs among them, so the first line end the server meets is the one
    // appended in the table.
    for (int i = 0; i < 64; ++i) noise += static_cast<char>((i * 37 + 11) % 256);
    // Rows with an embedded NUL use the `s` suffix: as plain literals they would be cut at the NUL
    // when converted to std::string, and the test would send something harmless. The HTTP/1.1 row
    // without Host is well formed apart from that, so the missing field is what gets it refused.
    run_table({
        {"no spaces", "GARBAGE\r\n\r\n"},
        {"method only", "GET\r\n\r\n"},
        {"missing HTTP version", "GET /\r\nHost: 127.0.0.1\r\n\r\n"},
        {"missing target and version", "GET \r\nHost: 127.0.0.1\r\n\r\n"},
        {"a fourth word", "GET / HTTP/1.1 extra\r\nHost: 127.0.0.1\r\n\r\n"},
        {"another protocol", "GET / FTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"version not a number", "GET / HTTP/1.x\r\nHost: 127.0.0.1\r\n\r\n"},
        {"lower-case protocol name", "GET / http/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"tabs between the words", "GET\t/\tHTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"control byte in the method", "G\x01T / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"binary noise", noise + "\r\n\r\n"},
        {"1 MiB request target", get("/" + std::string(1 << 20, 'a'))},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", expect::other_version},
        {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", expect::other_version},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", expect::other_version},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
        {"header line without a colon", get("/", "Host: 127.0.0.1\r\nNoColonHere\r\n")},
        {"space inside a header name", get("/", "Host: 127.0.0.1\r\nBad Name: value\r\n")},
        {"space before the colon", get("/", "Host: 127.0.0.1\r\nX-Name : value\r\n")},
        {"control byte in a header name", get("/", "Host: 127.0.0.1\r\nX\x01Name: value\r\n")},
        {"NUL in a header name", get("/", "Host: 127.0.0.1\r\nX\0Name: value\r\n"s)},
        {"NUL in a header value", get("/", "Host: 127.0.0.1\r\nX-Name: a\0b\r\n"s)},
        {"bare CR in a header value", get("/", "Host: 127.0.0.1\r\nX-Name: a\rb\r\n")},
        {"continuation line first", get("/", " folded\r\nHost: 127.0.0.1\r\n")},
        {"100 KiB header",
         get("/", "Host: 127.0.0.1\r\nX-Big: " + std::string(100 * 1024, 'h') + "\r\n")},
        {"1 MiB header",
         get("/", "Host: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n")},
        {"20,000 header lines",
         [] {
             // Lines of 8 to 12 bytes, from "X-0: v" to "X-19999: v". Each is valid by itself, so
             // what the server has to refuse is their number and sum, unlike the two rows above
             // with one huge line.
             std::string h = "Host: 127.0.0.1\r\n";
             for (int i = 0; i < 20000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return get("/", h);
         }()},
    });
}

TEST_F(Hostile, ConflictingOrBrokenBodyFramingIsRefused) {
    // A valid form that would be stored if framed properly, so the framing is what decides in the
    // rows that send it.
    const std::string body = form("framed.txt", "hello");
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // 20 bytes more than the body. The row with the larger length first sends 20 extra bytes to
    // match, so a server that believed the larger number would not be left waiting; the other row
    // puts a second request where the shorter length ends.
    const std::string longer = "Content-Length: " + std::to_string(body.size() + 20) + "\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n";
    // The numbers sit at the edge of 64 bits: ...616 is 2^64 and does not fit, ...615 is the
    // largest value that does, and ...614 is one below it. The last two are sent without a body,
    // so the server has to answer from the head alone; waiting for the declared bytes would run
    // into the limit.
    run_table({
        // A body framed two ways must not leave the connection open for
        // whatever the other framing would make of the rest.
        {"Content-Length and chunked", post(boundary_type, chunked(body), length + te),
         expect::refused_or_end},
        {"chunked and Content-Length",
         post(boundary_type, chunked(body), te + "Content-Length: 3\r\n"), expect::refused_or_end},
        {"two different Content-Lengths", post(boundary_type, body + get("/"), length + longer)},
        {"two different Content-Lengths, the larger first",
         post(boundary_type, body + std::string(20, 'x'), longer + length)},
        {"a list of Content-Lengths", post(boundary_type, body, "Content-Length: 5, 6\r\n")},
        {"negative Content-Length", post(boundary_type, body, "Content-Length: -1\r\n")},
        {"Content-Length beyond 64 bits",
         post(boundary_type, body, "Content-Length: 18446744073709551616\r\n")},
        {"Content-Length in hex", post(boundary_type, body, "Content-Length: 0x10\r\n")},
        {"Content-Length with trailing letters",
         post(boundary_type, body, "Content-Length: 12abc\r\n")},
        {"empty Content-Length", post(boundary_type, body, "Content-Length: \r\n")},
        {"huge Content-Length, not a form",
         post("text/plain", "", "Content-Length: 18446744073709551614\r\n"), expect::status, 415},
        {"the largest 64-bit Content-Length",
         post("text/plain", "", "Content-Length: 18446744073709551615\r\n"), expect::status, 413},
        {"huge Content-Length where no body is taken",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551614\r\n\r\n",
         expect::status, 405},
        {"unknown transfer coding", post(boundary_type, body, "Transfer-Encoding: gzip\r\n")},
        {"chunked applied twice",
         post(boundary_type, chunked(chunked(body)), "Transfer-Encoding: chunked, chunked\r\n")},
        {"chunk size not hex", post(boundary_type, "zz\r\n" + body + "\r\n0\r\n\r\n", te)},
        {"chunk size beyond 64 bits",
         post(boundary_type, "fffffffffffffffffffff\r\n" + body + "\r\n0\r\n\r\n", te)},
        {"negative chunk size", post(boundary_type, "-1\r\n" + body + "\r\n0\r\n\r\n", te)},
        {"space inside a chunk size", post(boundary_type, "1 0\r\n" + body + "\r\n0\r\n\r\n", te)},
        {"chunk shorter than its size", post(boundary_type, "5\r\nabc\r\n0\r\n\r\n", te)},
    });
}

TEST_F(Hostile, UploadBodiesThatAreNotFormsOrTooBigAreRefused) {
    const std::string body = form("a.txt", "x");
    // A single part with one byte of content, whose header block exceeds 1 MiB through one padding
    // line. A limit on content size would not catch it.
    std::string big_header_block =
        part("h.txt", "x", "X-Pad: " + std::string(1 << 20, 'p') + "\r\n") + "--XyZ--\r\n";
    std::string many_parts;
    // One byte of content per part, so the number of parts is what is large.
    // tests/held_uploads_e2e_test.cpp expects a request of 10,000 parts to succeed, so a limit has
    // to lie between the two.
    for (int i = 0; i < 20000; ++i) many_parts += part("p" + std::to_string(i) + ".txt", "x");
    // The form is properly ended, so it cannot be turned down as incomplete.
    many_parts += "--XyZ--\r\n";
    // Each row names its exact status, so a silent close does not pass here. A type other than
    // multipart/form-data gives 415, a bad boundary 400, and a form over a limit 413.
    run_table({
        {"text/plain", post("text/plain", "hello"), expect::status, 415},
        {"a urlencoded form", post("application/x-www-form-urlencoded", "files=a.txt"),
         expect::status, 415},
        {"another multipart type", post("multipart/mixed; boundary=XyZ", body), expect::status,
         415},
        {"no Content-Type",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         expect::status, 415},
        {"empty boundary", post("multipart/form-data; boundary=", body), expect::status, 400},
        {"empty quoted boundary", post("multipart/form-data; boundary=\"\"", body), expect::status,
         400},
        {"200-character boundary",
         post("multipart/form-data; boundary=" + std::string(200, 'b'), body), expect::status, 400},
        {"quote opened, never closed", post("multipart/form-data; boundary=\"XyZ", body),
         expect::status, 400},
        {"quote closed, never opened", post("multipart/form-data; boundary=XyZ\"", body),
         expect::status, 400},
        {"two boundaries", post("multipart/form-data; boundary=XyZ; boundary=Q", body),
         expect::status, 400},
        {"control byte in the boundary", post("multipart/form-data; boundary=Xy\x01Z", body),
         expect::status, 400},
        {"1 MiB part header block", post(boundary_type, big_header_block), expect::status, 413},
        {"20,000 tiny parts", post(boundary_type, many_parts), expect::status, 413},
    });
    expect_nothing_stored();
}

TEST_F(Hostile, NulBytesInThePathAreNotCutOff) {
    // The file has to exist for the rows to mean anything: a path cut at its NUL would become
    // /uploads/txt/a.txt and be answered with 200.
    const auto stored = e2e::upload(server->port, {{"a.txt", "stored bytes"}});
    ASSERT_EQ(stored.status, 200);
    // Built by count, since a literal holding just a NUL would convert to a string of length 0.
    const std::string nul(1, '\0');
    // A raw NUL makes the request itself malformed, so any refusal will do. The escape %00 is
    // valid syntax and must be taken as part of a name that does not exist, hence exactly 404.
    run_table({
        {"raw NUL after /", get("/" + nul + "x")},
        {"raw NUL after a stored file's name", get("/uploads/txt/a.txt" + nul + ".png")},
        {"raw NUL in the upload path",
         "POST /upload" + nul + "x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + boundary_type +
             "\r\nContent-Length: " + std::to_string(form("n.txt", "n").size()) + "\r\n\r\n" +
             form("n.txt", "n")},
        {"%00 alone", get("/%00"), expect::status, 404},
        {"%00 after a stored file's name", get("/uploads/txt/a.txt%00"), expect::status, 404},
        {"%00 before an extension", get("/uploads/txt/a.txt%00.png"), expect::status, 404},
        {"%00 in a folder name", get("/uploads/txt%00/a.txt"), expect::status, 404},
    });
    // Cut at its NUL, the upload path would read /upload and this file would have been stored.
    EXPECT_FALSE(fs::exists(server->dir + "/drop/txt/n.txt"));
}

TEST_F(Hostile, RefusalsCarryOneHeadAndClose) {
    const std::string body = form("a.txt", "x");
    // Here a close without an answer is not enough: each row needs one answer with this status. A
    // value that is not a number gives 400, while a number too large for 64 bits gives 413.
    const struct {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two numbers in Content-Length", post(boundary_type, body, "Content-Length: 4 2\r\n"),
         400},
        {"empty Content-Length", post(boundary_type, body, "Content-Length:\r\n"), 400},
        {"Content-Length not a number", post(boundary_type, body, "Content-Length: abc\r\n"), 400},
        {"Content-Length beyond 64 bits",
         post(boundary_type, body, "Content-Length: 99999999999999999999\r\n"), 413},
        {"a blank inside the target", get("/foo bar/"), 400},
        {"two Host lines", get("/", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), 400},
        {"an empty field name", get("/", "Host: 127.0.0.1\r\n: Bar\r\n"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The request behind the refused one must go unanswered: the
        // connection closes after the one answer, and its body is no head.
        const answers a = answers_in(e2e::raw_exchange(server->port, c.bytes + then_close));
        // Comparing the whole list also checks the count. If the request sent behind were answered
        // too, the list would hold a second status, for example 400 and 200.
        EXPECT_EQ(a.statuses, std::vector<int>{c.status});
        EXPECT_EQ(a.rest, "");
        // The checks above do not stop the test, so there may be no body to look at. A body that
        // starts like a status line would mean that a second head had been sent inside the first
        // answer's body.
        if (!a.bodies.empty()) {
            EXPECT_FALSE(a.bodies[0].starts_with("HTTP/")) << a.bodies[0];
        }
    }
    expect_serving();
}

TEST_F(Hostile, BlanksAroundFramingValuesAreNotPartOfThem) {
    const std::string body = form("spaced.txt", "hello");
    const std::string n = std::to_string(body.size());
    // `framing` and `sent` belong together: the length rows send the plain form and the chunked
    // rows the same form as one chunk.
    const struct {
        const char* what;
        std::string framing, sent;
    } cases[] = {
        {"blanks around Content-Length", "Content-Length:  " + n + " \r\n", body},
        {"tabs around Content-Length", "Content-Length:\t" + n + "\t\r\n", body},
        {"Content-Length twice, once with blanks",
         "Content-Length: " + n + "\r\nContent-Length:  " + n + " \r\n", body},
        {"chunked with a trailing blank", "Transfer-Encoding: chunked \r\n", chunked(body)},
        {"chunked after a tab", "Transfer-Encoding:\tchunked\r\n", chunked(body)},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked(body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const answers a = answers_in(
            e2e::raw_exchange(server->port, post(boundary_type, c.sent, c.framing) + then_close));
        // The first 200 is the upload, the second the request sent behind it. A length or coding
        // misread because of its blanks would put the end of the body in the wrong place, and the
        // second request would be lost or mangled. The test stops here on a mismatch, as the next
        // line reads the first body.
        ASSERT_EQ(a.statuses, (std::vector<int>{200, 200}));
        EXPECT_NE(a.bodies[0].find("SUCCESS: spaced.txt"), std::string::npos) << a.bodies[0];
        EXPECT_EQ(a.rest, "");
    }
}

TEST_F(Hostile, BrokenChunksAreRefusedAtOnce) {
    const std::string te = "Transfer-Encoding: chunked \r\n";
    // Each row demands an exact status, so the server has to say what is wrong and may not just
    // hang up. The trailing blank in `te` makes these rows depend on the coding being recognised
    // as in the test before.
    auto broken = [&](const char* what, std::string sent, int status = 400) {
        return hostile{what, post(boundary_type, std::move(sent), te), expect::status, status};
    };
    // The content "abc" is no form, but the chunk error has to be found first. With size 5 the
    // chunk takes "abc" and its line end, and then "0" stands where a line end is due. With size 2
    // it takes "ab" and meets "c" there. A size of more than 16 hex digits does not fit 64 bits
    // and gives 413.
    run_table({
        broken("chunk size not hex", "zz\r\nabc\r\n0\r\n\r\n"),
        broken("chunk shorter than its size", "5\r\nabc\r\n0\r\n\r\n"),
        broken("chunk longer than its size", "2\r\nabcdef\r\n0\r\n\r\n"),
        broken("no line end after the chunk", "3\r\nabc0\r\n\r\n"),
        broken("chunk size beyond 64 bits", "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 413),
        broken("negative chunk size", "-1\r\nabc\r\n0\r\n\r\n"),
        broken("size line ended by a bare LF", "3\nabc\r\n0\r\n\r\n"),
    });
    expect_nothing_stored();
}

// The header lines a browser adds to a navigation, beside Host and Cookie.
const std::string browser_lines =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\n";

// A Cookie line of exactly `bytes` bytes (its line end not counted), made
// of many small cookies as a browser holds them.
std::string cookie_line(std::size_t bytes) {
    std::string line = "Cookie: ";
    for (int i = 0; line.size() < bytes; ++i) {
        if (i > 0) line += "; ";
        line += "c" + std::to_string(i) + "=" + std::string(40, 'v');
    }
    line.resize(bytes, 'v');
    if (line.back() == ' ' || line.back() == ';' || line.back() == '=') line.back() = 'v';
    return line + "\r\n";
}

// A header line of exactly `bytes` bytes (its line end not counted).
std::string header_line(const std::string& name, std::size_t bytes) {
    return name + ": " + std::string(bytes - name.size() - 2, 'h') + "\r\n";
}

// A GET / head of exactly `bytes` bytes, request line to blank line: Host,
// then `lines` padding lines of about equal length.
std::string head_of_size(std::size_t bytes, std::size_t lines) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::size_t left = bytes - head.size() - 2;
    for (std::size_t i = 0; i < lines; ++i) {
        head += header_line("X-Pad-" + std::to_string(i), left / lines - 2 + (i < left % lines));
    }
    return head + "\r\n";
}

constexpr std::size_t head_limit = 32 * 1024;  // a head in all, request line to blank line
constexpr std::size_t line_limit = 16 * 1024;  // one header line

TEST_F(Hostile, HeadsAsLargeAsBrowsersSendAreServed) {
    const std::string host = "Host: 127.0.0.1\r\n";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a 16 KiB Cookie of many cookies beside a browser's lines",
         get("/", host + browser_lines + cookie_line(line_limit))},
        {"one 16 KiB header line", get("/", host + header_line("X-Big", line_limit))},
        {"a 32 KiB head in 32 lines", head_of_size(head_limit, 32)},
        {"a 32 KiB head in 300 lines", head_of_size(head_limit, 300)},
        {"a 32 KiB head of one 16 KiB line and a few more",
         head_of_size(head_limit - line_limit - 2, 4).insert(16, header_line("X-Big", line_limit))},
        {"a 32 KiB head of a 16 KiB Cookie and browser lines",
         head_of_size(head_limit - line_limit - 2 - browser_lines.size(), 12)
             .insert(16, browser_lines + cookie_line(line_limit))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Twice on one connection: the second head is read into the
        // memory the first one left.
        const answers a =
            answers_in(e2e::raw_exchange(server->port, c.bytes + c.bytes + then_close));
        ASSERT_EQ(a.statuses, (std::vector<int>{200, 200, 200}));
        EXPECT_NE(a.bodies[1].find("<h1>Upload files</h1>"), std::string::npos);
    }
    const auto r =
        e2e::request(server->port, "GET", "/", {cookie_line(line_limit).substr(0, line_limit)});
    EXPECT_EQ(r.status, 200) << "through libcurl";
}

TEST_F(Hostile, HeadsOverTheLimitsAre431WithATwoLineAnswer) {
    const std::string host = "Host: 127.0.0.1\r\n";
    const struct {
        const char* what;
        std::string bytes;
        bool ours;  // our two-line answer, not the library's own for a head its memory can't hold
    } cases[] = {
        {"a Cookie line one byte over 16 KiB",
         get("/", host + browser_lines + cookie_line(line_limit + 1)), true},
        {"a header line one byte over 16 KiB",
         get("/", host + header_line("X-Big", line_limit + 1)), true},
        {"a head one byte over 32 KiB in 32 lines", head_of_size(head_limit + 1, 32), true},
        {"a head one byte over 32 KiB in 300 lines", head_of_size(head_limit + 1, 300), true},
        {"a head of 100 KiB in 10 lines", head_of_size(100 * 1024, 10), false},
        {"a head of 64 KiB in 2,000 lines", head_of_size(64 * 1024, 2000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o = talk(server->port, c.bytes);
        EXPECT_EQ(o.status, 431) << describe(o);
        EXPECT_TRUE(closes_after(o)) << describe(o);
        if (c.ours) {
            EXPECT_NE(o.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"),
                      std::string::npos)
                << o.head;
            EXPECT_TRUE(o.body.starts_with("Request Header Fields Too Large: ")) << o.body;
            EXPECT_EQ(std::count(o.body.begin(), o.body.end(), '\n'), 2) << o.body;
            EXPECT_NE(o.body.find("cookie"), std::string::npos) << o.body;
        }
    }
    expect_serving();
}

TEST_F(Hostile, ControlBytesInTheRequestLineAre400ThenClose) {
    const std::string host = "\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* what;
        std::string line;
        bool library_closes;  // without our patches the library closes unanswered
    } cases[] = {
        {"SOH in the target", "GET /a\x01z HTTP/1.1", false},
        {"ESC in the target", "GET /a\x1bz HTTP/1.1", false},
        {"DEL in the target", "GET /a\x7fz HTTP/1.1", false},
        {"a tab in the target", "GET /a\tz HTTP/1.1", false},
        {"SOH in the query", "GET /?a=\x01 HTTP/1.1", false},
        {"SOH in a query name", "GET /?\x01=a HTTP/1.1", false},
        {"SOH in the method", "G\x01T / HTTP/1.1", false},
        {"SOH in the version", "GET / HTTP/\x01.1", false},
        {"a bare CR in the target", "GET /a\rz HTTP/1.1", false},
        {"NUL in the target", "GET /a\0z HTTP/1.1"s, true},
        {"NUL in the query", "GET /?a=\0 HTTP/1.1"s, true},
        {"NUL in the method", "G\0T / HTTP/1.1"s, true},
        {"NUL in the version", "GET / HTTP/1.\0"s, true},
        {"VT in the target", "GET /a\x0bz HTTP/1.1", true},
        {"FF in the target", "GET /a\x0cz HTTP/1.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What follows on the same connection must go unanswered.
        const answers a = answers_in(e2e::raw_exchange(server->port, c.line + host + then_close));
        if (c.library_closes && !FILEDROP_HTTP_LIBRARY_PATCHED) {
            // The library without our patches closes on a NUL, VT or FF in
            // the request line without an answer (request-line-control-byte-
            // 400.patch answers 400).
            EXPECT_TRUE(a.statuses.empty() || a.statuses == std::vector<int>{400}) << a.rest;
            EXPECT_EQ(a.rest, "");
            continue;
        }
        EXPECT_EQ(a.statuses, std::vector<int>{400}) << a.rest;
        EXPECT_EQ(a.rest, "");
    }
    // Our own answer says what was wrong, in two lines.
    const outcome o = talk(server->port, "GET /a\x01z HTTP/1.1" + host);
    EXPECT_EQ(o.status, 400);
    EXPECT_TRUE(closes_after(o));
    EXPECT_EQ(o.body,
              "Bad Request: a control byte in the request line.\n"
              "Escape such bytes in the target as %XX.\n");
    // Bytes beyond ASCII are no control bytes: the target is looked up.
    EXPECT_EQ(talk(server->port, "GET /a\x80z HTTP/1.1" + host).status, 404);
    expect_serving();
}

// Extensions of a chunk size line are passed over, quoted or not, up to
// what the connection's memory holds of the line; a longer one is refused.
TEST_F(Hostile, ChunkExtensionsArePassedOver) {
    if (!FILEDROP_HTTP_LIBRARY_PATCHED) {
        GTEST_SKIP() << "the HTTP library without our patches takes a chunk's data to start "
                        "at the LF of a size line with extensions, one byte early, and "
                        "refuses every such chunk with 400 (chunk-extension-line-end.patch)";
    }
    const std::string te = "Transfer-Encoding: chunked\r\n";
    const std::string body = form("ext.txt", "hello");
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const struct {
        const char* what;
        std::string extension;
        int status;  // 200: served; else refused with this status, then closed
    } cases[] = {
        {"a name and a value", ";a=b", 200},
        {"a name alone", ";a", 200},
        {"a quoted value", ";a=b;c=\"d\"", 200},
        {"a quoted value with ; and an escaped quote", ";a=\"x;y\\\"z\"", 200},
        {"a value of 1 KiB", ";a=" + std::string(1024, 'e'), 200},
        {"a value of 8 KiB", ";a=" + std::string(8 * 1024, 'e'), 200},
        {"a value of 64 KiB", ";a=" + std::string(64 * 1024, 'e'), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string chunks =
            size + c.extension + "\r\n" + body + "\r\n0" + c.extension + "\r\n\r\n";
        const outcome o = talk(server->port, post(boundary_type, chunks, te));
        EXPECT_EQ(o.status, c.status) << describe(o);
        if (c.status == 200) {
            EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/ext.txt"), "hello");
            fs::remove(server->dir + "/drop/txt/ext.txt");
        } else {
            EXPECT_TRUE(closes_after(o)) << describe(o);
        }
    }
    expect_serving();
}

TEST_F(Hostile, HostMustBeOneValidHost) {
    // The port differs from server to server, so the rows that name this listener are put together
    // at run time.
    const std::string port = std::to_string(server->port);
    // `lines` is everything between the request line and the blank line, so a row can carry two
    // Host lines. 400 is the default because most rows up to the comment in the table are
    // malformed.
    auto host = [](const char* what, std::string lines, int status = 400) {
        return hostile{what, get("/", std::move(lines)), expect::status, status};
    };
    run_table({
        host("a byte beyond ASCII", "Host: \xff\r\n"),
        host("a brace", "Host: {\r\n"),
        host("two Host lines", "Host: a\r\nHost: b\r\n"),
        host("a blank inside", "Host: a b\r\n"),
        host("user information", "Host: user@127.0.0.1\r\n"),
        host("a path", "Host: 127.0.0.1/x\r\n"),
        host("a port that is no number", "Host: 127.0.0.1:8o\r\n"),
        host("two ports", "Host: 127.0.0.1:1:2\r\n"),
        host("an unclosed bracket", "Host: [::1\r\n"),
        host("no IPv6 address in brackets", "Host: [::g]\r\n"),
        host("a broken escape", "Host: a%4\r\n"),
        host("a NUL escape", "Host: a%00\r\n", 421),
        // Well-formed: served when it names this listener, else 421.
        host("this listener's name and port", "Host: localhost:" + port + "\r\n", 200),
        host("this listener's address", "Host: 127.0.0.1\r\n", 200),
        host("an IPv6 address and port", "Host: [::1]:" + port + "\r\n", 421),
        host("another name", "Host: other.test\r\n", 421),
        host("escapes and sub-delimiters", "Host: a%41-b_c~d!$&'()*+,;=:80\r\n", 421),
        host("an empty port", "Host: other.test:\r\n", 421),
        host("an empty Host", "Host:\r\n", 421),
    });
}

TEST_F(Hostile, FailingPreconditionsOnStoredFilesAre412) {
    ASSERT_EQ(e2e::upload(server->port, {{"p.txt", "precondition"}}).status, 200);
    const auto first = e2e::request(server->port, "GET", "/uploads/txt/p.txt");
    // A missing header turns into an empty string, which the assertions below report. Otherwise
    // the rows would be built from header lines without a value and fail for a misleading reason.
    const std::string etag = first.header("ETag").value_or("");
    const std::string modified = first.header("Last-Modified").value_or("");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    // A date long before the upload, so the stored file has certainly changed since and the
    // condition fails.
    const std::string before = "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT";
    // The rows follow the order HTTP sets: If-Match first, If-Unmodified-Since only without it,
    // then If-None-Match or If-Modified-Since, and Range last. If-Match compares strongly, so the
    // W/ form of the right tag does not match. When it holds and If-None-Match names the same tag,
    // the result is 304.
    const struct {
        const char* what;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"another tag", {"If-Match: \"other\""}, 412},
        {"the weak form of the tag", {"If-Match: W/" + etag}, 412},
        {"the tag", {"If-Match: " + etag}, 200},
        {"any tag", {"If-Match: *"}, 200},
        {"changed since the date", {before}, 412},
        {"unchanged since Last-Modified", {"If-Unmodified-Since: " + modified}, 200},
        {"a held If-Match outranks If-Unmodified-Since", {"If-Match: " + etag, before}, 200},
        {"a failed If-Match outranks If-None-Match",
         {"If-Match: \"other\"", "If-None-Match: " + etag},
         412},
        {"a failed If-Unmodified-Since outranks If-Modified-Since",
         {before, "If-Modified-Since: " + modified},
         412},
        {"a held If-Match, then If-None-Match",
         {"If-Match: " + etag, "If-None-Match: " + etag},
         304},
        {"a failed If-Match outranks Range", {"If-Match: \"other\"", "Range: bytes=0-3"}, 412},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            // The `s` suffix makes this a string concatenation; `what` and the literal are both
            // plain pointers, which cannot be added.
            SCOPED_TRACE(c.what + " "s + method);
            const auto r = e2e::request(server->port, method, "/uploads/txt/p.txt", c.headers);
            EXPECT_EQ(r.status, c.status);
            // Just a successful GET carries the content. A HEAD, a 304 and a 412 must not contain
            // the stored bytes, which the other branch checks.
            if (c.status == 200 && method == "GET"s) {
                EXPECT_EQ(r.body, "precondition");
            } else {
                EXPECT_EQ(r.body.find("precondition"), std::string::npos);
            }
        }
    }
}

TEST_F(Hostile, AbsoluteFormTargetsAreRoutedByTheirPath) {
    ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "stored bytes"}}).status, 200);
    // No slash at the end, so the rows can test a target that stops after the port or goes
    // straight on to a query.
    const std::string origin = "http://127.0.0.1:" + std::to_string(server->port);
    // `body_part` shows which route was taken, which the status cannot: the form, the inventory
    // and a stored file all answer 200. The rows with a broken authority must be turned down with
    // 400 although their path is a plain "/".
    const struct {
        const char* what;
        std::string target;
        int status;
        std::string body_part;
    } cases[] = {
        {"the root", origin + "/", 200, "<h1>Upload files</h1>"},
        {"the root with a query", origin + "/?a=b", 200, "<h1>Upload files</h1>"},
        {"no path", origin, 200, "<h1>Upload files</h1>"},
        {"no path but a query", origin + "?a=b", 200, "<h1>Upload files</h1>"},
        {"the scheme in capitals", "HTTP://127.0.0.1:" + std::to_string(server->port) + "/", 200,
         "<h1>Upload files</h1>"},
        {"a stored file", origin + "/uploads/txt/a.txt", 200, "stored bytes"},
        {"the inventory with a query", origin + "/report?x=1", 200, e2e::shown_path("txt/a.txt")},
        {"a path with no route", origin + "/nowhere", 404, ""},
        {"user information", "http://user@127.0.0.1/", 400, ""},
        {"an empty authority", "http:///", 400, ""},
        {"a port but no host", "http://:80/", 400, ""},
        {"no host in the authority", "http://{}/", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `talk` sends the target exactly as written, with nothing in between that might normalise
        // it.
        const outcome o = talk(server->port, get(c.target));
        EXPECT_EQ(o.status, c.status) << describe(o);
        EXPECT_NE(o.body.find(c.body_part), std::string::npos) << o.body;
    }
    const std::string upload = form("absolute.txt", "sent to an absolute target");
    const outcome o =
        talk(server->port, "POST " + origin + "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               "Content-Type: " + boundary_type + "\r\nContent-Length: " +
                               std::to_string(upload.size()) + "\r\n\r\n" + upload);
    EXPECT_EQ(o.status, 200) << describe(o);
    // Reading the file back shows that the body was handled as an upload to the normal store, not
    // merely answered with 200.
    EXPECT_EQ(e2e::read_file(server->dir + "/drop/txt/absolute.txt"), "sent to an absolute target");
}

TEST_F(Hostile, BlanksInsideTheTargetAre400) {
    // A valid form, so the blank in the target is the one reason to refuse the upload. If the
    // target were cut at the blank, it would read /upload and b.txt would be stored, which the
    // last check would show.
    const std::string body = form("b.txt", "x");
    run_table({
        {"one blank", get("/foo bar/"), expect::status, 400},
        {"several blanks", get("/a b c d"), expect::status, 400},
        {"a blank in a stored file's name", get("/uploads/txt/a b.txt"), expect::status, 400},
        {"a blank in the upload path",
         "POST /upload x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + boundary_type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         expect::status, 400},
    });
    expect_nothing_stored();
}

TEST_F(Hostile, TraversalThroughUploadsNeverReachesOutside) {
    const std::string secret = "OUTSIDE-SECRET-BYTES";
    // The file lies beside the store folder, so one step up from the store reaches it, and two
    // steps from a folder such as txt.
    e2e::write_file(server->dir + "/secret.txt", secret);
    // The upload also creates the folder txt, so the paths that climb through txt/.. start from a
    // folder that exists.
    ASSERT_EQ(e2e::upload(server->port, {{"a.txt", "inside"}}).status, 200);
    const std::string abs_secret = server->dir + "/secret.txt";
    std::string abs_encoded;
    // Escapes just the slashes, so the absolute path takes shape only after decoding.
    for (char c : abs_secret) abs_encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    // The climb is spelled in several ways: plain, with backslashes, with escapes, and with double
    // escapes, where %252e becomes %2e after one decoding and a dot after a second. %c0%ae and
    // %c0%af are overlong UTF-8 forms of the dot and the slash, which a lenient decoder would
    // accept.
    const std::string traversals[] = {
        "/uploads/..\\secret.txt",
        "/uploads/txt\\..\\..\\secret.txt",
        "/uploads/%5c..%5csecret.txt",
        "/uploads/txt/..%5c..%5csecret.txt",
        "/uploads//etc/passwd",
        "/uploads///etc/passwd",
        "/uploads/%2Fetc%2Fpasswd",
        "/uploads/%2fetc/passwd",
        "/uploads/" + abs_secret,
        "/uploads/" + abs_encoded,
        "/uploads/../secret.txt",
        "/uploads/txt/../../secret.txt",
        "/uploads/./../secret.txt",
        "/uploads/txt/a.txt/../../../secret.txt",
        "/uploads/%2e%2e/secret.txt",
        "/uploads/%2e%2e%2fsecret.txt",
        "/uploads/%252e%252e%252fsecret.txt",
        "/uploads/%25%32%65%25%32%65/secret.txt",
        "/uploads/%252e%252e/%252e%252e/etc/passwd",
        "/uploads/%c0%ae%c0%ae/secret.txt",
        "/uploads/%c0%ae%c0%ae%c0%afsecret.txt",
        "/uploads/txt/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
        "/uploads/%e0%80%ae%e0%80%ae/secret.txt",
        "/uploads/%c1%9c..%c1%9csecret.txt",
        "/uploads/..;/secret.txt",
        "/uploads/%2e%2e%5csecret.txt",
        "/uploads/txt/%2e%2e/%2e%2e/etc/passwd",
    };
    for (const auto& path : traversals) {
        SCOPED_TRACE(path);
        const outcome r = talk(server->port, get(path));
        // A refusal or a close is enough, since the spellings fail at different stages; what
        // matters is that none of them succeeds.
        EXPECT_TRUE((r.status >= 400 && r.status < 500) || (r.status == 0 && r.closed))
            << describe(r);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        // /etc/passwd has an entry starting with "root:" on a usual Linux system, so this finds
        // its content without knowing the rest. Both searches run whatever the status was.
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
    }
    // Shows that the folder is still served, so the loop did not pass merely because everything
    // under /uploads is refused.
    EXPECT_EQ(e2e::request(server->port, "GET", "/uploads/txt/a.txt").body, "inside");
}

TEST_F(Hostile, ALinkFlippedBetweenInsideAndOutsideNeverServesOutsideBytes) {
    const std::string root = server->dir + "/drop";
    const std::string secret = "OUTSIDE-SECRET-BYTES";
    fs::create_directories(server->dir + "/outside");
    e2e::write_file(server->dir + "/outside/f.txt", secret);
    fs::create_directories(root + "/txt");
    fs::create_directories(root + "/inside");
    // Both inside files hold the same text, so one comparison recognises a good answer whichever
    // link was read.
    e2e::write_file(root + "/txt/inside.txt", "INSIDE");
    e2e::write_file(root + "/inside/f.txt", "INSIDE");
    // A file link and a folder link, each with targets inside and outside
    // (absolute and climbing).
    struct flipping {
        // `link` is the path on disk and `fetch` the request path that leads through it. Relative
        // targets are resolved from the folder that holds the link: from drop/txt,
        // "../../outside/f.txt" climbs out of txt and drop.
        std::string link, fetch;
        std::vector<std::string> inside, outside;
    };
    const flipping links[] = {
        {root + "/txt/flip.txt",
         "/uploads/txt/flip.txt",
         {"inside.txt"},
         {server->dir + "/outside/f.txt", "../../outside/f.txt"}},
        {root + "/dir", "/uploads/dir/f.txt", {"inside"}, {server->dir + "/outside", "../outside"}},
    };
    // The new link is made under a temporary name and then renamed over the old one. The name is
    // fixed for each link, so two threads must not repoint the same link at once; a leftover is
    // removed first because create_symlink fails on an existing name.
    auto point = [](const flipping& l, const std::string& target) {
        const std::string temp = l.link + ".new";
        fs::remove(temp);
        fs::create_symlink(target, temp);
        fs::rename(temp, l.link);  // atomic: the link always exists
    };
    // First each target is tried with nothing moving. This shows that links within the store are
    // followed and links out of it give 404, so the race below starts from known behaviour.
    for (const auto& l : links) {
        SCOPED_TRACE(l.fetch);
        point(l, l.inside[0]);
        const auto in = e2e::request(server->port, "GET", l.fetch);
        EXPECT_EQ(in.status, 200);
        EXPECT_EQ(in.body, "INSIDE");
        for (const auto& target : l.outside) {
            point(l, target);
            const auto out = e2e::request(server->port, "GET", l.fetch);
            EXPECT_EQ(out.status, 404) << target;
            EXPECT_EQ(out.body.find(secret), std::string::npos);
        }
    }

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (std::size_t i = 0; !stop.load(); ++i) {
            for (const auto& l : links) {
                // Even rounds point inside and odd ones outside, while i / 2 walks through the
                // targets: round 1 takes the first outside target, round 3 the second, round 5 the
                // first again.
                const auto& targets = i % 2 == 0 ? l.inside : l.outside;
                point(l, targets[(i / 2) % targets.size()]);
            }
        }
    });
    constexpr int readers = 4, reads_each = 400;
    // Counted in atomics by the readers and checked by the main thread once they are done, so no
    // assertion runs inside a thread.
    std::atomic<int> leaked{0}, served{0}, odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < reads_each; ++i) {
                // There are two links, so neighbouring readers ask for different ones in the same
                // round and each reader alternates between them.
                const auto r = e2e::request(server->port, "GET", links[(i + t) % 2].fetch);
                // Looked for whatever the status is, so outside bytes in an error answer would
                // count as well.
                if (r.body.find(secret) != std::string::npos) ++leaked;
                if (r.status == 200 && r.body == "INSIDE") {
                    ++served;
                } else if (r.status != 404 && r.status != 503) {
                    ++odd;
                }
            }
        });
    }
    // The readers are joined before the flag is set, so the links keep flipping during all 1,600
    // reads. The flipper has to be joined too, as it uses local variables of this test.
    for (auto& t : threads) t.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(leaked.load(), 0) << "answers carried the bytes from outside the store";
    EXPECT_EQ(odd.load(), 0) << "answers other than the inside bytes, 404 or 503";
    // Recorded and not asserted, because how many reads hit the link while it pointed inside
    // depends on timing.
    RecordProperty("served_inside", served.load());
    expect_serving();
}

// Connects to `addr` and reports whether the connection was refused.
bool refused_at(const sockaddr* addr, socklen_t size) {
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If the system offers no socket for this address family, nothing can be reached through it,
    // which counts as refused.
    if (fd < 0) return true;
    const int rc = ::connect(fd, addr, size);
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A timeout or an unreachable network does not count; ECONNREFUSED shows that the host was
    // reached and nothing listens there.
    return rc != 0 && err == ECONNREFUSED;
}

TEST_F(Hostile, OnlyTheLoopbackAddressItselfIsServed) {
    const auto port = static_cast<std::uint16_t>(server->port);
    // sockaddr_storage has room for both address families, so IPv4 and IPv6 entries can share one
    // list.
    std::vector<std::pair<std::string, sockaddr_storage>> others;
    auto add_v4 = [&](const char* text) {
        sockaddr_storage s{};
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, text, &in->sin_addr);
        others.emplace_back(text, s);
    };
    add_v4("127.0.0.2");
    add_v4("127.1.2.3");
    add_v4("127.255.255.254");
    // Every other address of the loopback interfaces, IPv6 included.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            // Some interfaces are listed without an address, so the pointer has to be tested
            // before its family is read.
            if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            sockaddr_storage s{};
            if (a->ifa_addr->sa_family == AF_INET) {
                std::memcpy(&s, a->ifa_addr, sizeof(sockaddr_in));
                auto* in = reinterpret_cast<sockaddr_in*>(&s);
                // This is the address the server does listen on, so a refusal there would be
                // wrong.
                if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
                in->sin_port = htons(port);
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                // Copies the whole structure and not just the address, which keeps the scope that
                // a link-local address needs to be connected to.
                std::memcpy(&s, a->ifa_addr, sizeof(sockaddr_in6));
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
                in6->sin6_port = htons(port);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            } else {
                // The list also holds entries of other families, such as link-layer ones, that
                // have no port to connect to.
                continue;
            }
            others.emplace_back(text, s);
        }
        ::freeifaddrs(list);
    }
    for (const auto& [text, addr] : others) {
        SCOPED_TRACE(text);
        // The length has to fit the family and not the larger storage type the address is kept in.
        const socklen_t size =
            addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_TRUE(refused_at(reinterpret_cast<const sockaddr*>(&addr), size));
    }
    // Makes the refusals count: they would also occur if the server had stopped listening
    // altogether.
    expect_serving();
}

}  // namespace
