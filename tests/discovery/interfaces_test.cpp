/*
 * Checks the discovery helpers that turn reported interface addresses into a sorted list, leave
 * out disabled names, rank address classes, choose the preferred local address, and decide whether
 * a peer's stored address should be replaced. Each test feeds fixed inputs and compares against
 * expected values.
 */
#include <gtest/gtest.h>

#include "discovery/interfaces.hpp"

namespace {

using discovery::address_class;
using discovery::should_replace_address;
using model::LocalInterface;
using platform::InterfaceAddress;

// Packs the octets with `a` in the top byte: ip(10,0,0,9) is 0x0A000009.
constexpr platform::Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(LocalInterfaces, SortsByNameThenAddressTextAndDropsRepeats) {
    std::vector<InterfaceAddress> reported = {
        {"wlan0", ip(10, 0, 0, 9), ip(255, 255, 255, 0), ip(10, 0, 0, 255)},
        {"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), std::nullopt},
        {"wlan0", ip(10, 0, 0, 10), ip(255, 255, 255, 0), ip(10, 0, 0, 255)},
        {"eth0", ip(192, 168, 1, 20), ip(255, 255, 255, 0), ip(192, 168, 1, 255)},
        {"eth0", ip(192, 168, 1, 20), ip(255, 255, 0, 0), ip(192, 168, 255, 255)},  // same again, other mask
        {"tun0", ip(172, 16, 0, 2), 0, std::nullopt},                                // no prefix known
        {"eth1", 0, 0, std::nullopt},                                                // unspecified
        {"eth1", ip(224, 0, 0, 1), ip(240, 0, 0, 0), std::nullopt},                  // multicast
        {"eth1", ip(239, 255, 255, 250), 0, std::nullopt},
    };
    std::vector<LocalInterface> expected = {
        {"eth0", "192.168.1.20", "192.168.1.255", "255.255.255.0"},
        {"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"},
        {"tun0", "172.16.0.2", "172.16.0.2", "0.0.0.0"},
        {"wlan0", "10.0.0.10", "10.0.0.255", "255.255.255.0"},
        {"wlan0", "10.0.0.9", "10.0.0.255", "255.255.255.0"},
    };
    EXPECT_EQ(discovery::to_local_interfaces(reported), expected);
}

TEST(EnabledInterfaces, LeavesOutDisabledNamesByExactBytes) {
    std::vector<LocalInterface> all = {{"Ethernet", "10.0.0.1", "10.0.0.255", "255.255.255.0"},
                                       {"Wi-Fi", "192.168.1.2", "192.168.1.255", "255.255.255.0"},
                                       {"Wi-Fi", "192.168.2.2", "192.168.2.255", "255.255.255.0"}};
    // Matching is exact: "ethernet" does not remove "Ethernet", an empty list removes nothing, an
    // unknown "gone" is ignored, and "Wi-Fi" removes both of its entries.
    EXPECT_EQ(discovery::enabled_interfaces(all, {"ethernet"}), all);
    EXPECT_EQ(discovery::enabled_interfaces(all, {}), all);
    EXPECT_EQ(discovery::enabled_interfaces(all, {"Wi-Fi", "gone"}), std::vector<LocalInterface>{all[0]});
}

TEST(AddressClass, RanksPrivateBeforeUnicastLinkLocalLoopbackAndUnusable) {
    struct Case {
        platform::Ipv4 address;
        unsigned rank;
    };
    const Case cases[] = {
        {ip(10, 1, 2, 3), 0},        {ip(192, 168, 0, 1), 0},   {ip(172, 16, 0, 1), 0},    {ip(172, 31, 255, 255), 0},
        {ip(172, 15, 0, 1), 1},      {ip(172, 32, 0, 1), 1},    {ip(203, 0, 113, 7), 1},   {ip(240, 0, 0, 1), 1},
        {ip(255, 255, 255, 254), 1}, {ip(169, 254, 1, 1), 2},   {ip(127, 0, 0, 1), 3},     {ip(127, 9, 9, 9), 3},
        {0, 4},                      {ip(255, 255, 255, 255), 4}, {ip(224, 0, 0, 1), 4},   {ip(239, 1, 1, 1), 4},
    };
    for (const auto& c : cases) EXPECT_EQ(address_class(c.address), c.rank) << platform::format_ipv4(c.address);
}

TEST(PreferredAddress, PicksTheBestClassThenNameThenAddress) {
    std::vector<LocalInterface> list = {{"Loopback", "127.0.0.1", "127.0.0.1", "255.0.0.0"},
                                        {"Wi-Fi", "192.168.1.20", "192.168.1.255", "255.255.255.0"},
                                        {"Ethernet", "10.0.0.5", "10.0.0.255", "255.255.255.0"}};
    ASSERT_NE(discovery::preferred_address(list), nullptr);
    // Ethernet and Wi-Fi share rank 0, so the name decides: "Ethernet" sorts first.
    EXPECT_EQ(discovery::preferred_address(list)->name, "Ethernet");

    std::vector<LocalInterface> weak = {{"Loopback", "127.0.0.1", "127.0.0.1", "255.0.0.0"},
                                        {"Auto", "169.254.3.4", "169.254.255.255", "255.255.0.0"}};
    EXPECT_EQ(discovery::preferred_address(weak)->address, "169.254.3.4");

    std::vector<LocalInterface> same_name = {{"eth0", "10.0.0.9", "", ""}, {"eth0", "10.0.0.10", "", ""}};
    EXPECT_EQ(discovery::preferred_address(same_name)->address, "10.0.0.9");

    // An IPv6 text and a leading-zero octet both fail to parse, leaving no candidate.
    std::vector<LocalInterface> unparsable = {{"x", "fe80::1", "", ""}, {"y", "010.0.0.1", "", ""}};
    EXPECT_EQ(discovery::preferred_address(unparsable), nullptr);
    EXPECT_EQ(discovery::preferred_address({}), nullptr);
}

TEST(ShouldReplaceAddress, FollowsValidityFreshnessAndClass) {
    constexpr std::uint64_t now = 1'000'000;
    struct Case {
        const char* stored;
        std::uint64_t last_seen;
        platform::Ipv4 candidate;
        bool replace;
    };
    // A stored private address seen 10 s ago stays against a public candidate. At 90 s it is
    // replaced, but at 89 s it is not. An unparsable or empty stored host, or last_seen 0, is
    // always replaced. A last_seen in the future is not counted as stale.
    const Case cases[] = {
        {"192.168.1.20", now - 10, ip(203, 0, 113, 7), false},
        {"192.168.1.20", now - 90, ip(203, 0, 113, 7), true},
        {"192.168.1.20", now - 89, ip(203, 0, 113, 7), false},
        {"192.168.1.20", now - 10, ip(192, 168, 1, 20), true},   // the same address
        {"192.168.1.20", now - 10, ip(192, 168, 1, 21), false},  // both private
        {"127.0.0.1", now - 1, ip(192, 168, 1, 20), true},
        {"203.0.113.7", now - 1, ip(169, 254, 1, 1), false},
        {"203.0.113.7", now - 1, ip(10, 0, 0, 1), true},
        {"fe80::1", now - 1, ip(127, 0, 0, 1), true},
        {"", now - 1, ip(127, 0, 0, 1), true},
        {"192.168.1.20", 0, ip(127, 0, 0, 1), true},
        {"192.168.1.20", now + 100, ip(127, 0, 0, 1), false},  // clock set back: the classes decide
        {"127.0.0.1", now + 100, ip(10, 0, 0, 1), true},
    };
    for (const auto& c : cases) {
        model::Peer peer;
        peer.host = c.stored;
        peer.last_seen = c.last_seen;
        // The age prints as signed, so a future last_seen shows as negative.
        EXPECT_EQ(should_replace_address(peer, c.candidate, now), c.replace)
            << c.stored << " seen " << static_cast<std::int64_t>(now - c.last_seen) << " s ago, candidate "
            << platform::format_ipv4(c.candidate);
    }
}

}  // namespace
