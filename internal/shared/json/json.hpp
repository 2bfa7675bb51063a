#pragma once
// The one JSON writer for answers and for files we write. Compact or indented output; strings escape
// `&`, `<`, `>` as \u0026, \u003c, \u003e, and U+2028/U+2029, and invalid UTF-8 becomes \ufffd.
// Numbers: integers as integers; floats in their shortest round-trip form, whole values without a
// decimal point (0, 12, 12.3), exponent form only below 1e-6 or from 1e21 on (1e-07, 1e+21).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taviro::json {

using Json = nlohmann::json;                 // objects with sorted members (maps)
using OrderedJson = nlohmann::ordered_json;  // objects with members in insertion order (records)

// Bounds of every JSON text we read (record.hpp). A text nested deeper than kMaxDepth is refused
// before anything is built, so nothing that walks a document (conversion, comparison, the writer
// below) recurses further than that, whatever a client sends.
inline constexpr size_t kMaxDepth = 64;
// A request body also holds at most this many values (containers, elements, object keys and
// values). A parsed value costs tens of bytes, so this bounds what parsing one body can cost
// (some 10 MiB) whatever the body's size; no body of ours comes near it.
inline constexpr size_t kMaxBodyValues = 131072;

std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);
// Indented with `indent` per level, a line break after each member, "key": value.
std::string DumpIndent(const Json& value, std::string_view indent);
std::string DumpIndent(const OrderedJson& value, std::string_view indent);
// The same, or nothing when the text would be longer than `maxBytes`: writing stops there, so a
// document too large to write costs no more than that.
std::optional<std::string> DumpIndent(const Json& value, std::string_view indent, size_t maxBytes);

// Appends `text` as a JSON string literal (with the quotes).
void AppendString(std::string& out, std::string_view text);
// Appends a float in the form described above.
void AppendFloat(std::string& out, double value);

// A point in time as JSON writes it: RFC 3339 in local time with the fractional seconds (up to nine
// digits, trailing zeros dropped) and the zone offset, or Z when the offset is zero
// ("2024-05-01T12:30:45.5+02:00").
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace taviro::json
