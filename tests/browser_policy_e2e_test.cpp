// What the answers tell a browser, against the real binary: the system's
// pages may be framed by no site and send no referrer; stored files are
// answered sandboxed, so that a script in an uploaded document never acts
// in the server's origin, except audio and video, which the browser's media
// viewer could not load from a sandboxed document.
#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace {

TEST(BrowserPolicy, PagesAreNeverFramedAndStoredFilesAreSandboxed) {
    const auto server = e2e::start_server(e2e::test_config("drop"));
    const std::vector<std::string> names = {"a.html", "a.svg", "a.xml", "a.xhtml", "a.png",
                                            "a.pdf",  "a.txt", "a.wav", "a.webm",  "a.mp4"};
    std::vector<e2e::upload_file> files;
    for (const auto& name : names) files.push_back({name, "<p>content of " + name + "</p>"});

    struct page_case {
        std::string what;
        e2e::reply answer;
    };
    const std::vector<page_case> pages = {
        {"upload page", e2e::request(server->port, "GET", "/")},
        {"upload report", e2e::upload(server->port, files)},
        {"inventory", e2e::request(server->port, "GET", "/report")},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(p.answer.status, 200);
        EXPECT_EQ(p.answer.header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(p.answer.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(p.answer.header("Referrer-Policy"), "no-referrer");
    }

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string ext = name.substr(2);
        const std::string path = "/uploads/" + ext + "/" + name;
        const e2e::reply whole = e2e::request(server->port, "GET", path);
        ASSERT_EQ(whole.status, 200);
        const std::string type = whole.header("Content-Type").value_or("");
        const bool media = type.starts_with("audio/") || type.starts_with("video/");
        EXPECT_EQ(media, ext == "wav" || ext == "webm" || ext == "mp4") << type;
        const std::optional<std::string> sandbox =
            media ? std::nullopt : std::optional<std::string>("sandbox");
        EXPECT_EQ(whole.header("Content-Security-Policy"), sandbox);
        // A part and a revalidation tell the browser the same.
        const e2e::reply part = e2e::request(server->port, "GET", path, {"Range: bytes=0-3"});
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.header("Content-Security-Policy"), sandbox);
        const e2e::reply again = e2e::request(server->port, "GET", path,
                                              {"If-None-Match: " + whole.header("ETag").value()});
        EXPECT_EQ(again.status, 304);
        EXPECT_EQ(again.header("Content-Security-Policy"), sandbox);
    }
}

}  // namespace
