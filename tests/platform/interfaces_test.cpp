#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/interfaces.hpp"

namespace {

// The interfaces of the test's own network namespace: the loopback, plus a veth
// pair that the test adds when it runs as root (it does under netns-run.sh).
TEST(InterfaceAddresses, ListsIpv4AddressesWithNetmaskAndBroadcast) {
    auto before = platform::interface_addresses();
    ASSERT_TRUE(before) << before.error();
    // Only ever touch a namespace that holds nothing but the loopback.
    ASSERT_EQ(before->size(), 1u) << "not in a namespace of the test's own";
    EXPECT_EQ((*before)[0].name, "lo");
    EXPECT_EQ((*before)[0].address, 0x7F000001u);
    EXPECT_EQ((*before)[0].netmask, 0xFF000000u);
    EXPECT_FALSE((*before)[0].broadcast.has_value());

    if (std::system("ip link add tlmd0 type veth peer name tlmd1 2>/dev/null") != 0) GTEST_SKIP() << "cannot add interfaces";
    ASSERT_EQ(std::system("ip addr add 10.20.30.40/22 dev tlmd0 label tlmd0:7 && "
                          "ip addr add 169.254.3.4/16 dev tlmd0 && ip link set tlmd0 up && ip link set tlmd1 up"),
              0);
    auto after = platform::interface_addresses();
    std::system("ip link del tlmd0");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);  // the link-local address is left out
    const auto& veth = (*after)[0].name == "lo" ? (*after)[1] : (*after)[0];
    EXPECT_EQ(veth.name, "tlmd0");
    EXPECT_EQ(veth.address, 0x0A141E28u);
    EXPECT_EQ(veth.netmask, 0xFFFFFC00u);
    EXPECT_EQ(veth.broadcast, 0x0A141FFFu);
}

}  // namespace
