/*
 * Checks that CleanPath tidies a path purely as text, using a table of inputs and wanted results.
 */
#include <gtest/gtest.h>

#include "internal/shared/files/files.hpp"

namespace taviro::shared::files {
namespace {

TEST(CleanPath, Lexical) {
    // In "a/b/../../../c" two of the ".." use up a and b and the third stays, giving "../c"; under
    // a root it is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {"/", "/"},
        {"/var/log/", "/var/log"},
        {"//var///log", "/var/log"},
        {"/var/./log/.", "/var/log"},
        {"/var/log/../etc", "/var/etc"},
        {"/var/log/../../etc/passwd", "/etc/passwd"},
        {"/../../x", "/x"},
        {"/tmp/snapshot-x/../../etc/passwd", "/etc/passwd"},
        {"a/../..", ".."},
        {"a/b/../../../c", "../c"},
        {"./a/", "a"},
        {"/var/log/...", "/var/log/..."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace taviro::shared::files
