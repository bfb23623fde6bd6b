#include "http/form.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace http {

namespace {

/// Longest media type that a refusal names.
constexpr std::size_t max_named_type_bytes = 80;

/// The media type of `content_type` (not its parameters), as a refusal names it.
std::string named_type(std::string_view content_type) {
    std::string type;
    for (const char c : content_type.substr(0, content_type.find(';'))) {
        if (c > ' ' && c < 0x7f && type.size() < max_named_type_bytes) type += c;
    }
    return type;
}

/// Why a body of `content_type` is refused, naming its media type.
std::string not_a_form(std::string_view content_type) {
    const std::string type = named_type(content_type);
    if (type.empty()) return "the body has no media type; it must be multipart/form-data.";
    return "the body is " + type + ", not multipart/form-data.";
}

/// Whether `req` comes from wget, which posts a body only as it is (marked
/// urlencoded unless told otherwise) and has no way to make a form of files.
bool from_wget(const request& req) {
    const auto agent = req.header_value("User-Agent");
    return agent && agent->starts_with("Wget/");
}

/// What wget's user can do instead, naming the media type wget sent.
std::string wget_cannot(std::string_view content_type) {
    const std::string type = named_type(content_type);
    return "wget can't send multipart/form-data (it sent " +
           (type.empty() ? "no media type" : type) +
           "); curl -F or HTTPie's form mode (http -f POST URL files@FILE) can.";
}

}  // namespace

body_handler form_body(form_handler handle, multipart_limits limits) {
    return [handle = std::move(handle), limits](const request& req) -> body_consumer {
        const auto content_type = req.header_value("Content-Type");
        const auto boundary = form_data_boundary(content_type.value_or(""));
        if (!boundary) {
            const std::string_view type = content_type.value_or("");
            throw std::domain_error(from_wget(req) ? wget_cannot(type) : not_a_form(type));
        }
        auto reader = std::make_shared<multipart_reader>(*boundary, limits);
        body_consumer consumer;
        consumer.on_data = [reader](std::string_view chunk) { reader->feed(chunk); };
        consumer.on_end = [reader, &req, handle]() {
            std::vector<form_part> parts = reader->finish();
            return handle(req, parts);
        };
        return consumer;
    };
}

}  // namespace http
