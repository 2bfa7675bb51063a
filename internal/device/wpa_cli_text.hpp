#pragma once
// Text as `wpa_cli` prints it. Values that may hold any byte (an SSID above all) come out escaped:
// a backslash before `\` and `"`, `\e`, `\n`, `\r` and `\t` for those control characters, and `\xHH`
// (two hexadecimal digits) for every other byte outside printable ASCII.

#include <string>
#include <string_view>

namespace taviro::device {

// The bytes `text` stands for. A backslash that starts none of the escapes above (an unknown letter,
// `\x` without two hexadecimal digits, a backslash at the end) is kept as it stands, with what
// follows it. The result may hold any byte, invalid UTF-8 included: the JSON writer shows such bytes
// as U+FFFD.
[[nodiscard]] std::string DecodeWpaCliText(std::string_view text);

}  // namespace taviro::device
