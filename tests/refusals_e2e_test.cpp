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

// Answers shaped for the client that asked: a browser that lands on /upload
// gets a page with a way back to the form, wget (which can't make a form of
// files) learns which tools can, a missing stored file names where a file of
// its name would be.
TEST(Refusals, GuideTheClientThatAsked) {
    auto server = e2e::start_server(e2e::test_config());
    const int port = server->port;

    const auto browser =
        e2e::request(port, "GET", "/upload", {"Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
    EXPECT_EQ(browser.status, 405);
    EXPECT_EQ(browser.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(browser.header("Allow"), "POST");
    EXPECT_NE(browser.body.find("GET is not allowed on /upload (it takes POST)."),
              std::string::npos)
        << browser.body;
    EXPECT_NE(browser.body.find("<a href=\"/\">"), std::string::npos) << browser.body;
    const auto other = e2e::request(port, "GET", "/upload", {"Accept: */*"});
    EXPECT_EQ(other.status, 405);
    EXPECT_EQ(other.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(other.body.find("curl -F files=@FILE"), std::string::npos) << other.body;

    const std::string wget_post =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUser-Agent: Wget/1.21.3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
    const std::string wget = e2e::raw_exchange(port, wget_post);
    EXPECT_TRUE(wget.starts_with("HTTP/1.1 415 ")) << wget;
    EXPECT_NE(wget.find("wget can't send multipart/form-data (it sent "
                        "application/x-www-form-urlencoded); curl -F or HTTPie's form mode "
                        "(http -f POST URL files@FILE) can.\nUse: "),
              std::string::npos)
        << wget;
    EXPECT_NE(wget.find("curl -F files=@FILE http://127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << wget;

    const struct {
        const char* path;
        const char* where;
    } missing[] = {
        {"/uploads/photo.JPG", "A file named \"photo.JPG\" would be at /uploads/jpg/photo.JPG;"},
        {"/uploads/txt/none.txt", "A file named \"none.txt\" would be at /uploads/txt/none.txt;"},
        {"/uploads/a%20b/c%20d", "A file named \"c d\" would be at /uploads/noext/c%20d;"},
        {"/uploads/r%C3%A9sum%C3%A9.PDF",
         "A file named \"r\xC3\xA9sum\xC3\xA9.PDF\" would be at "
         "/uploads/pdf/r%C3%A9sum%C3%A9.PDF;"},
        {"/uploads/txt/", "Stored files are at /uploads/<folder>/<name>"},
        {"/uploads/a%0Ab", "Stored files are at /uploads/<folder>/<name>"},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.path);
        const auto r = e2e::request(port, "GET", m.path);
        EXPECT_EQ(r.status, 404);
        EXPECT_NE(r.body.find(m.where), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("GET /report lists them all"), std::string::npos) << r.body;
    }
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
