/*
 * Checks the JSON layer in both directions: values printed as text, and structs written to and
 * parsed from it. Inner and Body each have a Fields function that hands name and member pairs to a
 * visitor, and that one function serves Write and Parse alike. Body mixes the member kinds the
 * tests need, so one struct covers omission, null, defaults and type errors.
 */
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
// The order of these calls is the order of the written keys. Without kOmitEmpty an empty member is
// still written, as [] for tags and null for an unset items.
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
    // A whole double loses its fraction, object keys come out sorted, and a byte that is not valid
    // UTF-8 becomes U+FFFD while valid sequences pass through unchanged.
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
    EXPECT_EQ(DumpIndent(v, "   "), "{\n   \"a\": [\n      1,\n      2\n   ],\n   \"b\": {\n      \"x\": 1\n   },\n   \"e\": {}\n}");
}

TEST(Record, WritesInDeclarationOrderWithOmitEmptyAndNull) {
    Body b;
    b.Name = "n";
    EXPECT_EQ(Write(b), R"({"name":"n","flag":false,"count":0,"ratio":0,"tags":[],"items":null})");
    b.Items = std::vector<Inner>{{7}};
    b.Skip = "x";
    EXPECT_EQ(Write(b), R"({"name":"n","flag":false,"count":0,"ratio":0,"tags":[],"items":[{"n":7}],"skip":"x"})");
}

TEST(Record, DecodesCaseInsensitivelyPreferringExactNames) {
    Body b;
    // "NAME" stores "upper" first and "name" then overwrites it. The unknown member is skipped
    // with its nested value, and the integer 2 is accepted for a double.
    ASSERT_TRUE(Parse(R"({"NAME":"upper","name":"exact","Count":3,"unknown":{"deep":[1]},"ratio":2})", b));
    EXPECT_EQ(b.Name, "exact");
    EXPECT_EQ(b.Count, 3);
    EXPECT_EQ(b.Ratio, 2.0);
    Body c;  // every member naming the field is applied in document order: the last one wins
    ASSERT_TRUE(Parse(R"({"name":"exact","NAME":"upper"})", c));
    EXPECT_EQ(c.Name, "upper");
}

TEST(Record, NullKeepsZeroValue) {
    Body b;
    // Starting from 5 shows that null leaves the member alone instead of resetting it to 0.
    b.Count = 5;
    ASSERT_TRUE(Parse(R"({"count":null,"items":null,"name":null})", b));
    EXPECT_EQ(b.Count, 5);
    EXPECT_FALSE(b.Items.has_value());
}

TEST(Record, TypeMismatchFailsTheWholeBody) {
    // Besides wrong types, these cover a fraction and an overflowing number for an int, an error
    // inside a nested record, text after the object and a truncated object.
    const char* bad[] = {
        R"({"count":"3"})", R"({"count":1.5})", R"({"flag":"true"})", R"({"name":5})",
        R"({"tags":"a"})",  R"({"items":[{"n":"x"}]})", R"([1,2])", R"({"count":99999999999})",
        R"({"name":"a"} trailing)", R"({)",
    };
    for (const char* text : bad) {
        Body b;
        EXPECT_FALSE(Parse(text, b)) << text;
    }
}

}  // namespace
}  // namespace taviro::json
