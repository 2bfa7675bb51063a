// The body binder: a request body bound into a record by Ctx::BodyParser (Content-Type check,
// json::Parse, json::Decode), reached through a route of a real App. Any body either fails to
// bind or binds to a record that the JSON writer writes back and that binds again to the same
// values; a body that is not declared JSON never binds; a JSON body nested deeper than 64 levels
// never binds (and costs no recursion: a deep seed would otherwise exhaust the stack).
//
// Input: byte 0 picks the Content-Type; the rest is the body.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/json/record.hpp"

namespace http = taviro::shared::http;
namespace json = taviro::json;

namespace {

[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_body_binder", what);
}

// The deepest nesting of a valid JSON text as the library's own event parser sees it (without
// recursion); 0 for a text that is not JSON.
size_t nesting(std::string_view text) {
    struct Depth : nlohmann::json_sax<json::Json> {
        size_t depth = 0, deepest = 0;
        bool open() {
            deepest = std::max(deepest, ++depth);
            return true;
        }
        bool close() {
            --depth;
            return true;
        }
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return open(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override { return open(); }
        bool end_array() override { return close(); }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } sax;
    if (!json::Json::sax_parse(text, &sax)) return 0;
    return sax.deepest;
}

// Every kind of member our request bodies use.
struct Entry {
    std::string Desc;
    std::string APN;
    int Index = 0;
};
template <class F>
void Fields(F& f, Entry& r) {
    f("desc", r.Desc);
    f("apn", r.APN);
    f("index", r.Index);
}

struct Body {
    std::string Interface;
    bool Enabled = false;
    int Channel = 0;
    int64_t RoleID = 0;
    uint16_t Port = 0;
    double Ratio = 0;
    std::vector<std::string> Names;
    std::optional<std::vector<Entry>> Entries;
    std::map<std::string, int> Layout;
    Entry Nested;
    json::Json Config;  // carried whole, as the APN routes carry their configuration objects
};
template <class F>
void Fields(F& f, Body& r) {
    f("interface", r.Interface);
    f("enabled", r.Enabled);
    f("channel", r.Channel);
    f("role_id", r.RoleID);
    f("port", r.Port);
    f("ratio", r.Ratio);
    f("names", r.Names);
    f("entries", r.Entries, json::kOmitEmpty);
    f("layout", r.Layout);
    f("nested", r.Nested);
    f("config", r.Config);
}

constexpr std::array<std::string_view, 4> kTypes = {"application/json", "Application/JSON ; charset=utf-8",
                                                    "text/plain", ""};

const http::App& app() {
    static http::App* a = [] {
        auto* made = new http::App();
        made->Group("/api").Post("/bind", [](http::Ctx& c) {
            Body body;
            if (auto ok = c.BodyParser(body); !ok) {
                c.Status(400).JSON(json::OrderedJson{{"error", "invalid request"}});
                return;
            }
            // Written back and bound again, the record keeps its values.
            const json::OrderedJson written = json::ToJson(body);
            Body again;
            if (auto ok = json::Parse(json::Dump(written), again); !ok)
                fault("written record does not bind again");
            if (json::ToJson(again) != written) fault("record changed on a write and bind round trip");
            c.JSON(written);
        });
        return made;
    }();
    return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view type = kTypes[data[0] % kTypes.size()];
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/bind";
    req.peerIP = "127.0.0.1";
    if (!type.empty()) req.headers.emplace_back("Content-Type", std::string(type));
    req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    const http::Response res = app().Handle(req);
    if (res.status != 200 && res.status != 400) fault("binding answered neither 200 nor 400");
    if (res.status == 200 && (type == "text/plain" || type.empty()))
        fault("a body not declared JSON was bound");
    if (res.status == 200 && !json::ParseText(res.body)) fault("answer is not JSON");
    if (res.status == 200 && nesting(req.body) > json::kMaxDepth)
        fault("a body nested past the limit was bound");
    return 0;
}
