#pragma once
// Records described once, used both ways: decoding a JSON body into a record and writing a record as
// a JSON object with its members in declaration order.
//
// A record opts in with a free function found by argument-dependent lookup:
//
//     struct LoginRequest { std::string Username; std::string Password; };
//     template <class F> void Fields(F& f, LoginRequest& r) {
//         f("username", r.Username);
//         f("password", r.Password);
//     }
//
// Writing: `f("name", member, json::kOmitEmpty)` leaves the member out when it is empty, false or 0.
// Decoding follows the usual rules of our JSON bodies: member names match without regard to letter
// case (an exact match is preferred), unknown members are ignored, `null` leaves the zero value, and a
// JSON type that does not fit the field fails the whole decode.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/shared/json/json.hpp"
#include "internal/shared/result.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::json {

enum FieldFlag { kNone = 0, kOmitEmpty = 1 };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {
struct ProbeVisitor {
    template <class M>
    void operator()(std::string_view, M&, int = 0) {}
};
}  // namespace detail

template <class T>
concept Record = requires(detail::ProbeVisitor& v, T& r) {
    Fields(v, r);
};

// Parses one JSON value; the error tells where the text stops being JSON. A text nested deeper
// than kMaxDepth is refused before anything is built.
Result<OrderedJson> ParseText(std::string_view text);
// The same for a text a client sends (a request body), which may also hold at most kMaxBodyValues
// values; ParseBodySorted gives the document with sorted object members. With Members::Unique an
// object that names a member twice, in any ASCII letter case, makes the text unparsable (the binder
// would otherwise take one of them without a word).
enum class Members { Any, Unique };
Result<OrderedJson> ParseBody(std::string_view text, Members members = Members::Any);
Result<Json> ParseBodySorted(std::string_view text);

// ---------------------------------------------------------------- writing

template <class T>
OrderedJson ToJson(const T& value);

namespace detail {

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<T>)
        return v == 0;
    else if constexpr (std::is_same_v<T, std::string>)
        return v.empty();
    else if constexpr (IsVector<T>::value || IsMap<T>::value)
        return v.empty();
    else if constexpr (IsOptional<T>::value)
        return !v.has_value();
    else if constexpr (std::is_same_v<T, OrderedJson> || std::is_same_v<T, Json>)
        return v.is_null();
    else
        return false;
}

struct Writer {
    OrderedJson* out;
    template <class M>
    void operator()(std::string_view name, const M& member, int flags = kNone) {
        if ((flags & kOmitEmpty) && isEmptyValue(member)) return;
        (*out)[std::string(name)] = ToJson(member);
    }
};

}  // namespace detail

template <class T>
OrderedJson ToJson(const T& value) {
    if constexpr (std::is_same_v<T, OrderedJson>) {
        return value;
    } else if constexpr (std::is_same_v<T, Json>) {
        return OrderedJson(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_arithmetic_v<T>) {
        return OrderedJson(value);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return OrderedJson(std::string(std::string_view(value)));
    } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
        return OrderedJson(FormatTime(value));
    } else if constexpr (IsOptional<T>::value) {
        return value ? ToJson(*value) : OrderedJson(nullptr);
    } else if constexpr (IsVector<T>::value) {
        OrderedJson a = OrderedJson::array();
        for (const auto& item : value) a.push_back(ToJson(item));
        return a;
    } else if constexpr (IsMap<T>::value) {
        OrderedJson o = OrderedJson::object();  // std::map iterates in key order
        for (const auto& [k, v] : value) o[k] = ToJson(v);
        return o;
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        OrderedJson o = OrderedJson::object();
        detail::Writer w{&o};
        Fields(w, const_cast<T&>(value));
        return o;
    }
}

// The compact text of a record or value.
template <class T>
std::string Write(const T& value) {
    return Dump(ToJson(value));
}

// ---------------------------------------------------------------- decoding

template <class T>
Result<> Decode(const OrderedJson& j, T& out, std::string_view where = {});

