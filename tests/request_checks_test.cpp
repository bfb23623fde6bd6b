// The checks of a request's head that the library lets through, and the
// absolute form of a target: tables of heads and hosts with what each gets.
#include "http/request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

http::request with_headers(std::vector<http::header> headers) {
    http::request req;
    req.method = "GET";
    req.raw_path = "/";
    req.headers = std::move(headers);
    return req;
}

TEST(RequestChecks, RefuseHeadsTheLibraryLetsThrough) {
    const std::string huge(http::max_header_line_bytes, 'v');
    const struct {
        const char* what;
        std::vector<http::header> headers;
        int status;
    } cases[] = {
        {"a plain head", {{"Host", "127.0.0.1:8000"}, {"Accept", "*/*"}}, 0},
        {"no header at all", {}, 0},
        {"a tab in a value", {{"X-A", "a\tb"}}, 0},
        {"bytes beyond ASCII in a value", {{"X-A", "caf\xc3\xa9"}}, 0},
        {"an empty value", {{"X-A", ""}}, 0},
        {"a blank in a name", {{"X A", "b"}}, 400},
        {"a colon in a name", {{"X:A", "b"}}, 400},
        {"an empty name", {{"", "b"}}, 400},
        {"a control byte in a value", {{"X-A", "a\x01z"}}, 400},
        {"DEL in a value", {{"X-A", "a\x7fz"}}, 400},
        {"the same Content-Length twice", {{"Content-Length", "5"}, {"content-length", "5"}}, 0},
        {"two different Content-Length", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400},
        {"Transfer-Encoding twice",
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         400},
        {"Host twice", {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}}, 400},
        {"a Host that is no host", {{"Host", "a b"}}, 400},
        {"an empty Host", {{"Host", ""}}, 0},
        {"a header line over the limit", {{"X-A", huge}}, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http::malformed_request_status(with_headers(c.headers)), c.status);
    }
}

TEST(RequestChecks, TellAHostFromOtherText) {
    const struct {
        const char* text;
        bool host;
    } cases[] = {
        {"127.0.0.1", true},    {"127.0.0.1:8000", true},
        {"localhost", true},    {"LocalHost:80", true},
        {"example.com:", true}, {"a-b.c_d~e", true},
        {"%41b", true},         {"[::1]", true},
        {"[::1]:8000", true},   {"", true},
        {"[::1", false},        {"[nonsense]:80", false},
        {"[::1]x", false},      {"::1", false},
        {"a b", false},         {"a/b", false},
        {"user@host", false},   {"%4", false},
        {"%zz", false},         {"host:80a", false},
        {"host:80:81", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::is_host(c.text), c.host);
    }
}

TEST(RequestChecks, TakeAnAbsoluteTargetToItsPathAndHost) {
    const struct {
        const char* target;
        bool taken;
        const char* path;
        const char* host;  // the Host afterwards; null when none
    } cases[] = {
        {"/report", true, "/report", "127.0.0.1:8000"},
        {"http://127.0.0.1:8000/report", true, "/report", "127.0.0.1:8000"},
        {"HTTPS://localhost/a/b", true, "/a/b", "localhost"},
        {"http://localhost", true, "/", "localhost"},
        {"http://[::1]:80/x", true, "/x", "[::1]:80"},
        {"http:///report", false, nullptr, nullptr},
        {"http://:80/report", false, nullptr, nullptr},
        {"http://user@localhost/", false, nullptr, nullptr},
        {"ftp://localhost/report", true, "ftp://localhost/report", "127.0.0.1:8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        http::request req = with_headers({{"Host", "127.0.0.1:8000"}});
        req.raw_path = c.target;
        ASSERT_EQ(http::take_absolute_form(req), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(req.raw_path, c.path);
        ASSERT_EQ(req.headers.size(), 1u);
        EXPECT_EQ(req.header_value("Host"), c.host);
    }
}

}  // namespace
