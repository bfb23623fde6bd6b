#include "web/pages.h"

namespace web {

std::string build_index_html(std::string_view target_dir) {
    std::string page =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "  <meta charset=\"UTF-8\">\n"
        "  <title>Upload to Quenbrook</title>\n"
        "</head>\n"
        "<body>\n"
        "  <h1>Upload files</h1>\n"
        "  <form action=\"/upload\" method=\"POST\" enctype=\"multipart/form-data\">\n"
        "    <input type=\"file\" name=\"files\" multiple required>\n"
        "    <button type=\"submit\">Upload</button>\n"
        "  </form>\n"
        "  <p>Files will be saved to: ";
    page += target_dir;
    page +=
        "</p>\n"
        "  <p><a href=\"/report\">View current folder inventory</a></p>\n"
        "</body>\n"
        "</html>\n";
    return page;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so `text` must not be empty; the loop in valid_utf8
    // guarantees that.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte only. Four leads narrow them: E0 80 and F0 80 would start
    // overlong forms, ED A0 a surrogate, F4 90 a value above U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // Must precede byte(1): a sequence cut off by the end of the text is invalid.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Dropping one byte keeps a valid character that follows a broken lead: C3 41 becomes
            // U+FFFD and "A", while a trailing E2 86 becomes two U+FFFD.
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::string list_page_start(std::string_view heading) {
    std::string start = "<html><body><h2>";
    start += heading;
    start += "</h2><ul>";
    return start;
}

void append_list_page_item(std::string& page, std::string_view line) {
    // valid_utf8 and html_escape in one pass, copying runs that need neither.
    page += "<li>";
    std::size_t run = 0;
    std::size_t i = 0;
    const auto flush = [&] { page.append(line.substr(run, i - run)); };
    while (i < line.size()) {
        const char c = line[i];
        const char* reference = http::html_reference(c);
        if (reference != nullptr) {
            flush();
            page += reference;
            run = ++i;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            ++i;
        } else if (const std::size_t n = utf8_sequence_length(line.substr(i)); n != 0) {
            i += n;
        } else {
            flush();
            page += "\xEF\xBF\xBD";
            run = ++i;
        }
    }
    flush();
    page += "</li>";
}

std::string_view list_page_end() {
    return "</ul><p><a href=\"/\">Back to upload</a></p></body></html>";
}

std::string render_list_page(std::string_view heading, const std::vector<std::string>& lines) {
    std::string page = list_page_start(heading);
    for (const auto& line : lines) append_list_page_item(page, line);
    page += list_page_end();
    return page;
}

}  // namespace web