namespace detail {

inline const char* kindName(const OrderedJson& j) {
    switch (j.type()) {
        case nlohmann::detail::value_t::object:
            return "object";
        case nlohmann::detail::value_t::array:
            return "array";
        case nlohmann::detail::value_t::string:
            return "string";
        case nlohmann::detail::value_t::boolean:
            return "bool";
        case nlohmann::detail::value_t::null:
            return "null";
        default:
            return "number";
    }
}

inline std::unexpected<Error> mismatch(const OrderedJson& j, std::string_view where, std::string_view want) {
    if (where.empty()) return Failf("json: cannot unmarshal {} into value of type {}", kindName(j), want);
    return Failf("json: cannot unmarshal {} into field {} of type {}", kindName(j), where, want);
}

struct FieldCollector {
    std::vector<std::pair<std::string_view, std::function<Result<>(const OrderedJson&)>>> fields;
    template <class M>
    void operator()(std::string_view name, M& member, int = kNone) {
        fields.emplace_back(name, [&member, name](const OrderedJson& j) { return Decode(j, member, name); });
    }
};

}  // namespace detail

template <class T>
Result<> Decode(const OrderedJson& j, T& out, std::string_view where) {
    if (j.is_null()) {
        if constexpr (IsOptional<T>::value) out.reset();
        return {};  // null leaves the zero value
    }
    if constexpr (std::is_same_v<T, OrderedJson>) {
        out = j;
        return {};
    } else if constexpr (std::is_same_v<T, Json>) {
        out = Json(j);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return detail::mismatch(j, where, "string");
        out = j.template get<std::string>();
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return detail::mismatch(j, where, "bool");
        out = j.template get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_number_integer() && !j.is_number_unsigned()) {
            int64_t v = j.template get<int64_t>();
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
                return detail::mismatch(j, where, "integer");
            out = static_cast<T>(v);
            return {};
        }
        if (j.is_number_unsigned()) {
            uint64_t v = j.template get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return detail::mismatch(j, where, "integer");
            out = static_cast<T>(v);
            return {};
        }
        return detail::mismatch(j, where, "integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return detail::mismatch(j, where, "number");
        out = j.template get<T>();
        return {};
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type v{};
        if (auto r = Decode(j, v, where); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) return detail::mismatch(j, where, "array");
        T items;
        items.reserve(j.size());
        for (const auto& e : j) {
            typename T::value_type v{};
            if (auto r = Decode(e, v, where); !r) return r;
            items.push_back(std::move(v));
        }
        out = std::move(items);
        return {};
    } else if constexpr (IsMap<T>::value) {
        if (!j.is_object()) return detail::mismatch(j, where, "object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename T::mapped_type v{};
            if (auto r = Decode(it.value(), v, where); !r) return r;
            out[it.key()] = std::move(v);
        }
        return {};
    } else {
        static_assert(Record<T>, "no JSON decoding for this type");
        if (!j.is_object()) return detail::mismatch(j, where, "object");
        detail::FieldCollector c;
        Fields(c, out);
        Result<> first;
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& key = it.key();
            auto field =
                std::find_if(c.fields.begin(), c.fields.end(), [&](auto& f) { return f.first == key; });
            if (field == c.fields.end())
                field = std::find_if(c.fields.begin(), c.fields.end(),
                                     [&](auto& f) { return shared::text::EqualFold(f.first, key); });
            if (field == c.fields.end()) continue;
            if (auto r = field->second(it.value()); !r && first) first = r;
        }
        return first;
    }
}

namespace detail {
// After a large text, hands the memory its parsed document used back to the system (see json.cpp).
void releaseAfterParse(size_t textBytes);
}  // namespace detail

// Parses `text` (a request body or a file of ours, within the bounds of ParseBody) as one JSON
// value and decodes it into `out`. A document wanted whole is parsed straight into its own kind,
// without a second copy.
template <class T>
Result<> Parse(std::string_view text, T& out, Members members = Members::Any) {
    struct Release {
        size_t bytes;
        ~Release() { detail::releaseAfterParse(bytes); }
    } release{text.size()};  // runs once the parsed document is gone
    if constexpr (std::is_same_v<T, Json>) {
        if (members == Members::Unique) {  // the sorted document keeps one of two equal names
            auto j = ParseBody(text, members);
            if (!j) return std::unexpected(j.error());
            out = Json(*j);
            return {};
        }
        auto j = ParseBodySorted(text);
        if (!j) return std::unexpected(j.error());
        out = std::move(*j);
        return {};
    } else {
        auto j = ParseBody(text, members);
        if (!j) return std::unexpected(j.error());
        if constexpr (std::is_same_v<T, OrderedJson>) {
            out = std::move(*j);
            return {};
        } else {
            return Decode(*j, out);
        }
    }
}

}  // namespace taviro::json
