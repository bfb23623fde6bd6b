// Where a request comes from: the Host must name this listener (421
// otherwise), and a route of its own origin refuses what a page of another
// origin sent (403); tables of headers with the answer each gets.
#include "http/origin_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

http::request with_headers(std::vector<http::header> headers) {
    http::request req;
    req.method = "POST";
    req.raw_path = "/upload";
    req.headers = std::move(headers);
    return req;
}

TEST(OriginChecks, AHostNamesThisListenerOnAnyPortOrNone) {
    const struct {
        const char* host;
        bool ours;
    } cases[] = {
        {"127.0.0.1", true},         {"127.0.0.1:8000", true},
        {"LOCALHOST:1", true},       {"localhost", true},
        {"localhost:65535", true},   {"localhost:", false},
        {"localhost:123456", false}, {"localhost:8o", false},
        {"localhost.", false},       {"evil.example", false},
        {"127.0.0.2", false},        {"127.0.0.1.nip.io", false},
        {"[::1]:8000", false},       {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(http::names_this_listener(c.host), c.ours);
    }
}

TEST(OriginChecks, RefuseAnotherHostAndAnotherOriginsWrites) {
    http::route own;
    own.origins = http::origin_policy::same_origin;
    http::route anyone;
    const std::string host = "127.0.0.1:8000";
    const struct {
        const char* what;
        std::vector<http::header> headers;
        const http::route* found;
        int status;  // 0: it may go on
    } cases[] = {
        {"a tool without Origin", {{"Host", host}}, &own, 0},
        {"no Host at all (HTTP/1.0)", {}, &own, 0},
        {"its own page", {{"Host", host}, {"Origin", "http://" + host}}, &own, 0},
        {"its own page, letters in another case",
         {{"Host", "LOCALHOST:8000"}, {"Origin", "http://localhost:8000"}},
         &own,
         0},
        {"same-origin said by the browser",
         {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}},
         &own,
         0},
        {"a page with no referrer, vouched for",
         {{"Host", host}, {"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}},
         &own,
         0},
        {"another host", {{"Host", "evil.example"}}, &own, 421},
        {"another host on any route", {{"Host", "evil.example"}}, &anyone, 421},
        {"another host, no route", {{"Host", "evil.example"}}, nullptr, 421},
        {"a page of another site", {{"Host", host}, {"Origin", "http://evil.example"}}, &own, 403},
        {"another port of this host",
         {{"Host", host}, {"Origin", "http://127.0.0.1:9000"}},
         &own,
         403},
        {"cross-site said by the browser",
         {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}},
         &own,
         403},
        {"same-site said by the browser",
         {{"Host", host}, {"Sec-Fetch-Site", "same-site"}},
         &own,
         403},
        {"a sandboxed frame", {{"Host", host}, {"Origin", "null"}}, &own, 403},
        {"an Origin, and no Host to match it", {{"Origin", "http://127.0.0.1"}}, &own, 403},
        {"a page of another site, on a route for anyone",
         {{"Host", host}, {"Origin", "http://evil.example"}},
         &anyone,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<http::response> refusal =
            http::origin_refusal(with_headers(c.headers), c.found);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    }
}

}  // namespace
