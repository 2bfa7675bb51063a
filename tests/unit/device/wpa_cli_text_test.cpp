// wpa_cli's escaped text back to the bytes it stands for.
#include "internal/device/wpa_cli_text.hpp"

#include <gtest/gtest.h>

namespace taviro::device {
namespace {

TEST(WpaCliTextTest, Decodes) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"Home", "Home"},
        {R"(Caf\xc3\xa9 \\ #1)", "Caf\xc3\xa9 \\ #1"},
        {R"(\"q\"\e\n\r\t)", "\"q\"\033\n\r\t"},
        {R"(\x00\xFF\xAb)", "\0\xff\xab"sv},
        {R"(\\x41)", R"(\x41)"},  // an escaped backslash, then plain text
        // Not escapes: kept as they stand.
        {R"(a\qb)", R"(a\qb)"},
        {R"(\x4)", R"(\x4)"},
        {R"(\xg1\x1g)", R"(\xg1\x1g)"},
        {R"(end\)", R"(end\)"},
        {R"(\x4\\)", R"(\x4\)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeWpaCliText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace taviro::device
