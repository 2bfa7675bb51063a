/*
 * Reads values out of the request and writes the answer's headers and body into the response that
 * the Ctx refers to. Lookups scan the raw headers or query at each call and take the first match,
 * so nothing parsed is cached. The answer methods can be called in any order, and a later body
 * replaces an earlier one. Locals sit apart from both, in fixed slots or a map, and last as long
 * as the Ctx.
 */
#include "internal/shared/http/ctx.hpp"

#include <algorithm>

#include "internal/shared/text/text.hpp"

namespace taviro::shared::http {

// An absent header and one with an empty value look the same to the caller.
std::string Ctx::Get(std::string_view name) const {
    const std::string* v = FindHeader(req_.headers, name);
    return v ? *v : std::string();
}

std::string Ctx::Cookies(std::string_view name) const {
    return std::string(CookieView(name));
}

std::string_view Ctx::CookieView(std::string_view name) const {
    // Cookie: a=1; b=2   (every Cookie header is searched)
    for (const auto& [k, v] : req_.headers) {
        // Header names ignore letter case, while the cookie name below must match exactly.
        if (!text::EqualFold(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            // `rest` moves past this pair before any `continue`, so a skipped pair cannot loop
            // forever.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
            while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
            // Only the first "=" splits, so "a=b=c" gives cookie "a" the value "b=c".
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            std::string_view value = pair.substr(eq + 1);
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// `fallback` is used only when the name is missing. For "a&b=2", "a" is present without a value
// and gives an empty string, as does a value that cannot be decoded. A key that cannot be decoded
// is skipped.
std::string Ctx::Query(std::string_view name, std::string_view fallback) const {
    std::string_view rest = req_.rawQuery;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = PercentDecode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return {};
        auto value = PercentDecode(pair.substr(eq + 1), true);
        return value ? *value : std::string();
    }
    return std::string(fallback);
}

std::string Ctx::Params(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

namespace {

// The slot of a key of kSlottedLocals, or -1.
int slotOf(std::string_view key) {
    for (size_t i = 0; i < kSlottedLocals.size(); ++i)
        if (key == kSlottedLocals[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

void Ctx::Locals(std::string_view key, std::string value) {
    if (const int slot = slotOf(key); slot >= 0) {
        slots_[static_cast<size_t>(slot)] = std::move(value);
        // The bit records that the slot was set, so an empty value still differs from none.
        // "username" has index 2 and sets bit value 4.
        slotsSet_ |= 1u << slot;
        return;
    }
    if (auto it = locals_.find(key); it != locals_.end())
        it->second = std::move(value);
    else
        locals_.emplace(std::string(key), std::move(value));
}

// The pointer refers to the stored string, so setting the same key again changes what it shows.
const std::string* Ctx::Locals(std::string_view key) const {
    if (const int slot = slotOf(key); slot >= 0)
        return slotsSet_ & (1u << slot) ? &slots_[static_cast<size_t>(slot)] : nullptr;
    auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : &it->second;
}

// Parameters after ";" are ignored, so "application/json; charset=utf-8" passes. A missing header
// gives an empty type and fails.
Result<> Ctx::requireJSONContent() const {
    std::string type = Get("Content-Type");
    std::string_view t = type;
    if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (text::EqualFold(t, "application/json")) return {};
    return Fail("Unprocessable Entity");
}

// A CR or LF would end the header line early and let the rest be read as another header; a colon
// would end the name early.
bool Ctx::Set(std::string_view name, std::string_view value) {
    if (name.find_first_of("\r\n:") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string_view::npos)
        return false;
    SetHeader(res_.headers, name, value);
    return true;
}

void Ctx::Cookie(const http::Cookie& c) {
    std::string v = c.name + "=" + c.value;
    if (!c.path.empty()) v += "; Path=" + c.path;
    if (c.expires) v += "; Expires=" + HTTPDate(*c.expires);
    if (c.httpOnly) v += "; HttpOnly";
    if (c.secure) v += "; Secure";
    if (!c.sameSite.empty()) v += "; SameSite=" + c.sameSite;
    // Checks the joined text, so a line break in any part drops the whole cookie, without a sign
    // to the caller.
    if (v.find_first_of("\r\n") != std::string::npos) return;
    // Appended rather than set, because each cookie needs its own Set-Cookie header and replacing
    // would lose earlier ones.
    res_.headers.emplace_back("Set-Cookie", std::move(v));
}

void Ctx::JSON(const json::OrderedJson& value) {
    SetHeader(res_.headers, "Content-Type", "application/json");
    res_.body = json::Dump(value);
}

void Ctx::JSON(const json::Json& value) {
    SetHeader(res_.headers, "Content-Type", "application/json");
    res_.body = json::Dump(value);
}

void Ctx::Error(int status, std::string_view message) {
    Status(status).JSON(json::OrderedJson{{"error", message}});
}

// The text is not checked, so the caller must pass complete, valid JSON.
void Ctx::JSONText(std::string body) {
    SetHeader(res_.headers, "Content-Type", "application/json");
    res_.body = std::move(body);
}

// Keeps a Content-Type set earlier, so a handler sending another type must set it before this
// call.
void Ctx::Send(std::string body) {
    if (!FindHeader(res_.headers, "Content-Type"))
        SetHeader(res_.headers, "Content-Type", "text/plain; charset=utf-8");
    res_.body = std::move(body);
}

// A refused location leaves status and body as they were, so no redirect goes out without its
// target.
void Ctx::Redirect(std::string_view location, int status) {
    if (!Set("Location", location)) return;
    res_.status = status;
    res_.body.clear();
}

// Sets neither status nor headers, which remain the caller's to fill in.
void Ctx::SendFileBody(FileBody file) {
    res_.file = std::move(file);
}

}  // namespace taviro::shared::http
