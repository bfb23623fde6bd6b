// The multipart parser alone: its events for a body, whatever the chunking,
// with no file opened; and the part store alone, fed events without any
// boundary syntax: memory, the shared spool, a spool of a part's own and its
// follower.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/multipart.h"
#include "http/part_store.h"

namespace {

// The events as text: "begin name|filename|type", "content ...", "end".
struct recorder {
    std::vector<std::string> events;
    http::part_events sink() {
        return {[this](http::part_head head) {
                    events.push_back("begin " + head.name + "|" + head.filename.value_or("<none>") +
                                     "|" + head.content_type);
                },
                [this](std::string_view bytes) {
                    // Pieces of one part's content are joined: where they split is the chunking's.
                    if (!events.empty() && events.back().rfind("content ", 0) == 0) {
                        events.back().append(bytes);
                    } else {
                        events.push_back("content " + std::string(bytes));
                    }
                },
                [this] { events.push_back("end"); }};
    }
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(MultipartParser, TellsEachPartsHeadersContentAndEndWhateverTheChunking) {
    const std::string body =
        "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nline one\r\n--not the boundary\r\n--b \t\r\n"
        "Content-Disposition: form-data; name=field\r\n\r\n\r\n--b--\r\nepilogue";
    const std::vector<std::string> expected = {"begin files|a.txt|text/plain",
                                               "content line one\r\n--not the boundary", "end",
                                               "begin field|<none>|", "end"};
    const std::size_t before = open_descriptors();
    for (const std::size_t chunk : {body.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        recorder seen;
        http::multipart_parser parser("b", {}, seen.sink());
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            parser.feed(std::string_view(body).substr(at, chunk));
        }
        parser.finish();
        EXPECT_EQ(seen.events, expected);
    }
    EXPECT_EQ(open_descriptors(), before) << "the parser opens no file";
}

TEST(MultipartParser, RefusesWhatIsMalformedOrTooLarge) {
    struct row {
        const char* label;
        std::string body;
        http::parser_limits limits;
        bool too_large;
    };
    const std::vector<row> rows = {
        {"no final delimiter",
         "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nabc",
         {},
         false},
        {"a part without Content-Disposition", "--b\r\n\r\nabc\r\n--b--", {}, false},
        {"a header block past its limit",
         "--b\r\nContent-Disposition: form-data; name=" + std::string(100, 'x') +
             "\r\n\r\n\r\n--b--",
         {64, 10},
         true},
        {"more parts than allowed",
         "--b\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n--b\r\n"
         "Content-Disposition: form-data; name=y\r\n\r\n\r\n--b--",
         {1024, 1},
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        recorder seen;
        http::multipart_parser parser("b", r.limits, seen.sink());
        const auto run = [&] {
            parser.feed(r.body);
            parser.finish();
        };
        if (r.too_large) {
            EXPECT_THROW(run(), std::length_error);
        } else {
            EXPECT_THROW(run(), std::invalid_argument);
        }
    }
}

TEST(PartStore, KeepsSmallPartsInMemorySpillsThemToOneSpoolAndGivesALargeOneItsOwn) {
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("filedrop-part-store-" + std::to_string(::getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    http::memory_budget budget(1 << 20);
    http::multipart_limits limits;
    limits.max_memory_part_bytes = 100;
    limits.max_memory_total_bytes = 100;
    limits.budget = &budget;
    limits.spool_dir = dir;
    std::vector<std::uint64_t> followed;
    limits.follow_own_spool = [&](const std::shared_ptr<platform::temp_file>&) {
        auto follower = std::make_shared<http::spool_follower>();
        follower->written = [&](std::uint64_t bytes) { followed.push_back(bytes); };
        return follower;
    };
    http::part_store store(limits);
    const std::vector<std::string> contents = {std::string(80, 'a'), std::string(80, 'b'),
                                               std::string(300, 'c')};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        store.begin({"files", "f" + std::to_string(i), ""});
        // In pieces, as the parser tells them.
        for (std::size_t at = 0; at < contents[i].size(); at += 60) {
            store.content(std::string_view(contents[i]).substr(at, 60));
        }
        store.end();
    }
    std::vector<http::form_part> parts = store.take();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_FALSE(parts[0].spool) << "within the allowance: in memory";
    EXPECT_EQ(parts[0].memory, contents[0]);
    ASSERT_TRUE(parts[1].spool) << "past the request's allowance: the shared spool";
    EXPECT_FALSE(parts[1].spool_alone);
    ASSERT_TRUE(parts[2].spool) << "past the part's allowance: a spool of its own";
    EXPECT_TRUE(parts[2].spool_alone);
    ASSERT_TRUE(parts[2].follower);
    ASSERT_FALSE(followed.empty());
    EXPECT_EQ(followed.back(), contents[2].size()) << "the follower is told every byte";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string back(parts[i].size, '\0');
        ASSERT_EQ(::pread(parts[i].spool->file.get(), back.data(), back.size(),
                          static_cast<off_t>(parts[i].spool_offset)),
                  static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back, contents[i]);
    }
    parts.clear();
    EXPECT_EQ(budget.used_bytes.load(), 0u) << "every share given back";
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "spool files have no name";
    std::filesystem::remove_all(dir);
}

}  // namespace
