#include "web/pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/event_log.h"
#include "platform/console.h"

namespace {

TEST(Pages, IndexIsTheSixteenLinesWithTheTargetDirectoryRaw) {
    const std::string page = web::build_index_html("a&b<c>");
    EXPECT_EQ(page,
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
              "  <title>Upload to Quenbrook</title>\n</head>\n<body>\n  <h1>Upload files</h1>\n"
              "  <form action=\"/upload\" method=\"POST\" enctype=\"multipart/form-data\">\n"
              "    <input type=\"file\" name=\"files\" multiple required>\n"
              "    <button type=\"submit\">Upload</button>\n  </form>\n"
              "  <p>Files will be saved to: a&b<c></p>\n"
              "  <p><a href=\"/report\">View current folder inventory</a></p>\n</body>\n</html>\n");
}

// Each ill-formed piece of a line becomes one U+FFFD and reading resumes right behind it: 0xff
// gives one mark, the 0xc3 without its second byte another, and the "(" after it survives.
TEST(Pages, ListPageEscapesLinesButNotTheHeading) {
    struct {
        std::vector<std::string> lines;
        std::string expected_items;
    } cases[] = {
        {{}, ""},
        {{"<b>&\"'\u2192"}, "<li>&lt;b&gt;&amp;&quot;&#39;\u2192</li>"},
        {{"one\ntwo", "three"}, "<li>one\ntwo</li><li>three</li>"},
        {{std::string("bad\xff\xc3(byte")}, "<li>bad\xEF\xBF\xBD\xEF\xBF\xBD(byte</li>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_items);
        EXPECT_EQ(web::render_list_page("<i>H</i>", c.lines),
                  "<html><body><h2><i>H</i></h2><ul>" + c.expected_items +
                      "</ul><p><a href=\"/\">Back to upload</a></p></body></html>");
    }
}

TEST(EventLog, LineLayoutTruncatesMilliseconds) {
#ifdef _WIN32
    ::_putenv_s("TZ", "UTC");
    ::_tzset();
#else
    ::setenv("TZ", "UTC", 1);
    ::tzset();
#endif
    // 2024-02-29 13:05:09.987 UTC
    const long long ms = 1709211909987LL;
    // The line ends as text lines end on the platform; an LF inside the message stays.
    const std::string end(platform::text_line_end);
    EXPECT_EQ(app::format_log_line(app::level::info, "50% {x} %(y)s\nnext", ms),
              "2024-02-29 13:05:09,987 [INFO] 50% {x} %(y)s\nnext" + end);
    EXPECT_EQ(app::format_log_line(app::level::error, "m", ms + 13),
              "2024-02-29 13:05:10,000 [ERROR] m" + end);
}

TEST(EventLog, LineInTheSystemsCodePage) {
    const struct {
        unsigned code_page;
        std::string line, written;
    } cases[] = {
        // UTF-8 (every POSIX system): the bytes as they are, stray ones too.
        {65001, "caf\u00e9 \u2192 \xff\n", "caf\u00e9 \u2192 \xff\n"},
        {1252, "caf\u00e9 \u2192 C:\\Temp\n", "caf\xe9 \\u2192 C:\\Temp\n"},
        {932, "caf\u00e9 \u2192 \u3042\n", "caf\\xe9 \x81\xa8 \x82\xa0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code_page);
        EXPECT_EQ(app::encode_log_line(c.line, c.code_page), c.written);
    }
}

}  // namespace
