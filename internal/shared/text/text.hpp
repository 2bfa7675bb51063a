#pragma once
// Small text rules shared across the code: white space trimmed the one way, names compared without
// regard to ASCII letter case (and lower-cased the one way), control characters found the one way, and text
// made safe to place inside an HTML fragment.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taviro::shared::text {

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// `s` without leading and trailing ASCII white space.
[[nodiscard]] inline std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `c` in lower case if it is an ASCII capital, else unchanged. ASCII only: the names compared here
// (paths, members, headers, extensions) are ASCII, and the C library's tolower asks the locale for
// every character.
[[nodiscard]] inline constexpr char ToLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// `s` with its ASCII capitals in lower case.
[[nodiscard]] inline std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLower(c);
    return out;
}

// True when `a` and `b` differ at most in the letter case of ASCII letters.
[[nodiscard]] inline bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

// An ASCII control character: a byte below 0x20, or DEL.
[[nodiscard]] inline constexpr bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Whether `s` holds an ASCII control character: such text cannot go onto one line of a file a
// device program reads (networkd's, wpa_supplicant's), nor into a header.
[[nodiscard]] inline bool HasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return IsControl(static_cast<unsigned char>(ch)); });
}

// `s` with &, <, >, " and ' written as the entities &amp; &lt; &gt; &#34; &#39;, so that it reads as
// text inside an element or a quoted attribute.
[[nodiscard]] std::string EscapeHTML(std::string_view s);

// A whole decimal number from `low` to `high` and nothing else (no sign but "-", no space, no
// fraction); nullopt otherwise, also when it does not fit.
[[nodiscard]] std::optional<int64_t> ParseDecimal(std::string_view text, int64_t low, int64_t high);

}  // namespace taviro::shared::text
