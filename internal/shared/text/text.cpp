/*
 * Escapes text for HTML and parses bounded decimal numbers, neither depending on the locale.
 */
#include "internal/shared/text/text.hpp"

#include <charconv>

namespace taviro::shared::text {

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::optional<int64_t> ParseDecimal(std::string_view text, int64_t low, int64_t high) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check refuses trailing characters, as in "12a", and ec reports a number too large
    // for int64_t. Both bounds are included.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
        return std::nullopt;
    return n;
}

}  // namespace taviro::shared::text
