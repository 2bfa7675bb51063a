#include <gtest/gtest.h>

#include "internal/modules/auth/password.hpp"

namespace taviro::modules::auth {
namespace {

TEST(Password, HashIsBcryptCost10AndChecks) {
    auto hash = HashPassword("s3cret pass");
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_TRUE(hash->starts_with("$2b$10$"));
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(CheckPassword(*hash, "s3cret pass"));
    EXPECT_FALSE(CheckPassword(*hash, "s3cret pasS"));
    EXPECT_FALSE(CheckPassword(*hash, ""));
    auto again = HashPassword("s3cret pass");
    ASSERT_TRUE(again);
    EXPECT_NE(*hash, *again);  // a fresh salt each time
}

TEST(Password, StoredHashForms) {
    struct Case {
        std::string hash;
        bool matches;
    };
    const Case cases[] = {
        // Hashes made by another bcrypt implementation, in the older and the current prefix.
        {"$2a$04$F8Kotfa2R2iaXTpjV3XE7ulzCe77aSU9tezpDyho.tt119W8VAKp.", true},
        {"$2b$04$NSekY5TbS0AimWkz605n/euOuDmtJOIil2bBBJS5VBRufJX6gY5QK", true},
        {"$2y$04$NSekY5TbS0AimWkz605n/euOuDmtJOIil2bBBJS5VBRufJX6gY5QK", true},
        // Not bcrypt: a DES crypt of the same password, the password in the clear, nothing.
        {"abhfCpXqd4GrI", false},
        {"correct horse", false},
        {"", false},
        // bcrypt with a damaged tail.
        {"$2b$04$NSekY5TbS0AimWkz605n/euOuDmtJOIil2bBBJS5VBRufJX6gY5QL", false},
        {"$2b$04$NSekY5TbS0AimWkz605n/euOuDmtJOIil2bBBJS5VBRufJX6gY5Q", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.hash, "correct horse"), c.matches) << c.hash;
}

TEST(Password, RefusesWhatBcryptWouldCut) {
    const std::string p72(72, 'x');
    auto hash = HashPassword(p72);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(CheckPassword(*hash, p72));
    // bcrypt reads 72 bytes only: a longer password sharing them must not pass.
    EXPECT_FALSE(CheckPassword(*hash, p72 + "y"));
    auto tooLong = HashPassword(p72 + "y");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().Message(), "password length exceeds 72 bytes");

    // A NUL would end the password early for the C interface.
    auto plain = HashPassword("abc");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(CheckPassword(*plain, std::string("abc\0def", 7)));
    EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)));
}

}  // namespace
}  // namespace taviro::modules::auth
