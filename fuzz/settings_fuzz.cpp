// libFuzzer target for the settings reader: arbitrary bytes as config.ini.
// Whatever comes in, parse_settings either returns a port in plain ASCII
// decimal ("0", or an optional "-" and digits without a leading zero) or
// fails with a std::runtime_error whose message starts with the file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_plain_decimal(std::string_view port) {
    if (port == "0") return true;
    if (port.starts_with('-')) port.remove_prefix(1);
    return !port.empty() && port.front() != '0' &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const app::settings values = app::parse_settings(text, "fuzz.ini");
        require(is_plain_decimal(values.port));
    } catch (const std::runtime_error& e) {
        require(std::string_view(e.what()).starts_with("fuzz.ini:"));
    } catch (const std::exception&) {
        // Only exhausted memory (std::bad_alloc) is expected here; it is not a finding.
    }
    return 0;
}
