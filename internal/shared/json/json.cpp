#include "internal/shared/json/json.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/text/text.hpp"

#include <malloc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace taviro::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Writes `v` at nesting level `depth`; false as soon as the text grows past `limit` (what was
// written so far is then of no use). Parsed documents are at most kMaxDepth deep, so the recursion
// is bounded.
template <class J>
bool write(std::string& out, const J& v, std::string_view indent, size_t depth, size_t limit) {
    auto newline = [&](size_t d) {
        if (indent.empty()) return;
        out.push_back('\n');
        for (size_t k = 0; k < d; ++k) out.append(indent);
    };
    switch (v.type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded:
            out.append("null");
            break;
        case nlohmann::detail::value_t::boolean:
            out.append(v.template get<bool>() ? "true" : "false");
            break;
        case nlohmann::detail::value_t::number_integer: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::detail::value_t::number_unsigned: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::detail::value_t::number_float:
            AppendFloat(out, v.template get<double>());
            break;
        case nlohmann::detail::value_t::string:
            AppendString(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::detail::value_t::binary:
            out.append("null");
            break;
        case nlohmann::detail::value_t::array: {
            if (v.empty()) {
                out.append("[]");
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                if (!write(out, item, indent, depth + 1, limit)) return false;
            }
            newline(depth);
            out.push_back(']');
            break;
        }
        case nlohmann::detail::value_t::object: {
            if (v.empty()) {
                out.append("{}");
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                AppendString(out, it.key());
                out.push_back(':');
                if (!indent.empty()) out.push_back(' ');
                if (!write(out, it.value(), indent, depth + 1, limit)) return false;
            }
            newline(depth);
            out.push_back('}');
            break;
        }
    }
    return out.size() <= limit;
}

// Refuses, before anything is built, a text nested deeper than kMaxDepth or (for texts a client
// sends) holding more than `maxValues` values. One pass without recursion; brackets, commas and
// colons inside strings do not count. The value count is an upper bound: every container, every
// comma and every colon counts one.
Result<> checkShape(std::string_view text, size_t maxValues) {
    size_t depth = 0;
    size_t values = 1;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) return Failf("JSON nested deeper than {} levels", kMaxDepth);
                [[fallthrough]];
            case ',':
            case ':':
                if (++values > maxValues) return Failf("JSON text of more than {} values", maxValues);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

// Notes, while a text is parsed, whether an object names a member twice, in any ASCII letter case
// (the case the record binder ignores when it matches members).
class RepeatedMembers {
  public:
    template <class J>
    bool operator()(int, nlohmann::detail::parse_event_t event, J& parsed) {
        using E = nlohmann::detail::parse_event_t;
        if (event == E::object_start) {
            open_.emplace_back();
        } else if (event == E::object_end) {
            if (!open_.empty()) open_.pop_back();
        } else if (event == E::key && !open_.empty() && parsed.is_string()) {
            if (!open_.back()
                     .insert(shared::text::ToLower(parsed.template get_ref<const std::string&>()))
                     .second)
                found_ = true;
        }
        return true;
    }
    [[nodiscard]] bool Found() const { return found_; }

  private:
    std::vector<std::unordered_set<std::string>> open_;  // the member names of each open object
    bool found_ = false;
};

template <class J>
Result<J> parseChecked(std::string_view text, size_t maxValues, Members members = Members::Any) {
    if (auto shape = checkShape(text, maxValues); !shape) return std::unexpected(shape.error());
    try {
        if (members == Members::Any) return J::parse(text);
        RepeatedMembers repeated;
        J doc = J::parse(text, std::ref(repeated));
        if (repeated.Found()) return Fail("JSON object names a member twice");
        return doc;
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        if (auto close = what.find("] ");
            what.starts_with("[json.exception") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return Failf("invalid JSON: {}", what);
    }
}

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

}  // namespace

// The bytes written as they are inside a JSON string: printable ASCII except the quote, the
// backslash and the three HTML-significant characters.
constexpr std::array<bool, 256> kPlainASCII = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
    return plain;
}();

void AppendString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // A run of printable ASCII that needs no escape is copied whole.
        size_t plain = i;
        while (plain < s.size() && kPlainASCII[static_cast<unsigned char>(s[plain])]) ++plain;
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '<':
                case '>':
                case '&':
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    break;
                default:
                    if (c < 0x20) {
                        out.append("\\u00");
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
    if (std::isnan(f) || std::isinf(f)) {  // not representable in JSON
        out.append("null");
        return;
    }
    char buf[64];
    double a = std::fabs(f);
    std::to_chars_result r;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    }
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out.append(text);
}

Result<OrderedJson> ParseText(std::string_view text) {
    return parseChecked<OrderedJson>(text, kNoLimit);
}
Result<OrderedJson> ParseBody(std::string_view text, Members members) {
    return parseChecked<OrderedJson>(text, kMaxBodyValues, members);
}
Result<Json> ParseBodySorted(std::string_view text) {
    return parseChecked<Json>(text, kMaxBodyValues);
}

void detail::releaseAfterParse(size_t textBytes) {
    // A document costs tens of bytes per value in many small blocks, spread over the allocator's
    // per-thread arenas; freed, they would stay with the process. Past a megabyte of text, hand
    // the free pages back at once, so a burst of large bodies does not leave the process large.
    constexpr size_t kLargeText = 1 << 20;
    if (textBytes >= kLargeText) ::malloc_trim(0);
}

std::string Dump(const Json& value) {
    std::string out;
    (void)write(out, value, {}, 0, kNoLimit);
    return out;
}
std::string Dump(const OrderedJson& value) {
    std::string out;
    (void)write(out, value, {}, 0, kNoLimit);
    return out;
}
std::string DumpIndent(const Json& value, std::string_view indent) {
    std::string out;
    (void)write(out, value, indent, 0, kNoLimit);
    return out;
}
std::string DumpIndent(const OrderedJson& value, std::string_view indent) {
    std::string out;
    (void)write(out, value, indent, 0, kNoLimit);
    return out;
}
std::optional<std::string> DumpIndent(const Json& value, std::string_view indent, size_t maxBytes) {
    std::string out;
    if (!write(out, value, indent, 0, maxBytes)) return std::nullopt;
    return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
    auto frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm local{};
    localtime_r(&secs, &local);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace taviro::json
