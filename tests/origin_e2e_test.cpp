// Where requests come from, against the real binary over raw sockets: a Host
// that names another server (a DNS name rebound to 127.0.0.1) gets 421 on
// every route, and a POST /upload that a page of another origin sent gets
// 403; both are answered before the body is read, with a one-line text
// body, and leave nothing stored and nothing logged. Requests naming
// 127.0.0.1 or localhost, HTTP/1.0 without Host, and clients that send
// neither Origin nor Sec-Fetch-Site are served.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A default answer has status 0, which no expectation in these tests accepts, so a reply that
// could not be parsed fails the status check instead of passing by accident.
struct answer {
    int status = 0;
    std::string head, body;
};

// The status is read at offset 9, just past "HTTP/1.1 ", so "HTTP/1.1 421 ..." gives 421; the
// minimum of 12 bytes covers those 9 plus three digits. The head keeps its status line but loses
// the CRLF of its last header, and the body is everything after the blank line. A reply without
// that blank line counts as no answer.
answer parse(const std::string& reply) {
    answer a;
    const auto end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || end == std::string::npos) return a;
    a.status = std::atoi(reply.c_str() + 9);
    a.head = reply.substr(0, end);
    a.body = reply.substr(end + 4);
    return a;
}

// One request on its own connection, closed after the answer.
answer exchange(int port, const std::string& request_line, const std::string& headers,
                const std::string& body = "") {
    // Header lines are pasted in as given, so each must bring its own CRLF; an empty string is
    // fine and yields a request without Host.
    std::string bytes = request_line + "\r\n" + headers + "Connection: close\r\n";
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return parse(e2e::raw_exchange(port, bytes + "\r\n" + body));
}

// The boundary must stay the same as the one written out in form_with, or the server finds no
// parts in the body.
const std::string form_type = "multipart/form-data; boundary=XyZ";

// Builds a form with a single file part. The filename goes in unescaped, so it must hold no quotes
// or line breaks.
std::string form_with(const std::string& filename) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\n\r\ncontent of " + filename + "\r\n--XyZ--\r\n";
}

// A refusal: one line of plain text.
void expect_one_line_text(const answer& a) {
    EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos) << a.head;
    // Without this check an empty body would pass the next line: find gives npos, and size() - 1
    // wraps around to the same value. A failure here leaves only this helper, not the calling
    // test.
    ASSERT_FALSE(a.body.empty());
    // The first newline must also be the last character: "no\n" has size 3 and its newline at 2,
    // while a second line or a missing newline fails.
    EXPECT_EQ(a.body.find('\n'), a.body.size() - 1) << a.body;
}

struct Origins : ::testing::Test {
    void SetUp() override {
        server = e2e::start_server(e2e::test_config("drop"));
        e2e::write_file(server->dir + "/drop/secret.txt", "secret");
        port = std::to_string(server->port);
    }
    std::string log() const { return e2e::read_log(server->dir + "/events.log"); }
    std::unique_ptr<e2e::server_process> server;
    std::string port;
};

TEST_F(Origins, HostMustNameThisListener) {
    struct host_case {
        std::string host_line;  // the whole Host header line, or none
        bool served;
        bool may_be_400 = false;  // also refused as malformed syntax
    };
    // The served rows show that case is ignored and that the port need not be the real one
    // (LocalHost:1). The refused rows show that the whole name must match: a longer name that
    // begins with an accepted one, or a trailing dot, is not enough.
    const std::vector<host_case> cases = {
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: localhost\r\n", true},
        {"Host: localhost:" + port + "\r\n", true},
        {"Host: LocalHost:1\r\n", true},
        {"Host: LOCALHOST:65535\r\n", true},
        {"Host: evil.example\r\n", false},
        {"Host: evil.example:" + port + "\r\n", false},
        {"Host: 127.0.0.1.evil.example:" + port + "\r\n", false},
        {"Host: localhost.evil.example\r\n", false},
        {"Host: localhostx:" + port + "\r\n", false},
        {"Host: 127.0.0.10:" + port + "\r\n", false},
        {"Host: localhost.\r\n", false},
        {"Host: 127.0.0.1:" + port + "x\r\n", false, true},
        {"Host: [::1]:" + port + "\r\n", false, true},
        {"Host: 127.0.0.1:\r\n", false, true},
        {"Host: \r\n", false, true},
    };
    // The unknown path is here to show that the Host check comes before routing: a served host
    // gets 404 for it, a refused one still gets 421.
    const std::vector<std::string> targets = {"/", "/report", "/uploads/secret.txt", "/nothing"};
    for (const auto& c : cases) {
        for (const auto& target : targets) {
            SCOPED_TRACE(c.host_line + " GET " + target);
            const answer a = exchange(server->port, "GET " + target + " HTTP/1.1", c.host_line);
            if (c.served) {
                EXPECT_EQ(a.status, target == "/nothing" ? 404 : 200) << a.head;
                continue;
            }
            if (c.may_be_400 && a.status == 400) continue;
            EXPECT_EQ(a.status, 421) << a.head;
            expect_one_line_text(a);
            EXPECT_EQ(a.body.find("secret"), std::string::npos);
        }
    }
    // HTTP/1.0 has no Host header: such a client still reaches the server.
    EXPECT_EQ(exchange(server->port, "GET /report HTTP/1.0", "").status, 200);
    // A target in absolute form names the server in place of the Host line.
    EXPECT_EQ(exchange(server->port, "GET http://evil.example:" + port + "/report HTTP/1.1",
                       "Host: 127.0.0.1\r\n")
                  .status,
              421);
    // The counterpart of the request above: an absolute target with an accepted name is served,
    // whatever its case.
    EXPECT_EQ(exchange(server->port, "GET http://LOCALHOST:" + port + "/report HTTP/1.1",
                       "Host: 127.0.0.1\r\n")
                  .status,
              200);
}

