/*
 * Feeds multipart bodies to http::multipart_reader and compares the parts, or the error, with what
 * a table expects, however the bytes are split between calls. Table rows go through mismatch,
 * which returns a text instead of asserting so that the caller can add the split position. Further
 * tests cover the boundary parameter of the content type and the spooling of parts to disk, where
 * open descriptors and budget bytes are counted before and after. A reader takes its pieces in
 * order through feed, then gives up the parts in finish.
 */
#include "http/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// The bodies below spell this word out in their delimiters, so a change here has to be made there
// too.
const std::string boundary = "boundary";

// A reader reports malformed input as std::invalid_argument and an exceeded limit as
// std::length_error; mismatch maps the two onto these values.
enum class outcome { parts, malformed, too_large };

// A missing filename and an empty one are different results: std::nullopt means a plain field, ""
// a file part whose name was left empty.
struct expected_part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
    std::string content_type = "";
};

// The defaults let an accepted row end after its parts. A rejected row leaves parts empty and sets
// result and error_text; limits matter just to the rows that test a limit.
struct body_case {
    const char* label;
    std::string body;
    std::vector<expected_part> parts = {};
    outcome result = outcome::parts;
    std::string error_text = "";  ///< part of what() when an error is expected
    http::multipart_limits limits = {};
};

// The other limits keep their defaults, so a failure can be put down to the number of parts.
http::multipart_limits max_parts(std::size_t n) {
    http::multipart_limits limits;
    limits.max_parts = n;
    return limits;
}

// Counts the header block of a single part, including the blank line that ends it, as
// header_block_limit shows.
http::multipart_limits max_header_bytes(std::size_t n) {
    http::multipart_limits limits;
    limits.max_part_header_bytes = n;
    return limits;
}

// Bytes made readable in failure messages.
std::string visible(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += c;
        } else {
            // Where char is signed, bytes from 0x80 up are negative and land here as well; the
            // cast keeps them from being printed with a minus sign.
            out += "\\x" + std::to_string(static_cast<unsigned char>(c));
        }
    }
    return out;
}

// Reads with pread, which leaves the file position alone, so parts sharing one spool file can be
// read in any order without disturbing each other. A size of 0 returns "" without a read.
std::string read_fd(int fd, std::uint64_t size, std::uint64_t offset = 0) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // End of file counts as a failure too: a spool file shorter than the part claims would
        // otherwise keep this loop running forever.
        if (n <= 0) throw std::runtime_error("pread of a spool file failed");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// A part's bytes are in exactly one place. Without a spool they are in memory; with one they are
// the size bytes from spool_offset on, since other parts may lie before them in the same file.
std::string content_of(const http::form_part& part) {
    return part.spool ? read_fd(part.spool->file.get(), part.size, part.spool_offset) : part.memory;
}

// The kind of error is compared before its text, so an error in a row that expects parts is
// reported with its full message. The text needs to match only in part, which leaves the reader
// free to add details.
std::string error_mismatch(const body_case& c, outcome got, const char* what) {
    if (got != c.result) return "unexpected error: "s + what;
    if (std::string_view(what).find(c.error_text) == std::string_view::npos) {
        return "error text \""s + what + "\" lacks \"" + c.error_text + "\"";
    }
    return "";
}

