// Feeds arbitrary bodies to the multipart reader in chunks whose sizes come
// from the input's first bytes, and checks that the chunking never changes
// the outcome: the same parts with the same content, or the same error. Small
// memory limits send most parts through spool files and write_part_content.
#include <sys/mman.h>
#include <unistd.h>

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

std::string content_of(const http::form_part& part) {
    const platform::unique_handle out(::memfd_create("multipart_fuzz", MFD_CLOEXEC));
    if (!out) std::abort();
    http::write_part_content(part, out, "multipart_fuzz");
    std::string content(part.size, '\0');
    if (::pread(out.get(), content.data(), content.size(), 0) !=
        static_cast<ssize_t>(content.size())) {
        std::abort();
    }
    return content;
}

outcome parse(std::string_view body, std::string_view sizes) {
    http::multipart_limits limits;
    limits.max_part_header_bytes = 256;
    limits.max_parts = 16;
    limits.max_memory_part_bytes = 32;
    limits.max_memory_total_bytes = 64;
    outcome result;
    try {
        http::multipart_reader reader("boundary", limits);
        for (std::size_t i = 0; !body.empty(); ++i) {
            const std::size_t n =
                sizes.empty() ? body.size()
                              : chunk_size(static_cast<unsigned char>(sizes[i % sizes.size()]));
            reader.feed(body.substr(0, n));
            body.remove_prefix(std::min(n, body.size()));
        }
        for (const auto& part : reader.finish()) {
            if (part.spool ? !part.memory.empty() : part.memory.size() != part.size) std::abort();
            result.parts.push_back(part.name + '\0' + part.filename.value_or("<none>") + '\0' +
                                   part.content_type + '\0' + content_of(part));
        }
    } catch (const std::length_error& e) {
        result.error = std::string("length_error: ") + e.what();
    } catch (const std::invalid_argument& e) {
        result.error = std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        result.error = std::string("exception: ") + e.what();
    }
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
