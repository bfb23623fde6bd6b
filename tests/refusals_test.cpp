// Only a deliberate refusal becomes a 4xx: the refusal types of
// http/refusals.h give 400, 413 and 415, while the standard types they
// derive from, thrown by the standard library on a fault of ours, give 500,
// in the status table and through a running server alike.
#include "http/refusals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "tests/e2e_support.h"

namespace {

// What the standard library throws on a fault of ours.
void standard_length_error() {
    std::string text;
    text.reserve(text.max_size() + 1);
}

void standard_invalid_argument() {
    static_cast<void>(std::stoi("not a number"));
}

TEST(RefusalTypes, OnlyTheRefusalsGetA4xx) {
    const struct {
        const char* what;
        std::function<void()> thrower;
        int status;
    } cases[] = {
        {"bad_request", [] { throw http::bad_request("no boundary"); }, 400},
        {"too_large", [] { throw http::too_large("more than 10 parts"); }, 413},
        {"unsupported_media_type", [] { throw http::unsupported_media_type("text/plain"); }, 415},
        {"a full disk", [] { throw std::system_error(ENOSPC, std::generic_category(), "x"); }, 507},
        {"std::invalid_argument of ours", [] { throw std::invalid_argument("x"); }, 500},
        {"std::length_error of ours", [] { throw std::length_error("x"); }, 500},
        {"std::domain_error of ours", [] { throw std::domain_error("x"); }, 500},
        {"the standard library's std::length_error", standard_length_error, 500},
        {"the standard library's std::invalid_argument", standard_invalid_argument, 500},
        {"another error", [] { throw std::runtime_error("x"); }, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            const http::response resp = http::status_for_exception(e);
            EXPECT_EQ(resp.status, c.status);
            if (c.status == 500) {
                EXPECT_EQ(resp.body, "Internal Server Error\n");
            }
        }
    }
}

http::route get(std::string path, std::function<void()> thrower) {
    http::route r;
    r.method = "GET";
    r.path = std::move(path);
    r.usage = "GET /refused";
    r.on_request = [thrower](const http::request&) -> http::response {
        thrower();
        return http::text_response(200, "fine");
    };
    return r;
}

// A handler, a body's consumer and its end, each throwing what the standard library
// throws, answered 500 by a running server; a deliberate refusal 400 with its usage.
TEST(RefusalTypes, AServerAnswersTheStandardLibrarysExceptionsWith500) {
    http::route body;
    body.method = "POST";
    body.path = "/body";
    body.on_body = [](const http::request&) {
        return http::body_consumer{[](std::string_view) { standard_length_error(); },
                                   [] { return http::text_response(200, "fine"); }};
    };
    http::route end = body;
    end.path = "/end";
    end.on_body = [](const http::request&) {
        return http::body_consumer{[](std::string_view) {},
                                   []() -> http::response {
                                       standard_invalid_argument();
                                       return http::text_response(200, "fine");
                                   }};
    };
    auto server = http::start_server(
        {get("/length", standard_length_error), get("/argument", standard_invalid_argument),
         get("/refused", [] { throw http::bad_request("the request was refused"); }), body, end},
        0);
    const int port = http::bound_port(*server);

    EXPECT_EQ(e2e::request(port, "GET", "/length").status, 500);
    EXPECT_EQ(e2e::request(port, "GET", "/argument").status, 500);
    EXPECT_EQ(e2e::post_raw(port, "/body", "text/plain", std::string(100000, 'x')).status, 500);
    EXPECT_EQ(e2e::post_raw(port, "/end", "text/plain", "x").status, 500);
    const e2e::reply refused = e2e::request(port, "GET", "/refused");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Bad Request: the request was refused\nUse: GET /refused\n");
    EXPECT_TRUE(http::drain(*server, std::chrono::seconds(5)));
}

}  // namespace