// Feeds `pieces` to a fresh reader; "" when the outcome is the expected one.
std::string mismatch(const body_case& c, const std::vector<std::string_view>& pieces) {
    // Declared outside the try block because the reader is gone when the block ends: the contents
    // compared below must belong to the parts and not to the reader.
    std::vector<http::form_part> parts;
    try {
        http::multipart_reader reader(boundary, c.limits);
        for (const auto piece : pieces) reader.feed(piece);
        parts = reader.finish();
    } catch (const std::length_error& e) {
        // length_error and invalid_argument both derive from logic_error but not from each other,
        // so the order of the handlers doesn't matter. Any other exception leaves this function
        // and fails the test.
        return error_mismatch(c, outcome::too_large, e.what());
    } catch (const std::invalid_argument& e) {
        return error_mismatch(c, outcome::malformed, e.what());
    }
    // Reached when nothing was thrown, so a row expecting an error has to stop here before its
    // empty part list is compared.
    if (c.result != outcome::parts) return "parsed, expected an error";
    if (parts.size() != c.parts.size()) {
        return "got " + std::to_string(parts.size()) + " parts, expected " +
               std::to_string(c.parts.size());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& got = parts[i];
        const auto& want = c.parts[i];
        const std::string content = content_of(got);
        const std::string at = "part " + std::to_string(i) + ": ";
        if (got.name != want.name) return at + "name \"" + visible(got.name) + "\"";
        if (got.filename != want.filename) {
            return at +
                   (got.filename ? "filename \"" + visible(*got.filename) + "\"" : "no filename");
        }
        if (content != want.content) return at + "content \"" + visible(content) + "\"";
        // Checked apart from the content: for a part in memory, content_of never looks at size, so
        // a wrong value would pass unseen.
        if (got.size != want.content.size()) return at + "size " + std::to_string(got.size);
        if (got.content_type != want.content_type) return at + "type \"" + got.content_type + "\"";
    }
    return "";
}

// Ends its own header line but not the header block, so a row can add more headers before the
// blank line. It must stay above body_cases: objects in one source file are initialized in order
// of definition, and the table copies this string.
const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";

// A body of one part named "a" with `content`.
std::string one_field(const std::string& content) {
    // The CRLF after the content belongs to the closing delimiter, so one_field("") is a part of
    // zero bytes, not one holding a line break.
    return "--boundary\r\n" + disposition + "\r\n" + content + "\r\n--boundary--\r\n";
}

// A body of one file part whose Content-Disposition parameters are `params`.
std::string one_file(const std::string& params) {
    // The content is "x" throughout, and the body ends right at the closing dashes, with no CRLF
    // after them.
    return "--boundary\r\nContent-Disposition: form-data; " + params + "\r\n\r\nx\r\n--boundary--";
}

