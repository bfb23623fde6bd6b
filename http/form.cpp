#include "http/form.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "http/refusals.h"

namespace http {

namespace {

/// Longest media type that a refusal names.
constexpr std::size_t max_named_type_bytes = 80;

/// Why a body of `content_type` is refused, naming its media type (not its parameters).
std::string not_a_form(std::string_view content_type) {
    std::string type;
    for (const char c : content_type.substr(0, content_type.find(';'))) {
        if (c > ' ' && c < 0x7f && type.size() < max_named_type_bytes) type += c;
    }
    if (type.empty()) return "the body has no media type; it must be multipart/form-data.";
    return "the body is " + type + ", not multipart/form-data.";
}

}  // namespace

body_handler form_body(form_handler handle, multipart_limits limits) {
    return [handle = std::move(handle), limits](const request& req) -> body_consumer {
        const auto content_type = req.header_value("Content-Type");
        const auto boundary = form_data_boundary(content_type.value_or(""));
        if (!boundary) throw unsupported_media_type(not_a_form(content_type.value_or("")));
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