TEST_F(Origins, UploadUnderAnotherHostStoresAndLogsNothing) {
    // The log is compared as a whole with this copy, so lines written at startup do no harm, but
    // any line added by a refusal fails the test.
    const std::string log_before = log();
    for (const std::string& host :
         std::vector<std::string>{"evil.example:" + port, "127.0.0.1.evil.example"}) {
        SCOPED_TRACE(host);
        const answer a = exchange(server->port, "POST /upload HTTP/1.1",
                                  "Host: " + host + "\r\nContent-Type: " + form_type + "\r\n",
                                  form_with("rebound.txt"));
        EXPECT_EQ(a.status, 421) << a.head;
    }
    EXPECT_FALSE(fs::exists(server->dir + "/drop/txt"));
    EXPECT_EQ(log(), log_before);
}

TEST_F(Origins, UploadSentByAPageOfAnotherOriginIsRefused) {
    const std::string self = "127.0.0.1:" + port;
    struct origin_case {
        // The name is searched for in a log that grows over all cases, so a refused name must not
        // be the tail of one stored earlier.
        std::string name;  // also the uploaded file's name, .txt added
        std::string request_line;
        std::string headers;
        bool stored;
    };
    const std::vector<origin_case> cases = {
        {"no-origin", "POST /upload HTTP/1.1", "Host: " + self + "\r\n", true},
        {"same-origin", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n",
         true},
        {"localhost-page", "POST /upload HTTP/1.1",
         "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", true},
        {"host-case", "POST /upload HTTP/1.1",
         "Host: LOCALHOST:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", true},
        {"typed-url", "POST /upload HTTP/1.1", "Host: " + self + "\r\nSec-Fetch-Site: none\r\n",
         true},
        {"http10", "POST /upload HTTP/1.0", "", true},
        {"cross-site", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: http://evil.example\r\n", false},
        {"own-page-no-referrer", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: null\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"null-origin", "POST /upload HTTP/1.1", "Host: " + self + "\r\nOrigin: null\r\n", false},
        {"sandboxed-frame", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"null-typed-url", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: null\r\nSec-Fetch-Site: none\r\n", false},
        {"other-port", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: http://127.0.0.1:1\r\n", false},
        {"other-name", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: http://localhost:" + port + "\r\n", false},
        {"other-scheme", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: https://" + self + "\r\n", false},
        {"fetch-cross-site", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"fetch-same-site", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nSec-Fetch-Site: same-site\r\n", false},
        {"contradicting", "POST /upload HTTP/1.1",
         "Host: " + self + "\r\nOrigin: http://" + self + "\r\nSec-Fetch-Site: cross-site\r\n",
         false},
        {"http10-origin", "POST /upload HTTP/1.0", "Origin: http://" + self + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a =
            exchange(server->port, c.request_line,
                     c.headers + "Content-Type: " + form_type + "\r\n", form_with(c.name + ".txt"));
        // File and log are read right after the answer with no retry, so the server must have
        // finished both by then.
        EXPECT_EQ(fs::exists(server->dir + "/drop/txt/" + c.name + ".txt"), c.stored);
        EXPECT_EQ(log().find(c.name + ".txt") != std::string::npos, c.stored);
        if (c.stored) {
            EXPECT_EQ(a.status, 200) << a.head;
        } else {
            EXPECT_EQ(a.status, 403) << a.head;
            expect_one_line_text(a);
        }
    }
    // Reading routes stay open to any page: the browser keeps a page of
    // another origin from reading the answer.
    EXPECT_EQ(exchange(server->port, "GET / HTTP/1.1",
                       "Host: " + self + "\r\nOrigin: http://evil.example\r\n")
                  .status,
              200);
}

TEST_F(Origins, RefusalsAreAnsweredWithoutWaitingForTheBody) {
    // A body announced but never sent: the answer must come from the head alone.
    const std::string self = "127.0.0.1:" + port;
    // One request for each rule: the first breaks the Host check, the second passes it and breaks
    // the Origin check.
    for (const std::string& refused : std::vector<std::string>{
             "Host: evil.example\r\n", "Host: " + self + "\r\nOrigin: http://evil.example\r\n"}) {
        SCOPED_TRACE(refused);
        // Built by hand because exchange derives Content-Length from the body it sends, while this
        // head must promise 100000000 bytes and deliver none.
        const std::string head = "POST /upload HTTP/1.1\r\n" + refused +
                                 "Content-Type: " + form_type +
                                 "\r\nContent-Length: 100000000\r\n\r\n";
        const answer a = parse(e2e::raw_exchange(server->port, head, 5000ms));
        // Either refusal is accepted here, since the other tests pin down which one applies.
        // Status 0, from a reply without a complete head, fails.
        EXPECT_TRUE(a.status == 421 || a.status == 403) << a.head;
    }
    EXPECT_FALSE(fs::exists(server->dir + "/drop/txt"));
}

}  // namespace
