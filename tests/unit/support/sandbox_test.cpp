// The C++ test sandbox: a namespace of its own must not leak links to or from the host.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::testing {
namespace {

TEST(NetNamespaceTest, LinksStayInsideAndSysfsFollows) {
    TempDir tmp;
    {
        NetNamespace ns(tmp.Path() / "sys");
        ns.Ip({"link", "add", "tvt0", "type", "veth", "peer", "name", "tvt1"});
        EXPECT_TRUE(std::filesystem::exists(ns.Sys() / "class/net/tvt0"));
        EXPECT_TRUE(std::filesystem::exists(ns.Sys() / "class/net/lo"));
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tvt0"));
    }
    // Back on the host: the namespace and its links are gone.
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tvt0"));
}

}  // namespace
}  // namespace taviro::testing
