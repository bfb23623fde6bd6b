#include "web/stored_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/values.h"
#include "http/media_type.h"
#include "http/percent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The path tests loop over this list, so a new resolver is not covered until it is added here and
// given a name below.
constexpr web::resolver every_resolver[] = {web::resolver::kernel, web::resolver::checked_paths,
                                            web::resolver::cached};

// The names only label failures. Without a default case, a compiler that warns about unhandled
// enumerators can point here when one is added.
const char* name_of(web::resolver how) {
    switch (how) {
        case web::resolver::kernel:
            return "kernel";
        case web::resolver::checked_paths:
            return "checked_paths";
        case web::resolver::cached:
            return "cached";
    }
    return "?";
}

// The path is passed on still percent-encoded, since decoding belongs to what is tested. Tests for
// HEAD overwrite the method afterwards.
http::request get(std::string raw_path, std::vector<http::header> headers = {}) {
    http::request req;
    req.method = "GET";
    req.raw_path = std::move(raw_path);
    req.headers = std::move(headers);
    return req;
}

std::string header_of(const http::response& res, std::string_view name) {
    for (const auto& h : res.headers) {
        if (http::iequals(h.name, name)) return h.value;
    }
    return "<none>";
}

/// The bytes a response would send from its file.
std::string file_bytes(const http::response& res) {
    // The markers in angle brackets are values the tables can expect: an unsatisfiable range has
    // "<no file>" as its bytes.
    if (!res.file) return "<no file>";
    std::string out(res.file->length, '\0');
    // Reads from the offset in the response without moving the descriptor's own position. For
    // "bytes 7-9/10" that is offset 7 and length 3.
    const ssize_t n =
        ::pread(res.file->fd.get(), out.data(), out.size(), static_cast<off_t>(res.file->offset));
    if (n < 0) return "<read failed>";
    // A short read shrinks the string, so missing bytes show up as a shorter text rather than as
    // zero bytes at the end.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Device and inode together tell which file it is, whatever name leads to it at the moment.
struct identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const identity&) const = default;
};

// Follows links, as stat does. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value; after a failure the result is all zeros.
identity identity_of_path(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// Asks the open descriptor rather than a path, so the result is the file that was really opened,
// even if names have been exchanged since. An answer without a file gives nullopt.
std::optional<identity> identity_of_answer(const http::response& res) {
    if (!res.file) return std::nullopt;
    struct stat st {};
    EXPECT_EQ(::fstat(res.file->fd.get(), &st), 0);
    return identity{st.st_dev, st.st_ino};
}

/// A store at <tmp>/store holding ordinary files, links and a FIFO, with a
/// secret next to it, outside the store.
class StoredFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so the pattern must be a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "filedrop-stored-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        store_ = top_ + "/store";
        fs::create_directories(store_ + "/txt");
        fs::create_directories(store_ + "/pdf");
        fs::create_directories(store_ + "/noext");
        // This neighbour's name begins with "store": a check that merely compares the start of the
        // path would take it for part of the store.
        fs::create_directories(top_ + "/store-old");
        // The s suffix keeps the zero byte. A plain literal would end at "hello", while this
        // content has 12 bytes and shows whether the file is handled as binary.
        write(store_ + "/txt/a.txt", "hello\0world\n"s);
        write(store_ + "/txt/with space.txt", "spaced");
        write(store_ + "/pdf/r\xC3\xA9sum\xC3\xA9.pdf", "%PDF-1.7");
        write(store_ + "/noext/README", "readme");
        write(top_ + "/secret.txt", "secret");
        write(top_ + "/store-old/secret.txt", "old secret");
        // A relative link is resolved from the folder it lies in, here the store. So
        // "../store/txt/a.txt" leaves the store and comes back, while "../secret.txt" ends
        // outside.
        fs::create_symlink("txt/a.txt", store_ + "/link-inside");
        fs::create_symlink(store_ + "/txt/a.txt", store_ + "/link-absolute-inside");
        fs::create_symlink("../store/txt/a.txt", store_ + "/link-out-and-back");
        fs::create_symlink("../secret.txt", store_ + "/link-out");
        fs::create_symlink(top_ + "/secret.txt", store_ + "/link-absolute-out");
        // The way out is hidden behind three links: chain-1 leads to chain-2, that to link-out,
        // and that to ../secret.txt. A link may be made before its target exists, so the order
        // here does not matter.
        fs::create_symlink("chain-2", store_ + "/chain-1");
        fs::create_symlink("link-out", store_ + "/chain-2");
        fs::create_symlink("..", store_ + "/up");
        fs::create_symlink("/", store_ + "/filesystem-root");
        // Opening a FIFO for reading normally blocks until a writer comes, and there is none. A
        // handler that opens it that way would hang the test.
        ASSERT_EQ(::mkfifo((store_ + "/txt/pipe.txt").c_str(), 0600), 0);
        // Set last, once the tree is complete. Tests that need another root change this global
        // themselves.
        app::TARGET_DIR = store_;
    }
    void TearDown() override {
        // The global is cleared so that no later test works on the removed folder. remove_all
        // deletes links themselves and does not follow them, which matters because one of them
        // points to the root of the file system.
        app::TARGET_DIR.clear();
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }
    // The stream is a temporary and closes at the end of the statement, so the content can be read
    // by whatever runs next.
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string top_, store_;
};

