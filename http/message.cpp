/*
 * Folds only A to Z, whatever the locale, so header lookup ignores case but leaves other bytes
 * alone.
 */
#include "http/message.h"

#include <algorithm>

namespace http {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::optional<std::string_view> request::header_value(std::string_view name) const {
    for (const auto& h : headers) {
        // The view points into `headers` and is valid only while they stay unchanged.
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

}  // namespace http
