#include "http/form.h"

#include <memory>
#include <stdexcept>

namespace http {

body_handler form_body(form_handler handle, multipart_limits limits) {
    return [handle = std::move(handle), limits](const request& req) -> body_consumer {
        const auto content_type = req.header_value("Content-Type");
        const auto boundary = form_data_boundary(content_type.value_or(""));
        if (!boundary) throw std::domain_error("the body is not multipart/form-data");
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
