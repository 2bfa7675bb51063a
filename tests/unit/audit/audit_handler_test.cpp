/*
 * Checks how query texts become an audit filter and how the spool directory follows from the
 * database path. A table first settles only which texts ParseFilter accepts; two further calls
 * then read the parsed fields back, once with everything absent and once with everything given.
 * Both functions work on their arguments alone, so no database is opened.
 */
#include "internal/modules/audit/audit_handler.hpp"

#include <gtest/gtest.h>

namespace taviro::modules::audit {
namespace {

// limit 1 to 1000, before a positive id, result success or failure, short texts; an empty value is
// an absent one.
TEST(AuditHandler, ParseFilter) {
    struct Case {
        std::string limit, before, category, actor, result;
        bool ok;
    };
    // Numbers must be digits from end to end, so a sign, a space or a trailing letter is refused.
    // The twenty-digit value does not fit into 64 bits. Texts may have 256 bytes but not 257.
    const std::vector<Case> cases = {
        {"", "", "", "", "", true},
        {"1", "1", "auth", "admin", "success", true},
        {"1000", "9223372036854775", "", "", "failure", true},
        {"0", "", "", "", "", false},
        {"1001", "", "", "", "", false},
        {"-1", "", "", "", "", false},
        {"+5", "", "", "", "", false},
        {"5x", "", "", "", "", false},
        {" 5", "", "", "", "", false},
        {"", "0", "", "", "", false},
        {"", "-3", "", "", "", false},
        {"", "99999999999999999999", "", "", "", false},
        {"", "", "", "", "Success", false},
        {"", "", "", "", "ok", false},
        {"", "", std::string(257, 'c'), "", "", false},
        {"", "", "", std::string(257, 'a'), "", false},
        {"", "", std::string(256, 'c'), std::string(256, 'a'), "", true},
    };
    // On a failure the category is shown by its size, as it may be hundreds of characters long.
    for (const auto& c : cases)
        EXPECT_EQ(ParseFilter(c.limit, c.before, c.category, c.actor, c.result).has_value(), c.ok)
            << c.limit << "|" << c.before << "|" << c.category.size() << "|" << c.result;
    auto f = ParseFilter("", "", "", "", "");
    EXPECT_EQ(f->Limit, 100);
    EXPECT_FALSE(f->Before);
    f = ParseFilter("7", "42", "wifi", "bob", "failure");
    EXPECT_EQ(f->Limit, 7);
    EXPECT_EQ(f->Before, 42);
    EXPECT_EQ((std::vector<std::string>{f->Category, f->Actor, f->Result}),
              (std::vector<std::string>{"wifi", "bob", "failure"}));
}

TEST(AuditHandler, SpoolDirIsTheDatabasesDirectory) {
    EXPECT_EQ(SpoolDirFor("/var/lib/taviro/taviro.db"), "/var/lib/taviro");
    // The root keeps its slash, and a bare file name means the working directory; neither gives an
    // empty path.
    EXPECT_EQ(SpoolDirFor("/taviro.db"), "/");
    EXPECT_EQ(SpoolDirFor("taviro.db"), ".");
}

}  // namespace
}  // namespace taviro::modules::audit