// The media type follows the requested name, not the file a link leads to: link-inside delivers
// the text of a.txt but has no extension, so it is application/octet-stream. An encoded slash
// separates folders like a plain one.
TEST_F(StoredFiles, ServesRegularFilesInsideTheStore) {
    const struct {
        std::string raw_path, content, media_type;
    } cases[] = {
        {"/uploads/txt/a.txt", "hello\0world\n"s, "text/plain; charset=utf-8"},
        {"/uploads/txt/with%20space.txt", "spaced", "text/plain; charset=utf-8"},
        {"/uploads/pdf/r%C3%A9sum%C3%A9.pdf", "%PDF-1.7", "application/pdf"},
        {"/uploads/pdf/r%c3%a9sum%c3%a9.pdf", "%PDF-1.7", "application/pdf"},
        {"/uploads/txt%2fa.txt", "hello\0world\n"s, "text/plain; charset=utf-8"},
        {"/uploads/noext/README", "readme", "application/octet-stream"},
        {"/uploads/txt/../txt/a.txt", "hello\0world\n"s, "text/plain; charset=utf-8"},
        {"/uploads/./txt/a.txt", "hello\0world\n"s, "text/plain; charset=utf-8"},
        // Links are fine as long as they end inside the store.
        {"/uploads/link-inside", "hello\0world\n"s, "application/octet-stream"},
        {"/uploads/link-absolute-inside", "hello\0world\n"s, "application/octet-stream"},
        {"/uploads/link-out-and-back", "hello\0world\n"s, "application/octet-stream"},
    };
    for (const web::resolver how : every_resolver) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.raw_path + " via " + name_of(how));
            const http::response res = web::serve_stored_file_resolved_by(get(c.raw_path), how);
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(file_bytes(res), c.content);
            EXPECT_EQ(header_of(res, "Content-Type"), c.media_type);
            EXPECT_EQ(header_of(res, "Accept-Ranges"), "bytes");
            // The handler sets no Content-Length of its own; the number of bytes is in the file
            // part of the response.
            EXPECT_EQ(header_of(res, "Content-Length"), "<none>");
        }
    }
}

TEST_F(StoredFiles, TheCachesAloneAnswerForFilesInThemAndLeaveLinksOutOfTheRootToTheFullWalk) {
    enum class at_once { always, maybe, never };
    const struct {
        const char* raw_path;
        at_once expected;
    } cases[] = {
        {"/uploads/txt/a.txt", at_once::always},
        // Read from the caches only where the file system keeps a link's
        // target in its inode (ext4 does, overlayfs doesn't).
        {"/uploads/link-inside", at_once::maybe},
        {"/uploads/link-absolute-inside", at_once::never},  // leaves the root on its way: EXDEV
        {"/uploads/link-out", at_once::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw_path);
        // Looked up once, so that the caches hold the path.
        const http::response full = web::serve_stored_file(get(c.raw_path));
        const std::optional<http::response> answer = web::serve_cached_stored_file(get(c.raw_path));
        if (c.expected != at_once::maybe) {
            ASSERT_EQ(answer.has_value(), c.expected == at_once::always);
        }
        if (!answer) continue;
        EXPECT_EQ(answer->status, full.status);
        EXPECT_EQ(file_bytes(*answer), file_bytes(full));
        EXPECT_EQ(header_of(*answer, "ETag"), header_of(full, "ETag"));
    }
}

