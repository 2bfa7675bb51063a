/*
 * Exercises host name checks, gateway lookup in route JSON, echo and name resolution. The first
 * two are pure functions fed with literals; the other two use the machine's own loopback and
 * resolver, so they depend on its IPv4 and IPv6 setup.
 */
#include <gtest/gtest.h>

#include "internal/device/connectivity.hpp"

namespace taviro::device {
namespace {

TEST(Connectivity, HostNames) {
    for (std::string_view ok : {"example.com", "localhost", "a-b.c0.example.", "x", "A.B"})
        EXPECT_TRUE(IsValidHostName(ok)) << ok;
    for (std::string_view bad : {"", ".", "-a.com", "a-.com", "a..com", "a b", "a;b", "ex_ample.com", "-n1"})
        EXPECT_FALSE(IsValidHostName(bad)) << bad;
    // A label may have 63 characters: 63 pass and 64 fail.
    EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + ".com"));
    EXPECT_FALSE(IsValidHostName(std::string(64, 'a') + ".com"));
    // 64 times "abc." plus "com" makes 259 characters with every label short, so only the total
    // length can reject it.
    std::string longName;
    for (int i = 0; i < 64; ++i) longName += "abc.";
    EXPECT_FALSE(IsValidHostName(longName + "com"));
}

TEST(Connectivity, GatewayFromTheRouteList) {
    // The shapes `ip -j route show default` prints.
    auto v4 = GatewayOfRoutes(
        R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","prefsrc":"192.0.2.10","metric":1024,"flags":[]}])");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->Address, "192.0.2.1");
    EXPECT_EQ(v4->Device, "eth0");
    // The ppp0 route has no gateway and is passed over; the answer comes from the second entry.
    auto second = GatewayOfRoutes(
        R"([{"dst":"default","dev":"ppp0","flags":[]},{"dst":"default","gateway":"fe80::1","dev":"eth1"}])");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Address, "fe80::1");
    EXPECT_EQ(GatewayOfRoutes("[]"), std::nullopt);
    EXPECT_EQ(GatewayOfRoutes(""), std::nullopt);
    EXPECT_EQ(GatewayOfRoutes(R"({"gateway":"x"})"), std::nullopt);
}

// A real echo over the loopback; no answer where nothing can answer.
TEST(Connectivity, EchoOverTheLoopback) {
    EXPECT_TRUE(AnswersEcho("127.0.0.1"));
    EXPECT_TRUE(AnswersEcho("::1"));
    EXPECT_FALSE(AnswersEcho("not an address"));
    EXPECT_FALSE(AnswersEcho("192.0.2.1/24"));
}

TEST(Connectivity, ResolvesThroughTheSystemResolver) {
    Connectivity c;
    auto local = c.Resolve("localhost");
    EXPECT_FALSE(local.empty());
    for (const auto& a : local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
    // The top-level name "invalid" is reserved and never resolves.
    EXPECT_TRUE(c.Resolve("no-such-name.invalid").empty());
}

}  // namespace
}  // namespace taviro::device
