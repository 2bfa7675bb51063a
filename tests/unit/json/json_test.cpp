#include <gtest/gtest.h>

#include "internal/shared/json/record.hpp"

namespace taviro::json {
namespace {

struct Inner {
    int64_t N = 0;
};
template <class F>
void Fields(F& f, Inner& r) {
    f("n", r.N);
}

struct Body {
    std::string Name;
    bool Flag = false;
    int Count = 0;
    double Ratio = 0;
    std::vector<std::string> Tags;
    std::optional<std::vector<Inner>> Items;
    std::string Skip;
};
template <class F>
void Fields(F& f, Body& r) {
    f("name", r.Name);
    f("flag", r.Flag);
    f("count", r.Count);
    f("ratio", r.Ratio);
    f("tags", r.Tags);
    f("items", r.Items);
    f("skip", r.Skip, kOmitEmpty);
}

TEST(JsonWriter, NumbersAndEscapes) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {Json(0.0), "0"},
        {Json(12.0), "12"},
        {Json(12.3), "12.3"},
        {Json(-0.5), "-0.5"},
        {Json(1e21), "1e+21"},
        {Json(1e-7), "1e-07"},
        {Json(123456789.0), "123456789"},
        {Json(int64_t{-42}), "-42"},
        {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {Json("line\nbreak\ttab\x01"), R"("line\nbreak\ttab\u0001")"},
        {Json("\xe2\x80\xa8"), R"("\u2028")"},
        {Json("bad\xff"), R"("bad\ufffd")"},
        {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {Json::object({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
        {Json::array(), "[]"},
        {Json(nullptr), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(Dump(c.value), c.text) << c.text;
}

TEST(JsonWriter, IndentedLikeTheFilesWeWrite) {
    Json v = {{"b", {{"x", 1}}}, {"a", Json::array({1, 2})}, {"e", Json::object()}};
    EXPECT_EQ(
        DumpIndent(v, "   "),
        "{\n   \"a\": [\n      1,\n      2\n   ],\n   \"b\": {\n      \"x\": 1\n   },\n   \"e\": {}\n}");
}

TEST(Record, WritesInDeclarationOrderWithOmitEmptyAndNull) {
    Body b;
    b.Name = "n";
    EXPECT_EQ(Write(b), R"({"name":"n","flag":false,"count":0,"ratio":0,"tags":[],"items":null})");
    b.Items = std::vector<Inner>{{7}};
    b.Skip = "x";
    EXPECT_EQ(Write(b),
              R"({"name":"n","flag":false,"count":0,"ratio":0,"tags":[],"items":[{"n":7}],"skip":"x"})");
}

TEST(Record, DecodesCaseInsensitivelyPreferringExactNames) {
    Body b;
    ASSERT_TRUE(Parse(R"({"NAME":"upper","name":"exact","Count":3,"unknown":{"deep":[1]},"ratio":2})", b));
    EXPECT_EQ(b.Name, "exact");
    EXPECT_EQ(b.Count, 3);
    EXPECT_EQ(b.Ratio, 2.0);
    Body c;  // every member naming the field is applied in document order: the last one wins
    ASSERT_TRUE(Parse(R"({"name":"exact","NAME":"upper"})", c));
    EXPECT_EQ(c.Name, "upper");
}

// With Members::Unique a body names each member once per object, in any letter case; the same name
// in two different objects is fine. A sorted document is held to it too (it would keep only one).
TEST(Record, UniqueMembersRefuseANameGivenTwice) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"name":"a","count":1})", true},           {R"({"items":[{"n":1},{"n":2}],"n":3})", true},
        {R"({"name":"a","name":"b"})", false},         {R"({"name":"a","NAME":"b"})", false},
        {R"({"Name":"a","nAmE":"b"})", false},         {R"({"items":[{"n":1,"N":2}]})", false},
        {R"({"unknown":{"deep":1,"Deep":2}})", false}, {R"({"a":{"b":1},"b":2})", true},
    };
    for (const auto& [text, ok] : cases) {
        Body b;
        EXPECT_EQ(Parse(text, b, Members::Unique).has_value(), ok) << text;
        Json sorted;
        EXPECT_EQ(Parse(text, sorted, Members::Unique).has_value(), ok) << text;
        EXPECT_TRUE(Parse(text, b)) << text;  // the default is unchanged
    }
}

TEST(Record, NullKeepsZeroValue) {
    Body b;
    b.Count = 5;
    ASSERT_TRUE(Parse(R"({"count":null,"items":null,"name":null})", b));
    EXPECT_EQ(b.Count, 5);
    EXPECT_FALSE(b.Items.has_value());
}

TEST(Record, TypeMismatchFailsTheWholeBody) {
    const char* bad[] = {
        R"({"count":"3"})",
        R"({"count":1.5})",
        R"({"flag":"true"})",
        R"({"name":5})",
        R"({"tags":"a"})",
        R"({"items":[{"n":"x"}]})",
        R"([1,2])",
        R"({"count":99999999999})",
        R"({"name":"a"} trailing)",
        R"({)",
    };
    for (const char* text : bad) {
        Body b;
        EXPECT_FALSE(Parse(text, b)) << text;
    }
}

// Nesting is bounded before anything is built: deeper texts fail without a recursive step, so even
// a depth that would exhaust the stack of a recursive conversion is an ordinary failure.
TEST(Bounds, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](size_t depth, std::string_view inner = "0") {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += inner;
        for (size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
        return text;
    };
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {nested(kMaxDepth), true},
        {nested(kMaxDepth + 1), false},
        {nested(150000), false},
        {std::string(300000, '['), false},  // not even JSON: refused for its depth all the same
        // Brackets inside strings (escaped quotes included) are text, not nesting.
        {nested(kMaxDepth, "\"[[[{{{\\\"[[[\""), true},
        {"[\"" + std::string(1000, '[') + "\"]", true},
    };
    for (const auto& c : cases) {
        auto text = ParseText(c.text);
        EXPECT_EQ(text.has_value(), c.parses) << c.text.substr(0, 80);
        Json body;
        auto bound = Parse(c.text, body);
        EXPECT_EQ(bound.has_value(), c.parses) << c.text.substr(0, 80);
        if (!c.parses && !text && c.text.size() > 1000) {
            EXPECT_EQ(text.error().Message(), "JSON nested deeper than 64 levels");
        }
    }
    // A record's member deep inside: the whole body fails.
    Body b;
    EXPECT_FALSE(Parse(R"({"name":"x","unknown":)" + nested(kMaxDepth) + "}", b));
    EXPECT_TRUE(Parse(R"({"name":"x","unknown":)" + nested(kMaxDepth - 1) + "}", b));
}

// A request body holds a bounded number of values, whatever its size; files and program output
// (ParseText) are bounded in depth only.
TEST(Bounds, BodiesHoldABoundedNumberOfValues) {
    auto zeros = [](size_t n) {
        std::string text = "[";
        for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
        return text + "]";
    };
    OrderedJson j;
    EXPECT_TRUE(Parse(zeros(kMaxBodyValues - 1), j));
    EXPECT_EQ(j.size(), kMaxBodyValues - 1);
    auto over = Parse(zeros(kMaxBodyValues), j);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "JSON text of more than 131072 values");
    Body b;  // also when the values would only be skipped
    EXPECT_FALSE(Parse(R"({"unknown":)" + zeros(kMaxBodyValues) + "}", b));
    EXPECT_TRUE(Parse(R"({"unknown":)" + zeros(kMaxBodyValues - 4) + "}", b));
    EXPECT_TRUE(ParseText(zeros(kMaxBodyValues * 2)));
    // Commas and colons inside strings are not values.
    EXPECT_TRUE(Parse("[\"" + std::string(kMaxBodyValues * 2, ',') + "\"]", j));
}

TEST(JsonWriter, IndentedTextStopsAtItsLimit) {
    Json v = {{"a", Json::array({1, 2})}};
    const std::string whole = DumpIndent(v, "   ");
    EXPECT_EQ(DumpIndent(v, "   ", whole.size()), whole);
    EXPECT_EQ(DumpIndent(v, "   ", whole.size() - 1), std::nullopt);
    // Sixty levels of arrays around many zeros: small as a body, huge with one indent per level.
    Json deep = Json::array();
    for (int i = 0; i < 2000; ++i) deep.push_back(0);
    for (int i = 0; i < 60; ++i) deep = Json::array({deep});
    EXPECT_LT(Dump(deep).size(), 5000u);
    EXPECT_GT(DumpIndent(deep, "   ").size(), 2000u * 180);
    EXPECT_EQ(DumpIndent(deep, "   ", 100000), std::nullopt);
}

}  // namespace
}  // namespace taviro::json