// The paths try plain and encoded dots, backslashes, absolute paths and links. Doubly encoded dots
// are decoded once, so "%252e%252e" becomes a name spelled "%2e%2e" and not a step upwards. In the
// entry with substr(1), the encoded slash stands in for the leading slash of the absolute path.
TEST_F(StoredFiles, NeverAnswersWithAFileOutsideTheStore) {
    const std::string secret = top_ + "/secret.txt";
    const std::string raw_paths[] = {
        "/uploads/../secret.txt",
        "/uploads/%2e%2e/secret.txt",
        "/uploads/%2E%2E/secret.txt",
        "/uploads/..%2fsecret.txt",
        "/uploads/%2e%2e%2fsecret.txt",
        "/uploads/%252e%252e%252fsecret.txt",
        "/uploads/%252e%252e/secret.txt",
        "/uploads/..\\secret.txt",
        "/uploads/..%5csecret.txt",
        "/uploads/txt/../../secret.txt",
        "/uploads/txt/%2e%2e/%2e%2e/secret.txt",
        "/uploads/../store-old/secret.txt",
        "/uploads/../store/../secret.txt",
        "/uploads//etc/passwd",
        "/uploads/%2fetc%2fpasswd",
        "/uploads/" + secret,
        "/uploads/%2f" + secret.substr(1),
        "/uploads/link-out",
        "/uploads/link-absolute-out",
        "/uploads/chain-1",
        "/uploads/up/secret.txt",
        "/uploads/up/store/../secret.txt",
        "/uploads/filesystem-root/etc/passwd",
        "/uploads/filesystem-root" + secret,
    };
    for (const web::resolver how : every_resolver) {
        for (const auto& raw_path : raw_paths) {
            SCOPED_TRACE(raw_path + " via " + name_of(how));
            const http::response res = web::serve_stored_file_resolved_by(get(raw_path), how);
            // The answer is 404 and not 403, so the status is the same as for a name that does not
            // exist.
            EXPECT_EQ(res.status, 404);
            EXPECT_FALSE(res.file.has_value());
            EXPECT_TRUE(res.body.starts_with("No stored file here.\n")) << res.body;
        }
    }
}

