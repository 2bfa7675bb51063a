/*
 * Checks the layers of a session token from the outside in: its URL-safe base64 form, the cipher
 * that seals text under a SessionKey, and the name and sign-in time written in that text. Fixed
 * vectors pin the encoding, and the cipher tests seal a text, damage it or change the key, and
 * compare the error that Open reports. None of it needs a database.
 */
#include <gtest/gtest.h>

#include "internal/shared/middleware/session_token.hpp"

namespace taviro::shared::middleware {
namespace {

// Different fill values give different keys, which the "other key" case relies on.
SessionKey keyOf(uint8_t fill) {
    SessionKey k;
    k.fill(fill);
    return k;
}

TEST(Base64URL, RoundTripsWithPaddingAndURLAlphabet) {
    // The bytes fb ff would be "+/8=" in the standard alphabet, so "-_8=" pins both replaced
    // characters; the standard form is among the refused texts below.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},
    };
    for (const auto& [raw, text] : vectors) {
        EXPECT_EQ(Base64URLEncode(raw), text);
        auto back = Base64URLDecode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw);
    }
    // Decoding is strict: missing padding, anything after the padding, characters outside the
    // alphabet and a trailing newline are each refused.
    for (std::string bad : {"Zg", "Zg=", "Zm8", "Z===", "Zg==Zg==", "Zm=v", "+/8=", "Zm9v!A==", "Zg=\n"})
        EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

TEST(TokenCipher, SealsAndOpens) {
    TokenCipher cipher(keyOf(7));
    const std::string text = "my_user_20240102030405";
    auto token = cipher.Seal(text);
    ASSERT_TRUE(token) << token.error().Message();
    auto raw = Base64URLDecode(*token);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12 + text.size() + 16);  // nonce, ciphertext, tag
    EXPECT_EQ(token->find_first_of("+/"), std::string::npos);
    auto opened = cipher.Open(*token);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, text);
    auto second = cipher.Seal(text);
    ASSERT_TRUE(second);
    EXPECT_NE(*token, *second);  // a fresh nonce every time
}

TEST(TokenCipher, OpenFailures) {
    TokenCipher cipher(keyOf(7));
    auto token = cipher.Seal("ops_20240102030405");  // 12 + 18 + 16 bytes: ends in "=="
    ASSERT_TRUE(token);
    // 46 bytes are fifteen groups of three and one byte over, hence two padding characters. The
    // "padding stripped" case cuts exactly these two.
    ASSERT_TRUE(token->ends_with("=="));
    std::string tampered = *Base64URLDecode(*token);
    // Index 14 is past the 12-byte nonce and inside the 18 bytes of ciphertext, so a single
    // flipped bit there must fail authentication.
    tampered[14] ^= 1;
    std::string stripped = token->substr(0, token->size() - 2);

    struct Case {
        std::string name;
        std::optional<SessionKey> key;
        std::string token;
        std::string error;  // empty: any base64 error
    };
    // The two short inputs sit on either side of the nonce length: 11 bytes fail the length check,
    // while 12 bytes pass it but hold no tag and so fail authentication.
    const Case cases[] = {
        {"no key", std::nullopt, *token, "session key not initialized"},
        {"padding stripped", keyOf(7), stripped, ""},
        {"shorter than a nonce", keyOf(7), Base64URLEncode("0123456789a"), "ciphertext too short"},
        {"nonce only", keyOf(7), Base64URLEncode("0123456789ab"), "cipher: message authentication failed"},
        {"tampered", keyOf(7), Base64URLEncode(tampered), "cipher: message authentication failed"},
        {"other key", keyOf(8), *token, "cipher: message authentication failed"},
    };
    for (const auto& c : cases) {
        auto out = TokenCipher(c.key).Open(c.token);
        ASSERT_FALSE(out) << c.name;
        if (c.error.empty())
            EXPECT_TRUE(out.error().Message().starts_with("illegal base64 data"))
                << c.name << out.error().Message();
        else
            EXPECT_EQ(out.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(TokenCipher(std::nullopt).Seal("x").error().Message(), "session key not initialized");
    // Each thread keeps its cipher contexts keyed: failures and other keys before must not spoil them.
    auto again = cipher.Open(*token);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, "ops_20240102030405");
}

TEST(TokenText, NameIsEverythingBeforeTheLastUnderscore) {
    // A time in whole seconds, because the fourteen digits hold nothing finer and signedIn is
    // compared for equality.
    const auto at = std::chrono::system_clock::from_time_t(1700000000);
    const std::string text = FormatTokenText("field_ops_2", at);
    EXPECT_EQ(text.size(), std::string("field_ops_2_").size() + 14);
    auto parsed = ParseTokenText(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->username, "field_ops_2");
    EXPECT_EQ(parsed->signedIn, at);
    // Times the clock cannot hold (years 1100 and 9999) are refused, not overflowed.
    for (std::string bad : {"admin", "admin_2024", "admin_2024010203040x", "admin_202401020304056",
                            "admin_11001199705386", "admin_99991231235959"})
        EXPECT_FALSE(ParseTokenText(bad)) << bad;
}

}  // namespace
}  // namespace taviro::shared::middleware
