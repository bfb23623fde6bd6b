// Refusals that help: every 4xx the server gives for a request it can't use
// says, in plain text and in two lines, what was wrong and what works,
// quoting the command that does with the address the client used.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/e2e_support.h"

namespace {

// The requests are sent while the table is being built, one after another, so the server has to be
// running before it. The loop afterwards just examines the stored replies.
TEST(Refusals, SayWhatWasWrongAndWhatWorks) {
    auto server = e2e::start_server(e2e::test_config());
    const int port = server->port;
    // Built at run time because the port is known once the server has started; the reply must
    // quote this same address.
    const std::string works =
        "curl -F files=@FILE http://127.0.0.1:" + std::to_string(port) + "/upload";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string long_header(20000, 'h');
    // `wrong` has to appear in the first line of the reply and `fix` in the second. Both are
    // matched as parts of the line, so the wording around them may change.
    struct {
        const char* what;
        e2e::reply reply;
        long status;
        std::string wrong, fix;
    } cases[] = {
        {"a path with no page", e2e::request(port, "GET", "/nothing"), 404, "Nothing at /nothing.",
         "GET /report"},
        {"a PUT of a file", e2e::request(port, "PUT", "/upload"), 405,
         "PUT is not allowed on /upload (it takes POST).", works},
        {"a method a page does not take", e2e::request(port, "DELETE", "/report"), 405,
         "DELETE is not allowed on /report (it takes GET, HEAD).", "GET /report"},
        {"a form of another media type",
         e2e::post_raw(port, "/upload", "application/x-www-form-urlencoded", "a=b"), 415,
         "the body is application/x-www-form-urlencoded, not multipart/form-data.", works},
        {"a body without a media type", e2e::post_raw(port, "/upload", "", "a=b"), 415,
         "multipart/form-data", works},
        {"files as a plain field",
         e2e::post_raw(port, "/upload", form,
                       "--b\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\na,b\r\n--b--"),
         422, "plain field, not a file", works},
        {"no files part", e2e::upload(port, {{"a.txt", "a", "file"}}), 422,
         "no part named \"files\"", works},
        {"a part header beyond the limit",
         e2e::post_raw(port, "/upload", form, "--b\r\nX: " + long_header + "\r\n\r\nx\r\n--b--"),
         413, "Content Too Large", works},
        {"a stored file that is not there", e2e::request(port, "GET", "/uploads/txt/none.txt"), 404,
         "No stored file here.", "GET /report lists them all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const e2e::reply& r = c.reply;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // Two line feeds mean that the second line is ended as well.
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2) << r.body;
        const std::string first = r.body.substr(0, r.body.find('\n'));
        // Skips the first line and its line feed; what remains is the second line with its own.
        const std::string second = r.body.substr(first.size() + 1);
        EXPECT_NE(first.find(c.wrong), std::string::npos) << r.body;
        EXPECT_NE(second.find(c.fix), std::string::npos) << r.body;
    }
    // After all these refusals the server must still stop with status 0.
    EXPECT_EQ(server->stop(), 0);
}

// A refusal quotes the client's path as sent, but not all of a long one.
TEST(Refusals, QuoteALongPathCutShort) {
    auto server = e2e::start_server(e2e::test_config());
    // The escaped line break must come back still escaped; decoded, it would split the first line
    // of the refusal.
    const auto r = e2e::request(server->port, "GET", "/a%0d%0a" + std::string(5000, 'x'));
    EXPECT_EQ(r.status, 404);
    const std::string first = r.body.substr(0, r.body.find('\n'));
    // "Nothing at " is 11 characters and "/a%0d%0a" is 8, so the 20th is the first "x".
    EXPECT_EQ(first.substr(0, 20), "Nothing at /a%0d%0ax") << first;
    // The path sent has 5008 characters, so a line under 200 shows that it was cut.
    EXPECT_LT(first.size(), 200u) << first;
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