// Folders, broken escapes, an encoded zero byte and a FIFO all end in a plain 404. The name of
// 5000 letters exceeds the 255 bytes Linux file systems commonly allow, so a lookup error has to
// become a 404 as well.
TEST_F(StoredFiles, AnswersNotFoundForWhatIsNoStoredFile) {
    const std::string raw_paths[] = {
        "/uploads/",     // the store itself
        "/uploads/txt",  // a folder
        "/uploads/txt/",
        "/uploads/up",  // a link to a folder
        "/uploads/missing.txt",
        "/uploads/txt/a.txt/more",  // a file where a folder is expected
        "/uploads/txt/a.txt%00.png",
        "/uploads/txt/a%zz.txt",
        "/uploads/txt/a.txt%",
        "/uploads/txt/a.txt%4",
        "/uploads/txt/pipe.txt",  // a FIFO: must neither block nor be served
        "/uploads/" + std::string(5000, 'a'),
    };
    for (const web::resolver how : every_resolver) {
        for (const auto& raw_path : raw_paths) {
            // Cut to 40 characters so that the name of 5000 letters does not flood the failure
            // output.
            SCOPED_TRACE(raw_path.substr(0, 40) + " via " + name_of(how));
            const http::response res = web::serve_stored_file_resolved_by(get(raw_path), how);
            EXPECT_EQ(res.status, 404);
            EXPECT_FALSE(res.file.has_value());
            EXPECT_EQ(header_of(res, "Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(StoredFiles, FollowsARelativeStoreRootAndAStoreMadeAgain) {
    // The current directory belongs to the whole process. It is put back further down, and the
    // checks in between are EXPECTs, so a failed one does not skip that.
    const fs::path previous = fs::current_path();
    fs::current_path(top_);
    app::TARGET_DIR = "store";
    for (const web::resolver how : every_resolver) {
        SCOPED_TRACE(name_of(how));
        EXPECT_EQ(file_bytes(web::serve_stored_file_resolved_by(get("/uploads/txt/a.txt"), how)),
                  "hello\0world\n"s);
        EXPECT_EQ(web::serve_stored_file_resolved_by(get("/uploads/up/secret.txt"), how).status,
                  404);
    }
    fs::current_path(previous);

    app::TARGET_DIR = store_;
    // The store is removed and made again under the same path, but as a new directory. A handler
    // that held on to the old one would keep answering 404 after the file is back.
    fs::remove_all(store_);
    EXPECT_EQ(web::serve_stored_file(get("/uploads/txt/a.txt")).status, 404);
    fs::create_directories(store_ + "/txt");
    write(store_ + "/txt/a.txt", "new content");
    EXPECT_EQ(file_bytes(web::serve_stored_file(get("/uploads/txt/a.txt"))), "new content");
}

TEST_F(StoredFiles, NeverEscapesWhileAFolderIsSwappedForALinkOut) {
    // "swap" flips atomically between a real folder and a link to a folder
    // outside holding a file of the same name: a check-then-open would
    // sometimes be fooled, the kernel-side resolution never.
    fs::create_directories(store_ + "/swap");
    write(store_ + "/swap/f", "inside");
    fs::create_directories(top_ + "/outside");
    write(top_ + "/outside/f", "outside");
    fs::create_symlink("../outside", store_ + "/swap-link");
    // Taken before the swapping starts. The exchange touches only the two names in the store, so
    // the file outside keeps this identity throughout.
    const identity outside = identity_of_path(top_ + "/outside/f");

    std::atomic<bool> stop{false};
    // The exchange is atomic, so the name "swap" exists at each moment, as a folder or as a link.
    // The thread uses locals of this test by reference and must be joined before they go.
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, (store_ + "/swap").c_str(), AT_FDCWD,
                        (store_ + "/swap-link").c_str(), RENAME_EXCHANGE);
        }
    });
    int served = 0;
    for (int i = 0; i < 20000; ++i) {
        const http::response res = web::serve_stored_file(get("/uploads/swap/f"));
        if (res.status == 200) ++served;
        // Compares the opened file rather than its text. A refused request has no file and so
        // never equals the one outside.
        if (identity_of_answer(res) == std::optional<identity>(outside)) {
            ADD_FAILURE() << "request " << i << " was answered with the file outside";
            // Leaves just the loop, since a return would skip the join and destroy a running
            // thread, which ends the program.
            break;
        }
    }
    stop = true;
    swapper.join();
    // Without this the test would also pass if each request had been refused, and would show
    // nothing about the swap.
    EXPECT_GT(served, 0);
}

/// A ten-byte file with a fixed modification time, for validators and ranges.
class StoredFileHeaders : public StoredFiles {
  protected:
    // The base fixture has to run first, because it creates the store and sets store_.
    void SetUp() override {
        StoredFiles::SetUp();
        write(store_ + "/digits.txt", "0123456789");
        // The first entry is the access time and the second the modification time. 784111777
        // seconds after the epoch is the date in last_modified, and the zero nanoseconds keep it
        // exact.
        const timespec times[2] = {{784111777, 0}, {784111777, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (store_ + "/digits.txt").c_str(), times, 0), 0);
    }
    // The digits before the dash are the modification time in nanoseconds, 784111777000000000, in
    // hexadecimal. After the dash comes the size, ten bytes, as "a".
    static constexpr const char* etag = "\"ae1b981bc490a00-a\"";
    static constexpr const char* last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
};