// Accepted bodies come first, rejected ones after them. Many rows probe where a delimiter begins:
// it needs a CRLF of its own, and the one that ends the header block doesn't serve, so content
// starting with "--boundary" stays content. Likewise "\r\n--boundaryX" is content, because other
// bytes follow the boundary. In the last row the header block has 44 bytes, 42 for the disposition
// line and 2 for the blank line, so a limit of 40 rejects it.
const std::vector<body_case> body_cases = {
    {"one field", one_field("hello"), {{"a", std::nullopt, "hello"}}},
    {"file part with a content type",
     "--boundary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
     "Content-Type: text/plain \r\n\r\nline 1\r\nline 2\r\n--boundary--\r\n",
     {{"files", "a.txt", "line 1\r\nline 2", "text/plain"}}},
    {"parts in body order",
     "--boundary\r\n" + disposition + "\r\n1\r\n--boundary\r\n" +
         "Content-Disposition: form-data; name=\"files\"; filename=\"b\"\r\n\r\n2\r\n"
         "--boundary\r\n" +
         disposition + "\r\n3\r\n--boundary--",
     {{"a", std::nullopt, "1"}, {"files", "b", "2"}, {"a", std::nullopt, "3"}}},
    {"preamble and epilogue are ignored",
     "preamble --boundary\r\n\r\n--boundary\r\n" + disposition +
         "\r\nx\r\n--boundary--\r\nepilogue\r\n--boundary\r\nmore",
     {{"a", std::nullopt, "x"}}},
    {"no parts", "--boundary--\r\n"},
    {"close delimiter ends the body",
     one_field("x").substr(0, one_field("x").size() - 2),
     {{"a", std::nullopt, "x"}}},
    {"blanks after a delimiter",
     "--boundary \t\r\n" + disposition + "\r\nx\r\n--boundary\t\r\n" + disposition +
         "\r\ny\r\n--boundary--",
     {{"a", std::nullopt, "x"}, {"a", std::nullopt, "y"}}},
    {"zero-length content", one_field(""), {{"a", std::nullopt, ""}}},
    {"binary content with NUL bytes",
     one_field("\0\x01\xff\r\0\n\0"s),
     {{"a", std::nullopt, "\0\x01\xff\r\0\n\0"s}}},
    {"a delimiter's beginning inside content",
     one_field("a\r\n--bound b\r\n--boundar\r\n-"),
     {{"a", std::nullopt, "a\r\n--bound b\r\n--boundar\r\n-"}}},
    {"boundary without CRLF before it",
     one_field("--boundary\r\nx--boundary--"),
     {{"a", std::nullopt, "--boundary\r\nx--boundary--"}}},
    {"boundary followed by other bytes",
     one_field("\r\n--boundaryX\r\n--boundary-y\r\n--boundary-"),
     {{"a", std::nullopt, "\r\n--boundaryX\r\n--boundary-y\r\n--boundary-"}}},
    {"runs of CR and LF in content",
     one_field("\r\r\n\r\n\r\r-\r\n--\r\n\r"),
     {{"a", std::nullopt, "\r\r\n\r\n\r\r-\r\n--\r\n\r"}}},
    {"quoted filename with escapes",
     one_file(R"(name="f"; filename="a\"b\\c.txt")"),
     {{"f", "a\"b\\c.txt", "x"}}},
    {"other backslashes are kept",
     one_file(R"(name="f"; filename="C:\dir\f.txt")"),
     {{"f", R"(C:\dir\f.txt)", "x"}}},
    {"percent-encoded quote and line break are kept",
     one_file(R"(name="f"; filename="a%22b%0D%0A.txt")"),
     {{"f", "a%22b%0D%0A.txt", "x"}}},
    {"token values", one_file("name=files; filename=plain.txt"), {{"files", "plain.txt", "x"}}},
    {"UTF-8 filename",
     one_file("name=\"f\"; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""),
     {{"f", "r\xc3\xa9sum\xc3\xa9.pdf", "x"}}},
    {"missing filename: a field", one_file("name=\"f\""), {{"f", std::nullopt, "x"}}},
    {"empty filename: a file part", one_file("name=\"f\"; filename=\"\""), {{"f", "", "x"}}},
    {"filename before name",
     one_file("filename=\"x.txt\"; name=\"files\""),
     {{"files", "x.txt", "x"}}},
    {"no name parameter", one_file("filename=\"x.txt\""), {{"", "x.txt", "x"}}},
    {"filename* is ignored",
     one_file("name=f; filename*=UTF-8''%E2%82%AC.txt; filename=\"e.txt\""),
     {{"f", "e.txt", "x"}}},
    {"another disposition type: no field name, passed over",
     "--boundary\r\nContent-Disposition: attachment; name=\"files\"; filename=\"a\"\r\n\r\n1\r\n"
     "--boundary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b\"\r\n\r\n2\r\n"
     "--boundary--",
     {{"", std::nullopt, "1"}, {"files", "b", "2"}}},
    {"parameters without blanks", one_file("name=\"f\";filename=\"g\";"), {{"f", "g", "x"}}},
    {"lowercase header names, upper-case type and parameters",
     "--boundary\r\ncontent-disposition: FORM-DATA; NAME=\"f\"; FileName=\"g\"\r\n"
     "content-type: image/png\r\nx-other: ignored\r\n\r\nx\r\n--boundary--",
     {{"f", "g", "x", "image/png"}}},
    {"parts up to max_parts",
     "--boundary\r\n" + disposition + "\r\n1\r\n--boundary\r\n" + disposition +
         "\r\n2\r\n--boundary--",
     {{"a", std::nullopt, "1"}, {"a", std::nullopt, "2"}},
     outcome::parts,
     "",
     max_parts(2)},

    {"bare LF delimiters",
     "--boundary\nContent-Disposition: form-data; name=\"a\"\n\nx\n--boundary--\n",
     {},
     outcome::malformed,
     "bare LF"},
    {"bare LF after a later delimiter",
     "--boundary\r\n" + disposition + "\r\n1\r\n--boundary\n" + disposition +
         "\r\n2\r\n--boundary--",
     {},
     outcome::malformed,
     "bare LF"},
    {"bare LF delimiters after a preamble",
     "preamble\n--boundary\nContent-Disposition: form-data; name=\"a\"\n\nx\n--boundary--\n",
     {},
     outcome::malformed,
     "no delimiter line"},
    {"bare LF in a header",
     "--boundary\r\nContent-Disposition: form-data\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "bare LF"},
    {"bare CR in a header",
     "--boundary\r\nContent-Disposition: form-data\rname=a\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "bare CR"},
    {"bare CR after a delimiter", "--boundary\rx", {}, outcome::malformed, "bare CR"},
    {"other bytes after a delimiter's blanks",
     "--boundary  x\r\n",
     {},
     outcome::malformed,
     "unexpected byte"},
    {"empty body", "", {}, outcome::malformed, "no delimiter line"},
    {"truncated in content",
     "--boundary\r\n" + disposition + "\r\nhello\r\n--bound",
     {},
     outcome::malformed,
     "before the final delimiter"},
    {"truncated in the header block",
     "--boundary\r\nContent-Disposition: form",
     {},
     outcome::malformed,
     "before the final delimiter"},
    {"truncated after a delimiter line",
     "--boundary\r\n" + disposition + "\r\nx\r\n--boundary\r\n",
     {},
     outcome::malformed,
     "before the final delimiter"},
    {"truncated in the close delimiter",
     "--boundary\r\n" + disposition + "\r\nx\r\n--boundary-",
     {},
     outcome::malformed,
     "before the final delimiter"},
    {"no Content-Disposition",
     "--boundary\r\nContent-Type: text/plain\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "without Content-Disposition"},
    {"empty header block",
     "--boundary\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "without Content-Disposition"},
    {"Content-Disposition without a type",
     "--boundary\r\nContent-Disposition: ; name=\"files\"\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "has no type"},
    {"unterminated quoted filename",
     one_file("name=\"f\"; filename=\"a.txt"),
     {},
     outcome::malformed,
     "unterminated"},
    {"repeated name parameter",
     one_file("name=\"f\"; name=\"g\""),
     {},
     outcome::malformed,
     "repeated name"},
    {"unquoted filename with a blank",
     one_file("name=f; filename=a b.txt"),
     {},
     outcome::malformed,
     "unexpected character"},
    {"folded header line",
     "--boundary\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "folded"},
    {"header line without a colon",
     "--boundary\r\n" + disposition + "X-Header\r\n\r\nx\r\n--boundary--",
     {},
     outcome::malformed,
     "colon"},
    {"too many parts",
     "--boundary\r\n" + disposition + "\r\n1\r\n--boundary\r\n" + disposition +
         "\r\n2\r\n--boundary\r\n" + disposition + "\r\n3\r\n--boundary--",
     {},
     outcome::too_large,
     "more than 2 parts",
     max_parts(2)},
    {"header block too large",
     one_field("x"),
     {},
     outcome::too_large,
     "header block longer than 40 bytes",
     max_header_bytes(40)},
};

// Bodies up to this size are also fed in three pieces at every pair of split points.
constexpr std::size_t max_three_piece_bytes = 200;

// A delimiter, header or line break may be cut anywhere between two calls, so the result has to be
// the same for the whole body, for single bytes and for all cuts into two pieces. Short bodies are
// also cut into three, which puts both ends of a piece inside one delimiter.
TEST(multipart_reader, parses_bodies_split_at_every_offset) {
    for (const auto& c : body_cases) {
        SCOPED_TRACE(c.label);
        // The pieces are views into the row's own string, which outlives the readers, so nothing
        // is copied per split.
        const std::string_view body = c.body;
        EXPECT_EQ(mismatch(c, {body}), "");
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
        EXPECT_EQ(mismatch(c, bytes), "") << "fed byte by byte";
        // The first and last rounds pass an empty piece before or after the body, which must
        // change nothing.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            const std::string m = mismatch(c, {body.substr(0, i), body.substr(i)});
            if (!m.empty()) {
                ADD_FAILURE() << "split at " << i << ": " << m;
                // Neighbouring splits tend to fail for the same reason, so one report per body is
                // enough.
                break;
            }
        }
        // A body of n bytes has (n+1)(n+2)/2 pairs of cuts: 200 bytes already mean 20301 parses,
        // and the number grows with the square of the size.
        if (body.size() > max_three_piece_bytes) continue;
        bool failed = false;
        for (std::size_t i = 0; i <= body.size() && !failed; ++i) {
            // Starting at i makes the middle piece empty in the first round.
            for (std::size_t j = i; j <= body.size() && !failed; ++j) {
                const std::string m =
                    mismatch(c, {body.substr(0, i), body.substr(i, j - i), body.substr(j)});
                if (!m.empty()) {
                    ADD_FAILURE() << "split at " << i << " and " << j << ": " << m;
                    failed = true;
                }
            }
        }
    }
}

// A header block whose size is the limit plus the parameter.
class header_block_limit : public testing::TestWithParam<int> {};

TEST_P(header_block_limit, is_accepted_up_to_the_limit) {
    // 44 bytes: the disposition line with its CRLF, and the blank line that closes the block.
    const std::string block = disposition + "\r\n";
    body_case c{"header block at the limit", one_field("x"), {{"a", std::nullopt, "x"}}};
    // Subtracted as int because the parameter can be negative. The values -1, 0 and 1 give limits
    // of 45, 44 and 43 bytes.
    c.limits.max_part_header_bytes =
        static_cast<std::size_t>(static_cast<int>(block.size()) - GetParam());
    // Just the block that is one byte over the limit fails; a block exactly as long as the limit
    // is accepted.
    if (GetParam() > 0) {
        c.parts.clear();
        c.result = outcome::too_large;
        c.error_text = "header block longer than";
    }
    const std::string_view body = c.body;
    // The bytes have to be counted across calls: a header block arriving in two pieces, each below
    // the limit, must be judged like a whole one.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        EXPECT_EQ(mismatch(c, {body.substr(0, i), body.substr(i)}), "") << "split at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(multipart, header_block_limit, testing::Values(-1, 0, 1));

// Three results are possible: a boundary, std::nullopt for a type that isn't form data, and an
// exception for form data whose boundary is missing or unusable. With error_text set, the boundary
// member isn't looked at.
struct boundary_case {
    std::string content_type;
    std::optional<std::string> boundary;
    const char* error_text = nullptr;  ///< part of what() when invalid_argument is expected
};

TEST(form_data_boundary, reads_the_boundary_parameter) {
    const std::vector<boundary_case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
         "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data;boundary=\"a b:c?=()\"", "a b:c?=()"},
        {"multipart/form-data; charset=utf-8; boundary=x", "x"},
        {" multipart/form-data ; boundary=x; ", "x"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"text/plain", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"multipart/form-data-x; boundary=x", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
        {"multipart/form-data", std::nullopt, "no boundary"},
        {"multipart/form-data; boundary=", std::nullopt, "empty boundary"},
        {"multipart/form-data; boundary=\"\"", std::nullopt, "empty boundary"},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt, "longer than 70"},
        {"multipart/form-data; boundary=\"abc", std::nullopt, "unterminated"},
        {"multipart/form-data; boundary=a; Boundary=b", std::nullopt, "repeated boundary"},
        {"multipart/form-data; boundary=\"ab \"", std::nullopt, "does not allow"},
        {"multipart/form-data; boundary=a!b", std::nullopt, "does not allow"},
        {"multipart/form-data; boundary", std::nullopt, "bad parameter"},
        {"multipart/form-data garbage", std::nullopt, "unexpected character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        if (!c.error_text) {
            EXPECT_EQ(http::form_data_boundary(c.content_type), c.boundary);
            continue;
        }
        try {
            (void)http::form_data_boundary(c.content_type);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string_view(e.what()).find(c.error_text), std::string_view::npos)
                << e.what();
        }
    }
    // The constructor checks the length itself, so a boundary that didn't come through
    // form_data_boundary is held to the same limit of 70.
    EXPECT_THROW(http::multipart_reader(std::string(71, 'b')), std::invalid_argument);
}

// Tests declare it before their readers and parts, so it is destroyed after them, when their spool
// files are closed. A failed mkdtemp throws from the constructor, and then the destructor doesn't
// run on an empty path.
struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::string name =
            (std::filesystem::temp_directory_path() / "multipart_test_XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

// The listing includes the descriptor the iterator itself has open. That one is there in every
// call, so differences between two counts are exact. /proc makes this Linux-only.
std::size_t open_fd_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Content that keeps the delimiter search busy: CR, LF, dashes and beginnings
// of the boundary, never completed by a 'y'.
std::string tricky_content(std::size_t size, unsigned seed) {
    // The entry at index 8 is a single NUL byte. strlen would give 0 for it, so its length of 1 is
    // passed by hand below.
    static const char* const pieces[] = {
        "\r", "\n",  "\r\n", "-", "\r\n--", "\r\n--bound", "\r\n--boundar", "\r\n--boundaryX",
        "\0", "data"};
    std::string out;
    while (out.size() < size) {
        // A linear congruential step: unsigned overflow wraps by definition, so a seed gives the
        // same content in every run. The choice uses the bits from 16 up because the low bits of
        // such a generator repeat quickly. Seed 1 becomes 1103527590, whose upper bits are 16838;
        // modulo 14 that is 10, so a single byte is added, here 126 or '~'. Values 0 to 9 take a
        // piece from the table.
        seed = seed * 1103515245 + 12345;
        const unsigned pick = (seed >> 16) % 14;
        out += pick < 10 ? std::string(pieces[pick], pick == 8 ? 1 : std::strlen(pieces[pick]))
                         : std::string(1, static_cast<char>(seed >> 8) == 'y'
                                              ? 'z'
                                              : static_cast<char>(seed >> 8));
    }
    // Pieces overshoot the size, so the last one is cut. The cut can leave "\r\n--boundary" at the
    // very end, where the next delimiter's CRLF would complete it; a caller using many seeds
    // therefore appends a byte of its own.
    out.resize(size);
    return out;
}

// Part i becomes a file part named "f" plus i, with its content copied unchanged. The text in
// front makes the first delimiter begin with a CRLF like the later ones.
std::string form_of(const std::vector<std::string>& contents) {
    std::string body = "preamble";
    for (std::size_t i = 0; i < contents.size(); ++i) {
        body += "\r\n--boundary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" +
                std::to_string(i) + "\"\r\n\r\n" + contents[i];
    }
    return body + "\r\n--boundary--\r\n";
}

TEST(multipart_reader, spools_large_parts_and_writes_them_back_exactly) {
    const temp_dir dir;
    http::multipart_limits limits;
    // Parts 0 and 2 hold 2000 of the 2500 bytes. Part 3 would bring that to 3000, so it opens the
    // shared file at offset 0. Part 4 passes 1000 bytes and gets its own file, and part 5 follows
    // part 3 at offset 1000.
    limits.max_memory_part_bytes = 1000;
    limits.max_memory_total_bytes = 2500;
    limits.spool_dir = dir.path.string();
    // At the part limit (memory), above it (a spool file of its own, larger
    // than one write batch), at the limit again (memory), then beyond the
    // request's total: small parts share one spool file, and a part that
    // outgrows the limit there moves to a file of its own.
    const std::vector<std::string> contents = {tricky_content(1000, 1), tricky_content(700001, 2),
                                               tricky_content(1000, 3), tricky_content(1000, 4),
                                               tricky_content(1500, 5), tricky_content(999, 6)};
    const std::string body = form_of(contents);

    http::multipart_reader reader(boundary, limits);
    const std::size_t chunk_sizes[] = {1, 7, 4096, 100000, 13, 300000};
    // The step uses the old i and then raises it, so pos advances by just the size that was fed:
    // pieces start at 0, 1, 8, 4104 and so on. substr shortens the last one at the end of the
    // body.
    for (std::size_t pos = 0, i = 0; pos < body.size(); pos += chunk_sizes[i++ % 6]) {
        reader.feed(std::string_view(body).substr(pos, chunk_sizes[i % 6]));
    }
    const auto parts = reader.finish();
    ASSERT_EQ(parts.size(), contents.size());
    const bool spooled[] = {false, true, false, true, true, true};
    const bool alone[] = {false, true, false, false, true, false};
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "spool files must have no name";
    // The part that moved out gave its range back: the next one follows part 3.
    EXPECT_EQ(parts[5].spool, parts[3].spool);
    EXPECT_EQ(parts[3].spool_offset, 0u);
    EXPECT_EQ(parts[5].spool_offset, contents[3].size());

    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        EXPECT_EQ(static_cast<bool>(parts[i].spool), spooled[i]);
        EXPECT_EQ(parts[i].spool_alone, alone[i]);
        EXPECT_EQ(parts[i].memory.empty(), spooled[i]);
        EXPECT_EQ(parts[i].size, contents[i].size());
        // Compared inside EXPECT_TRUE so that a failure doesn't print 700001 bytes.
        EXPECT_TRUE(content_of(parts[i]) == contents[i]);

        const auto out_path = dir.path / ("out" + std::to_string(i));
        // Opened for reading as well, because read_fd checks the result through this same
        // descriptor.
        platform::unique_handle out(
            ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        // Moves the file position to 4 first: the content has to be written from the current
        // position, not from the start of the file.
        ASSERT_EQ(::write(out.get(), "head", 4), 4);
        http::write_part_content(parts[i], out, out_path.string());
        EXPECT_TRUE(read_fd(out.get(), 4 + contents[i].size()) == "head" + contents[i]);
        EXPECT_EQ(std::filesystem::file_size(out_path), 4 + contents[i].size());

        // A pipe refuses copy_file_range: the fallbacks must give the same bytes.
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        platform::unique_handle read_end(ends[0]);
        platform::unique_handle write_end(ends[1]);
        std::string piped;
        // A pipe holds a limited amount, far less than the largest part, so without a thread
        // reading at the same time the write would block forever.
        std::thread drain([&] {
            char block[65536];
            ssize_t n;
            while ((n = ::read(read_end.get(), block, sizeof block)) > 0) {
                piped.append(block, static_cast<std::size_t>(n));
            }
        });
        http::write_part_content(parts[i], write_end, "a pipe");
        // The reading thread sees the end of the data only once the write end is closed, so
        // closing has to come before join. After join, piped is no longer shared and can be
        // compared.
        write_end.reset();
        drain.join();
        EXPECT_TRUE(piped == contents[i]);
    }
}

TEST(multipart_reader, a_throw_closes_the_spool_files) {
    const temp_dir dir;
    http::multipart_limits limits;
    limits.max_memory_part_bytes = 10;
    limits.spool_dir = dir.path.string();
    // Cut inside the second part, both parts spooled.
    const std::string body = form_of({std::string(100, 'a'), std::string(100, 'b')});
    // The closing delimiter with both its CRLFs is 16 bytes, so cutting 20 also removes the last
    // four 'b' and leaves 96 of the second content.
    const std::string cut = body.substr(0, body.size() - 20);
    const std::size_t fds_before = open_fd_count();
    {
        http::multipart_reader reader(boundary, limits);
        reader.feed(cut);
        // Both contents exceed the limit of 10 bytes, so each part has a spool file of its own.
        EXPECT_EQ(open_fd_count(), fds_before + 2);
        EXPECT_THROW(reader.finish(), std::invalid_argument);
        EXPECT_EQ(open_fd_count(), fds_before) << "released at the throw, not at destruction";
    }
    {
        http::multipart_reader reader(boundary, limits);
        reader.feed(cut);
        // Completes the second part, then starts one whose header line has no colon, so here the
        // error comes from feed and not from finish.
        EXPECT_THROW(reader.feed("\r\n--boundary\r\nbad\r\n\r\n"), std::invalid_argument);
        EXPECT_EQ(open_fd_count(), fds_before) << "released at the throw, not at destruction";
        // The error is final: a reader that has thrown refuses more input instead of going on from
        // a half-parsed state.
        EXPECT_THROW(reader.feed("more"), std::logic_error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(multipart_reader, small_parts_past_the_shared_budget_share_one_spool_file) {
    const temp_dir dir;
    // Shared by both readers through a pointer in the limits, so it is declared before them and
    // before the parts, which keep their share after finish.
    http::memory_budget budget(4096);
    http::multipart_limits limits;
    limits.budget = &budget;
    limits.spool_dir = dir.path.string();
    std::vector<std::string> contents;
    // Each ends in a byte that can't complete a delimiter.
    for (unsigned i = 0; i < 300; ++i) contents.push_back(tricky_content(100 + i % 7, i) + ".");
    // The 300 contents have 101 to 107 bytes, 31197 in total, against a budget of 4096, so most
    // can't stay in memory.
    const std::string body = form_of(contents);
    const std::size_t fds_before = open_fd_count();

    http::multipart_reader first(boundary, limits);
    first.feed(body);
    auto parts = first.finish();
    ASSERT_EQ(parts.size(), contents.size());
    EXPECT_EQ(open_fd_count(), fds_before + 1) << "one spool file for the whole request";
    EXPECT_LE(budget.used_bytes.load(), budget.limit_bytes);
    std::size_t in_memory = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        EXPECT_TRUE(content_of(parts[i]) == contents[i]);
        if (!parts[i].spool) {
            ++in_memory;
        } else {
            // The budget is used up long before the end, so the last part is spooled and stands
            // for the file all the others must share.
            EXPECT_EQ(parts[i].spool, parts.back().spool);
            EXPECT_FALSE(parts[i].spool_alone);
        }
    }
    // With everything in memory or everything on disk, the checks above would say nothing about
    // the change from one to the other.
    EXPECT_GT(in_memory, 0u);
    EXPECT_LT(in_memory, parts.size());

    // While the first request holds the budget, another one's parts go to disk at once.
    http::multipart_reader second(boundary, limits);
    const std::string later = tricky_content(1000, 7);
    // The body is a temporary that is gone after this statement, so finish has to work from what
    // the reader took over during feed.
    second.feed(form_of({later}));
    auto more = second.finish();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_TRUE(more[0].spool);
    EXPECT_TRUE(content_of(more[0]) == later);

    // Released content gives its memory and descriptors back.
    for (auto& part : parts) http::release_content(part);
    // These parts are destroyed without release_content, which has to close their spool file just
    // the same.
    more.clear();
    EXPECT_EQ(budget.used_bytes.load(), 0u);
    // Both readers still exist at this point, so the count also shows that they hold no descriptor
    // after finish.
    EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
