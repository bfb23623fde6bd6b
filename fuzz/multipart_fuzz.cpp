// Feeds arbitrary bodies to the multipart parser in chunks whose sizes come
// from the input's first bytes, and checks that the chunking never changes
// the outcome: the same events (parts with the same headers and content) or
// the same error, with content only ever told between a part's begin and its
// end. The parser touches no file: its events are recorded in memory.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

// The input's first bytes give the chunk sizes, used in turn.
constexpr std::size_t chunk_size_bytes = 4;

struct outcome {
    std::string error;  ///< exception kind and text; empty when the body parsed
    std::vector<std::string> parts;

    bool operator==(const outcome&) const = default;
};

std::size_t chunk_size(unsigned char b) {
    const std::size_t n = (b & 0x7fu) + 1;
    return b & 0x80u ? n * 61 : n;
}

outcome parse(std::string_view body, std::string_view sizes) {
    outcome result;
    bool in_part = false;
    http::part_events events{[&](http::part_head head) {
                                 if (in_part) std::abort();
                                 in_part = true;
                                 result.parts.push_back(head.name + '\0' +
                                                        head.filename.value_or("<none>") + '\0' +
                                                        head.content_type + '\0');
                             },
                             [&](std::string_view bytes) {
                                 if (!in_part) std::abort();
                                 result.parts.back().append(bytes);
                             },
                             [&] {
                                 if (!in_part) std::abort();
                                 in_part = false;
                             }};
    try {
        http::multipart_parser parser("boundary", {256, 16}, std::move(events));
        for (std::size_t i = 0; !body.empty(); ++i) {
            const std::size_t n =
                sizes.empty() ? body.size()
                              : chunk_size(static_cast<unsigned char>(sizes[i % sizes.size()]));
            parser.feed(body.substr(0, n));
            body.remove_prefix(std::min(n, body.size()));
        }
        parser.finish();
        if (in_part) std::abort();
    } catch (const std::length_error& e) {
        result.error = std::string("length_error: ") + e.what();
    } catch (const std::invalid_argument& e) {
        result.error = std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        result.error = std::string("exception: ") + e.what();
    }
    // What was told before a failure depends on where the chunks end (bytes
    // that may begin a delimiter are held back), so a failure compares by its
    // error alone.
    if (!result.error.empty()) result.parts.clear();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < chunk_size_bytes) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view sizes = input.substr(0, chunk_size_bytes);
    const std::string_view body = input.substr(chunk_size_bytes);
    if (!(parse(body, sizes) == parse(body, {}))) std::abort();
    return 0;
}
