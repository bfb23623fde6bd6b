// The route table's matching: exact and prefix paths in table order, HEAD
// served by GET, 405 with the path's methods in Allow, 404 otherwise, and
// a percent-escaped "/" never matching a literal one.
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

http::route make(std::string method, std::string path, http::match kind = http::match::exact) {
    http::route r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.kind = kind;
    return r;
}

TEST(Router, FindsTheFirstRouteOfPathAndMethod) {
    const http::route_table routes = {
        make("GET", "/"),
        make("POST", "/upload"),
        make("GET", "/report"),
        make("GET", "/uploads/", http::match::prefix),
        make("POST", "/uploads/special"),
    };
    const struct {
        const char* method;
        const char* path;
        int status;
        int route;  // the position of the route found, or -1
        const char* allow;
    } cases[] = {
        {"GET", "/", 200, 0, ""},
        {"HEAD", "/", 200, 0, ""},
        {"POST", "/upload", 200, 1, ""},
        {"PUT", "/upload", 405, -1, "POST"},
        {"GET", "/upload", 405, -1, "POST"},
        {"HEAD", "/upload", 405, -1, "POST"},
        {"DELETE", "/report", 405, -1, "GET, HEAD"},
        {"get", "/report", 405, -1, "GET, HEAD"},
        {"GET", "/report/", 404, -1, ""},
        {"GET", "/Report", 404, -1, ""},
        {"GET", "/reports", 404, -1, ""},
        {"GET", "/uploads/a.txt", 200, 3, ""},
        {"GET", "/uploads/", 200, 3, ""},
        {"GET", "/uploads", 404, -1, ""},
        {"GET", "/uploads%2Fa.txt", 404, -1, ""},
        {"POST", "/uploads/special", 200, 4, ""},
        {"POST", "/uploads/other", 405, -1, "GET, HEAD"},
        {"GET", "/uploads/special", 200, 3, ""},
        {"GET", "", 404, -1, ""},
        {"GET", "/nothing", 404, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const http::route_lookup found = http::find_route(routes, c.method, c.path);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.found, c.route < 0 ? nullptr : &routes[static_cast<std::size_t>(c.route)]);
        EXPECT_EQ(found.allow, c.allow);
    }
}

}  // namespace