TEST_F(StoredFileHeaders, CarriesValidators) {
    const http::response res = web::serve_stored_file(get("/uploads/digits.txt"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(header_of(res, "ETag"), etag);
    EXPECT_EQ(header_of(res, "Last-Modified"), last_modified);
}

// If-None-Match accepts the weak form of a tag and If-Match does not. A malformed list matches
// nothing, which means 200 for the first and 412 for the second. The impossible date lies in 2094
// on purpose: read leniently, it would be later than the file and give 304, so the 200 shows that
// it was ignored.
TEST_F(StoredFileHeaders, AnswersConditionalRequests) {
    const struct {
        const char* what;
        std::vector<http::header> headers;
        int status;
    } cases[] = {
        {"same tag", {{"If-None-Match", etag}}, 304},
        {"weak form of the tag", {{"if-none-match", "W/"s + etag}}, 304},
        {"tag in a list", {{"If-None-Match", "\"x,y\", "s + etag + " ,\"z\""}}, 304},
        {"any tag", {{"If-None-Match", "*"}}, 304},
        {"other tag", {{"If-None-Match", "\"ae1b981bc490a00-b\""}}, 200},
        {"malformed tag list", {{"If-None-Match", "ae1b981bc490a00-a"}}, 200},
        {"tag decides over date",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", last_modified}},
         200},
        {"unchanged since", {{"If-Modified-Since", last_modified}}, 304},
        {"unchanged since, later", {{"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT"}}, 304},
        {"unchanged since, RFC 850 form",
         {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
         304},
        {"unchanged since, asctime form", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
        {"changed since", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
        {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
        {"impossible date", {{"If-Modified-Since", "Sun, 31 Feb 2094 08:49:37 GMT"}}, 200},
        // If-Match compares strongly: a weak tag never matches.
        {"if-match, same tag", {{"If-Match", etag}}, 200},
        {"if-match, tag in a list", {{"If-Match", "\"x\", "s + etag}}, 200},
        {"if-match, any tag", {{"If-Match", "*"}}, 200},
        {"if-match, other tag", {{"If-Match", "\"ae1b981bc490a00-b\""}}, 412},
        {"if-match, weak form of the tag", {{"If-Match", "W/"s + etag}}, 412},
        {"if-match, malformed tag list", {{"If-Match", "ae1b981bc490a00-a"}}, 412},
        {"unmodified since", {{"If-Unmodified-Since", last_modified}}, 200},
        {"modified since", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 412},
        {"unmodified since, unreadable date", {{"If-Unmodified-Since", "yesterday"}}, 200},
        // The order: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, Range.
        {"if-match decides over unmodified-since",
         {{"If-Match", etag}, {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
         200},
        {"failed if-match before if-none-match",
         {{"If-Match", "\"other\""}, {"If-None-Match", etag}},
         412},
        {"failed unmodified-since before modified-since",
         {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"},
          {"If-Modified-Since", last_modified}},
         412},
        {"held if-match, then if-none-match", {{"If-Match", etag}, {"If-None-Match", etag}}, 304},
        {"failed if-match before a range",
         {{"If-Match", "\"other\""}, {"Range", "bytes=0-3"}},
         412},
    };
    for (const auto& c : cases) {
        // HEAD has to come to the same decision as GET, with the same validators.
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(c.what + " "s + method);
            http::request req = get("/uploads/digits.txt", c.headers);
            req.method = method;
            const http::response res = web::serve_stored_file(req);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(header_of(res, "ETag"), etag);
            EXPECT_EQ(header_of(res, "Last-Modified"), last_modified);
            // The file is attached for a 200, also for HEAD, and left out of 304 and 412 answers,
            // which still carry the tag and the date.
            EXPECT_EQ(res.file.has_value(), c.status == 200);
            if (c.status == 304) {
                EXPECT_TRUE(res.body.empty());
            }
        }
    }
}

// With ten bytes the last position is 9: "-3" means the last three, 7 to 9, and "5-100" is cut to
// 5 to 9. Numbers too large for 64 bits still count as large, so as an end they are cut to 9 and
// as a start they give 416. An If-Range date must be equal: one second later already brings the
// whole file, although If-Modified-Since accepts later dates.
TEST_F(StoredFileHeaders, ServesSingleByteRanges) {
    const struct {
        std::vector<http::header> headers;
        int status;
        std::string content_range, bytes;
    } cases[] = {
        {{{"Range", "bytes=0-3"}}, 206, "bytes 0-3/10", "0123"},
        {{{"Range", "bytes=9-9"}}, 206, "bytes 9-9/10", "9"},
        {{{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
        {{{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
        {{{"Range", "bytes=5-100"}}, 206, "bytes 5-9/10", "56789"},
        {{{"Range", "bytes=-100"}}, 206, "bytes 0-9/10", "0123456789"},
        {{{"Range", "bytes=2-99999999999999999999999"}}, 206, "bytes 2-9/10", "23456789"},
        {{{"Range", "BYTES=0-0"}}, 206, "bytes 0-0/10", "0"},
        {{{"Range", "bytes=10-"}}, 416, "bytes */10", "<no file>"},
        {{{"Range", "bytes=10-20"}}, 416, "bytes */10", "<no file>"},
        {{{"Range", "bytes=99999999999999999999999-"}}, 416, "bytes */10", "<no file>"},
        {{{"Range", "bytes=-0"}}, 416, "bytes */10", "<no file>"},
        // Several ranges, or what does not parse, is ignored.
        {{{"Range", "bytes=0-1,4-5"}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=5-2"}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=abc"}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=-"}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes="}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=0x1-2"}}, 200, "<none>", "0123456789"},
        {{{"Range", "items=0-1"}}, 200, "<none>", "0123456789"},
        // If-Range: the range only while the client's copy is current.
        {{{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206, "bytes 0-3/10", "0123"},
        {{{"Range", "bytes=0-3"}, {"If-Range", last_modified}}, 206, "bytes 0-3/10", "0123"},
        {{{"Range", "bytes=0-3"}, {"If-Range", "\"stale\""}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=0-3"}, {"If-Range", "W/"s + etag}}, 200, "<none>", "0123456789"},
        {{{"Range", "bytes=0-3"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
         200,
         "<none>",
         "0123456789"},
    };
    for (const auto& c : cases) {
        std::string trace;
        // The rows have no name, so the headers themselves are the label of a failure.
        for (const auto& h : c.headers) trace += h.name + ": " + h.value + "; ";
        SCOPED_TRACE(trace);
        const http::response res = web::serve_stored_file(get("/uploads/digits.txt", c.headers));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(header_of(res, "Content-Range"), c.content_range);
        EXPECT_EQ(file_bytes(res), c.bytes);
    }
}

// A range has no effect on HEAD: the status is 200 rather than 206, and the length is 10, not the
// 4 bytes asked for.
TEST_F(StoredFileHeaders, HeadDescribesTheWholeFile) {
    http::request req = get("/uploads/digits.txt", {{"Range", "bytes=0-3"}});
    req.method = "HEAD";
    const http::response res = web::serve_stored_file(req);
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(res.file.has_value());
    EXPECT_EQ(res.file->length, 10u);
}

// Failure is nullopt, which differs from the empty string that empty input gives. Decoding runs
// once, so "%252e" becomes "%2e" and stays so, and a plus sign is not a space. "%00" is refused
// because a zero byte would end the path early in a system call. In "%%41" the first percent sign
// is followed by "%4", which is no hexadecimal number.
TEST(PercentDecode, DecodesStrictly) {
    const struct {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"plain/name.txt", "plain/name.txt"},
        {"a%20b", "a b"},
        {"a+b", "a+b"},
        {"r%C3%A9sum%c3%a9", "r\xC3\xA9sum\xC3\xA9"},
        {"%2F%2f", "//"},
        {"%252e", "%2e"},
        {"%FF", "\xFF"},
        {"%00", std::nullopt},
        {"a%00b", std::nullopt},
        {"%zz", std::nullopt},
        {"%", std::nullopt},
        {"abc%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::percent_decode(c.text), c.decoded);
    }
}

// The text after the last dot of the last path part decides, ignoring case: "archive.tar.gz"
// counts as gz, and the dot in "folder.png/README" does not count. A name whose sole dot comes
// first, such as ".png", has no extension, while "..hidden.txt" has one. Unknown or empty
// extensions fall back to application/octet-stream.
TEST(MediaType, FollowsTheExtension) {
    const struct {
        const char *name, *type;
    } cases[] = {
        {"a.txt", "text/plain; charset=utf-8"},
        {"Photo.PNG", "image/png"},
        {"photo.JpEg", "image/jpeg"},
        {"page.htm", "text/html; charset=utf-8"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf"},
        {"archive.tar.gz", "application/gzip"},
        {"..hidden.txt", "text/plain; charset=utf-8"},
        {"data.unknownext", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"notes.", "application/octet-stream"},
        {"folder.png/README", "application/octet-stream"},
        {"txt/a.TXT", "text/plain; charset=utf-8"},
        // From the system's list: office documents, packages, archives, images.
        {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"text.odt", "application/vnd.oasis.opendocument.text"},
        {"book.epub", "application/epub+zip"},
        {"tool.deb", "application/vnd.debian.binary-package"},
        {"app.apk", "application/vnd.android.package-archive"},
        {"old.rar", "application/vnd.rar"},
        {"data.zst", "application/zstd"},
        {"photo.heic", "image/heic"},
        // Our own choices on top of it, and a charset on every text type.
        {"module.mjs", "text/javascript; charset=utf-8"},
        {"server.log", "text/plain; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::media_type_for(c.name), c.type);
    }
}

}  // namespace
