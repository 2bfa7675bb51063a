// The information elements of scan results, parsed from hand-made buffers.
#include "internal/modules/wifi/information_elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace taviro::modules::wifi {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

// Small helpers build the byte buffers: an element is its id, a one-byte length and the data, so
// data must stay within 255 bytes or the length wraps, and concat joins elements or the fields
// inside one. The tests pass such buffers to ParseInformationElements and hand the resulting RSN
// part to IsEncrypted. The cleaning of network names by SSIDText is checked on its own with raw
// strings.
Bytes element(uint8_t id, const Bytes& data) {
    Bytes out{id, static_cast<uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes ssid(std::string_view name) {
    return element(kElementSSID, Bytes(name.begin(), name.end()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A suite is three bytes of organisation code and one of type, read with the first byte highest:
// 00 0F AC 04 becomes 0x000FAC04. Versions and counts are two bytes with the low byte first, so
// {0x01, 0x00} is 1. These constants must stay above kRSNCCMP, which is built from them at
// start-up.
const Bytes kCCMP = {0x00, 0x0F, 0xAC, 0x04};
const Bytes kPSK = {0x00, 0x0F, 0xAC, 0x02};

// RSN version 1, group CCMP, one pairwise CCMP, one AKM PSK, capabilities.
const Bytes kRSNCCMP = concat({{0x01, 0x00}, kCCMP, {0x01, 0x00}, kCCMP, {0x01, 0x00}, kPSK, {0x00, 0x00}});

TEST(InformationElementsTest, SSIDAndRSNAmongOtherElements) {
    // The elements with ids 1 and 221 stand around the RSN element, so the parser has to step over
    // them by their length.
    const Bytes buf = concat({ssid("Home"), element(1, {0x82, 0x84}), element(kElementRSN, kRSNCCMP),
                              element(221, {0x00, 0x50, 0xF2, 0x01})});
    auto ies = ParseInformationElements(buf);
    EXPECT_EQ(ies.SSID, "Home");
    // Fatal, since the lines below dereference the RSN part.
    ASSERT_TRUE(ies.RSN);
    EXPECT_EQ(ies.RSN->Version, 1);
    EXPECT_EQ(ies.RSN->GroupCipher, 0x000FAC04u);
    EXPECT_THAT(ies.RSN->PairwiseCiphers, ElementsAre(0x000FAC04u));
    EXPECT_THAT(ies.RSN->AKMSuites, ElementsAre(0x000FAC02u));
    EXPECT_TRUE(IsEncrypted(ies.RSN));
}

TEST(InformationElementsTest, EncryptionFollowsTheRSNElementOnly) {
    struct Case {
        const char* name;
        Bytes buf;
        bool encrypted;
    };
    // Encrypted means a version other than 0, or at least one pairwise or AKM suite; a group
    // cipher alone doesn't count. In the AKM row, {0, 0} is the version, then come the group
    // cipher, a pairwise count of 0, an AKM count of 1 and PSK.
    const Case cases[] = {
        {"open network", ssid("Cafe"), false},
        {"RSN version 0, no suites", concat({ssid("x"), element(kElementRSN, {0x00, 0x00})}), false},
        {"RSN version 0 with a group cipher only",
         concat({ssid("x"), element(kElementRSN, concat({{0, 0}, kCCMP}))}), false},
        {"RSN version 0 listing CCMP",
         concat({ssid("x"), element(kElementRSN, concat({{0, 0}, kCCMP, {1, 0}, kCCMP}))}), true},
        {"RSN version 0 listing an AKM suite only",
         concat({ssid("x"), element(kElementRSN, concat({{0, 0}, kCCMP, {0, 0}, {1, 0}, kPSK}))}), true},
        {"empty RSN element", concat({ssid("x"), element(kElementRSN, {})}), false},
        {"RSN version 1 cut after the version", concat({ssid("x"), element(kElementRSN, {0x01, 0x00})}),
         true},
        {"RSN listing CCMP", concat({ssid("x"), element(kElementRSN, kRSNCCMP)}), true},
        // WEP shows only as the privacy bit of the capabilities, outside the elements.
        {"WEP only", concat({ssid("x"), element(1, {0x82})}), false},
        {"vendor WPA element only",
         concat({ssid("x"),
                 element(221, concat({{0x00, 0x50, 0xF2, 0x01, 0x01, 0x00}, {0x00, 0x50, 0xF2, 0x02}}))}),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsEncrypted(ParseInformationElements(c.buf).RSN), c.encrypted) << c.name;
    }
}

TEST(InformationElementsTest, TruncatedInputKeepsWhatIsWhole) {
    // Pairwise count says 3, only one suite fits: the whole one counts, the walk stops there.
    const Bytes rsn = concat({{0x00, 0x00}, kCCMP, {0x03, 0x00}, kCCMP, {0x00, 0x0F}});
    // After the version, the group cipher and the count of 3, six bytes are left: one suite of
    // four and a rest of two.
    auto ies = ParseInformationElements(concat({ssid("Net"), element(kElementRSN, rsn)}));
    ASSERT_TRUE(ies.RSN);
    EXPECT_THAT(ies.RSN->PairwiseCiphers, ElementsAre(0x000FAC04u));
    // The leftover bytes are not taken for an AKM count.
    EXPECT_TRUE(ies.RSN->AKMSuites.empty());

    // An element whose length runs past the buffer ends the walk; the SSID before it stays.
    Bytes cut = concat({ssid("Net"), {kElementRSN, 20, 0x01, 0x00}});
    // The RSN header announces 20 bytes but two follow.
    ies = ParseInformationElements(cut);
    EXPECT_EQ(ies.SSID, "Net");
    // A cut element is dropped whole, not parsed in part: its version 1 would otherwise count as
    // encrypted.
    EXPECT_FALSE(ies.RSN);
    // A lone id byte has no length, so it is no element.
    EXPECT_EQ(ParseInformationElements(Bytes{0x00}).SSID, "");
    EXPECT_EQ(ParseInformationElements(Bytes{}).SSID, "");

    // The first SSID element wins.
    EXPECT_EQ(ParseInformationElements(concat({ssid("one"), ssid("two")})).SSID, "one");
}

TEST(InformationElementsTest, SSIDText) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // White space goes from both ends but stays inside, and each byte that can't be decoded
    // becomes U+FFFD, the bytes EF BF BD. So C0 AF followed by " x" gives two replacements and
    // keeps " x". The NUL row passes a length of 3 because a plain literal would end at the NUL.
    const Case cases[] = {
        {" Home Net ", "Home Net"},
        {"   ", ""},
        {"\t\n", ""},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // one per byte
        {"\xC0\xAF x", "\xEF\xBF\xBD\xEF\xBF\xBD x"},              // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},          // NUL is valid UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(SSIDText(c.raw), c.text) << c.raw;
}

}  // namespace
}  // namespace taviro::modules::wifi
